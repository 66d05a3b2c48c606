#include "core/record.hpp"

namespace qv {

bool Record::has(const char *key) const {
    return PyDict_GetItemString(d_.ptr(), key) != nullptr;
}

py::object Record::find(const char *key) const {
    PyObject *v = PyDict_GetItemString(d_.ptr(), key);
    return v ? py::reinterpret_borrow<py::object>(v) : py::object();
}

py::object Record::get(const char *key) const {
    py::object v = find(key);
    if (!v) {
        throw py::key_error(key);
    }
    return v;
}

std::string Record::op() const { return get("op").cast<std::string>(); }

bool Record::str_is(const char *key, const char *text) const {
    PyObject *v = PyDict_GetItemString(d_.ptr(), key);
    if (!v || !PyUnicode_Check(v)) {
        return false;
    }
    return PyUnicode_CompareWithASCIIString(v, text) == 0;
}

bool Record::op_is(const char *name) const {
    if (!has("op")) {
        throw py::key_error("op");
    }
    return str_is("op", name);
}

std::string Record::str(const char *key) const { return py::str(get(key)).cast<std::string>(); }

std::vector<int64_t> Record::ints(const char *key) const {
    std::vector<int64_t> out;
    for (py::handle item : get(key)) {
        out.push_back(item.cast<int64_t>());
    }
    return out;
}

void Record::set(const char *key, py::handle value) const {
    if (PyDict_SetItemString(d_.ptr(), key, value.ptr()) != 0) {
        throw py::error_already_set();
    }
}

void Record::erase(const char *key) const {
    if (PyDict_DelItemString(d_.ptr(), key) != 0) {
        throw py::error_already_set();
    }
}

}  // namespace qv
