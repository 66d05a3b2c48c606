// What the requantizing passes share: a filter's new scale reaches the bias of every convolution
// that reads it (bias scale = input scale x filter scale), and a filter in panel order is left
// alone with a warning.
#pragma once

#include "core/graph.hpp"
#include "core/record.hpp"

#include <pybind11/pybind11.h>

#include <vector>

namespace qv::quant {
namespace py = pybind11;

// The bias of one convolution that reads the filter.
struct FilterBias {
    Record conv;
    py::object name;
    Record record;
};

// The quantized biases of every `conv` reading `filter_name` as its filter, in consumer order,
// each bias once, leaving out those in `rescaled` (moved already for an earlier filter of the
// same pass). A conv without a bias (key absent or 0.0) gives none; a bias without `quant_scale`
// is float, its real values do not depend on the filter's scale, and it is left out.
std::vector<FilterBias> biases_of_filter(const Graph &graph, py::handle filter_name,
                                         const py::set &rescaled);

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

// Stores the updates: the new array under the bias's name and its new parameters; adds each
// bias's name to `rescaled`, so that a later filter of the pass leaves it.
void store(const Graph &graph, const py::dict &tensors, const std::vector<BiasUpdate> &updates,
           py::set &rescaled);

// An int8 filter constant. `op` is read without a presence test; a filter without `datatype` is a
// float node and no int8 filter.
bool int8_filter_constant(const Record &filter);

// A filter reordered into panels (it holds `panel`) has no plain channel axis, so the
// requantizing passes leave it. Prints one warning line per filter and pass (`warned` holds the
// names already named); `requantization` says which kind is skipped ("per-tensor", "per-channel").
void warn_panel_filter(py::handle filter_name, const char *requantization, py::set &warned);

}  // namespace qv::quant
