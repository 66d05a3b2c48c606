/*
 * Wraps NumPy calls and Python number checks so that callers get arrays, shapes and integers in
 * C++ form. Errors raised by NumPy or Python pass through as error_already_set, except where a
 * function maps them to a null handle or nullopt.
 */
#include "core/tensor.hpp"

#include <string>

namespace qv::tensor {

py::object dtype(const char *name) { return np().attr(name); }

py::object asarray(py::handle value) { return call("asarray", value); }

py::object numeric_array(py::handle value) {
    py::object array;
    try {
        array = asarray(value);
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_TypeError)) {
            throw;
        }
        return py::object();
    }
    // Only kinds "b", "i", "u" and "f" pass, so complex ("c"), text ("U") and object ("O") arrays
    // give a null handle.
    std::string kind = py::str(array.attr("dtype").attr("kind"));
    return kind == "b" || kind == "i" || kind == "u" || kind == "f" ? array : py::object();
}

std::vector<int64_t> shape(py::handle array) {
    std::vector<int64_t> out;
    for (py::handle d : array.attr("shape")) {
        out.push_back(d.cast<int64_t>());
    }
    return out;
}

py::list shape_list(py::handle array) {
    py::list out;
    for (int64_t d : shape(array)) {
        out.append(py::int_(d));
    }
    return out;
}

py::list list_copy(py::handle sequence) {
    // PySequence_List returns a new reference, which reinterpret_steal takes over.
    PyObject *out = PySequence_List(sequence.ptr());
    if (!out) {
        throw py::error_already_set();
    }
    return py::reinterpret_steal<py::list>(out);
}

bool is_array(py::handle value) { return py::isinstance(value, np().attr("ndarray")); }

bool is_float_array(py::handle value) {
    if (!is_array(value)) {
        return false;
    }
    py::object kind = value.attr("dtype").attr("kind");
    return kind.equal(py::str("f"));
}

bool is_array_or_scalar(py::handle value) {
    return is_array(value) || py::isinstance(value, np().attr("generic"));
}

bool is_index(py::handle value) { return PyIndex_Check(value.ptr()); }

// PyIndex_Check accepts True and False, so bools are excluded here.
bool is_integer(py::handle value) { return !PyBool_Check(value.ptr()) && is_index(value); }

std::optional<int64_t> integer_value(py::handle value) {
    if (!is_integer(value)) {
        return std::nullopt;
    }
    // PyNumber_Index turns a NumPy integer into a Python int before the 64-bit read.
    auto index = py::reinterpret_steal<py::object>(PyNumber_Index(value.ptr()));
    if (!index) {
        throw py::error_already_set();
    }
    int overflow = 0;
    long long number = PyLong_AsLongLongAndOverflow(index.ptr(), &overflow);
    // A result of -1 is also a real value, so only a pending error marks a failure.
    if (number == -1 && PyErr_Occurred()) {
        throw py::error_already_set();
    }
    // Values outside long long, such as 2**63, set the overflow flag and give nullopt.
    if (overflow) {
        return std::nullopt;
    }
    return static_cast<int64_t>(number);
}

bool is_numeric(py::handle value) { return PyNumber_Check(value.ptr()) == 1; }

}  // namespace qv::tensor
