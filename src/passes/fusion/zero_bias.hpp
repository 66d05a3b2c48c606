// The one procedure behind conv_add_zero_bias and matmul_add_zero_bias.
#pragma once

#include "core/optimizer.hpp"

namespace qv {

// Gives every node of op `first` or `second` whose `bias` is not a name a zero bias constant
// `<node>_zero_bias`; an int8 or uint8 node's is quantized from the scales its `data_key` and
// `weight_key` producers carry.
void add_zero_biases(Optimizer &opt, const char *first, const char *second, const char *data_key,
                     const char *weight_key);

}  // namespace qv
