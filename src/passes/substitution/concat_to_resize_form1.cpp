// Nearest 2x upsampling written as concat(X, X) on channels, concat of that on width and a reshape
// to [N, 2H, 2W, C] becomes one resize of X.
#include "core/passes.hpp"
#include "passes/substitution/operands.hpp"

namespace qv {

void concat_to_resize_optimization_form1(Optimizer &opt) {
    using namespace substitution;
    Graph graph = opt.graph();
    OutputNames outputs(opt);
    // A rewrite only removes nodes of its own chain and turns its reshape into a resize; it never
    // makes a node that was passed over match. So one scan that skips the nodes of rewritten chains finds what
    // restarting from the first node after every rewrite would, without the quadratic rescans.
    py::set removed;  // nodes of rewritten chains, removed after the scan
    for (const Node &node : graph.nodes()) {
        if (removed.contains(node.name)) {
            continue;
        }
        const Record &concat1 = node.record;
        if (!concat1.op_is("concat") || py::len(concat1.get("output_shape")) != 4) {
            continue;
        }
        py::object x = self_concat_input(concat1, 3);
        if (!x) {
            continue;
        }
        Record x_record = graph.record(x);
        py::object concat2 = only_consumer(graph, node.name);
        if (!concat2 || !self_concat_input(graph.record(concat2), 2)) {
            continue;
        }
        py::object reshape = only_consumer(graph, concat2);
        if (!reshape) {
            continue;
        }
        Record reshape_record = graph.record(reshape);
        if (!reshape_record.op_is("reshape") ||
            !doubles_plane(x_record.get("output_shape"), reshape_record.get("output_shape"))) {
            continue;
        }
        // Model outputs are not removed.
        if (outputs.contains(node.name) || outputs.contains(concat2)) {
            continue;
        }
        make_resize(graph, reshape, reshape_record, x);
        removed.add(node.name);
        removed.add(concat2);
    }
    graph.remove_nodes_from(py::list(removed));
}

}  // namespace qv
