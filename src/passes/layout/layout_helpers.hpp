// Small helpers shared by the layout passes.
#pragma once

#include "core/graph.hpp"

#include <pybind11/pybind11.h>

#include <vector>

namespace qv {
namespace py = pybind11;

// True when every one of `consumers` is an `op` node that reads constant `name` as its filter.
inline bool read_only_as_filter(const Graph &graph, const std::vector<py::object> &consumers,
                                py::handle name, const char *op) {
    for (const py::object &consumer : consumers) {
        Record record = graph.record(consumer);
        py::object filter = record.find("filter");
        if (!record.op_is(op) || !filter || !filter.equal(name)) {
            return false;
        }
    }
    return true;
}

}  // namespace qv
