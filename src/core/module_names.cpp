#include "core/module_names.hpp"

namespace qv {
namespace {
// A strong reference kept for the life of the process: the module outlives every
// optimizer object, and dropping it at static destruction would touch a finalized interpreter.
PyObject *g_module = nullptr;

void replace(PyObject *&slot, py::handle value) {
    Py_XINCREF(value.ptr());
    Py_XDECREF(slot);
    slot = value.ptr();
}
}  // namespace

void set_module(py::handle module) { replace(g_module, module); }

py::module_ module_object() { return py::reinterpret_borrow<py::module_>(g_module); }

py::object module_name(const char *name) { return module_object().attr(name); }

}  // namespace qv
