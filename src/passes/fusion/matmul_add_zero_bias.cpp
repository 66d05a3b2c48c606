// Every dense and linear node without a bias constant gets a zero one.
#include "core/passes.hpp"
#include "passes/fusion/zero_bias.hpp"

namespace qv {

void matmul_add_zero_bias(Optimizer &opt) { add_zero_biases(opt, "dense", "linear", "A", "B"); }

}  // namespace qv
