// Array helpers: every array computation goes through NumPy itself, so broadcasting,
// promotion and rounding are exactly NumPy's.
#pragma once

#include "core/module_names.hpp"

#include <pybind11/pybind11.h>

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

namespace qv {
namespace py = pybind11;

namespace tensor {

// np.<fn>(args...), with `np` looked up in the optimizer module at the call.
template <typename... Args>
py::object call(const char *fn, Args &&...args) {
    return np().attr(fn)(std::forward<Args>(args)...);
}

// The element type object np.<name> (np.float32, np.int8, ...).
py::object dtype(const char *name);

py::object asarray(py::handle value);
// `value` as an array when NumPy reads it as booleans, integers or floats; a null handle for text
// ("1" would convert to 1), objects (None to NaN), ragged sequences and whatever NumPy refuses.
py::object numeric_array(py::handle value);
std::vector<int64_t> shape(py::handle array);
// A list of ints built from a shape, as records keep it under `output_shape`.
py::list shape_list(py::handle array);
// A new list with the items of `sequence` (any iterable), so that a record that takes it owns it;
// py::list(obj) would hand back a list itself, not a copy.
py::list list_copy(py::handle sequence);

bool is_array(py::handle value);
// True for an np.ndarray whose elements are floating point.
bool is_float_array(py::handle value);
// True for an np.ndarray or a NumPy scalar (np.generic).
bool is_array_or_scalar(py::handle value);

// True for a value Python takes as an index: an int, a bool or a NumPy integer.
bool is_index(py::handle value);
// An index that is no bool, as an axis or a count must be.
bool is_integer(py::handle value);
// The value of an is_integer value when 64 bits hold it, else nullopt.
std::optional<int64_t> integer_value(py::handle value);
// True for a value of any numeric kind: numbers, NumPy scalars and arrays alike.
bool is_numeric(py::handle value);

}  // namespace tensor
}  // namespace qv
