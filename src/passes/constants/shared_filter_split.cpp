// Convolutions that share a filter constant get private copies of it, so that later folds may
// write into a filter without changing another convolution.
#include "core/passes.hpp"
#include "passes/constants/shared_const_split.hpp"

namespace qv {

void shared_filter_split_optimization(Optimizer &opt) { split_shared_constants(opt, "filter"); }

}  // namespace qv
