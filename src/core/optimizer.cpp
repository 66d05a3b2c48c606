#include "core/optimizer.hpp"

#include "core/module_names.hpp"

#include <string>

namespace qv {
namespace {

// A dict lookup's result with the TypeError of an unhashable key cleared: such a key is in no
// dict. `unhashable`, when given, is set when that happened.
PyObject *index_lookup(const py::dict &index, py::handle key, bool *unhashable = nullptr) {
    PyObject *found = PyDict_GetItemWithError(index.ptr(), key.ptr());
    if (!found && PyErr_Occurred()) {
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) {
            throw py::error_already_set();
        }
        PyErr_Clear();
        if (unhashable) {
            *unhashable = true;
        }
    }
    return found;
}

// The number of entries, or -1 for an object without a length (then only another object rebuilds
// the index).
Py_ssize_t length_of(const py::object &listed) {
    Py_ssize_t length = PyObject_Length(listed.ptr());
    if (length < 0) {
        PyErr_Clear();
    }
    return length;
}

// Every entry of `outputs` equal to `name` set to `replacement`; whether there was one.
bool replace_by_scan(const py::list &outputs, py::handle name, py::handle replacement) {
    bool found = false;
    for (size_t i = 0; i < outputs.size(); ++i) {
        if (py::object(outputs[i]).equal(py::reinterpret_borrow<py::object>(name))) {
            outputs[i] = replacement;
            found = true;
        }
    }
    return found;
}

}  // namespace

py::dict Optimizer::output_index() const {
    py::object listed = self_.attr("orig_outputs");
    const Py_ssize_t length = length_of(listed);
    if (index_ && listed.is(indexed_) && length == indexed_length_) {
        return index_;
    }
    py::dict index;
    bool unhashable = false;
    size_t position = 0;
    for (py::handle entry : listed) {
        bool entry_unhashable = false;
        PyObject *at = index_lookup(index, entry, &entry_unhashable);
        if (at) {
            py::reinterpret_borrow<py::list>(at).append(position);
        } else if (entry_unhashable) {
            // An unhashable entry names no node; a pass never asks about one.
            unhashable = true;
        } else {
            py::list positions;
            positions.append(position);
            index[entry] = positions;
        }
        ++position;
    }
    index_ = index;
    indexed_ = std::move(listed);
    indexed_length_ = length;
    unhashable_entry_ = unhashable;
    return index;
}

bool Optimizer::is_output(py::handle name) const {
    return index_lookup(output_index(), name) != nullptr;
}

bool Optimizer::replace_output(py::handle name, py::handle replacement) {
    py::object listed = self_.attr("orig_outputs");
    if (!PyList_Check(listed.ptr())) {
        // Another sequence: its entries are written into a list made of it, as ever.
        outputs_changed();
        return replace_by_scan(py::list(listed), name, replacement);
    }
    py::list outputs = py::reinterpret_borrow<py::list>(listed);
    py::dict index = output_index();
    if (unhashable_entry_) {
        // An unhashable entry may still compare equal to the name: every entry is compared, and
        // the index is built again after a change.
        const bool found = replace_by_scan(outputs, name, replacement);
        if (found) {
            outputs_changed();
        }
        return found;
    }
    PyObject *found = index_lookup(index, name);
    if (!found) {
        return false;
    }
    py::list at = py::reinterpret_borrow<py::list>(found);
    py::object wanted = py::reinterpret_borrow<py::object>(name);
    for (py::handle position : at) {
        const size_t i = position.cast<size_t>();
        if (i >= outputs.size() || !py::object(outputs[i]).equal(wanted)) {
            // The list changed in place behind the index's back.
            outputs_changed();
            return replace_by_scan(outputs, name, replacement);
        }
    }
    for (py::handle position : at) {
        outputs[position.cast<size_t>()] = replacement;
    }
    if (PyDict_DelItem(index.ptr(), name.ptr()) < 0) {
        throw py::error_already_set();
    }
    bool unhashable = false;
    PyObject *taken = index_lookup(index, replacement, &unhashable);
    if (unhashable) {
        outputs_changed();
    } else if (taken) {
        py::reinterpret_borrow<py::list>(taken).attr("extend")(at);
    } else {
        index[replacement] = at;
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
