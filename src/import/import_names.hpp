// What the import front-end needs of the interpreter: imports as the routes spell them, exact
// string tests on the model argument, and the address prefix of TensorFlow Hub handles.
#pragma once

#include <pybind11/pybind11.h>

#include <utility>

namespace qv {
namespace py = pybind11;

// Model handles published on TensorFlow Hub begin with this address.
inline constexpr const char *kTfHubPrefix = "https://tfhub.dev/";

// `from <module> import <name>`, with the host's ImportError when the module lacks the name.
py::object import_from(const char *module, const char *name);
// `from .<module> import <name>`, relative to the package that holds the optimizer module.
py::object import_sibling(const char *module, const char *name);

// Suffix and prefix tests of the whole string, exact and case-sensitive; `text` must be a str.
bool ends_with(py::handle text, const char *suffix);
bool starts_with(py::handle text, const char *prefix);

// Stores the chosen importer on the object, the last step of every route.
void set_importer(const py::object &self, py::handle importer);

// Runs `body(entered)` inside `manager` as a `with` block does, for managers that never swallow an
// error (files, tar archives): `__exit__` sees the error, which then propagates.
template <typename Body>
py::object with_context(const py::object &manager, Body &&body) {
    py::object entered = manager.attr("__enter__")();
    py::object result;
    try {
        result = std::forward<Body>(body)(entered);
    } catch (const py::error_already_set &error) {
        // An error raised from C++ has no traceback yet.
        py::object trace = error.trace() ? error.trace() : py::none();
        manager.attr("__exit__")(error.type(), error.value(), trace);
        throw;
    } catch (...) {
        manager.attr("__exit__")(py::none(), py::none(), py::none());
        throw;
    }
    manager.attr("__exit__")(py::none(), py::none(), py::none());
    return result;
}

}  // namespace qv
