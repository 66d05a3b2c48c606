// rsqrt(max(v, eps)) with a scalar constant eps: the rsqrt reads v and carries eps as its epsilon.
#include "core/module_names.hpp"
#include "core/node_queries.hpp"
#include "core/passes.hpp"
#include "core/rewire.hpp"
#include "passes/substitution/operands.hpp"

#include <vector>

namespace qv {
namespace {

bool is_number(py::handle value) {
    return !py::isinstance<py::bool_>(value) &&
           (py::isinstance<py::int_>(value) || py::isinstance<py::float_>(value) ||
            py::isinstance(value, np().attr("number")));
}

struct Guard {
    py::object max, rsqrt, value, bound_name, bound;
    Record rsqrt_record;
};

}  // namespace

void rsqrt_eps_optimization(Optimizer &opt) {
    using namespace substitution;
    Graph graph = opt.graph();
    // Every guard is found and read before the first is folded, so that a record without what
    // the fold needs stops the pass before it has changed anything.
    std::vector<Guard> guards;
    for (const Node &node : graph.nodes()) {
        const Record &max = node.record;
        if (!max.op_is("max")) {
            continue;
        }
        py::object rsqrt_name = graph.sole_consumer(node.name);
        if (!rsqrt_name) {
            continue;
        }
        py::object value_name = max.get("x");
        py::object bound_name = max.get("y");
        if (!graph.has(bound_name)) {
            continue;
        }
        Record bound_record = graph.record(bound_name);
        if (!is_scalar_constant(bound_record)) {
            continue;
        }
        Record rsqrt = graph.record(rsqrt_name);
        if (!rsqrt.op_is("rsqrt")) {
            continue;
        }
        // A quantized bound gives its real value, as float32; any other its element as stored.
        py::object bound = first_real_value(opt, bound_name, bound_record);
        // The rsqrt must read a node; a max that is a model output must keep its value.
        if (!bound || !graph.has(value_name) || opt.is_output(node.name)) {
            continue;
        }
        guards.push_back(Guard{node.name, rsqrt_name, value_name, bound_name, bound, rsqrt});
    }

    Edits edits;
    for (const Guard &g : guards) {
        // An epsilon already on the rsqrt bounds the input as well; the larger bound is the one
        // that holds for both.
        py::object epsilon = g.rsqrt_record.find("epsilon");
        if (!epsilon || !is_number(epsilon) || !(epsilon > g.bound)) {
            g.rsqrt_record.set("epsilon", g.bound);
        }
        g.rsqrt_record.set("x", g.value);
        graph.add_edge(g.value, g.rsqrt);
        // Counted after the new edge: a bound that the rsqrt now reads as its input stays.
        if (private_node(opt, graph, g.bound_name)) {
            edits.remove(g.bound_name);
        }
        edits.remove(g.max);
    }
    edits.apply(opt);
}

}  // namespace qv
