/*
 * Unpacks any iterable into exactly `count` objects with Python's own TypeError and ValueError
 * messages. It reads at most count + 1 items, so an endless iterator still ends.
 */
#include "core/unpack.hpp"

#include <string>

namespace qv {
namespace {

[[noreturn]] void unpack_error(PyObject *kind, const std::string &message) {
    PyErr_SetString(kind, message.c_str());
    throw py::error_already_set();
}

}  // namespace

std::vector<py::object> unpack_exact(py::handle result, std::size_t count) {
    PyObject *it = PyObject_GetIter(result.ptr());
    if (!it) {
        // The TypeError from PyObject_GetIter is replaced by Python's own unpacking message.
        PyErr_Clear();
        unpack_error(PyExc_TypeError, "cannot unpack non-iterable " +
                                          std::string(Py_TYPE(result.ptr())->tp_name) + " object");
    }
    py::object iter = py::reinterpret_steal<py::object>(it);
    std::vector<py::object> values;
    // With count 2 and a generator of 5 items, three are read, and the third raises "too many
    // values".
    while (values.size() <= count) {
        PyObject *item = PyIter_Next(iter.ptr());
        if (!item) {
            // PyIter_Next returns null both at the end and on failure; only a pending error is
            // raised.
            if (PyErr_Occurred()) {
                throw py::error_already_set();
            }
            break;
        }
        values.push_back(py::reinterpret_steal<py::object>(item));
    }
    const std::string expected = "(expected " + std::to_string(count);
    if (values.size() > count) {
        unpack_error(PyExc_ValueError, "too many values to unpack " + expected + ")");
    }
    if (values.size() < count) {
        unpack_error(PyExc_ValueError, "not enough values to unpack " + expected + ", got " +
                                           std::to_string(values.size()) + ")");
    }
    return values;
}

}  // namespace qv
