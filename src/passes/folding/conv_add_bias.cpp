// A constant add behind a float convolution goes into the convolution's bias; the add's consumers
// read the convolution.
#include "core/node_queries.hpp"
#include "core/passes.hpp"
#include "core/rewire.hpp"
#include "core/tensor.hpp"
#include "passes/folding/fold_support.hpp"

namespace qv {

using tensor::call;

namespace {

// bias + added, as one entry per channel in the bias's own shape and element type; a null handle
// when the added constant is not per-channel (it would make the bias vary over space or batch).
py::object per_channel_sum(const py::object &bias, const py::object &added, const Record &conv) {
    py::object sum = call("add", bias, added);
    if (py::int_(sum.attr("size")).cast<int64_t>() != py::int_(bias.attr("size")).cast<int64_t>()) {
        return py::object();
    }
    if (conv.has("output_shape") &&
        tensor::shape(added).size() > conv.ints("output_shape").size()) {
        return py::object();  // the add would have had more axes than the convolution's output
    }
    return folding::keep_type(call("reshape", sum, bias.attr("shape")), bias);
}

}  // namespace

void conv_add_bias_optimization(Optimizer &opt) {
    Graph graph = opt.graph();
    py::dict tensors = opt.tensors();
    Edits edits;

    for (const Node &node : graph.nodes()) {
        const Record &conv = node.record;
        py::object add = folding::foldable_conv_consumer(opt, graph, node);
        if (!add) {
            continue;
        }
        py::object bias_name = conv.find_str("bias");
        if (!bias_name || !private_node(opt, graph, bias_name)) {
            continue;
        }
        Record add_record = graph.record(add);
        if (!add_record.op_is("add")) {
            continue;
        }
        py::object other = other_operand(add_record, node.name);
        // A computed addend or bias has no value to fold.
        py::object added = folding::constant_array(graph, tensors, other);
        py::object bias = folding::constant_array(graph, tensors, bias_name);
        if (!added || !bias || !tensor::is_float_array(bias)) {
            continue;
        }
        py::object sum = per_channel_sum(bias, added, conv);
        if (!sum) {
            continue;
        }

        tensors[bias_name] = sum;
        folding::fold_with_operand(opt, graph, edits, add, other, node.name, true);
    }
    edits.apply(opt);
}

}  // namespace qv
