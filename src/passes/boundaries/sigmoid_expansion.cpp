// A quantized sigmoid becomes a float island, exp(t) / (exp(t) + 1) on the dequantized input t
// (bounded above, so that exp stays finite), closed by the former sigmoid node as the quantize
// node of the result.
#include "core/passes.hpp"
#include "core/quant_rules.hpp"
#include "core/tensor.hpp"
#include "passes/boundaries/boundary_rules.hpp"

#include <initializer_list>
#include <utility>

namespace qv {
namespace {

// The largest input the island's exponential sees.
constexpr double kExpBound = 32.0;

py::dict items(std::initializer_list<std::pair<const char *, py::object>> keys) {
    py::dict d;
    for (const auto &key : keys) {
        d[key.first] = key.second;
    }
    return d;
}

void expand(Optimizer &opt, Graph &graph, const Node &sigmoid) {
    const Record &r = sigmoid.record;
    // Everything is read and checked first: the edge removal is the first change, and the only
    // one that can fail, so a missing edge or a bad shape leaves the node as it was.
    py::object input = r.get("x");
    py::list shape = r.int_list("output_shape");
    py::object f32 = quant::type_object("float32");
    py::str op_quant("quant");
    graph.remove_edge(input, sigmoid.name);

    py::str dequant = boundaries::fresh_name(graph, sigmoid.name, "_qn_sig_expand_dequant");
    graph.add_node(dequant, items({{"op", py::str("dequant")}, {"x", input}, {"datatype", f32},
                                   {"output_shape", tensor::list_copy(shape)}}));
    graph.add_edge(input, dequant);

    // exp(t) overflows float32 past t = 88.72, and inf / inf is NaN; from t = 17.33 on the
    // quotient is exactly 1.0f already, so bounding t at 32 changes no finite result.
    py::str bound = boundaries::fresh_name(graph, sigmoid.name, "_qn_sig_expand_bound");
    graph.add_node(bound, items({{"op", py::str("constant")}, {"datatype", f32},
                                 {"output_shape", py::list(py::make_tuple(1))}}));
    opt.tensors()[bound] = tensor::asarray(py::make_tuple(kExpBound)).attr("astype")(f32);

    py::str min = boundaries::fresh_name(graph, sigmoid.name, "_qn_sig_expand_min");
    graph.add_node(min, items({{"op", py::str("min")}, {"x", dequant}, {"y", bound},
                               {"datatype", f32}, {"output_shape", tensor::list_copy(shape)}}));
    graph.add_edge(dequant, min);
    graph.add_edge(bound, min);

    py::str exp = boundaries::fresh_name(graph, sigmoid.name, "_qn_sig_expand_exp");
    graph.add_node(exp, items({{"op", py::str("exp")}, {"x", min}, {"datatype", f32},
                               {"output_shape", tensor::list_copy(shape)}}));
    graph.add_edge(min, exp);

    py::str one = boundaries::fresh_name(graph, sigmoid.name, "_qn_sig_expand_one");
    graph.add_node(one, items({{"op", py::str("constant")}, {"datatype", f32},
                               {"output_shape", py::list(py::make_tuple(1))}}));
    opt.tensors()[one] = tensor::call("ones", 1, tensor::dtype("float32"));

    py::str add = boundaries::fresh_name(graph, sigmoid.name, "_qn_sig_expand_add");
    graph.add_node(add, items({{"op", py::str("add")}, {"x", exp}, {"y", one}, {"datatype", f32},
                               {"output_shape", tensor::list_copy(shape)}}));
    graph.add_edge(exp, add);
    graph.add_edge(one, add);

    py::str div = boundaries::fresh_name(graph, sigmoid.name, "_qn_sig_expand_div");
    graph.add_node(div, items({{"op", py::str("div")}, {"x", exp}, {"y", add}, {"datatype", f32},
                               {"output_shape", tensor::list_copy(shape)}}));
    graph.add_edge(exp, div);
    graph.add_edge(add, div);

    r.set("x", div);
    r.set("op", op_quant);
    graph.add_edge(div, sigmoid.name);
}

}  // namespace

void sigmoid_expansion_optimization(Optimizer &opt) {
    Graph graph = opt.graph();
    // Collected first, then expanded in node order: an expansion adds no sigmoid and changes no
    // other node's match, so this is what rescanning from the first node after each one would do.
    std::vector<Node> quantized;
    for (const Node &node : graph.nodes()) {
        if (node.record.op_is("sigmoid") && node.record.has("quant_scale")) {
            quantized.push_back(node);
        }
    }
    for (const Node &node : quantized) {
        expand(opt, graph, node);
    }
}

}  // namespace qv
