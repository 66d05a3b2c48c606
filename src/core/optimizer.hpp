// The optimizer object as the C++ side sees it: the Python instance (`self`) with typed access
// to the attributes the passes read and write. It owns nothing of its own but an index of the
// output names, kept for the life of one wrapper.
//
// What a failed pass leaves. Every pass finds and checks what it needs before its first change:
// all its matches before it rewrites any (per pass), or each match in full before that match's
// first change (per match). Lookups, typed reads and array arithmetic come first; only writes
// that cannot fail come after them. An error then leaves every node consistent: each record
// names what its edges say it reads, none names a node that is not there, and no rewrite of a
// node stops halfway. A per-match pass may queue removals and output-keeping renames for the
// end of its scan (Edits); when a later match fails they are not applied, so a node a finished
// fold let go stays in the graph, unread. A pass whose queued nodes have already lost the edges
// their records name removes them before the error goes on. A record never names a node that is
// only queued.
// optimize() refuses to run again after a failed run.
#pragma once

#include "core/graph.hpp"
#include "core/record.hpp"

#include <pybind11/pybind11.h>

#include <utility>

namespace qv {
namespace py = pybind11;

class Optimizer {
public:
    explicit Optimizer(py::object self) : self_(std::move(self)) {}

    const py::object &self() const { return self_; }

    Graph graph() const { return Graph(self_.attr("pj_nx_graph")); }
    py::dict tensors() const { return self_.attr("tensor_dict"); }
    py::list orig_inputs() const { return self_.attr("orig_inputs"); }
    py::list orig_outputs() const { return self_.attr("orig_outputs"); }
    py::dict relabeled_names() const { return self_.attr("relabeled_names"); }
    py::object option(const char *name) const { return self_.attr(name); }

    // The datatype an option such as `input_type` asks for: "float32", "int8" or "uint8", or
    // nullptr for "none". Any other value is a ValueError naming the option: the work list of a
    // boundary pass would never empty.
    const char *datatype_option(const char *name) const;

    // True when calling `operation` through the object runs the class's own operation, not one a
    // subclass or the instance put in its place.
    bool runs_own(const char *operation) const;

    // True when `name` is a whole entry of orig_outputs: the one answer every pass asks, found in
    // the index below. An unhashable name names no node and is no output.
    bool is_output(py::handle name) const;

    // Puts `replacement` at every entry of orig_outputs equal to `name`, in place, and returns
    // whether there was one. Every entry, so that a name listed twice never outlives its node;
    // order and the other entries stay as they are. The entries are found through the index, so a
    // pass that replaces an output per match stays linear in the nodes, whatever the outputs.
    bool replace_output(py::handle name, py::handle replacement);

    // A pass that writes orig_outputs in another way says so here, and the index is built again.
    void outputs_changed() { index_ = py::object(); }

    // Calls an operation through the object, so that a subclass may observe or replace it.
    template <typename... Args>
    py::object call(const char *method, Args &&...args) const {
        return self_.attr(method)(std::forward<Args>(args)...);
    }

private:
    // The index of orig_outputs: each hashable entry -> the list of its positions. Built at the
    // first question (the module makes a wrapper per method call, so once per pass run) and again
    // when orig_outputs is another object or has another length than it had then; a position is
    // checked against the list before it is written. A change in place that keeps the length is
    // heard once announced through outputs_changed.
    py::dict output_index() const;

    py::object self_;
    mutable py::object index_;  // a dict, or null until built
    mutable py::object indexed_;  // the orig_outputs it was built from
    mutable Py_ssize_t indexed_length_ = -1;
    mutable bool unhashable_entry_ = false;  // replace_output then compares every entry
};

}  // namespace qv
