// A mean over the two spatial axes of an NHWC tensor becomes an average pool over the whole plane,
// followed by a reshape that gives the consumers the [N, C] result they read before.
#include "core/console.hpp"
#include "core/passes.hpp"
#include "core/rewire.hpp"
#include "passes/substitution/operands.hpp"

#include <vector>

namespace qv {
namespace {

struct MeanConversion {
    py::object name;
    Record record;
    py::object n, h, w, c;
};

py::list list_of(std::initializer_list<py::object> items) {
    py::list out;
    for (const py::object &item : items) {
        out.append(item);
    }
    return out;
}

}  // namespace

void mean_reduce_to_avg_pool_optimization(Optimizer &opt) {
    using namespace substitution;
    Graph graph = opt.graph();
    py::list spatial = list_of({py::int_(1), py::int_(2)});

    // Everything is read and checked first, so that a record without what the rewrite needs stops
    // the pass before any mean has been changed.
    std::vector<MeanConversion> conversions;
    for (const Node &node : graph.nodes()) {
        const Record &mean = node.record;
        if (!mean.op_is("mean_reduce") || mean.int_list("output_shape").size() != 2 ||
            !same(mean.get("axes"), spatial)) {
            continue;
        }
        // Without consumers there is nothing to put the reshape before; a model output would
        // change its shape.
        if (graph.consumer_count(node.name) == 0 || opt.is_output(node.name)) {
            print_line("WARNING: Unable to change mean_reduce to avg_pool                     for an output layer.");
            continue;
        }
        py::object input = mean.get("input");
        if (!graph.has(input)) {
            continue;
        }
        py::list input_shape = graph.record(input).int_list("output_shape");
        if (input_shape.size() < 4) {
            continue;
        }
        if (mean.has("quant_scale")) {
            // The reshape copies all three fields; a missing one fails here, before any change.
            mean.get("zero_point");
            mean.get("quant_axis");
        }
        conversions.push_back(MeanConversion{node.name, mean, input_shape[py::int_(0)],
                                         input_shape[py::int_(1)], input_shape[py::int_(2)],
                                         input_shape[py::int_(3)]});
    }

    Edits names;
    for (const MeanConversion &conv : conversions) {
        const Record &pool = conv.record;
        py::object one = py::int_(1);
        pool.set("op", py::str("avg_pool"));
        pool.erase("axes");
        pool.set("stride", list_of({one, one, one, one}));
        pool.set("dilation", list_of({one, one, one, one}));
        pool.set("size", list_of({one, conv.h, conv.w, one}));
        pool.set("output_shape", list_of({conv.n, one, one, conv.c}));

        py::dict reshape;
        reshape["op"] = py::str("reshape");
        reshape["input"] = conv.name;
        reshape["output_shape"] = list_of({conv.n, conv.c});
        if (pool.has("datatype")) {
            reshape["datatype"] = pool.get("datatype");
        }
        if (pool.has("quant_scale")) {
            reshape["quant_scale"] = pool.get("quant_scale");
            reshape["zero_point"] = pool.get("zero_point");
            reshape["quant_axis"] = pool.get("quant_axis");
        }
        py::str reshape_name =
            names.unique_name(graph, conv.name, "_qn_avg_reshape");
        insert_after(opt, conv.name, reshape_name, reshape);
    }
}

}  // namespace qv
