// An explicit pad folded into the padding of the node that reads it.
#include "core/passes.hpp"
#include "core/rewire.hpp"

#include <vector>

namespace qv {
namespace {

bool is_list(py::handle value) { return value && PyList_Check(value.ptr()); }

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

}  // namespace

void fold_padding_optimization(Optimizer &opt) {
    Graph graph = opt.graph();
    py::set outputs(opt.orig_outputs());
    Edits edits;

    for (const Node &node : graph.nodes()) {
        const Record &pad = node.record;
        if (!pad.op_is("pad")) {
            continue;
        }
        std::vector<py::object> consumers = graph.consumers(node.name);
        if (consumers.size() != 1) {
            continue;
        }
        Record consumer = graph.record(consumers.front());
        py::object head = consumer.find("head");
        py::object tail = consumer.find("tail");
        if (!head || !tail) {
            continue;
        }
        // A model output keeps its padded value. The amounts must pad the consumer's data input,
        // axis for axis: with lists of another length an amount would be lost or read past the end.
        py::object input = pad.find("input");
        py::object pad_head = pad.find("head");
        py::object pad_tail = pad.find("tail");
        py::object reads = consumer.find("input");
        if (outputs.contains(node.name) || !input || !graph.has(input) || !reads ||
            !reads.equal(node.name) || !is_list(head) || !is_list(tail) || !is_list(pad_head) ||
            !is_list(pad_tail) || py::len(head) != py::len(pad_head) ||
            py::len(tail) != py::len(pad_tail)) {
            continue;
        }
        consumer.set("head", sum(head, pad_head));
        consumer.set("tail", sum(tail, pad_tail));
        edits.remove(node.name);
        opt.call("rewire_out_edges", node.name, input);
    }
    edits.apply(opt);
}

}  // namespace qv
