// Quantization parameters handed over as plain numbers or sequences become NumPy arrays, so that
// later passes can copy, multiply and measure them.
#include "core/passes.hpp"
#include "core/tensor.hpp"

namespace qv {
namespace {

// A plain value as a one-dimensional array; NumPy arrays and scalars are left as they are.
py::object normal_form(py::object value, const char *type) {
    if (!value || tensor::is_array_or_scalar(value)) {
        return py::object();
    }
    // One entry per scale or zero point, as the data model has them: a number gives [v], a
    // sequence of n gives n entries.
    return tensor::asarray(value).attr("astype")(tensor::dtype(type)).attr("reshape")(-1);
}

}  // namespace

void scale_zero_to_list(Optimizer &opt) {
    for (const Node &node : opt.graph().nodes()) {
        // Both converted before either is written, so a value that cannot convert leaves the pair.
        py::object scale = normal_form(node.record.find("quant_scale"), "float32");
        py::object zero = normal_form(node.record.find("zero_point"), "int64");
        if (scale) {
            node.record.set("quant_scale", scale);
        }
        if (zero) {
            node.record.set("zero_point", zero);
        }
    }
}

}  // namespace qv
