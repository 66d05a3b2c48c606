// Nearest 2x upsampling written as reshape to [N, H, W, 1, C], concat on axis 3, reshape to
// [N, H, 1, W, 2, C], concat on axis 2 and a reshape to [N, 2H, 2W, C] becomes one resize.
#include "core/passes.hpp"
#include "core/tensor.hpp"
#include "passes/substitution/operands.hpp"

// Inside the helpers' namespace rather than importing it, so that nothing of it leaks into the
// files compiled after this one in the same batch.
namespace qv::substitution {
namespace {

// A new list: `shape` with 1 inserted before `position`; the node's own list is left alone.
py::list with_unit_axis(py::handle shape, int position) {
    py::list copy = tensor::list_copy(shape);
    copy.insert(position, py::int_(1));
    return copy;
}

// The only consumer of `name` when it is a reshape to `shape`, else a null handle.
py::object reshape_to(const Graph &graph, py::handle name, const py::list &shape) {
    py::object next = graph.sole_consumer(name);
    if (!next) {
        return {};
    }
    Record record = graph.record(next);
    if (!record.op_is("reshape") || !same(record.int_list("output_shape"), shape)) {
        return {};
    }
    return next;
}

std::optional<UpsamplingChain> form2_chain(const Graph &graph, const Node &node) {
    const Record &reshape1 = node.record;
    if (!reshape1.op_is("reshape")) {
        return std::nullopt;
    }
    py::object x = reshape1.get("input");
    py::list x_shape = graph.record(x).int_list("output_shape");
    if (x_shape.size() != 4 ||
        !same(reshape1.int_list("output_shape"), with_unit_axis(x_shape, 3))) {
        return std::nullopt;
    }
    py::object concat2 = graph.sole_consumer(node.name);
    if (!concat2) {
        return std::nullopt;
    }
    Record concat2_record = graph.record(concat2);
    if (!self_concat_input(concat2_record, 3)) {
        return std::nullopt;
    }
    py::object reshape3 =
        reshape_to(graph, concat2, with_unit_axis(concat2_record.int_list("output_shape"), 2));
    if (!reshape3) {
        return std::nullopt;
    }
    py::object concat4 = graph.sole_consumer(reshape3);
    if (!concat4 || !self_concat_input(graph.record(concat4), 2)) {
        return std::nullopt;
    }
    py::object reshape5 = graph.sole_consumer(concat4);
    if (!reshape5) {
        return std::nullopt;
    }
    Record reshape5_record = graph.record(reshape5);
    if (!reshape5_record.op_is("reshape") ||
        !doubles_plane(x_shape, reshape5_record.int_list("output_shape"))) {
        return std::nullopt;
    }
    return UpsamplingChain{reshape5, reshape5_record, x, {node.name, concat2, reshape3, concat4}};
}

}  // namespace
}  // namespace qv::substitution

namespace qv {

void concat_to_resize_optimization_form2(Optimizer &opt) {
    substitution::replace_upsampling_chains(opt, substitution::form2_chain);
}

}  // namespace qv
