#include "quant/filter_biases.hpp"

#include "core/console.hpp"
#include "core/quant_rules.hpp"
#include "core/tensor.hpp"

namespace qv::quant {

std::vector<FilterBias> biases_of_filter(const Graph &graph, py::handle filter_name,
                                         const py::set &rescaled) {
    std::vector<FilterBias> out;
    py::set seen;
    for (const py::object &consumer : graph.consumers(filter_name)) {
        Record conv = graph.record(consumer);
        if (!conv.op_is("conv")) {
            continue;
        }
        py::object filter = conv.find("filter");
        if (!filter || !filter.equal(filter_name)) {
            continue;  // reads the constant in another role
        }
        py::object bias = conv.find("bias");
        if (!bias || bias.equal(py::float_(0.0)) || seen.contains(bias) || rescaled.contains(bias)) {
            continue;
        }
        seen.add(bias);
        Record record = graph.record(bias);
        if (!record.has("quant_scale")) {
            continue;
        }
        out.push_back(FilterBias{conv, bias, record});
    }
    return out;
}

py::object rescale_bias_values(py::handle values, py::handle factors, const char *compute) {
    py::object scaled =
        tensor::call("multiply", py::reinterpret_borrow<py::object>(values).attr("astype")(
                                     tensor::dtype(compute)),
                     factors);
    // Clipped in float64, which holds both int32 bounds exactly (float32 would round them up).
    py::object rounded = tensor::call("rint", scaled).attr("astype")(tensor::dtype("float64"));
    return tensor::call("clip", rounded, -2147483648.0, 2147483647.0)
        .attr("astype")(tensor::dtype("int32"));
}

void store(const Graph &graph, const py::dict &tensors, const std::vector<BiasUpdate> &updates,
           py::set &rescaled) {
    for (const BiasUpdate &update : updates) {
        Record record = graph.record(update.name);
        record.set("quant_scale", update.quant_scale);
        record.set("zero_point", update.zero_point);
        if (update.quant_axis) {
            record.set("quant_axis", update.quant_axis);
        }
        tensors[update.name] = update.values;
        rescaled.add(update.name);
    }
}

bool int8_filter_constant(const Record &filter) {
    if (!filter.op_is("constant")) {
        return false;
    }
    py::object datatype = filter.find("datatype");
    return datatype && is_type(datatype, "int8");
}

void warn_panel_filter(py::handle filter_name, const char *requantization, py::set &warned) {
    if (warned.contains(filter_name)) {
        return;
    }
    warned.add(filter_name);
    print_line(py::str("WARNING: Filter {} is skipped by {} requantization because its panels "
                       "were shuffled")
                   .format(filter_name, requantization));
}

}  // namespace qv::quant
