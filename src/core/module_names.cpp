#include "core/module_names.hpp"

namespace qv {

// The module as the running interpreter holds it: one kept from an earlier load would be another
// interpreter's after a load elsewhere (a sub-interpreter's, failed or not).
py::module_ module_object() {
    py::str name("quorvane_vqz.optimizer");
    PyObject *module = PyImport_GetModule(name.ptr());
    if (module == nullptr) {
        if (!PyErr_Occurred()) {
            PyErr_SetString(PyExc_ImportError, "quorvane_vqz.optimizer is not imported");
        }
        throw py::error_already_set();
    }
    return py::reinterpret_steal<py::module_>(module);
}

py::object module_name(const char *name) { return module_object().attr(name); }

}  // namespace qv
