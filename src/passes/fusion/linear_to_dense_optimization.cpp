// A `linear` node becomes `dense` by transposing its weight constant, where no one else reads it.
#include "core/console.hpp"
#include "core/passes.hpp"
#include "core/tensor.hpp"

namespace qv {

void linear_to_dense_optimization(Optimizer &opt) {
    Graph graph = opt.graph();
    py::dict tensors = opt.tensors();
    for (const Node &node : graph.nodes()) {
        if (!node.record.op_is("linear")) {
            continue;
        }
        py::object name = node.record.get("B");
        Record weight = graph.record(name);
        // A model output reads its weight as it stands, like any other second reader.
        if (!weight.op_is("constant") || graph.consumer_count(name) > 1 || opt.is_output(name)) {
            print_line("WARNING: Currently unable to modify linear to dense for filters that are "
                       "shared or are not constants.");
            continue;
        }
        // Both new values before either is written: a weight is never left half transposed.
        py::object transposed = tensor::call("transpose", tensors[name], py::make_tuple(1, 0));
        py::list shape = weight.int_list("output_shape");
        py::list swapped;
        swapped.append(shape[py::int_(1)]);
        swapped.append(shape[py::int_(0)]);
        tensors[name] = transposed;
        weight.set("output_shape", swapped);
        node.record.set("op", py::str("dense"));
    }
}

}  // namespace qv
