// The two rules by which passes derive quantization parameters from others: the int8/uint8
// shift and the quantized bias. Every pass that shifts or builds such parameters calls these.
// Beside them, the element-type tests every pass family asks (float node, int8 or uint8).
#pragma once

#include "core/graph.hpp"
#include "core/record.hpp"

#include <pybind11/pybind11.h>

namespace qv::quant {
namespace py = pybind11;

// `values` + `delta`, formed in the integer type `wide` (so nothing wraps on the way), then stored
// as `target` without clamping. A new value, never the old one written; a NumPy scalar stays a
// scalar.
py::object shift(py::handle values, int delta, const char *wide, const char *target);

// The zero point of a tensor moved between int8 and uint8 towards `target` ("int8" or "uint8"):
// -128 towards int8, +128 towards uint8, summed in int32. The direction follows the target alone.
py::object shift_zero_point_to(py::handle zero_point, const char *target);

// `values` + `delta` kept in their own integer type, widened to int16 only when that type is 8 bits
// wide (NumPy 2 neither widens an int8 by itself nor lets 8 bits hold the sum).
py::object shift_in_own_type(py::handle values, int delta);

// Parameters of a quantized bias: scale = input scale x weight scale (broadcast), int32 zeros as
// many as that scale has entries, axis 0.
struct BiasParams {
    py::object quant_scale;
    py::object zero_point;
    py::object quant_axis;
};
BiasParams quantized_bias(py::handle input_scale, py::handle weight_scale);

// The bias parameters of `consumer` from the scales of the nodes its `data_key` and `weight_key`
// name (`input`/`filter` or `A`/`B`).
BiasParams quantized_bias_of(const Graph &graph, const Record &consumer, const char *data_key,
                             const char *weight_key);

// Writes the three keys together, as every hand-over does.
void set_params(const Record &record, const BiasParams &params);

// Equality of element types: np.dtype('int8') and np.int8 alike; a text such as "int8" is none.
bool is_type(py::handle datatype, const char *name);
bool is_int8_or_uint8(py::handle datatype);
// A node computing in float: its `datatype` is float32 or absent (no datatype is read as float).
bool is_float_node(const Record &record);
// The element-type object np.dtype(name), the form passes write under `datatype`.
py::object type_object(const char *name);

// One-entry form of a scale or zero point: its shape is exactly [1]. A NumPy scalar (shape []) or
// a [1, n] array is not in that form.
bool one_entry_form(py::handle value);

}  // namespace qv::quant
