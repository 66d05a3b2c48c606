// Constants with at most one extent other than 1 that feed only element-wise arithmetic become
// one-dimensional, array and `output_shape` alike.
#include "core/passes.hpp"
#include "core/tensor.hpp"

#include <cstdint>
#include <optional>
#include <vector>

namespace qv {
namespace {

bool element_wise(const Record &record) {
    return record.op_is("add") || record.op_is("mul") || record.op_is("sub") || record.op_is("div");
}

bool feeds_only_element_wise(const Graph &graph, py::handle name) {
    for (const py::object &consumer : graph.consumers(name)) {
        if (!element_wise(graph.record(consumer))) {
            return false;
        }
    }
    return true;
}

// True when the record's per-channel axis lies beyond the single axis left (one too large for 64
// bits too): it would point nowhere, and the channels now lie on 0.
bool axis_out_of_range(const Record &record) {
    py::object axis = record.find("quant_axis");
    if (!axis || !tensor::is_integer(axis)) {
        return false;
    }
    std::optional<int64_t> value = tensor::integer_value(axis);
    return !value || *value >= 1 || *value < -1;
}

}  // namespace

void squish_constants_optimization(Optimizer &opt) {
    Graph graph = opt.graph();
    py::dict tensors = opt.tensors();

    py::set skip_filters;
    for (const Node &node : graph.nodes()) {
        if (node.record.op_is("conv")) {
            skip_filters.add(node.record.get("filter"));
        }
    }

    for (const Node &node : graph.nodes()) {
        const Record &r = node.record;
        // Only constants are reshaped, so only theirs is the `output_shape` read.
        if (!r.op_is("constant")) {
            continue;
        }
        const std::vector<int64_t> shape = r.ints("output_shape");
        if (shape.size() == 1 || skip_filters.contains(node.name)) {
            continue;
        }
        int non_one_count = 0;
        int64_t extent = 1;
        for (int64_t d : shape) {
            if (d != 1) {
                extent = d;
                ++non_one_count;
            }
        }
        // A model output keeps the shape its caller expects.
        if (non_one_count > 1 || opt.is_output(node.name) ||
            !feeds_only_element_wise(graph, node.name)) {
            continue;
        }
        py::list new_shape;
        new_shape.append(extent);
        py::object squished = tensor::call("reshape", tensors[node.name].attr("copy")(), new_shape);
        const bool reset_axis = axis_out_of_range(r);
        tensors[node.name] = squished;
        r.set("output_shape", new_shape);
        if (reset_axis) {
            r.set("quant_axis", py::int_(0));
        }
    }
}

}  // namespace qv
