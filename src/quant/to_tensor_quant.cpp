// Per-channel int8 convolution filters made per-tensor: every channel is requantized onto the
// largest channel scale and the convolution's bias is rescaled the same way.
#include "core/console.hpp"
#include "core/errors.hpp"
#include "core/passes.hpp"
#include "core/quant_rules.hpp"
#include "core/tensor.hpp"
#include "quant/filter_biases.hpp"

#include <cstdint>
#include <optional>
#include <vector>

namespace qv {
namespace {

using tensor::call;

// The new values of one filter and of the biases of the convolutions reading it, all computed
// before anything is stored, so that a failure leaves them as they were.
struct Requantized {
    py::object zero_point, quant_scale, weights;
    std::vector<quant::BiasUpdate> biases;
};

// The positions of a 1-D array's true entries.
py::object positions(const py::object &mask) { return call("nonzero", mask)[py::int_(0)]; }

void check_scales(const py::object &scale) {
    if (!py::bool_(call("all", call("isfinite", scale)))) {
        throw py::value_error("Model contains NaN/Inf scale values");
    }
    if (py::bool_(call("any", call("less_equal", scale, 0)))) {
        throw py::value_error("Model contains Negative/Zero scale values");
    }
}

// Weights times their channel's ratio, computed in float32 and rounded half to even. A channel
// that did not count for the maximum may have a ratio above 1; its values are clipped, not wrapped.
py::object requantize_weights(const py::object &weights, const py::object &ratios,
                              const py::object &pruned, bool prune) {
    py::object f32 = tensor::dtype("float32");
    py::object rounded;
    if (tensor::shape(weights).back() == 1) {
        // Depthwise-style [H, W, K, 1]: the channels lie on axis 2, and nothing is pruned.
        py::object plane = weights[py::make_tuple(py::ellipsis(), 0)].attr("astype")(f32);
        rounded = call("expand_dims", call("rint", call("multiply", plane, ratios)), -1);
    } else {
        rounded = call("rint", call("multiply", weights.attr("astype")(f32), ratios));
        if (prune && py::len(pruned) > 0) {
            rounded.attr("__setitem__")(py::make_tuple(py::ellipsis(), pruned), 0);
        }
    }
    return call("clip", rounded, -128, 127).attr("astype")(tensor::dtype("int8"));
}

// One bias moved onto the scale its entry at the maximum's channel holds: the bias scales divided
// by that entry, in float32, are the ratios its stored values are multiplied by.
quant::BiasUpdate rescale_bias(const quant::FilterBias &bias, const py::object &values,
                               const py::object &filter_name, const py::object &max_idx,
                               size_t channels) {
    py::object bias_scale = bias.record.get("quant_scale");
    py::object bias_flat = call("reshape", bias_scale, -1);
    const size_t entries = py::len(bias_flat);
    // Several maximum positions, but not all: the bias takes the scale of the first. When all
    // hold the maximum and the bias has not one scale per channel, the first serves as well.
    py::object picked = max_idx;
    if (py::len(max_idx) != channels || entries != channels) {
        picked = max_idx[py::slice(0, 1, 1)];
    }
    const int64_t first = py::object(picked[py::int_(0)]).cast<int64_t>();
    if (first >= static_cast<int64_t>(entries)) {
        raise_value_error(
            py::str("Cannot requantize filter {} to per-tensor: the quant_scale of its bias {} has "
                    "{} entries, none for channel {}, where the filter's largest scale is")
                .format(filter_name, bias.name, entries, first));
    }
    py::object scale_max_bias = bias_flat[picked];
    py::object ratios = call("divide", bias_scale, scale_max_bias);
    py::object first_zero = call("reshape", bias.record.get("zero_point"), -1)[py::slice(0, 1, 1)];
    quant::BiasUpdate update;
    update.name = bias.name;
    update.quant_scale = scale_max_bias;
    update.zero_point = call("array", first_zero);
    update.values = quant::rescale_bias_values(values, ratios, "float32");
    return update;
}

}  // namespace

void to_tensor_quant(Optimizer &opt) {
    const bool force = py::bool_(opt.option("force_quant_tensor"));
    Graph graph = opt.graph();
    py::dict tensors = opt.tensors();
    quant::SkipWarnings skipped("per-tensor");

    for (const Node &node : graph.nodes()) {
        const Record &conv = node.record;
        if (!conv.op_is("conv")) {
            continue;
        }
        const bool grouped = !conv.get("groups").equal(py::int_(1));
        if (grouped && !force) {
            continue;
        }
        py::object filter_name = conv.get("filter");
        Record filter = graph.record(filter_name);
        if (!quant::int8_filter_constant(filter) || !filter.has("quant_scale") ||
            !filter.has("zero_point")) {
            continue;
        }
        py::object zero_point = filter.get("zero_point");
        py::object scale = filter.get("quant_scale");
        py::object zero_flat = call("reshape", zero_point, -1);
        py::object correct = positions(call("equal", zero_flat, 0));
        py::object pruned = call("zeros", 0, tensor::dtype("int64"));
        if (py::int_(call("count_nonzero", zero_flat)).cast<int64_t>() >= 2) {
            print_line("[warning] irregular per-channel weights observed, might due to "
                       "insufficient training for QAT");
            print_line("Trying to convert (pruning) ill-conditioned weights", filter_name);
            pruned = positions(call("not_equal", zero_flat, 0));
        }
        check_scales(scale);
        if (quant::one_entry_form(zero_point) && quant::one_entry_form(scale)) {
            continue;  // per-tensor already
        }
        // Its zero points are reported and its scales checked above, as for every int8 filter;
        // only the rewrite is left out.
        if (filter.has("panel")) {
            quant::warn_panel_filter(filter_name, skipped);
            continue;
        }
        if (py::len(correct) == 0) {
            continue;  // no channel is quantized around 0, so none can lend the common scale
        }
        std::optional<std::vector<quant::FilterBias>> readers =
            quant::rescalable_biases(opt, graph, tensors, filter_name, skipped);
        if (!readers) {
            continue;
        }

        Requantized out;
        py::object scale_flat = call("reshape", scale, -1);
        py::object scale_max =
            call("max", force ? py::object(scale_flat[correct]) : scale_flat);
        py::object max_idx = positions(call("equal", scale_flat, scale_max));
        // The ratio s_c / scale_max first, in float32, then the weight times the ratio.
        py::object ratios = call("divide", scale, scale_max);
        out.zero_point = call("zeros", 1, tensor::dtype("uint8"));
        out.quant_scale = call("reshape", scale_max, 1);
        out.weights = requantize_weights(tensors[filter_name], ratios, pruned, force);

        // Every convolution reading the filter adds its bias at input scale x filter scale, so
        // each of their biases moves to the one scale.
        for (const quant::FilterBias &bias : *readers) {
            out.biases.push_back(rescale_bias(bias, tensors[bias.name], filter_name, max_idx,
                                              py::len(scale_flat)));
        }

        filter.set("zero_point", out.zero_point);
        filter.set("quant_scale", out.quant_scale);
        tensors[filter_name] = out.weights;
        quant::store(graph, tensors, out.biases);
    }
}

}  // namespace qv
