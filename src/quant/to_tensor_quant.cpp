// Per-channel int8 convolution filters made per-tensor: every channel is requantized onto the
// largest channel scale and the convolution's bias is rescaled the same way.
#include "core/passes.hpp"
#include "core/tensor.hpp"
#include "quant/quant_rules.hpp"

namespace qv {
namespace {

using tensor::call;

// The new values of one filter and its bias, all computed before anything is stored, so that a
// failure leaves both as they were.
struct Requantized {
    py::object zero_point, quant_scale, weights;
    py::object bias_name, bias_scale, bias_zero_point, bias_values;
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

}  // namespace

void to_tensor_quant(Optimizer &opt) {
    const bool force = py::bool_(opt.option("force_quant_tensor"));
    Graph graph = opt.graph();
    py::dict tensors = opt.tensors();
    py::object print = py::module_::import("builtins").attr("print");
    // A bias that several convolutions share is rescaled for the first of them only.
    py::set rescaled_biases;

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
        if (!quant::requantizable_filter(filter) || !filter.has("quant_scale") ||
            !filter.has("zero_point")) {
            continue;
        }
        py::object zero_point = filter.get("zero_point");
        py::object scale = filter.get("quant_scale");
        py::object zero_flat = call("reshape", zero_point, -1);
        py::object correct = positions(call("equal", zero_flat, 0));
        py::object pruned = call("zeros", 0, tensor::dtype("int64"));
        if (py::int_(call("count_nonzero", zero_flat)).cast<int64_t>() >= 2) {
            print("[warning] irregular per-channel weights observed, might due to insufficient "
                  "training for QAT");
            print("Trying to convert (pruning) ill-conditioned weights", filter_name);
            pruned = positions(call("not_equal", zero_flat, 0));
        }
        check_scales(scale);
        if (quant::one_entry_form(zero_point) && quant::one_entry_form(scale)) {
            continue;  // per-tensor already
        }
        if (py::len(correct) == 0) {
            continue;  // no channel is quantized around 0, so none can lend the common scale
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

        py::object bias = conv.find("bias");
        if (bias && !bias.equal(py::float_(0.0)) && !rescaled_biases.contains(bias)) {
            Record bias_node = graph.record(bias);
            py::object bias_scale = bias_node.get("quant_scale");
            // Several maximum positions, but not all: the bias takes the scale of the first.
            py::object picked = max_idx;
            if (py::len(max_idx) != py::len(scale_flat)) {
                picked = max_idx[py::slice(0, 1, 1)];
            }
            py::object scale_max_bias = call("reshape", bias_scale, -1)[picked];
            py::object bias_ratios = call("divide", bias_scale, scale_max_bias);
            py::object first_zero =
                call("reshape", bias_node.get("zero_point"), -1)[py::slice(0, 1, 1)];
            py::object values = tensors[bias].attr("astype")(tensor::dtype("float32"));
            out.bias_name = bias;
            out.bias_scale = scale_max_bias;
            out.bias_zero_point = call("array", first_zero);
            out.bias_values = call("rint", call("multiply", values, bias_ratios))
                                  .attr("astype")(tensor::dtype("int32"));
        }

        filter.set("zero_point", out.zero_point);
        filter.set("quant_scale", out.quant_scale);
        tensors[filter_name] = out.weights;
        if (out.bias_name) {
            Record bias_node = graph.record(out.bias_name);
            bias_node.set("quant_scale", out.bias_scale);
            bias_node.set("zero_point", out.bias_zero_point);
            tensors[out.bias_name] = out.bias_values;
            rescaled_biases.add(out.bias_name);
        }
    }
}

}  // namespace qv
