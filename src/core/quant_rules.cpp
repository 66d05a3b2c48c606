/*
 * Implements the shift and bias rules and the type tests on top of the tensor helpers. Both shift
 * functions first turn a non-array input into an array, add `delta` as an array of the widened
 * type, and then cast the result. The bias rule derives its zero points from the size of the scale
 * product. None of the functions keep state.
 */
#include "core/quant_rules.hpp"

#include "core/tensor.hpp"

#include <string>

namespace qv::quant {

py::object shift(py::handle values, int delta, const char *wide, const char *target) {
    py::object base = tensor::is_array_or_scalar(values)
                          ? py::reinterpret_borrow<py::object>(values)
                          : tensor::asarray(values);
    py::object widened = base.attr("astype")(tensor::dtype(wide));
    // The delta is itself an array of type `wide`, so the sum stays in `wide`. For example, uint8
    // 200 shifted by -128 gives int32 72, which is then stored as int8 72.
    py::object moved = tensor::call("add", widened, tensor::call("array", delta, tensor::dtype(wide)));
    if (tensor::is_array(base)) {
        moved = tensor::asarray(moved);  // NumPy hands a 0-d sum back as a scalar
    }
    return moved.attr("astype")(tensor::dtype(target));
}

py::object shift_zero_point_to(py::handle zero_point, const char *target) {
    bool to_uint8 = std::string(target) == "uint8";
    // An int8 zero point of -3 moving to uint8 becomes -3 + 128 = 125.
    return shift(zero_point, to_uint8 ? 128 : -128, "int32", target);
}

py::object shift_in_own_type(py::handle values, int delta) {
    py::object array = tensor::is_array_or_scalar(values)
                           ? py::reinterpret_borrow<py::object>(values)
                           : tensor::asarray(values);
    py::object type = array.attr("dtype");
    // An itemsize of 1 covers both int8 and uint8, and both are widened to int16. For example,
    // int8 127 + 1 gives int16 128.
    if (type.attr("itemsize").cast<int>() < 2) {
        type = tensor::dtype("int16");
    }
    py::object widened = array.attr("astype")(type);
    return tensor::call("add", widened, tensor::call("array", delta, type));
}

BiasParams quantized_bias(py::handle input_scale, py::handle weight_scale) {
    py::object scale = tensor::call("multiply", input_scale, weight_scale);
    py::object shape = scale.attr("shape");
    // Only the first dimension counts. A scalar scale gives 1 zero, shape (64,) gives 64 zeros,
    // and shape (1, 8) gives 1.
    py::ssize_t entries = py::len(shape) == 0 ? 1 : shape[py::int_(0)].cast<py::ssize_t>();
    py::object zeros = tensor::call("zeros", entries, tensor::dtype("int32"));
    return BiasParams{scale, zeros, py::int_(0)};
}

BiasParams quantized_bias_of(const Graph &graph, const Record &consumer, const char *data_key,
                             const char *weight_key) {
    // `get` raises KeyError when the consumer lacks either key.
    Record data = graph.record(consumer.get(data_key));
    Record weight = graph.record(consumer.get(weight_key));
    return quantized_bias(data.get("quant_scale"), weight.get("quant_scale"));
}

void set_params(const Record &record, const BiasParams &params) {
    record.set("quant_scale", params.quant_scale);
    record.set("zero_point", params.zero_point);
    record.set("quant_axis", params.quant_axis);
}

bool is_type(py::handle datatype, const char *name) {
    // Compared against the scalar type: a dtype object equals it, while a text never does.
    return datatype.equal(tensor::dtype(name));
}

bool is_int8_or_uint8(py::handle datatype) { return is_type(datatype, "int8") || is_type(datatype, "uint8"); }

bool is_float_node(const Record &record) {
    py::object datatype = record.find("datatype");
    return !datatype || is_type(datatype, "float32");
}

py::object type_object(const char *name) { return tensor::call("dtype", name); }

bool one_entry_form(py::handle value) {
    py::tuple shape = tensor::call("shape", value);
    // Shape (1,) passes; () and (1, 8) fail.
    return shape.size() == 1 && shape[0].cast<int64_t>() == 1;
}

}  // namespace qv::quant
