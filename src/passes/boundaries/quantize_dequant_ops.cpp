// A float32 exp between a dequantize node and its only consumer, a quantize node, works on the
// quantized tensor itself: the pair around it goes.
#include "core/passes.hpp"
#include "core/quant_rules.hpp"
#include "passes/boundaries/boundary_rules.hpp"

namespace qv {
namespace {

// Collapses the island around `exp` when it matches; false when it does not. The dequantize and
// quantize nodes it drops lose their edges at once and are queued on `remove_nodes`.
bool collapse(Optimizer &opt, Graph &graph, const Node &exp, py::list &remove_nodes) {
    const Record &e = exp.record;
    // An exp without `datatype` computes in float32 as well.
    if (!e.op_is("exp") || !quant::is_float_node(e)) {
        return false;
    }
    py::object dequant = e.get("x");
    if (!boundaries::is_node_name(graph, dequant)) {
        return false;
    }
    Record dequant_record = graph.record(dequant);
    // Without the edge its record claims, the island cannot be cut out cleanly: left alone.
    if (!dequant_record.op_is("dequant") || !graph.has_edge(dequant, exp.name)) {
        return false;
    }
    py::object quant = graph.sole_consumer(exp.name);
    if (!quant) {
        return false;
    }
    Record quant_record = graph.record(quant);
    // A float output of the model must not turn quantized.
    if (!quant_record.op_is("quant") || opt.is_output(exp.name)) {
        return false;
    }

    boundaries::QuantFields fields = boundaries::read_quant_fields(quant_record);
    py::object source = dequant_record.get("x");
    if (!boundaries::is_node_name(graph, source)) {
        return false;
    }
    // The very arrays of the quantize node: no writer changes an array in place.
    boundaries::set_quant_fields(e, fields, true);
    if (boundaries::reroute_past_dequant(opt, graph, dequant, source, exp.name, "x")) {
        // Cut off now, so that later matches count consumers as if it were gone already.
        graph.remove_edge(dequant, exp.name);
        if (graph.has_edge(source, dequant)) {
            graph.remove_edge(source, dequant);
        }
        remove_nodes.append(dequant);
    }
    opt.call("rewire_out_edges", quant, exp.name);
    graph.remove_edge(exp.name, quant);
    remove_nodes.append(quant);
    opt.replace_output(quant, exp.name);
    return true;
}

}  // namespace

void quantize_dequant_ops_optimization(Optimizer &opt) {
    Graph graph = opt.graph();
    py::list remove_nodes;
    // One scan does what rescanning from the first node after each collapse would: a collapse
    // changes no earlier node's match, and the exp itself is tried again, since it may still be
    // float32 afterwards. The dropped nodes, cut off from the islands, go after the scan.
    try {
        for (const Node &node : graph.nodes()) {
            while (collapse(opt, graph, node, remove_nodes)) {
            }
        }
    } catch (...) {
        // A collapse checks its island before changing it, so the islands before the failure are
        // whole; their cut-off nodes go now, as they would have after the scan.
        if (py::len(remove_nodes) != 0) {
            graph.remove_nodes_from(remove_nodes);
        }
        throw;
    }
    if (py::len(remove_nodes) != 0) {
        graph.remove_nodes_from(remove_nodes);
    }
}

}  // namespace qv
