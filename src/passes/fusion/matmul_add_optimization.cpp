// A matrix multiplication with one consumer becomes a fully-connected node: `dense`, or `linear`
// when its weight is used transposed. A following add of a constant becomes the bias of a float32
// node; a node of any other type gets a zero int32 bias of its own and keeps the add.
#include "core/node_queries.hpp"
#include "core/passes.hpp"
#include "core/quant_rules.hpp"
#include "core/rewire.hpp"
#include "core/tensor.hpp"

#include <string>
#include <vector>

namespace qv {
namespace {

// The output channels of a matrix multiplication, or a null handle where the importer gave it
// no `output_shape`.
py::object output_channels(const Record &matmul) {
    return matmul.has("output_shape") ? py::object(matmul.int_list("output_shape")[py::int_(-1)])
                                      : py::object();
}

// A bias gives one value per output channel: a 1-D array of that many entries, or of one. Where
// the count is unknown, a 1-D constant that the add broadcast over the output is such a bias.
bool valid_bias(py::handle array, py::handle channels) {
    std::vector<int64_t> shape = tensor::shape(array);
    return shape.size() == 1 && (!channels || shape[0] == 1 || shape[0] == channels.cast<int64_t>());
}

enum class Change { OpOnly, FoldAdd, QuantizedBias };

struct Rewrite {
    Record matmul;
    py::object name;
    const char *op;
    Change change;
    py::object add;       // FoldAdd: the add folded away
    py::object bias;      // the bias constant's name
    py::object array;     // QuantizedBias: the new constant's array
};

}  // namespace

void matmul_add_optimization(Optimizer &opt) {
    Graph graph = opt.graph();
    py::dict tensors = opt.tensors();
    Edits edits;
    // Every lookup and check runs before anything changes, so an error leaves the graph as it was.
    std::vector<Rewrite> rewrites;
    for (const Node &node : graph.nodes()) {
        const Record &record = node.record;
        if (!record.op_is("matmul") || py::bool_(record.get("transposeA"))) {
            continue;
        }
        py::object add = graph.sole_consumer(node.name);
        if (!add) {
            continue;
        }
        const char *op = py::bool_(record.get("transposeB")) ? "linear" : "dense";
        Rewrite rewrite{record, node.name, op, Change::OpOnly, {}, {}, {}};
        Record add_record = graph.record(add);
        if (!add_record.op_is("add")) {
            rewrites.push_back(rewrite);
            continue;
        }
        py::object constant = other_operand(add_record, node.name);
        Record constant_record = graph.record(constant);
        if (!constant_record.op_is("constant")) {
            rewrites.push_back(rewrite);
            continue;
        }
        py::object channels = output_channels(record);
        if (quant::is_float_node(record)) {
            // The add folds only where its constant is a true bias and where no caller reads
            // the product without the add.
            if (valid_bias(tensors[constant], channels) && !opt.is_output(node.name)) {
                rewrite.change = Change::FoldAdd;
                rewrite.add = add;
                rewrite.bias = constant;
            }
            rewrites.push_back(rewrite);
            continue;
        }
        quant::BiasParams params = quant::quantized_bias_of(graph, record, "A", "B");
        py::str name =
            edits.unique_name(graph, node.name, "_qn_quant_dense_bias");
        // One entry per output channel of the node; where it has no output_shape, one per entry
        // of the add's constant.
        py::list shape;
        if (channels) {
            shape.append(channels);
        } else {
            shape = constant_record.int_list("output_shape");
            channels = py::int_(py::len(tensors[constant]));
        }
        py::dict items;
        items["op"] = "constant";
        items["datatype"] = quant::type_object("int32");
        items["format"] = "none";
        items["output_shape"] = shape;
        items["quant_scale"] = params.quant_scale;
        items["zero_point"] = params.zero_point;
        items["quant_axis"] = params.quant_axis;
        edits.add_node(name, items);
        edits.add_edge(name, node.name);
        rewrite.change = Change::QuantizedBias;
        rewrite.bias = name;
        rewrite.array = tensor::call("zeros", channels, tensor::dtype("int32"));
        rewrites.push_back(rewrite);
    }
    for (const Rewrite &rewrite : rewrites) {
        rewrite.matmul.set("op", py::str(rewrite.op));
        if (rewrite.change == Change::FoldAdd) {
            rewrite.matmul.set("bias", rewrite.bias);
            graph.add_edge(rewrite.bias, rewrite.name);
            edits.fold(opt, rewrite.add, rewrite.name, false);
        } else if (rewrite.change == Change::QuantizedBias) {
            rewrite.matmul.set("bias", rewrite.bias);
        }
    }
    edits.apply(opt);
    for (const Rewrite &rewrite : rewrites) {
        if (rewrite.change == Change::QuantizedBias) {
            tensors[rewrite.bias] = rewrite.array;
        }
    }
}

}  // namespace qv
