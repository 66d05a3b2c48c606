// Errors whose message is Python text: node names may hold lone surrogates, which no std::string
// (and so no py::value_error) can carry.
#pragma once

#include <pybind11/pybind11.h>

namespace qv {
namespace py = pybind11;

[[noreturn]] inline void raise_value_error(const py::str &message) {
    py::set_error(PyExc_ValueError, message);
    throw py::error_already_set();
}

// Raises the exception object itself, with its own type (an OSError built with an errno is one of
// its subclasses).
[[noreturn]] inline void raise_error(const py::object &exception) {
    py::set_error(py::type::of(exception), exception);
    throw py::error_already_set();
}

}  // namespace qv
