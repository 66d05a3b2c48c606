// Quantization parameters handed over as plain numbers or sequences become NumPy arrays, so that
// later passes can copy, multiply and measure them.
#include "core/passes.hpp"
#include "core/tensor.hpp"

#include <vector>

namespace qv {
namespace {

constexpr const char *kNumbers = "a number or a sequence of numbers";

// A plain value under `key` as a one-dimensional array; NumPy arrays and scalars are left as they
// are (a null handle). A value that is not numeric is a TypeError naming the node and the key.
py::object normal_form(const Record &record, const char *key, const char *type) {
    py::object value = record.find(key);
    if (!value || tensor::is_array_or_scalar(value)) {
        return py::object();
    }
    py::object array = tensor::numeric_array(value);
    if (!array) {
        record.wrong_kind(key, value, kNumbers);
    }
    // One entry per scale or zero point, as the data model has them: a number gives [v], a
    // sequence of n gives n entries.
    return array.attr("astype")(tensor::dtype(type)).attr("reshape")(-1);
}

}  // namespace

void scale_zero_to_list(Optimizer &opt) {
    struct Converted {
        Record record;
        py::object scale, zero;
    };
    // Every node's values are converted before any is written, so a value that cannot convert
    // leaves the graph as it was.
    std::vector<Converted> converted;
    for (const Node &node : opt.graph().nodes()) {
        py::object scale = normal_form(node.record, "quant_scale", "float32");
        py::object zero = normal_form(node.record, "zero_point", "int64");
        if (scale || zero) {
            converted.push_back(Converted{node.record, scale, zero});
        }
    }
    for (const Converted &c : converted) {
        if (c.scale) {
            c.record.set("quant_scale", c.scale);
        }
        if (c.zero) {
            c.record.set("zero_point", c.zero);
        }
    }
}

}  // namespace qv
