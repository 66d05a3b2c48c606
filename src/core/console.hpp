// Lines for the user on standard output, written through the host's `print`, looked up at the
// call: a caller who redirects sys.stdout or replaces builtins.print hears every line.
#pragma once

#include <pybind11/pybind11.h>

#include <utility>

namespace qv {
namespace py = pybind11;

// print(args...): the arguments separated by spaces, ended by a newline.
template <typename... Args>
void print_line(Args &&...args) {
    py::module_::import("builtins").attr("print")(std::forward<Args>(args)...);
}

}  // namespace qv
