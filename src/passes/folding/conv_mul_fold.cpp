// A constant per-channel multiply behind a float convolution goes into the convolution's filter
// (and its bias, which the multiply scaled as well); the multiply's consumers read the convolution.
#include "core/node_queries.hpp"
#include "core/passes.hpp"
#include "core/rewire.hpp"
#include "core/tensor.hpp"
#include "passes/folding/fold_support.hpp"

namespace qv {

using tensor::call;

void conv_mul_fold_optimization(Optimizer &opt) {
    Graph graph = opt.graph();
    py::dict tensors = opt.tensors();
    Edits edits;

    for (const Node &node : graph.nodes()) {
        const Record &conv = node.record;
        py::object mul = folding::foldable_conv_consumer(opt, graph, node);
        if (!mul) {
            continue;
        }
        py::object filter_name = conv.get("filter");
        if (!private_node(opt, graph, filter_name)) {
            continue;
        }
        Record mul_record = graph.record(mul);
        if (!mul_record.op_is("mul")) {
            continue;
        }
        // A multiply that names the convolution nowhere does not compute from it.
        py::object mul_name = find_other_operand(mul_record, node.name);
        if (!mul_name) {
            continue;
        }
        // A computed multiplier, filter or bias has no value to fold.
        py::object factors = folding::constant_array(graph, tensors, mul_name);
        if (!factors) {
            continue;
        }
        std::vector<int64_t> out_shape = conv.ints("output_shape");
        std::vector<int64_t> m_shape = tensor::shape(factors);
        if (out_shape.size() != 4 || m_shape.size() != 1 || m_shape[0] != out_shape[3]) {
            continue;
        }
        py::object filter = folding::constant_array(graph, tensors, filter_name);
        if (!filter || !tensor::is_float_array(filter)) {
            continue;
        }
        py::object arranged = folding::filter_factors(filter, conv.get("groups"), factors);
        if (!arranged) {
            continue;
        }
        // The multiply scales the whole channel, bias included; a zero bias needs no change.
        py::object bias_name = conv.find_str("bias");
        py::object new_bias;
        if (bias_name) {
            py::object bias = folding::constant_array(graph, tensors, bias_name);
            if (!bias) {
                continue;
            }
            if (py::bool_(call("any", bias))) {
                if (!tensor::is_float_array(bias) || !private_node(opt, graph, bias_name)) {
                    continue;
                }
                new_bias = call("multiply", bias, factors);
                if (tensor::shape(new_bias) != tensor::shape(bias)) {
                    continue;
                }
                new_bias = folding::keep_type(new_bias, bias);
            }
        }

        tensors[filter_name] = folding::keep_type(call("multiply", filter, arranged), filter);
        if (new_bias) {
            tensors[bias_name] = new_bias;
        }
        folding::fold_with_operand(opt, graph, edits, mul, mul_name, node.name, false);
    }
    edits.apply(opt);
}

}  // namespace qv
