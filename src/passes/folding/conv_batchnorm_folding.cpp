// A batch normalization that is a float convolution's only consumer goes into the convolution's
// filter and bias; its consumers read the convolution, and its parameter constants leave the graph
// unless another node still reads them. Filter and bias keep their element types.
#include "core/node_queries.hpp"
#include "core/passes.hpp"
#include "core/rewire.hpp"
#include "core/tensor.hpp"
#include "passes/folding/fold_support.hpp"

namespace qv {

using tensor::call;

void conv_batchnorm_folding_optimization(Optimizer &opt) {
    Graph graph = opt.graph();
    py::dict tensors = opt.tensors();
    Edits edits;
    py::list params;
    py::set folded;

    for (const Node &node : graph.nodes()) {
        const Record &conv = node.record;
        py::object bn_name = folding::foldable_conv_consumer(opt, graph, node);
        if (!bn_name) {
            continue;
        }
        std::vector<int64_t> out_shape = conv.ints("output_shape");
        if (out_shape.size() < 3 || out_shape[1] != out_shape[2]) {
            continue;
        }
        py::object filter_name = conv.get("filter");
        if (!private_node(opt, graph, filter_name)) {
            continue;
        }
        Record bn = graph.record(bn_name);
        if (!bn.op_is("batch_normalization")) {
            continue;
        }
        // The normalization's shift needs a bias of this convolution's own to go into.
        py::object bias_name = conv.find_str("bias");
        if (!bias_name || !private_node(opt, graph, bias_name)) {
            continue;
        }

        // Filter, bias and parameters are all constants, or there is no value to fold.
        py::object filter = folding::constant_array(graph, tensors, filter_name);
        py::object bias = folding::constant_array(graph, tensors, bias_name);
        folding::BatchNorm norm;
        if (!filter || !bias || !tensor::is_float_array(filter) || !tensor::is_float_array(bias) ||
            !folding::lookup_batchnorm(graph, tensors, bn, norm)) {
            continue;
        }
        folding::add_factor(norm);
        py::object shift = folding::folded_shift(norm, bias);
        if (!folding::per_channel(norm.factor, shift)) {
            continue;
        }
        py::object arranged = folding::filter_factors(filter, conv.get("groups"), norm.factor);
        if (!arranged) {
            continue;
        }
        // The normalization scales the whole channel, bias included; a zero bias just takes the shift.
        py::object new_bias = py::bool_(call("any", bias))
                                  ? call("add", call("multiply", bias, norm.factor), shift)
                                  : call("add", bias, shift);
        if (tensor::shape(new_bias) != tensor::shape(bias)) {
            continue;
        }

        tensors[filter_name] = folding::keep_type(call("multiply", filter, arranged), filter);
        tensors[bias_name] = folding::keep_type(new_bias, bias);
        for (const py::object &name : norm.names) {
            params.append(name);
        }
        folded.add(bn_name);
        edits.fold(opt, bn_name, node.name, true);
    }
    folding::remove_unread(opt, graph, params, folded, edits);
    edits.apply(opt);
}

}  // namespace qv
