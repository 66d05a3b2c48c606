// The optimizer object as the C++ side sees it: the Python instance (`self`) with typed access
// to the attributes the passes read and write. It owns nothing of its own.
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

    // True when `name` is a whole entry of orig_outputs.
    bool is_output(py::handle name) const;

    // Calls an operation through the object, so that a subclass may observe or replace it.
    template <typename... Args>
    py::object call(const char *method, Args &&...args) const {
        return self_.attr(method)(std::forward<Args>(args)...);
    }

private:
    py::object self_;
};

}  // namespace qv
