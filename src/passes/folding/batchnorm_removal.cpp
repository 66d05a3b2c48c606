// Every batch normalization left becomes a multiply by its factor and an add of its shift, stored
// in its scale and offset constants, each in that constant's element type. All arrays are computed
// before the first rewrite, so an error changes nothing.
#include "core/node_queries.hpp"
#include "core/passes.hpp"
#include "core/rewire.hpp"
#include "core/tensor.hpp"
#include "passes/folding/fold_support.hpp"

#include <string>
#include <vector>

namespace qv {

using tensor::call;

namespace {

struct Conversion {
    py::object name, output_shape;
    folding::BatchNorm norm;
    py::object shift;
};

// Where `array` goes: into the constant `name` when the batch normalization is its only reader
// (and `taken` is not already written there), otherwise into a new private copy of it.
py::object store_constant(Optimizer &opt, Graph &graph, Edits &edits, const py::object &name,
                          const py::object &array, py::handle taken) {
    py::dict tensors = opt.tensors();
    py::object target = name;
    py::object stored = folding::keep_type(array, tensors[name]);
    if (!private_node(opt, graph, name) || name.equal(taken)) {
        target = edits.unique_name(graph, name, "_copy");
        graph.add_node(target, graph.record(name).copy());
    }
    Record record = graph.record(target);
    py::list shape = tensor::shape_list(stored);
    if (!record.has("output_shape") || !record.int_list("output_shape").equal(shape)) {
        record.set("output_shape", shape);
    }
    tensors[target] = stored;
    return target;
}

// Rewrites `node` as op(x, y) and leaves it exactly the edges from x and y among its old producers.
void rewrite_as(Graph &graph, const py::object &node, const char *op, const py::object &x,
                const py::object &y) {
    Record record = graph.record(node);
    py::list producers;
    for (const char *key : kBatchNormRoles) {
        producers.append(record.get(key));
        record.erase(key);
    }
    record.set("op", py::str(op));
    record.set("x", x);
    record.set("y", y);
    graph.add_edge(x, node);
    graph.add_edge(y, node);
    for (py::handle p : producers) {
        if (!p.equal(x) && !p.equal(y) && graph.has_edge(p, node)) {
            graph.remove_edge(p, node);
        }
    }
}

py::dict binary_items(const char *op, const py::object &output_shape, const py::object &x,
                      const py::object &y) {
    py::dict items;
    items["op"] = py::str(op);
    items["output_shape"] = output_shape;
    items["x"] = x;
    items["y"] = y;
    return items;
}

}  // namespace

void batchnorm_removal_optimization(Optimizer &opt) {
    Graph graph = opt.graph();
    py::dict tensors = opt.tensors();
    std::vector<Conversion> conversions;

    for (const Node &node : graph.nodes()) {
        const Record &bn = node.record;
        if (!bn.op_is("batch_normalization")) {
            continue;
        }
        Conversion c;
        c.name = node.name;
        // An input that names no node has nothing to multiply: such a normalization stays, as
        // does one whose parameters other nodes compute (no arrays to combine).
        py::object input = bn.get("input");
        if (!py::isinstance<py::str>(input) || !graph.has(input) ||
            !folding::lookup_batchnorm(graph, tensors, bn, c.norm)) {
            continue;
        }
        // The scale and offset constants take the new arrays; a recorded shape of the wrong kind
        // fails here, before any conversion.
        for (const py::object &constant : {c.norm.names[2], c.norm.names[3]}) {
            Record record = graph.record(constant);
            if (record.has("output_shape")) {
                record.int_list("output_shape");
            }
        }
        folding::add_factor(c.norm);
        c.shift = call("subtract", c.norm.offset, call("multiply", c.norm.factor, c.norm.mean));
        c.output_shape = bn.int_list("output_shape");
        conversions.push_back(std::move(c));
    }
    if (conversions.empty()) {
        return;
    }

    Edits edits;
    py::list params;
    for (const Conversion &c : conversions) {
        // Both targets are chosen while the batch normalization still reads its constants.
        py::object factor = store_constant(opt, graph, edits, c.norm.names[2], c.norm.factor, py::none());
        py::object shift = store_constant(opt, graph, edits, c.norm.names[3], c.shift, factor);
        // Read now: an earlier conversion may have moved this node onto its own add.
        py::object input = graph.record(c.name).get("input");
        if (!opt.is_output(c.name)) {
            // The node itself becomes the multiply; a new add behind it takes its consumers.
            rewrite_as(graph, c.name, "mul", input, factor);
            py::str add = edits.unique_name(graph, c.name, "_add");
            opt.relabeled_names()[c.name] = add;
            insert_after(opt, c.name, add, binary_items("add", c.output_shape, c.name, shift));
            graph.add_edge(shift, add);
        } else {
            // A model output keeps its name and its value: the node becomes the add, behind a new
            // multiply.
            py::str mul = edits.unique_name(graph, c.name, "_mul");
            graph.add_node(mul, binary_items("mul", c.output_shape, input, factor));
            graph.add_edge(input, mul);
            graph.add_edge(factor, mul);
            rewrite_as(graph, c.name, "add", mul, shift);
        }
        for (const py::object &name : c.norm.names) {
            params.append(name);
        }
    }
    folding::remove_unread(opt, graph, params, py::set(), edits);
    edits.apply(opt);
}

}  // namespace qv
