// What the boundary and float-island passes share: fresh names for the nodes they add, and the
// collapse of a dequantize/quantize pair around one operation.
#pragma once

#include "core/optimizer.hpp"

#include <pybind11/pybind11.h>

namespace qv::boundaries {
namespace py = pybind11;

// A node's `datatype`, float32 when it carries none (a node without one computes in float).
py::object datatype_of(const Record &record);

// A tensor that was never quantized and is not float32 either (an int32 index, a bool mask, a
// float64 tensor, 8-bit integer data without `quant_scale`): no scale to dequantize or
// requantize it with, so the boundaries leave it be.
bool never_quantized(const Record &record);

// True when a role key's value is a node name: a string naming a node of the graph. A pattern
// whose operand is anything else is left alone (adding an edge from it would create a node).
bool is_node_name(const Graph &graph, py::handle value);

// `name` + `suffix`, with a counter from 1 appended while that names a node: a new node never
// merges into an existing one.
py::str fresh_name(const Graph &graph, py::handle name, const char *suffix);

// The quantization a node hands over: its four fields, read together before anything changes.
// A node without `datatype` hands over float32, as it computes in float.
struct QuantFields {
    py::object datatype, quant_scale, zero_point, quant_axis;
};
QuantFields read_quant_fields(const Record &record);
// Whether the record holds the three quantization keys, as a quantized tensor's producer does.
bool has_quant_fields(const Record &record);
// The same fields with arrays of their own (made by the arrays' own `copy`).
QuantFields copied(const QuantFields &fields);
// Writes the four fields, `datatype` first or last.
void set_quant_fields(const Record &record, const QuantFields &fields, bool datatype_first);

// Makes `reader` read, under `key`, what the dequantize node `dequant` reads (`source`). Returns
// true when `dequant` is left without consumers and may go; otherwise only its edge to `reader`
// goes, and it stays for its other consumers, or because it is a model output.
bool reroute_past_dequant(const Optimizer &opt, Graph &graph, py::handle dequant,
                          py::handle source, py::handle reader, const char *key);

}  // namespace qv::boundaries
