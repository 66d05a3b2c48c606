// Unpacking of a result into a fixed number of values, with the errors the host's own unpacking
// gives (`a, b = result`).
#pragma once

#include <pybind11/pybind11.h>

#include <cstddef>
#include <vector>

namespace qv {
namespace py = pybind11;

std::vector<py::object> unpack_exact(py::handle result, std::size_t count);

}  // namespace qv
