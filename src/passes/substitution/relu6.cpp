// A rectifier clipped from above by a min with the constant 6 becomes one relu6 node.
#include "core/node_queries.hpp"
#include "core/passes.hpp"
#include "core/rewire.hpp"
#include "passes/substitution/operands.hpp"

#include <vector>

namespace qv {
namespace {

struct Match {
    py::object relu, min, bound;
    Record relu_record;
};

}  // namespace

void relu6_optimization(Optimizer &opt) {
    using namespace substitution;
    Graph graph = opt.graph();
    // Every pair is found and checked before the first is rewritten, so that a min that does not
    // name its relu fails the pass before it has changed anything.
    std::vector<Match> matches;
    for (const Node &node : graph.nodes()) {
        const Record &relu = node.record;
        if (!relu.op_is("relu")) {
            continue;
        }
        py::object min_name = graph.sole_consumer(node.name);
        if (!min_name) {
            continue;
        }
        Record min = graph.record(min_name);
        if (!min.op_is("min")) {
            continue;
        }
        py::object bound_name = other_operand(min, node.name);
        // Compared by real value: a quantized 6 with scale 0.5 is a clip at 3.
        py::object bound = scalar_value(opt, bound_name, graph.record(bound_name));
        if (!bound || !same(bound, py::float_(6.0))) {
            continue;
        }
        // A relu that is itself a model output would start to clip that output.
        if (opt.is_output(node.name)) {
            continue;
        }
        matches.push_back(Match{node.name, min_name, bound_name, relu});
    }

    Edits edits;
    for (const Match &m : matches) {
        m.relu_record.set("op", py::str("relu6"));
        if (private_node(opt, graph, m.bound)) {
            edits.remove(m.bound);
        }
        edits.fold(opt, m.min, m.relu, true);
    }
    edits.apply(opt);
}

}  // namespace qv
