// Convolution filters rearranged into panels of P output channels for the target processor's
// kernels; `panel` on the filter's record says that its elements are in that order.
#include "core/console.hpp"
#include "core/passes.hpp"
#include "core/tensor.hpp"
#include "passes/layout/layout_helpers.hpp"

#include <string>
#include <vector>

namespace qv {
namespace {

std::vector<int64_t> panel_sizes(py::handle target) {
    if (target.equal(py::str("armv7"))) {
        return {4, 8};
    }
    if (target.equal(py::str("armv8"))) {
        return {4, 8, 16};
    }
    if (target.equal(py::str("avx2"))) {
        return {4, 8, 16, 32};
    }
    return {4};
}

}  // namespace

void panel_shuffle_optimization(Optimizer &opt) {
    const std::vector<int64_t> sizes = panel_sizes(opt.option("panel_shuffle"));
    Graph graph = opt.graph();
    py::dict tensors = opt.tensors();

    for (const Node &node : graph.nodes()) {
        const Record &constant = node.record;
        if (!constant.op_is("constant")) {
            continue;
        }
        std::vector<py::object> consumers = graph.consumers(node.name);
        if (consumers.empty()) {
            continue;
        }
        Record consumer = graph.record(consumers.front());
        if (!consumer.op_is("conv") || !consumer.get("filter").equal(node.name)) {
            continue;
        }
        py::list shape = constant.int_list("output_shape");
        if (shape.size() != 4) {
            print_line(py::str("Cannot panel optimize constant {} for layer {} which has shape {}")
                           .format(node.name, consumer.copy(), shape));
            continue;
        }
        // Already in panel order (a repeated call), a model output whose value must stay as it is,
        // or read by another node, which would see scrambled values.
        if (constant.has("panel") || opt.is_output(node.name) ||
            !read_only_as_filter(graph, consumers, node.name, "conv")) {
            continue;
        }
        std::vector<int64_t> dims = constant.ints("output_shape");
        int64_t panel = 0;
        for (auto it = sizes.rbegin(); it != sizes.rend(); ++it) {
            if (dims[3] % *it == 0) {
                panel = *it;
                break;
            }
        }
        if (panel == 0) {
            continue;
        }
        // [1, K, Q, P] -> [1, Q, K, P]: panel by panel, each row's P weights together.
        py::tuple aux = py::make_tuple(1, dims[0] * dims[1] * dims[2], dims[3] / panel, panel);
        py::object weights = tensors[node.name].attr("copy")();
        py::object panels = tensor::call(
            "transpose", tensor::call("reshape", weights, aux), py::make_tuple(0, 2, 1, 3));
        tensors[node.name] = tensor::call("reshape", panels, shape);
        constant.set("panel", py::int_(panel));
    }
}

}  // namespace qv
