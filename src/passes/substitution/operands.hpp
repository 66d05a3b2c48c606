// Small matching helpers the substitution passes share: scalar constants, self-concatenations,
// and dropping an operand edge without breaking a shared constant.
#pragma once

#include "core/optimizer.hpp"
#include "core/rewire.hpp"

#include <pybind11/pybind11.h>

#include <functional>
#include <optional>
#include <vector>

namespace qv::substitution {
namespace py = pybind11;

// Python `a == b`, as a bool.
bool same(py::handle a, py::handle b);

// A constant whose `output_shape` is the list [1] (a list of more axes does not count).
bool is_scalar_constant(const Record &record);

// The real numbers a constant's array stands for. Where the record carries `quant_scale` the array
// holds stored integers, whose real values are scale x (stored - zero point), as float32, with a
// scale or zero point of several entries applied along `quant_axis` (a missing zero point counts
// as 0). Any other constant's array is returned as stored. A null handle when the fields do not
// fit the array: no numbers, or an entry count that is neither 1 nor the extent of that axis.
// Every value test of a constant goes through here, so a quantized one is never read by its
// stored integers. A missing array is a KeyError.
py::object real_values(const Optimizer &opt, py::handle name, const Record &record);

// Element 0 of real_values (a number of the array's element type, float32 when dequantized); a
// null handle when the array holds no element or the fields do not fit.
py::object first_real_value(const Optimizer &opt, py::handle name, const Record &record);

// first_real_value of a scalar constant; a null handle for any other node.
py::object scalar_value(const Optimizer &opt, py::handle name, const Record &record);

// The input of a `concat` that joins one node with itself on `axis` (compared as stored), else a
// null handle.
py::object self_concat_input(const Record &record, long axis);

// After `consumer` stopped naming `constant` in a role key: removes their edge unless another key
// still names it, and queues the constant for removal once nothing reads it and it is no model
// output.
void drop_operand(const Optimizer &opt, Graph &graph, py::handle constant,
                  py::handle consumer, const Record &record, Edits &edits);

// True when `upsampled` is [N, 2H, 2W, C, ...] for `shape` [N, H, W, C, ...]; both must have at
// least four entries.
bool doubles_plane(py::handle shape, py::handle upsampled);

// A nearest 2x upsampling chain found from a scanned node: the reshape that ends it, the input X
// the resize will read, and the nodes between them, which go.
struct UpsamplingChain {
    py::object reshape;
    Record record;
    py::object input;
    std::vector<py::object> removed;
};
using ChainMatcher = std::function<std::optional<UpsamplingChain>(const Graph &, const Node &)>;

// One scan with `match`; then each chain's reshape becomes a resize of its X, keeping its name,
// place, output shape and consumers, and the nodes between go. A chain holding a model output is
// left alone, and so is one through a node that a chain found before removes or turns into a
// resize (one chain's last reshape may be the next one's first). A rewrite never makes a node
// passed over match and breaks exactly the chains through what it changes, so this finds what
// rescanning from the first node after each rewrite would; and since every chain is found before
// the first change, an error leaves the graph as it was.
void replace_upsampling_chains(Optimizer &opt, const ChainMatcher &match);

}  // namespace qv::substitution
