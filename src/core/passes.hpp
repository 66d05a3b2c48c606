// The class's operations in one list, in the order the class binds them (the order is part of its
// surface). From the list come the passes' declarations, the registry of their names that the module
// binds them from, and the `Pass` ids the pipeline names them by, so a pass is listed here once.
#pragma once

#include "core/optimizer.hpp"

#include <cstddef>

// PASS(name):   an optimization pass, the free function `void name(Optimizer &)`, declared below.
// PLAIN(name):  another operation of the object alone, declared in core/operations.hpp.
// CUSTOM(name): an operation with further parameters, or with more to its text than its entry in
//               core/operation_docs.hpp; the module binds it with `bind_<name>` (`init` is the
//               class's `__init__`).
#define QV_OPERATIONS(PASS, PLAIN, CUSTOM)            \
    CUSTOM(init)                                      \
    CUSTOM(clean_filename)                            \
    CUSTOM(get_importer)                              \
    CUSTOM(import_binary_model)                       \
    CUSTOM(import_keras_model)                        \
    CUSTOM(import_saved_model)                        \
    CUSTOM(import_tf_1_x_model)                       \
    CUSTOM(import_pytorch_model)                      \
    CUSTOM(import_mmdnn_model)                        \
    CUSTOM(import_mxnet_model)                        \
    CUSTOM(import_caffe_model)                        \
    PLAIN(optimize)                                   \
    CUSTOM(print_network)                             \
    PLAIN(populate_tensors)                           \
    CUSTOM(optimize_network)                          \
    PASS(to_tensor_quant)                             \
    PASS(to_channel_quant)                            \
    CUSTOM(rewire_out_edges)                          \
    PASS(const_unary_binary_optimization)             \
    PASS(shared_filter_split_optimization)            \
    PASS(shared_bias_split_optimization)              \
    PASS(pow_to_mult_optimization)                    \
    PASS(prelu_to_relu_optimization)                  \
    PASS(relu6_optimization)                          \
    PASS(rsqrt_eps_optimization)                      \
    PASS(matmul_batchnorm_folding_optimization)       \
    PASS(conv_mul_fold_optimization)                  \
    PASS(conv_add_bias_optimization)                  \
    PASS(fold_padding_optimization)                   \
    PASS(conv_batchnorm_folding_optimization)         \
    PASS(panel_shuffle_optimization)                  \
    PASS(conv_add_zero_bias)                          \
    PASS(conv_activation_folding_optimization)        \
    PASS(transpose_conv_rotation_optimization)        \
    PASS(batchnorm_removal_optimization)              \
    PASS(conv_padding_slice_optimization)             \
    PASS(matmul_add_optimization)                     \
    PASS(matmul_add_zero_bias)                        \
    PASS(matmul_activation_folding_optimization)      \
    PASS(squish_constants_optimization)               \
    PASS(linear_to_dense_optimization)                \
    PASS(mean_reduce_to_avg_pool_optimization)        \
    PASS(quantize_pool)                               \
    PASS(concat_to_resize_optimization_form1)         \
    PASS(concat_to_resize_optimization_form2)         \
    PASS(replace_transpose_reshape_optimization)      \
    PASS(remove_additional_reshape_optimization)      \
    PASS(concat_n_split_optimization)                 \
    PASS(scale_zero_to_list)                          \
    PASS(sigmoid_expansion_optimization)              \
    PASS(quantize_dequant_ops_optimization)           \
    PASS(adjust_transpose_conv_filter_datatype)       \
    PASS(adjust_input_type)                           \
    PASS(adjust_output_type)                          \
    PASS(clean_zero_point)                            \
    PLAIN(update_alt_inputs)                          \
    PASS(force_activations_to_uint8)

#define QV_OPERATIONS_NONE(name)

namespace qv {

#define QV_PASS_DECLARATION(name) void name(Optimizer &opt);
QV_OPERATIONS(QV_PASS_DECLARATION, QV_OPERATIONS_NONE, QV_OPERATIONS_NONE)
#undef QV_PASS_DECLARATION

// A pass as the pipeline names it; only a listed pass has an id.
enum class Pass : std::size_t {
#define QV_PASS_ID(name) name,
    QV_OPERATIONS(QV_PASS_ID, QV_OPERATIONS_NONE, QV_OPERATIONS_NONE)
#undef QV_PASS_ID
};

struct RegisteredPass {
    const char *name;  // the method name the class binds it under
    void (*run)(Optimizer &);
};

// Indexed by `Pass`, in class order.
inline constexpr RegisteredPass kPassRegistry[] = {
#define QV_PASS_ENTRY(name) {#name, &name},
    QV_OPERATIONS(QV_PASS_ENTRY, QV_OPERATIONS_NONE, QV_OPERATIONS_NONE)
#undef QV_PASS_ENTRY
};

constexpr const RegisteredPass &registered(Pass pass) {
    return kPassRegistry[static_cast<std::size_t>(pass)];
}

}  // namespace qv
