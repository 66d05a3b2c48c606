// Nearest 2x upsampling written as concat(X, X) on channels, concat of that on width and a reshape
// to [N, 2H, 2W, C] becomes one resize of X.
#include "core/passes.hpp"
#include "passes/substitution/operands.hpp"

// Inside the helpers' namespace rather than importing it, so that nothing of it leaks into the
// files compiled after this one in the same batch.
namespace qv::substitution {
namespace {

std::optional<UpsamplingChain> form1_chain(const Graph &graph, const Node &node) {
    const Record &concat1 = node.record;
    if (!concat1.op_is("concat") || concat1.int_list("output_shape").size() != 4) {
        return std::nullopt;
    }
    py::object x = self_concat_input(concat1, 3);
    if (!x) {
        return std::nullopt;
    }
    Record x_record = graph.record(x);
    py::object concat2 = graph.sole_consumer(node.name);
    if (!concat2 || !self_concat_input(graph.record(concat2), 2)) {
        return std::nullopt;
    }
    py::object reshape = graph.sole_consumer(concat2);
    if (!reshape) {
        return std::nullopt;
    }
    Record reshape_record = graph.record(reshape);
    if (!reshape_record.op_is("reshape") ||
        !doubles_plane(x_record.int_list("output_shape"),
                       reshape_record.int_list("output_shape"))) {
        return std::nullopt;
    }
    return UpsamplingChain{reshape, reshape_record, x, {node.name, concat2}};
}

}  // namespace
}  // namespace qv::substitution

namespace qv {

void concat_to_resize_optimization_form1(Optimizer &opt) {
    substitution::replace_upsampling_chains(opt, substitution::form1_chain);
}

}  // namespace qv
