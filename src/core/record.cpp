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

PyObject *lookup_key(const py::dict &d, const char *key) {
    PyObject *v = PyDict_GetItemWithError(d.ptr(), key_object(key));
    if (!v && PyErr_Occurred()) {
        throw py::error_already_set();
    }
    return v;
}

}  // namespace

bool Record::has(const char *key) const { return lookup_key(d_, key) != nullptr; }

py::object Record::find(const char *key) const {
    PyObject *v = lookup_key(d_, key);
    return v ? py::reinterpret_borrow<py::object>(v) : py::object();
}

py::object Record::get(const char *key) const {
    py::object v = find(key);
    if (!v) {
        throw py::key_error(key);
    }
    return v;
}

void Record::wrong_kind(const char *key, const py::object &value, const char *kind) const {
    std::string node = name_ ? py::repr(name_).cast<std::string>() : std::string("?");
    throw py::type_error("node " + node + ": '" + key + "' must be " + kind + ", not " +
                         py::repr(value).cast<std::string>());
}

py::dict Record::copy() const {
    PyObject *items = PyDict_Copy(d_.ptr());
    if (!items) {
        throw py::error_already_set();
    }
    return py::reinterpret_steal<py::dict>(items);
}

std::string Record::op() const { return str("op"); }

bool Record::str_is(const char *key, const char *text) const {
    PyObject *v = lookup_key(d_, key);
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

std::string Record::str(const char *key) const {
    py::object value = get(key);
    if (!PyUnicode_Check(value.ptr())) {
        wrong_kind(key, value, "a string");
    }
    return value.cast<std::string>();
}

py::object Record::find_str(const char *key) const {
    PyObject *v = lookup_key(d_, key);
    return v && PyUnicode_Check(v) ? py::reinterpret_borrow<py::object>(v) : py::object();
}

py::list Record::int_list(const char *key) const {
    py::object value = get(key);
    // A string is a sequence too, but of characters, never of integers.
    if (!PySequence_Check(value.ptr()) || PyUnicode_Check(value.ptr()) || PyBytes_Check(value.ptr()) ||
        PyByteArray_Check(value.ptr())) {
        wrong_kind(key, value, "a list of integers");
    }
    py::list items;
    for (py::handle item : value) {
        // Any integer kind (int, a NumPy integer); a float or a string is refused, not truncated.
        if (!PyIndex_Check(item.ptr())) {
            wrong_kind(key, value, "a list of integers");
        }
        items.append(item);
    }
    return items;
}

std::vector<int64_t> Record::ints(const char *key) const {
    std::vector<int64_t> out;
    for (py::handle item : int_list(key)) {
        PyObject *index = PyNumber_Index(item.ptr());
        long long number = index ? PyLong_AsLongLong(index) : -1;
        Py_XDECREF(index);
        if (number == -1 && PyErr_Occurred()) {
            PyErr_Clear();
            wrong_kind(key, get(key), "a list of 64-bit integers");
        }
        out.push_back(static_cast<int64_t>(number));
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
