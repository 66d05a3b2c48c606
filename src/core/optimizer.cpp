#include "core/optimizer.hpp"

namespace qv {
namespace {

// A set operation's result, with the TypeError of an unhashable item cleared and read as -1.
int unless_unhashable(int result) {
    if (result < 0) {
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) {
            throw py::error_already_set();
        }
        PyErr_Clear();
    }
    return result;
}

}  // namespace

bool Optimizer::is_output(py::handle name) const {
    py::object listed = self_.attr("orig_outputs");
    if (!outputs_ || !listed.is(outputs_source_)) {
        py::set names;
        for (py::handle entry : listed) {
            // An unhashable entry names no node; a pass never asks about one.
            unless_unhashable(PySet_Add(names.ptr(), entry.ptr()));
        }
        outputs_ = std::move(names);
        outputs_source_ = std::move(listed);
    }
    return unless_unhashable(PySet_Contains(outputs_.ptr(), name.ptr())) == 1;
}

bool Optimizer::replace_output(py::handle name, py::handle replacement) {
    py::list outputs = orig_outputs();
    bool found = false;
    for (size_t i = 0; i < outputs.size(); ++i) {
        if (py::object(outputs[i]).equal(py::reinterpret_borrow<py::object>(name))) {
            outputs[i] = replacement;
            found = true;
        }
    }
    if (!found) {
        return false;
    }
    if (outputs_ && outputs_source_.is(outputs)) {
        unless_unhashable(PySet_Discard(outputs_.ptr(), name.ptr()));
        unless_unhashable(PySet_Add(outputs_.ptr(), replacement.ptr()));
    } else {
        // The list written is not the one the set came from (orig_outputs held another sequence).
        outputs_ = py::object();
    }
    return true;
}

}  // namespace qv
