// An explicit pad folded into the padding of the node that reads it: a convolution, whose own
// padding is zeros on the spatial axes, or another pad, which adds to it axis for axis.
#include "core/operations.hpp"
#include "core/passes.hpp"
#include "core/rewire.hpp"


namespace qv {
namespace {

bool is_list(py::handle value) { return value && py::isinstance<py::list>(value); }

// `own` + `added` entry by entry, as a new list: another record may hold the old one.
py::list sum(py::handle own, py::handle added) {
    py::list out;
    py::list more = py::reinterpret_borrow<py::list>(added);
    size_t i = 0;
    for (py::handle entry : own) {
        out.append(py::reinterpret_borrow<py::object>(entry) + more[i++]);
    }
    return out;
}

// Positions of the batch and channel axes in the optimizer's layout string ("nhwc": 0 and 3), or
// -1 each when the layout does not name both.
struct Axes {
    Py_ssize_t batch = -1, channel = -1, rank = 0;
};

Axes layout_axes(const Optimizer &opt) {
    Axes axes;
    py::object layout = opt.option("in_format");
    if (!py::isinstance<py::str>(layout)) {
        return axes;
    }
    py::str text = layout.attr("lower")();
    Py_ssize_t n = layout_axis(text, "n");
    Py_ssize_t c = layout_axis(text, "c");
    if (n < 0 || c < 0) {
        return axes;
    }
    axes.batch = n;
    axes.channel = c;
    axes.rank = static_cast<Py_ssize_t>(py::len(text));
    return axes;
}

bool is_zero(py::handle entry) {
    return py::reinterpret_borrow<py::object>(entry).equal(py::int_(0));
}

// True when the pad's amounts leave the batch and channel axes alone: a convolution pads only its
// spatial axes, and padding on the others would change the data's shape, not its border.
bool spatial_only(const Axes &axes, py::handle head_list, py::handle tail_list) {
    py::list head = py::reinterpret_borrow<py::list>(head_list);
    py::list tail = py::reinterpret_borrow<py::list>(tail_list);
    if (axes.batch < 0 || py::len(head) != static_cast<size_t>(axes.rank)) {
        return false;
    }
    return is_zero(head[axes.batch]) && is_zero(tail[axes.batch]) && is_zero(head[axes.channel]) &&
           is_zero(tail[axes.channel]);
}

bool names(const Record &record, const char *key, py::handle name) {
    py::object value = record.find(key);
    return value && value.equal(name);
}

}  // namespace

void fold_padding_optimization(Optimizer &opt) {
    Graph graph = opt.graph();
    const Axes axes = layout_axes(opt);
    Edits edits;

    for (const Node &node : graph.nodes()) {
        const Record &pad = node.record;
        if (!pad.op_is("pad")) {
            continue;
        }
        py::object only = graph.sole_consumer(node.name);
        if (!only) {
            continue;
        }
        // Only a conv or a pad reads a pad as padding of its own: a pool's padding takes no part
        // in its max or average, and a transpose_conv's crops its output.
        Record consumer = graph.record(only);
        const bool into_conv = consumer.op_is("conv");
        if (!into_conv && !consumer.op_is("pad")) {
            continue;
        }
        py::object head = consumer.find("head");
        py::object tail = consumer.find("tail");
        // A model output keeps its padded value. The amounts must pad the consumer's data input,
        // axis for axis: with lists of another length an amount would be lost or read past the end.
        py::object input = pad.find("input");
        py::object pad_head = pad.find("head");
        py::object pad_tail = pad.find("tail");
        if (opt.is_output(node.name) || !input || !graph.has(input) ||
            !names(consumer, "input", node.name) || names(consumer, "filter", node.name) ||
            names(consumer, "bias", node.name) || !is_list(head) || !is_list(tail) ||
            !is_list(pad_head) || !is_list(pad_tail) || py::len(head) != py::len(pad_head) ||
            py::len(tail) != py::len(pad_tail) || py::len(head) != py::len(tail)) {
            continue;
        }
        if (into_conv && !spatial_only(axes, pad_head, pad_tail)) {
            continue;
        }
        // Both sums before either is written: amounts that do not add leave the consumer as it was.
        py::list new_head = sum(head, pad_head);
        py::list new_tail = sum(tail, pad_tail);
        consumer.set("head", new_head);
        consumer.set("tail", new_tail);
        edits.remove(node.name);
        opt.call("rewire_out_edges", node.name, input);
    }
    edits.apply(opt);
}

}  // namespace qv
