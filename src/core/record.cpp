#include "core/record.hpp"

#include <string_view>
#include <unordered_map>

namespace qv {
namespace {

// Key names as interned str objects, made once per distinct key text: a lookup by C string would
// build and hash a new str each time, which costs more than the scan it serves.
PyObject *key_object(const char *key) {
    static std::unordered_map<std::string_view, PyObject *> cache;
    auto found = cache.find(std::string_view(key));
    if (found != cache.end()) {
        return found->second;
    }
    PyObject *object = PyUnicode_InternFromString(key);
    if (!object) {
        throw py::error_already_set();
    }
    // The view points into the str object, which the cache keeps alive for good.
    cache.emplace(std::string_view(PyUnicode_AsUTF8(object)), object);
    return object;
}

PyObject *lookup(const py::dict &d, const char *key) {
    PyObject *v = PyDict_GetItemWithError(d.ptr(), key_object(key));
    if (!v && PyErr_Occurred()) {
        throw py::error_already_set();
    }
    return v;
}

}  // namespace

bool Record::has(const char *key) const { return lookup(d_, key) != nullptr; }

py::object Record::find(const char *key) const {
    PyObject *v = lookup(d_, key);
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
    PyObject *v = lookup(d_, key);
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
    if (PyDict_SetItem(d_.ptr(), key_object(key), value.ptr()) != 0) {
        throw py::error_already_set();
    }
}

void Record::erase(const char *key) const {
    if (PyDict_DelItem(d_.ptr(), key_object(key)) != 0) {
        throw py::error_already_set();
    }
}

}  // namespace qv
