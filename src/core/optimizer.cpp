#include "core/optimizer.hpp"

#include "core/module_names.hpp"

#include <string>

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

const char *Optimizer::datatype_option(const char *name) const {
    py::object value = option(name);
    for (const char *type : {"float32", "int8", "uint8"}) {
        if (value.equal(py::str(type))) {
            return type;
        }
    }
    if (value.equal(py::str("none"))) {
        return nullptr;
    }
    throw py::value_error(std::string(name) +
                          " must be \"float32\", \"int8\", \"uint8\" or \"none\", not " +
                          py::repr(value).cast<std::string>());
}

bool Optimizer::runs_own(const char *operation) const {
    // The class holds the operation itself; the object hands it out bound to itself, as a method
    // whose function is that one.
    py::object own = module_name("QuorvaneOptimizer").attr(operation);
    py::object bound = py::getattr(self_, operation, py::none());
    return py::getattr(bound, "__func__", py::none()).is(own) &&
           py::getattr(bound, "__self__", py::none()).is(self_);
}

}  // namespace qv
