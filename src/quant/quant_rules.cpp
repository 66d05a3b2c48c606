/*
 * Numeric helpers for quantization parameters: they shift stored values through a wider type,
 * derive a bias's scale, zero point and axis from input and weight scales, and test the shape and
 * type of filters.
 */
#include "quant/quant_rules.hpp"

#include "core/tensor.hpp"

namespace qv::quant {

// The addition runs in `wide` so that it cannot wrap in the source type. For example, int8 -100
// plus 128 gives 28 in int16, which is then cast to `target`.
py::object shift(py::handle values, int delta, const char *wide, const char *target) {
    py::object widened = tensor::asarray(values).attr("astype")(tensor::dtype(wide));
    py::object moved = tensor::call("add", widened, tensor::call("array", delta, tensor::dtype(wide)));
    return moved.attr("astype")(tensor::dtype(target));
}

BiasParams quantized_bias(py::handle input_scale, py::handle weight_scale) {
    py::object scale = tensor::call("multiply", input_scale, weight_scale);
    py::object shape = scale.attr("shape");
    // A zero-dimensional product counts as one entry. A scale of shape (64,) gives 64 int32 zeros
    // as the zero point, with axis 0.
    py::ssize_t entries = py::len(shape) == 0 ? 1 : shape[py::int_(0)].cast<py::ssize_t>();
    py::object zeros = tensor::call("zeros", entries, tensor::dtype("int32"));
    return BiasParams{scale, zeros, py::int_(0)};
}

void set_params(const Record &record, const BiasParams &params) {
    record.set("quant_scale", params.quant_scale);
    record.set("zero_point", params.zero_point);
    record.set("quant_axis", params.quant_axis);
}

bool one_entry_form(py::handle value) {
    py::tuple shape = tensor::call("shape", value);
    // Only the shape (1,) qualifies. A zero-dimensional scalar or a shape such as (2,) does not.
    return shape.size() == 1 && shape[0].cast<int64_t>() == 1;
}

bool requantizable_filter(const Record &filter) {
    return filter.op_is("constant") && filter.get("datatype").equal(tensor::dtype("int8")) &&
           !filter.has("panel");
}

}  // namespace qv::quant
