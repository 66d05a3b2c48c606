// The forty optimization passes. Each is a free function over the optimizer object; the module
// binds it as a method of the class and the pipeline calls it through the object.
#pragma once

#include "core/optimizer.hpp"

namespace qv {

// quantization parameters
void scale_zero_to_list(Optimizer &opt);
void to_tensor_quant(Optimizer &opt);
void to_channel_quant(Optimizer &opt);
void force_activations_to_uint8(Optimizer &opt);
void adjust_transpose_conv_filter_datatype(Optimizer &opt);
void clean_zero_point(Optimizer &opt);

// bias, activation and fully-connected fusion
void conv_add_zero_bias(Optimizer &opt);
void matmul_add_zero_bias(Optimizer &opt);
void matmul_add_optimization(Optimizer &opt);
void linear_to_dense_optimization(Optimizer &opt);
void conv_activation_folding_optimization(Optimizer &opt);
void matmul_activation_folding_optimization(Optimizer &opt);

// batch-norm and affine folding
void matmul_batchnorm_folding_optimization(Optimizer &opt);
void conv_mul_fold_optimization(Optimizer &opt);
void conv_add_bias_optimization(Optimizer &opt);
void conv_batchnorm_folding_optimization(Optimizer &opt);
void batchnorm_removal_optimization(Optimizer &opt);

// constant folding and shared constants
void const_unary_binary_optimization(Optimizer &opt);
void shared_filter_split_optimization(Optimizer &opt);
void shared_bias_split_optimization(Optimizer &opt);
void squish_constants_optimization(Optimizer &opt);

// operator substitution
void pow_to_mult_optimization(Optimizer &opt);
void prelu_to_relu_optimization(Optimizer &opt);
void relu6_optimization(Optimizer &opt);
void rsqrt_eps_optimization(Optimizer &opt);
void mean_reduce_to_avg_pool_optimization(Optimizer &opt);
void concat_to_resize_optimization_form1(Optimizer &opt);
void concat_to_resize_optimization_form2(Optimizer &opt);

// shape, layout and kernel rewrites
void fold_padding_optimization(Optimizer &opt);
void replace_transpose_reshape_optimization(Optimizer &opt);
void remove_additional_reshape_optimization(Optimizer &opt);
void concat_n_split_optimization(Optimizer &opt);
void panel_shuffle_optimization(Optimizer &opt);
void transpose_conv_rotation_optimization(Optimizer &opt);
void conv_padding_slice_optimization(Optimizer &opt);

// quantized boundaries and float islands
void adjust_input_type(Optimizer &opt);
void adjust_output_type(Optimizer &opt);
void quantize_pool(Optimizer &opt);
void quantize_dequant_ops_optimization(Optimizer &opt);
void sigmoid_expansion_optimization(Optimizer &opt);

}  // namespace qv
