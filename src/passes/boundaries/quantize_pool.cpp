// A pooling node between a dequantize and a quantize node (each side optionally through one
// reshape) pools the quantized tensor itself: the pair around it goes.
#include "core/passes.hpp"
#include "passes/boundaries/boundary_rules.hpp"

namespace qv {

void quantize_pool(Optimizer &opt) {
    Graph graph = opt.graph();
    py::list remove_nodes;
    for (const Node &node : graph.nodes()) {
        const Record &pool = node.record;
        if (!pool.op_is("max_pool") && !pool.op_is("avg_pool")) {
            continue;
        }
        py::object in_name = pool.get("input");
        size_t in_consumers = graph.consumer_count(in_name);
        py::object out_name = graph.sole_consumer(node.name);
        if (!out_name) {
            continue;
        }
        // An input named without its edge cannot be cut out cleanly: left alone.
        if (!boundaries::is_node_name(graph, in_name) || !graph.has_edge(in_name, node.name)) {
            continue;
        }
        Record in = graph.record(in_name);
        bool leading = in.op_is("reshape");
        if (!leading && !in.op_is("dequant")) {
            continue;
        }
        Record out = graph.record(out_name);
        bool trailing = out.op_is("reshape");
        if (!trailing && !out.op_is("quant")) {
            continue;
        }
        py::object dequant = in_name;
        if (leading) {
            dequant = in.get("input");
            if (!boundaries::is_node_name(graph, dequant) || !graph.has_edge(dequant, in_name) ||
                !graph.record(dequant).op_is("dequant") || in_consumers != 1) {
                continue;
            }
        }
        py::object quant = out_name;
        if (trailing) {
            quant = graph.sole_consumer(out_name);
            if (!quant || !graph.record(quant).op_is("quant")) {
                continue;
            }
        }
        // A model output among the nodes that turn quantized would change what the model delivers.
        if (opt.is_output(node.name) || (leading && opt.is_output(in_name)) ||
            (trailing && opt.is_output(out_name))) {
            continue;
        }

        // Every read before the first change.
        boundaries::QuantFields fields = boundaries::read_quant_fields(graph.record(quant));
        py::object source = graph.record(dequant).get("x");
        if (!boundaries::is_node_name(graph, source)) {
            continue;
        }
        boundaries::QuantFields leading_fields;
        if (leading) {
            // The leading reshape now carries the quantized tensor of the dequantize node's
            // producer; the dequantize node itself need not carry any quantization.
            Record producer = graph.record(source);
            if (!boundaries::has_quant_fields(producer)) {
                continue;
            }
            leading_fields = boundaries::copied(boundaries::read_quant_fields(producer));
        }
        boundaries::QuantFields pool_fields = boundaries::copied(fields);
        boundaries::QuantFields reshape_fields;
        if (trailing) {
            reshape_fields = boundaries::copied(fields);
        }

        // Output side: the last node before the quantize node takes its consumers and its place.
        boundaries::set_quant_fields(pool, pool_fields, false);
        py::object last = node.name;
        if (trailing) {
            boundaries::set_quant_fields(out, reshape_fields, false);
            last = out_name;
        }
        opt.call("rewire_out_edges", quant, last);
        remove_nodes.append(quant);
        opt.replace_output(quant, last);

        // Input side: the first node after the dequantize node reads what it reads.
        py::object reader = node.name;
        if (leading) {
            reader = in_name;
        }
        if (boundaries::reroute_past_dequant(opt, graph, dequant, source, reader, "input")) {
            // Unread from now on: should a later match fail, it stays behind consistent.
            graph.remove_edge(dequant, reader);
            remove_nodes.append(dequant);
        }
        if (leading) {
            boundaries::set_quant_fields(in, leading_fields, false);
        }
    }
    if (py::len(remove_nodes) != 0) {
        graph.remove_nodes_from(remove_nodes);
    }
}

}  // namespace qv
