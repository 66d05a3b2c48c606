// The optimizer object as the C++ side sees it: the Python instance (`self`) with typed access
// to the attributes the passes read and write. It owns nothing of its own but a cache of the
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

    // True when `name` is a whole entry of orig_outputs: the one answer every pass asks. The
    // entries are gathered into a set at the first question and kept while this wrapper lives;
    // the module makes a wrapper per method call, so a pass run walks the list once, not once per
    // question. An unhashable name names no node and is no output.
    bool is_output(py::handle name) const;

    // Puts `replacement` at every entry of orig_outputs equal to `name`, in place, and keeps the
    // set of is_output current; returns whether there was one. Every entry, so that a name listed
    // twice never outlives its node.
    bool replace_output(py::handle name, py::handle replacement);

    // A pass that writes orig_outputs in another way says so here, and the next is_output reads
    // the list again.
    void outputs_changed() { outputs_ = py::object(); }

    // Calls an operation through the object, so that a subclass may observe or replace it.
    template <typename... Args>
    py::object call(const char *method, Args &&...args) const {
        return self_.attr(method)(std::forward<Args>(args)...);
    }

private:
    py::object self_;
    // orig_outputs as a set, and the list object it was taken from: a list assigned anew is read
    // again.
    mutable py::object outputs_;
    mutable py::object outputs_source_;
};

}  // namespace qv
