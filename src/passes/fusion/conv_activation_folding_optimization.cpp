// A relu, relu6, tanh or sigmoid after a convolution becomes the convolution's fused activation.
#include "core/passes.hpp"
#include "passes/fusion/activation_folding.hpp"

namespace qv {

void conv_activation_folding_optimization(Optimizer &opt) {
    fold_activations(opt, ActivationProducers::Conv);
}

}  // namespace qv
