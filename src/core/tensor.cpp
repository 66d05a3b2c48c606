#include "core/tensor.hpp"

namespace qv::tensor {

py::object dtype(const char *name) { return np().attr(name); }

py::object asarray(py::handle value) { return call("asarray", value); }

std::vector<int64_t> shape(py::handle array) {
    std::vector<int64_t> out;
    for (py::handle d : array.attr("shape")) {
        out.push_back(d.cast<int64_t>());
    }
    return out;
}

py::list shape_list(py::handle array) {
    py::list out;
    for (int64_t d : shape(array)) {
        out.append(py::int_(d));
    }
    return out;
}

py::list list_copy(py::handle sequence) {
    PyObject *out = PySequence_List(sequence.ptr());
    if (!out) {
        throw py::error_already_set();
    }
    return py::reinterpret_steal<py::list>(out);
}

bool is_array(py::handle value) { return py::isinstance(value, np().attr("ndarray")); }

bool is_float_array(py::handle value) {
    if (!is_array(value)) {
        return false;
    }
    py::object kind = value.attr("dtype").attr("kind");
    return kind.equal(py::str("f"));
}

bool is_array_or_scalar(py::handle value) {
    return is_array(value) || py::isinstance(value, np().attr("generic"));
}

}  // namespace qv::tensor
