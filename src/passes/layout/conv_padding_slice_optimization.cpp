// Convolutions widened to a multiple of four output channels: zero filter and bias channels are
// appended, and a slice behind the convolution (or behind its only pool) cuts them off again.
#include "core/node_queries.hpp"
#include "core/passes.hpp"
#include "core/rewire.hpp"
#include "core/tensor.hpp"

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace qv {
namespace {

// Entry 3 of a shape list with at least four integer entries.
std::optional<int64_t> channels(py::handle shape) {
    if (!shape || !py::isinstance<py::list>(shape) || py::len(shape) < 4) {
        return std::nullopt;
    }
    py::object entry = shape[py::int_(3)];
    if (!py::isinstance<py::int_>(entry)) {
        return std::nullopt;
    }
    return entry.cast<int64_t>();
}

// The list `shape` with entry 3 set to `value`, as a new list: another record may hold the old one.
py::list with_channels(const py::object &shape, int64_t value) {
    py::list out = tensor::list_copy(shape);
    out[3] = py::int_(value);
    return out;
}

// The array of the float constant `name` when the convolution alone reads it and it is no model
// output, and its shape is `rank`-D with `last` entries on its last axis; else a null handle.
py::object own_float_constant(const Optimizer &opt, const Graph &graph, const py::dict &tensors,
                              py::handle name, size_t rank, int64_t last) {
    if (!graph.has(name) || !private_node(opt, graph, name) || !tensors.contains(name)) {
        return {};
    }
    Record record = graph.record(name);
    if (!record.op_is("constant") || record.has("quant_scale")) {
        return {};
    }
    py::object array = tensors[name];
    if (!tensor::is_float_array(array)) {
        return {};
    }
    std::vector<int64_t> dims = tensor::shape(array);
    if (dims.size() != rank || dims.back() != last) {
        return {};
    }
    return array;
}

// A new array of the constant's element type, `width` entries on its last axis: the old values
// first, zeros after them.
void widen(const Graph &graph, py::dict &tensors, py::handle name, const py::object &array,
           int64_t width) {
    std::vector<int64_t> dims = tensor::shape(array);
    const int64_t old_width = dims.back();
    dims.back() = width;
    py::list shape;
    for (int64_t d : dims) {
        shape.append(py::int_(d));
    }
    py::object wide = tensor::call("zeros", py::tuple(shape), array.attr("dtype"));
    wide.attr("__setitem__")(py::make_tuple(py::ellipsis(), py::slice(0, old_width, 1)), array);
    tensors[name] = wide;
    graph.record(name).set("output_shape", shape);
}

bool is_pool(const Record &record) {
    py::object op = record.get("op");
    return py::isinstance<py::str>(op) && op.contains("pool");
}

// A convolution to widen, found and checked before any is changed.
struct Widening {
    py::object conv;
    Record record;
    py::object shape;  // its output_shape
    int64_t cout = 0, cpad = 0;
    py::object filter, filter_array;
    py::object bias, bias_array;  // null without a bias constant
    py::object pool;              // its only consumer when that pools, else null
};

}  // namespace

void conv_padding_slice_optimization(Optimizer &opt) {
    Graph graph = opt.graph();
    py::dict tensors = opt.tensors();

    // Every convolution is found and checked before the first is widened, so that an error on
    // any node (one without `op`, say) leaves the graph as it was.
    std::vector<Widening> found;
    for (const Node &node : graph.nodes()) {
        const Record &conv = node.record;
        if (!conv.op_is("conv")) {
            continue;
        }
        Widening w;
        w.shape = conv.find("output_shape");
        std::optional<int64_t> cout = channels(w.shape);
        if (!cout || *cout % 4 == 0 || *cout <= 4) {
            continue;
        }
        w.cout = *cout;
        w.cpad = *cout + (4 - *cout % 4);

        // A model output keeps its channels; a grouped convolution's filter does not hold its
        // output channels on its last axis; quantized constants and constants another node reads
        // are left alone.
        py::object groups = conv.find("groups");
        if (opt.is_output(node.name) || conv.has("quant_scale") ||
            (groups && !groups.equal(py::int_(1)))) {
            continue;
        }
        w.filter = conv.find_str("filter");
        w.filter_array =
            w.filter ? own_float_constant(opt, graph, tensors, w.filter, 4, w.cout) : py::object();
        if (!w.filter_array) {
            continue;
        }
        w.bias = conv.find_str("bias");
        if (w.bias) {
            w.bias_array = own_float_constant(opt, graph, tensors, w.bias, 1, w.cout);
            if (!w.bias_array) {
                continue;
            }
        }
        // The pool case: the only consumer pools, and is no model output whose channels must stay.
        py::object only = graph.sole_consumer(node.name);
        if (only && !opt.is_output(only)) {
            Record consumer = graph.record(only);
            if (is_pool(consumer) && channels(consumer.find("output_shape"))) {
                w.pool = only;
            }
        }
        w.conv = node.name;
        w.record = conv;
        found.push_back(std::move(w));
    }

    Edits edits;
    std::vector<std::pair<py::object, py::object>> edges;  // added after the slices, in this order
    for (const Widening &w : found) {
        widen(graph, tensors, w.filter, w.filter_array, w.cpad);
        if (w.bias_array) {
            widen(graph, tensors, w.bias, w.bias_array, w.cpad);
        }
        py::list slice_shape = tensor::list_copy(w.shape);
        w.record.set("output_shape", with_channels(w.shape, w.cpad));
        py::object moved = w.conv;  // the node whose consumers move to the slice
        if (w.pool) {
            // Read now: a pool behind two widened convolutions has its channels widened once.
            Record pool = graph.record(w.pool);
            py::object pool_shape = pool.get("output_shape");
            pool.set("output_shape", with_channels(pool_shape, w.cpad));
            slice_shape = with_channels(pool_shape, w.cout);
            moved = w.pool;
        }

        py::str slice = edits.unique_name(graph, w.conv, "_slice");
        py::dict items;
        items["op"] = "slice";
        items["input"] = moved;
        items["axes"] = py::list(py::make_tuple(0, 1, 2, 3));
        items["begin"] = py::list(py::make_tuple(0, 0, 0, 0));
        items["end"] = py::list(py::make_tuple(0, 0, 0, w.cout));
        items["output_shape"] = slice_shape;
        edits.add_node(slice, items);
        edges.emplace_back(moved, slice);
        for (const py::object &consumer : graph.consumers(moved)) {
            graph.remove_edge(moved, consumer);
            rename_in_record(graph.record(consumer), moved, slice);
            edges.emplace_back(slice, consumer);
        }
    }
    for (const auto &edge : edges) {
        edits.add_edge(edge.first, edge.second);
    }
    edits.apply(opt);
}

}  // namespace qv
