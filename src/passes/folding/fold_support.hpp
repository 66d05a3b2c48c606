// What the batch-norm and affine folding passes share: the tests that keep a fold sound (the
// convolution a fold may go into, constants with arrays, element types kept) and the arithmetic
// of a batch normalization.
#pragma once

#include "core/optimizer.hpp"
#include "core/rewire.hpp"

#include <pybind11/pybind11.h>

#include <cstdint>

namespace qv::folding {
namespace py = pybind11;

// The only consumer of a float `conv` that is no model output and fuses no activation, or a null
// handle: the node that a fold into the convolution's filter or bias may absorb.
py::object foldable_conv_consumer(const Optimizer &opt, const Graph &graph, const Node &node);

// The array of `name` when it names a constant node with an entry in the tensor table, or a null
// handle: a computed operand (an attention product, say) has no value before the model runs, so
// a fold must test this before it reads any array.
py::object constant_array(const Graph &graph, const py::dict &tensors, py::handle name);

// `result` in the element type of the float array it replaces, so that promotion by a float64
// operand never widens float32 weights.
py::object keep_type(const py::object &result, py::handle original);

// The five parameter arrays of a batch normalization, read in the order mean, variance, scale,
// offset, epsilon, and its per-channel factor scale / sqrt(variance + epsilon).
struct BatchNorm {
    py::object names[5];
    py::object mean, variance, scale, offset, epsilon;
    py::object root;    // sqrt(variance + epsilon)
    py::object factor;  // scale / root
};
// The parameter names of `bn`, when all five name constants with arrays (`constant_array`).
// Nothing is combined yet: `add_factor` does that once a fold is sure to use them.
bool lookup_batchnorm(const Graph &graph, const py::dict &tensors, const Record &bn, BatchNorm &out);
void add_factor(BatchNorm &bn);

// The additive term a fold into weights carries, offset - scale * (mean / root), in the element
// type of `like`, the float array it goes into: an importer's float64 epsilon must not widen it.
py::object folded_shift(const BatchNorm &bn, py::handle like);

// True when factor and shift are one vector of per-channel values each, of the same length.
bool per_channel(const py::object &factor, const py::object &shift);

// Factors of one entry per output channel, arranged to multiply a conv filter element-wise, or a
// null handle when the filter does not have that many output channels. The filter is
// [H, W, Cin, Cout / groups]: output channel g * (Cout / groups) + j of group g is column j of
// the rows of that group's Cin / groups input channels.
py::object filter_factors(py::handle filter, py::handle groups, const py::object &factors);

// Folds `absorbed`, an operation of `absorber` with the constant `operand`, into `absorber`
// (Edits::fold); the constant goes too when `absorbed` was its only reader and it is no model output.
void fold_with_operand(Optimizer &opt, const Graph &graph, Edits &edits, py::handle absorbed,
                       py::handle operand, py::handle absorber, bool record_relabel);

// Queues the removal of each named constant that no node outside `removed` reads any more and
// that is no model output. Absent and repeated names are passed by.
void remove_unread(const Optimizer &opt, const Graph &graph, const py::list &names,
                   const py::set &removed, Edits &edits);

}  // namespace qv::folding
