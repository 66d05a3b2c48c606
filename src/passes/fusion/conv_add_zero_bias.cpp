// Every convolution and transposed convolution without a bias constant gets a zero one.
#include "core/passes.hpp"
#include "passes/fusion/zero_bias.hpp"

namespace qv {

void conv_add_zero_bias(Optimizer &opt) { add_zero_biases(opt, "conv", "transpose_conv", "input", "filter"); }

}  // namespace qv
