// Questions many passes ask of a node among its neighbours, answered in one place.
#pragma once

#include "core/optimizer.hpp"

#include <pybind11/pybind11.h>

namespace qv {
namespace py = pybind11;

// A node that exactly one consumer reads and that is no model output: that consumer may write it
// or let it go without another reader, or the caller, seeing the change.
bool private_node(const Optimizer &opt, const Graph &graph, py::handle name);

// The operand of the binary node `binary` (`x`, `y`) beside the one that names `input`, or a null
// handle when neither names it. `x` is read first, and must be there; `y` must be there when `x`
// names `input`.
py::object find_other_operand(const Record &binary, py::handle input);

// The same for a binary node found as a consumer of `input`: one that names it in neither operand
// is a ValueError naming both nodes.
py::object other_operand(const Record &binary, py::handle input);

// True when the node applies an activation after its bias ("linear" or no key means none): what
// follows it then acts on the activation's output, not on what filter and bias compute.
bool fuses_activation(const Record &record);

}  // namespace qv
