// Convolutions that share a bias constant get private copies of it; a quantized copy takes the
// scale of its own convolution.
#include "core/passes.hpp"
#include "passes/constants/shared_const_split.hpp"

namespace qv {

void shared_bias_split_optimization(Optimizer &opt) { split_shared_constants(opt, "bias"); }

}  // namespace qv
