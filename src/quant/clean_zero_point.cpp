// The optimized graph leaves every zero point as int32, whatever type the passes gave it.
#include "core/passes.hpp"
#include "core/tensor.hpp"

namespace qv {

void clean_zero_point(Optimizer &opt) {
    py::object int32 = tensor::dtype("int32");
    for (const Node &node : opt.graph().nodes()) {
        py::object zero = node.record.find("zero_point");
        if (!zero) {
            continue;
        }
        // astype keeps the shape, and a NumPy scalar stays a scalar.
        py::object value = tensor::is_array_or_scalar(zero) ? zero : tensor::asarray(zero);
        node.record.set("zero_point", value.attr("astype")(int32));
    }
}

}  // namespace qv
