// One node's attribute dict, read and written in place with typed accessors. A Record is a
// handle: a const Record still writes through to the graph.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <string>
#include <vector>

namespace qv {
namespace py = pybind11;

class Record {
public:
    Record() = default;
    explicit Record(py::dict d) : d_(std::move(d)) {}

    // The record itself: the graph's own attribute dict, not a copy.
    const py::dict &dict() const { return d_; }

    bool has(const char *key) const;
    // The value under `key`; KeyError when absent, as a dict lookup would raise.
    py::object get(const char *key) const;
    // The value under `key`, or a null handle when absent.
    py::object find(const char *key) const;

    // `op` as text; KeyError when the record has none.
    std::string op() const;
    bool op_is(const char *name) const;

    // True when `key` holds exactly a str equal to `text`.
    bool str_is(const char *key, const char *text) const;
    std::string str(const char *key) const;
    std::vector<int64_t> ints(const char *key) const;

    void set(const char *key, py::handle value) const;
    void erase(const char *key) const;

private:
    py::dict d_;
};

}  // namespace qv
