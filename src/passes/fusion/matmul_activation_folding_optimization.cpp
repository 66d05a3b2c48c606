// A relu, relu6, tanh or sigmoid after a dense or linear node becomes its fused activation.
#include "core/passes.hpp"
#include "passes/fusion/activation_folding.hpp"

namespace qv {

void matmul_activation_folding_optimization(Optimizer &opt) {
    fold_activations(opt, ActivationProducers::FullyConnected);
}

}  // namespace qv
