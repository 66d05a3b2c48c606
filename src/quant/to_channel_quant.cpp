// Per-tensor int8 filters of ordinary convolutions made per-channel: each output channel is
// stretched over the int8 range and gets the scale that keeps its weights' real values; the
// biases of the convolutions reading the filter are stretched with it.
#include "core/passes.hpp"
#include "core/quant_rules.hpp"
#include "core/tensor.hpp"
#include "quant/filter_biases.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <vector>

namespace qv {
namespace {

using tensor::call;

// 127 over the channel's largest magnitude, in double precision: the channel then spans
// -127..127 and no rounded value can leave the int8 range. An all-zero channel gets 1, which
// keeps its zeros and its old scale.
py::list stretch_factors(const py::object &weights) {
    py::object channel_axes = py::make_tuple(0, 1, 2);
    py::list lows = call("min", weights, py::arg("axis") = channel_axes).attr("tolist")();
    py::list highs = call("max", weights, py::arg("axis") = channel_axes).attr("tolist")();
    py::list factors;
    for (size_t c = 0; c < lows.size(); ++c) {
        const int64_t largest =
            std::max(std::llabs(lows[c].cast<int64_t>()), std::llabs(highs[c].cast<int64_t>()));
        factors.append(py::float_(largest == 0 ? 1.0 : 127.0 / static_cast<double>(largest)));
    }
    return factors;
}

// A bias stretched with its filter: channel c's stored values times factor c, on the scale the
// quantized-bias rule gives against the convolution's input and the new filter scale. A
// convolution whose input carries no scale keeps the bias's real values instead.
quant::BiasUpdate stretch_bias(const Graph &graph, const quant::FilterBias &bias,
                               const py::object &values, const py::object &factors,
                               const py::object &new_filter_scale) {
    quant::BiasUpdate update;
    update.name = bias.name;
    update.values = quant::rescale_bias_values(values, factors, "float64");
    py::object data = bias.conv.find("input");
    py::object data_scale;
    if (data && graph.has(data)) {
        data_scale = graph.record(data).find("quant_scale");
    }
    quant::BiasParams params;
    if (data_scale) {
        params = quant::quantized_bias(data_scale, new_filter_scale);
    } else {
        py::object scale = call("divide", bias.record.get("quant_scale"),
                                factors.attr("astype")(tensor::dtype("float32")));
        // Times a float32 one, which leaves the scale exact, for the rule's zeros and axis.
        params = quant::quantized_bias(scale, call("ones", 1, tensor::dtype("float32")));
    }
    update.quant_scale = params.quant_scale;
    update.zero_point = params.zero_point;
    update.quant_axis = params.quant_axis;
    return update;
}

}  // namespace

void to_channel_quant(Optimizer &opt) {
    Graph graph = opt.graph();
    py::dict tensors = opt.tensors();
    quant::SkipWarnings skipped("per-channel");

    for (const Node &node : graph.nodes()) {
        const Record &conv = node.record;
        if (!conv.op_is("conv") || !conv.get("groups").equal(py::int_(1))) {
            continue;
        }
        py::object filter_name = conv.get("filter");
        // A filter without an array is no constant: nothing to requantize.
        if (!tensors.contains(filter_name)) {
            continue;
        }
        py::object weights = tensors[filter_name];
        py::tuple shape = weights.attr("shape");
        const int64_t channel_num = py::object(shape[3]).cast<int64_t>();
        if (channel_num == 1) {
            continue;
        }
        Record filter = graph.record(filter_name);
        if (!filter.has("quant_scale") || !filter.has("zero_point")) {
            continue;
        }
        py::object zero_point = filter.get("zero_point");
        py::object scale_in = filter.get("quant_scale");
        if (!quant::one_entry_form(zero_point) && !quant::one_entry_form(scale_in)) {
            continue;
        }
        if (!quant::int8_filter_constant(filter)) {
            continue;
        }
        // Stretching keeps the weights' real values only around a zero point of 0.
        if (py::bool_(call("any", call("not_equal", zero_point, 0)))) {
            continue;
        }
        if (filter.has("panel")) {
            quant::warn_panel_filter(filter_name, skipped);
            continue;
        }
        std::optional<std::vector<quant::FilterBias>> readers =
            quant::rescalable_biases(opt, graph, tensors, filter_name, skipped);
        if (!readers) {
            continue;
        }

        py::object zero16 = call("asarray", zero_point).attr("astype")(tensor::dtype("int16"));
        // One entry per channel: a zero point that already has them is not repeated again.
        py::object new_zero =
            py::int_(call("size", zero16)).cast<int64_t>() == 1 ? call("repeat", zero16, channel_num) : zero16;
        py::object factors = call("array", stretch_factors(weights), tensor::dtype("float64"));
        py::object new_weights =
            call("rint", call("multiply", weights, factors)).attr("astype")(tensor::dtype("int8"));
        py::object new_scale =
            call("divide", scale_in, factors.attr("astype")(tensor::dtype("float32")));

        std::vector<quant::BiasUpdate> biases;
        for (const quant::FilterBias &bias : *readers) {
            biases.push_back(stretch_bias(graph, bias, tensors[bias.name], factors, new_scale));
        }

        filter.set("zero_point", new_zero);
        tensors[filter_name] = new_weights;
        filter.set("quant_scale", new_scale);
        quant::store(graph, tensors, biases);
    }
}

}  // namespace qv
