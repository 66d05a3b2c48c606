#include "core/module_names.hpp"

namespace qv {
namespace {
// Strong references kept for the life of the process: the module and its class outlive every
// optimizer object, and dropping them at static destruction would touch a finalized interpreter.
PyObject *g_module = nullptr;
PyObject *g_class = nullptr;

void replace(PyObject *&slot, py::handle value) {
    Py_XINCREF(value.ptr());
    Py_XDECREF(slot);
    slot = value.ptr();
}
}  // namespace

void set_module(py::handle module) { replace(g_module, module); }

py::module_ module_object() { return py::reinterpret_borrow<py::module_>(g_module); }

py::object module_name(const char *name) { return module_object().attr(name); }

void set_optimizer_class(py::handle cls) { replace(g_class, cls); }

py::object optimizer_class() { return py::reinterpret_borrow<py::object>(g_class); }

}  // namespace qv
