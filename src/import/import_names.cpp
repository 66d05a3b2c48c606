/*
 * Imports one name from a module, either absolutely or relative to this package's module. A
 * missing name raises the same ImportError the host gives a failed from-import. The file also
 * wraps PyUnicode_Tailmatch for prefix and suffix tests and stores a chosen importer on the
 * object.
 */
#include "import/import_names.hpp"

#include "core/module_names.hpp"

#include <string>

namespace qv {
namespace {

py::object import_level(const char *module, const char *name, PyObject *globals, int level) {
    // A non-empty fromlist makes the import return the named submodule itself, not the top package
    // of a dotted path such as "tensorflow.core.framework".
    py::tuple fromlist = py::make_tuple(name);
    PyObject *imported = PyImport_ImportModuleLevel(module, globals, nullptr, fromlist.ptr(), level);
    if (!imported) {
        throw py::error_already_set();
    }
    py::object mod = py::reinterpret_steal<py::object>(imported);
    PyObject *value = PyObject_GetAttrString(mod.ptr(), name);
    if (value) {
        return py::reinterpret_steal<py::object>(value);
    }
    // Only a missing attribute is rewritten; any other error from the lookup propagates as it is.
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) {
        throw py::error_already_set();
    }
    PyErr_Clear();
    // The message and attributes the host gives a failed `from ... import`.
    py::object mod_name = py::getattr(mod, "__name__", py::str("<unknown module name>"));
    py::object path = py::getattr(mod, "__file__", py::none());
    std::string where = path.is_none() ? "unknown location" : py::str(path).cast<std::string>();
    py::str message("cannot import name '" + std::string(name) + "' from '" +
                    py::str(mod_name).cast<std::string>() + "' (" + where + ")");
    PyErr_SetImportError(message.ptr(), mod_name.ptr(), path.ptr());
    throw py::error_already_set();
}

bool tailmatch(py::handle text, const char *part, int direction) {
    py::str piece(part);
    // Tailmatch returns 1 or 0, or -1 with an error set, as when text is not a str.
    Py_ssize_t hit = PyUnicode_Tailmatch(text.ptr(), piece.ptr(), 0, PY_SSIZE_T_MAX, direction);
    if (hit < 0) {
        throw py::error_already_set();
    }
    return hit == 1;
}

}  // namespace

py::object import_from(const char *module, const char *name) {
    return import_level(module, name, nullptr, 0);
}

py::object import_sibling(const char *module, const char *name) {
    py::object globals = module_object().attr("__dict__");
    // Level 1 resolves the module against the package recorded in these globals, as a single
    // leading dot would.
    return import_level(module, name, globals.ptr(), 1);
}

bool ends_with(py::handle text, const char *suffix) { return tailmatch(text, suffix, 1); }

bool starts_with(py::handle text, const char *prefix) { return tailmatch(text, prefix, -1); }

void set_importer(const py::object &self, py::handle importer) { self.attr("importer") = importer; }

}  // namespace qv
