// matmul -> reshape -> batch_normalization -> reshape: the normalization's factor goes into the
// matmul's weight, its shift into a new bias constant, and the trailing reshape becomes the add of
// the two. Every chain is found and computed first and rewritten after, so an error changes nothing;
// a chain whose weight or parameters are not constants is left alone.
#include "core/node_queries.hpp"
#include "core/passes.hpp"
#include "core/quant_rules.hpp"
#include "core/rewire.hpp"
#include "core/tensor.hpp"
#include "passes/folding/fold_support.hpp"

#include <string>
#include <vector>

namespace qv {

using tensor::call;

namespace {

struct Chain {
    py::object matmul, lead, bn, trail;
    py::object weight_name, weight, bias;
    py::list params;
};

// Last entry of a record's `output_shape`, or -1 without one.
int64_t trailing_channels(const Record &record) {
    if (!record.has("output_shape")) {
        return -1;
    }
    std::vector<int64_t> shape = record.ints("output_shape");
    return shape.empty() ? -1 : shape.back();
}

// The weight scaled per output column (per row when `transposeB` holds it as [out, in]), or a null
// handle when the chain does not keep the matmul's columns on the normalization's channel axis.
py::object scaled_weight(const Record &matmul, const Record &lead, const Record &trail,
                         const py::object &weight, const py::object &factor) {
    std::vector<int64_t> shape = tensor::shape(weight);
    if (shape.size() < 2) {
        return py::object();
    }
    py::object transposed = matmul.find("transposeB");
    const bool rows = transposed && py::bool_(transposed);
    const int64_t out = rows ? shape[shape.size() - 2] : shape.back();
    // Reshapes that keep the last axis keep each column's index along it.
    if (tensor::shape(factor)[0] != out || trailing_channels(matmul) != out ||
        trailing_channels(lead) != out ||
        !matmul.has("output_shape") || !trail.has("output_shape") ||
        matmul.ints("output_shape") != trail.ints("output_shape")) {
        return py::object();
    }
    py::object arranged = rows ? call("reshape", factor, py::make_tuple(-1, 1)) : factor;
    return folding::keep_type(call("multiply", weight, arranged), weight);
}

}  // namespace

void matmul_batchnorm_folding_optimization(Optimizer &opt) {
    Graph graph = opt.graph();
    py::dict tensors = opt.tensors();
    std::vector<Chain> chains;

    for (const Node &node : graph.nodes()) {
        const Record &matmul = node.record;
        if (!matmul.op_is("matmul")) {
            continue;
        }
        Chain c;
        c.matmul = node.name;
        c.lead = graph.sole_consumer(node.name);
        if (!c.lead) {
            continue;
        }
        Record lead = graph.record(c.lead);
        if (!lead.op_is("reshape")) {
            continue;
        }
        c.bn = graph.sole_consumer(c.lead);
        if (!c.bn) {
            continue;
        }
        Record bn = graph.record(c.bn);
        if (!bn.op_is("batch_normalization")) {
            continue;
        }
        c.trail = graph.sole_consumer(c.bn);
        if (!c.trail) {
            continue;
        }
        Record trail = graph.record(c.trail);
        if (!trail.op_is("reshape")) {
            continue;
        }
        // Outputs keep their values, a shared weight stays intact, and integer weights are not float.
        c.weight_name = matmul.get("B");
        if (opt.is_output(c.matmul) || opt.is_output(c.lead) || opt.is_output(c.bn) ||
            !quant::is_float_node(matmul) || !private_node(opt, graph, c.weight_name)) {
            continue;
        }
        // A computed weight (an attention product) or normalization parameter has no value to fold.
        c.weight = folding::constant_array(graph, tensors, c.weight_name);
        folding::BatchNorm norm;
        if (!c.weight || !tensor::is_float_array(c.weight) ||
            !folding::lookup_batchnorm(graph, tensors, bn, norm)) {
            continue;
        }
        folding::add_factor(norm);
        // The bias takes the weight's element type, whatever the parameters' types.
        c.bias = folding::folded_shift(norm, c.weight);
        if (!folding::per_channel(norm.factor, c.bias)) {
            continue;
        }
        c.weight = scaled_weight(matmul, lead, trail, c.weight, norm.factor);
        if (!c.weight) {
            continue;
        }
        for (const py::object &name : norm.names) {
            c.params.append(name);
        }
        chains.push_back(std::move(c));
    }
    if (chains.empty()) {
        return;
    }

    Edits edits;
    py::list params;
    py::set removed;
    for (const Chain &c : chains) {
        tensors[c.weight_name] = c.weight;
        py::str bias_name = edits.unique_name(graph, c.matmul, "_bias");
        tensors[bias_name] = c.bias;
        Record add = graph.record(c.trail);
        add.set("op", py::str("add"));
        add.set("x", c.matmul);
        add.set("y", bias_name);
        for (const char *key : {"shape", "input"}) {
            if (add.has(key)) {
                add.erase(key);
            }
        }
        graph.add_edge(c.matmul, c.trail);
        py::dict items;
        items["op"] = py::str("constant");
        items["shape"] = tensor::shape_list(c.bias);
        items["output_shape"] = tensor::shape_list(c.bias);
        edits.add_node(bias_name, items);
        edits.add_edge(bias_name, c.trail);
        edits.remove(c.lead);
        edits.remove(c.bn);
        removed.add(c.lead);
        removed.add(c.bn);
        for (py::handle name : c.params) {
            params.append(name);
        }
    }
    folding::remove_unread(opt, graph, params, removed, edits);
    edits.apply(opt);
}

}  // namespace qv
