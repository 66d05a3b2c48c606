// Names bound in the optimizer module (np, nx, os, tarfile, utils, TFLiteImporter), looked up
// when an operation runs so that a caller who rebinds one is heard.
#pragma once

#include <pybind11/pybind11.h>

namespace qv {
namespace py = pybind11;

// The module object, found where the running interpreter keeps its imported modules.
py::module_ module_object();
py::object module_name(const char *name);

inline py::object np() { return module_name("np"); }
inline py::object nx() { return module_name("nx"); }

}  // namespace qv
