// Int8 filters of transposed convolutions become uint8: stored values and zero point move up by
// 128, the scale stays, so every value stands for the same real number.
#include "core/console.hpp"
#include "core/passes.hpp"
#include "core/quant_rules.hpp"

namespace qv {
namespace {

// A filter that some other kind of node also reads keeps its int8 form for that node.
bool only_transpose_convs_read(const Graph &graph, py::handle filter) {
    for (const py::object &consumer : graph.consumers(filter)) {
        if (!graph.record(consumer).op_is("transpose_conv")) {
            return false;
        }
    }
    return true;
}

}  // namespace

void adjust_transpose_conv_filter_datatype(Optimizer &opt) {
    py::object option = opt.option("transpose_conv_filter_datatype");
    if (!py::str("uint8").equal(option)) {
        py::str message("Cannot adjust transpose convolution filter to %s currently.");
        print_line(message.attr("__mod__")(py::make_tuple(option)));
        return;
    }
    Graph graph = opt.graph();
    py::dict tensors = opt.tensors();
    py::object uint8 = quant::type_object("uint8");
    py::set modified;
    for (const Node &node : graph.nodes()) {
        if (!node.record.op_is("transpose_conv")) {
            continue;
        }
        py::object name = node.record.get("filter");
        if (!graph.has(name) || modified.contains(name)) {
            continue;
        }
        // A filter without `datatype` is float: nothing to switch.
        Record filter = graph.record(name);
        if (!filter.op_is("constant") || quant::is_float_node(filter) ||
            !quant::is_type(filter.get("datatype"), "int8") || !only_transpose_convs_read(graph, name)) {
            continue;
        }
        // Both new values before either is written: a filter is never left half switched.
        py::object values = quant::shift(tensors[name], 128, "int32", "uint8");
        py::object zero = quant::shift_in_own_type(filter.get("zero_point"), 128);
        tensors[name] = values;
        filter.set("datatype", uint8);
        filter.set("zero_point", zero);
        modified.add(name);
    }
}

}  // namespace qv
