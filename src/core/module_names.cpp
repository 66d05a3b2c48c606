#include "core/module_names.hpp"

#include <cstdint>

namespace qv {
namespace {

// Whose address names the module's entry in an interpreter's dict of extension state.
const char kStateKey = 0;

py::module_ imported() {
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

}  // namespace

// The module as the running interpreter imported it: one kept from an earlier load would be
// another interpreter's after a load elsewhere (a sub-interpreter's, failed or not). Found once
// per interpreter and kept in that interpreter's own dict of extension state, which goes with it.
py::module_ module_object() {
    // Asked for at every operation and in inner loops: each thread remembers the last interpreter it
    // asked for, by its id (never reused), and that interpreter's module, which that interpreter's
    // dict keeps alive for as long as the interpreter lives.
    thread_local std::int64_t last_interpreter = -1;
    thread_local PyObject *last_module = nullptr;
    PyInterpreterState *interpreter = PyInterpreterState_Get();
    std::int64_t id = PyInterpreterState_GetID(interpreter);
    if (id >= 0 && id == last_interpreter) {
        return py::reinterpret_borrow<py::module_>(last_module);
    }
    PyObject *state = PyInterpreterState_GetDict(interpreter);
    if (state == nullptr) {
        return imported();
    }
    py::object key = py::reinterpret_steal<py::object>(
        PyLong_FromVoidPtr(const_cast<char *>(&kStateKey)));
    if (!key) {
        throw py::error_already_set();
    }
    PyObject *found = PyDict_GetItemWithError(state, key.ptr());
    if (found == nullptr) {
        if (PyErr_Occurred()) {
            throw py::error_already_set();
        }
        py::module_ module = imported();
        if (PyDict_SetItem(state, key.ptr(), module.ptr()) != 0) {
            throw py::error_already_set();
        }
        found = module.ptr();
    }
    last_interpreter = id;
    last_module = found;
    return py::reinterpret_borrow<py::module_>(found);
}

py::object module_name(const char *name) { return module_object().attr(name); }

}  // namespace qv
