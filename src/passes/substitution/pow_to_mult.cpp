// x to the power of a scalar constant 2 becomes x times x.
#include "core/passes.hpp"
#include "core/rewire.hpp"
#include "passes/substitution/operands.hpp"

namespace qv {

void pow_to_mult_optimization(Optimizer &opt) {
    using namespace substitution;
    Graph graph = opt.graph();
    Edits edits;
    for (const Node &node : graph.nodes()) {
        const Record &pow = node.record;
        if (!pow.op_is("pow")) {
            continue;
        }
        py::object base = pow.get("x");
        py::object exponent_name = pow.get("y");
        // Compared by real value, as for every constant a substitution tests.
        py::object exponent = scalar_value(opt, exponent_name, graph.record(exponent_name));
        if (!exponent || !same(exponent, py::int_(2))) {
            continue;
        }
        pow.set("op", py::str("mul"));
        pow.set("y", base);
        drop_operand(opt, graph, exponent_name, node.name, pow, edits);
    }
    edits.apply(opt);
}

}  // namespace qv
