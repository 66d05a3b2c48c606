// Passes whose rewrite is not written yet. Their pipeline steps are marked unbuilt and skipped;
// a direct call says so instead of pretending to have run.
#include "core/passes.hpp"

#include <string>

namespace qv {
namespace {
[[noreturn]] void unbuilt(const char *name) {
    PyErr_SetString(PyExc_NotImplementedError,
                    (std::string(name) + " is not available in this build").c_str());
    throw py::error_already_set();
}
}  // namespace

#define QV_UNBUILT(name) \
    void name(Optimizer &) { unbuilt(#name); }

QV_UNBUILT(scale_zero_to_list)
QV_UNBUILT(force_activations_to_uint8)
QV_UNBUILT(adjust_transpose_conv_filter_datatype)
QV_UNBUILT(clean_zero_point)
QV_UNBUILT(conv_add_zero_bias)
QV_UNBUILT(matmul_add_zero_bias)
QV_UNBUILT(matmul_add_optimization)
QV_UNBUILT(linear_to_dense_optimization)
QV_UNBUILT(conv_activation_folding_optimization)
QV_UNBUILT(matmul_activation_folding_optimization)

}  // namespace qv
