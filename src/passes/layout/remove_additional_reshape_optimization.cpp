// Chains of reshapes merged: a reshape whose only consumer is a reshape is dropped, and that
// consumer reshapes the dropped one's input directly.
#include "core/passes.hpp"

#include <functional>
#include <queue>
#include <vector>

namespace qv {
namespace {

// The reshape that `name` alone feeds, when `name` is a reshape that may merge into it; a model
// output is kept, since the reshape behind it gives another shape.
py::object merge_target(const Optimizer &opt, const Graph &graph, const Node &node) {
    if (!node.record.op_is("reshape")) {
        return {};
    }
    py::object consumer = graph.sole_consumer(node.name);
    if (!consumer || !graph.record(consumer).op_is("reshape") || opt.is_output(node.name)) {
        return {};
    }
    return consumer;
}

}  // namespace

void remove_additional_reshape_optimization(Optimizer &opt) {
    Graph graph = opt.graph();
    const std::vector<Node> nodes = graph.snapshot();
    py::dict position;

    // The pairs are merged first in node order, as repeated scans from the first node would find
    // them. A merge changes the consumers of one node only, the dropped reshape's input, so only
    // that node is looked at again.
    std::priority_queue<size_t, std::vector<size_t>, std::greater<size_t>> pending;
    for (size_t i = 0; i < nodes.size(); ++i) {
        position[nodes[i].name] = py::int_(i);
        if (merge_target(opt, graph, nodes[i])) {
            pending.push(i);
        }
    }
    while (!pending.empty()) {
        const Node &first = nodes[pending.top()];
        pending.pop();
        if (!graph.has(first.name)) {
            continue;
        }
        py::object second = merge_target(opt, graph, first);
        if (!second) {
            continue;
        }
        py::object input = first.record.get("input");
        if (!graph.has(input)) {
            continue;
        }
        graph.record(second).set("input", input);
        graph.add_edge(input, second);
        graph.remove_node(first.name);
        if (position.contains(input)) {
            const size_t at = position[input].cast<size_t>();
            if (merge_target(opt, graph, nodes[at])) {
                pending.push(at);
            }
        }
    }
}

}  // namespace qv
