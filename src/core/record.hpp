// One node's attribute dict, read and written in place with typed accessors. A Record is a
// handle: a const Record still writes through to the graph. It knows its node's name, so that a
// typed read of a value of the wrong kind names the node, the key and the value.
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
    explicit Record(py::dict d, py::object name = py::object())
        : d_(std::move(d)), name_(std::move(name)) {}

    // The record itself: the graph's own attribute dict, not a copy. Core code only: passes read
    // and write through the accessors below.
    const py::dict &dict() const { return d_; }
    // A new dict with the record's items (a shallow copy), for a new node of the same kind or a
    // message.
    py::dict copy() const;
    // The name of the node it belongs to (a null handle for a record of no node).
    const py::object &name() const { return name_; }

    bool has(const char *key) const;
    // The value under `key`; KeyError when absent, as a dict lookup would raise.
    py::object get(const char *key) const;
    // The value under `key`, or a null handle when absent.
    py::object find(const char *key) const;

    // Typed reads: KeyError when the key is absent, TypeError naming the node, the key and the
    // value when the value is not of the kind asked for.

    // `op` as text.
    std::string op() const;
    bool op_is(const char *name) const;

    // True when `key` holds exactly a str equal to `text`.
    bool str_is(const char *key, const char *text) const;
    // A str value.
    std::string str(const char *key) const;
    // The value under `key` when it is a str (a node's name), else a null handle: absent, or a
    // marker that names no node (the no-bias 0.0).
    py::object find_str(const char *key) const;
    // A list (or other sequence) of integers, such as `output_shape` or `axes`.
    std::vector<int64_t> ints(const char *key) const;
    // The same, checked alike, as a new list of the value's own items, for handing to Python.
    py::list int_list(const char *key) const;

    void set(const char *key, py::handle value) const;
    void erase(const char *key) const;

    // The TypeError of a typed read, for a pass that checks a value's kind itself:
    // "node 'x': 'key' must be <kind>, not <repr(value)>".
    [[noreturn]] void wrong_kind(const char *key, const py::object &value, const char *kind) const;

private:

    py::dict d_;
    py::object name_;
};

}  // namespace qv
