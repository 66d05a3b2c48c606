/*
 * Implements the checks and writes that the requantizing passes share. rescalable_biases walks the
 * consumers of a filter and gives up on it, with a warning through SkipWarnings, as soon as the
 * filter or one of its quantized biases is a model output or has a reader that is not a conv using
 * that filter. Otherwise it returns the distinct quantized biases. A caller turns each one into a
 * BiasUpdate, using rescale_bias_values for the new array, and hands the whole list to store,
 * which writes every array and parameter in one pass.
 */
#include "quant/filter_biases.hpp"

#include "core/console.hpp"
#include "core/quant_rules.hpp"
#include "core/rewire.hpp"
#include "core/tensor.hpp"

namespace qv::quant {
namespace {

// True when every node reading `constant` is a `conv` whose `filter` is `filter_name` and that
// names `constant` in `role` and in no other key.
bool only_filter_convs_read(const Graph &graph, py::handle constant, const char *role,
                            py::handle filter_name, py::object &other_reader) {
    // Stops at the first reader that fails and reports it through other_reader, so the warning
    // names a real node. When the constant has no consumers at all, the function returns true.
    for (const py::object &consumer : graph.consumers(constant)) {
        Record reader = graph.record(consumer);
        py::object filter = reader.find("filter");
        py::object named = reader.find(role);
        // A reader passes only when it is a conv, holds a `filter` equal to filter_name, and names
        // the constant under `role`.
        if (!reader.op_is("conv") || !filter || !filter.equal(filter_name) || !named ||
            !named.equal(constant) || names_node(reader, constant, role)) {
            other_reader = consumer;
            return false;
        }
    }
    return true;
}

}  // namespace

void SkipWarnings::warn(py::handle filter_name, const py::str &reason) {
    // Each filter is warned about at most once per SkipWarnings object, even when several of its
    // biases or readers fail.
    if (warned_.contains(filter_name)) {
        return;
    }
    warned_.add(filter_name);
    // Formatted as Python text: a name may hold a lone surrogate.
    print_line(py::str("WARNING: Filter {} is skipped by {} requantization because {}")
                   .format(filter_name, requantization_, reason));
}

std::optional<std::vector<FilterBias>> rescalable_biases(const Optimizer &opt, const Graph &graph,
                                                         const py::dict &tensors,
                                                         py::handle filter_name,
                                                         SkipWarnings &warnings) {
    // A constant another reader or the caller sees keeps its values: the filter stays.
    auto shared = [&](py::handle constant, const char *role) {
        // Returns true, after warning, when the constant must keep its current values. A model
        // output is tested before its readers are.
        if (opt.is_output(constant)) {
            warnings.warn(filter_name, py::str("{} is a model output").format(constant));
            return true;
        }
        py::object other;
        if (!only_filter_convs_read(graph, constant, role, filter_name, other)) {
            warnings.warn(filter_name, py::str("{} is also read by {}").format(constant, other));
            return true;
        }
        return false;
    };
    // The filter itself is checked first, in the role `filter`. A failure here returns before any
    // bias is looked at.
    if (shared(filter_name, "filter")) {
        return std::nullopt;
    }
    std::vector<FilterBias> out;
    // Several convs may name the same bias. Each bias is checked and returned once, taking the
    // conv that reaches it first, so two convs sharing bias b give a single FilterBias.
    py::set seen;
    for (const py::object &consumer : graph.consumers(filter_name)) {
        Record conv = graph.record(consumer);
        py::object bias = conv.find("bias");
        // A missing `bias` key or a value of 0.0 means the conv has no bias.
        if (!bias || bias.equal(py::float_(0.0)) || seen.contains(bias)) {
            continue;
        }
        seen.add(bias);
        auto computed = [&] {
            warnings.warn(filter_name,
                          py::str("its bias {} is not a constant with an array").format(bias));
            return std::nullopt;
        };
        // A bias name with no node behind it cannot be rescaled, so the whole filter is skipped.
        if (!graph.has(bias)) {
            return computed();
        }
        Record record = graph.record(bias);
        // A bias without `quant_scale` is skipped before the constant and array tests, so a float
        // bias computed by another node never blocks the filter.
        if (!record.has("quant_scale")) {
            continue;  // float
        }
        if (!record.op_is("constant") || !tensors.contains(bias)) {
            return computed();
        }
        if (shared(bias, "bias")) {
            return std::nullopt;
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
    // Out-of-range values saturate rather than wrap. For example, a rounded 3e9 becomes
    // 2147483647.
    return tensor::call("clip", rounded, -2147483648.0, 2147483647.0)
        .attr("astype")(tensor::dtype("int32"));
}

void store(const Graph &graph, const py::dict &tensors, const std::vector<BiasUpdate> &updates) {
    for (const BiasUpdate &update : updates) {
        Record record = graph.record(update.name);
        record.set("quant_scale", update.quant_scale);
        record.set("zero_point", update.zero_point);
        if (update.quant_axis) {
            record.set("quant_axis", update.quant_axis);
        }
        tensors[update.name] = update.values;
    }
}

bool int8_filter_constant(const Record &filter) {
    if (!filter.op_is("constant")) {
        return false;
    }
    py::object datatype = filter.find("datatype");
    return datatype && is_type(datatype, "int8");
}

void warn_panel_filter(py::handle filter_name, SkipWarnings &warnings) {
    warnings.warn(filter_name, py::str("its panels were shuffled"));
}

}  // namespace qv::quant
