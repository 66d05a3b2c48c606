// What the requantizing passes share: a filter's new scale reaches the bias of every convolution
// that reads it (bias scale = input scale x filter scale), and a filter whose rewrite another
// reader would see is left alone with a warning.
#pragma once

#include "core/optimizer.hpp"
#include "core/record.hpp"

#include <pybind11/pybind11.h>

#include <optional>
#include <vector>

namespace qv::quant {
namespace py = pybind11;

// The bias of one convolution that reads the filter.
struct FilterBias {
    Record conv;
    py::object name;
    Record record;
};

// Skipped filters are named once per pass; `requantization` says which kind is skipped
// ("per-tensor", "per-channel").
class SkipWarnings {
public:
    explicit SkipWarnings(const char *requantization) : requantization_(requantization) {}

    // "WARNING: Filter <filter> is skipped by <kind> requantization because <reason>".
    void warn(py::handle filter_name, const py::str &reason);

private:
    const char *requantization_;
    py::set warned_;
};

// The quantized biases of every `conv` reading `filter_name` as its filter, in consumer order,
// each bias once, when the filter and those biases may be rewritten: every node reading the
// filter or one of the biases is a `conv` reading that filter (the filter as nothing else), none
// of them is a model output, and each bias is a constant with an array. Otherwise another reader
// would see the change or the bias cannot be rescaled: nothing is returned and the filter is named
// in a warning. A conv without a bias (key absent or 0.0) gives none; a bias without
// `quant_scale` is float, its real values do not depend on the filter's scale, and it is left out.
std::optional<std::vector<FilterBias>> rescalable_biases(const Optimizer &opt, const Graph &graph,
                                                         const py::dict &tensors,
                                                         py::handle filter_name,
                                                         SkipWarnings &warnings);

// A bias rescaled for its filter's new scale. Computed for every bias before anything is stored,
// so that a failure leaves filter and biases as they were.
struct BiasUpdate {
    py::object name;
    py::object values;
    py::object quant_scale;
    py::object zero_point;
    py::object quant_axis;  // null: kept as it is
};

// Stored bias values times per-channel `factors`, formed in `compute` ("float32" or "float64"),
// rounded half to even and clipped into int32 rather than wrapped.
py::object rescale_bias_values(py::handle values, py::handle factors, const char *compute);

// Stores the updates: the new array under the bias's name and its new parameters.
void store(const Graph &graph, const py::dict &tensors, const std::vector<BiasUpdate> &updates);

// An int8 filter constant. `op` is read without a presence test; a filter without `datatype` is a
// float node and no int8 filter.
bool int8_filter_constant(const Record &filter);

// A filter reordered into panels (it holds `panel`) has no plain channel axis, so the
// requantizing passes leave it, with a warning.
void warn_panel_filter(py::handle filter_name, SkipWarnings &warnings);

}  // namespace qv::quant
