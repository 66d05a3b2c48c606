// The one procedure behind conv_activation_folding_optimization and
// matmul_activation_folding_optimization.
#pragma once

#include "core/optimizer.hpp"

namespace qv {

enum class ActivationProducers {
    Conv,          // `conv`; an int8 or uint8 one takes only relu and relu6
    FullyConnected // `linear` and `dense`, which take every activation
};

// Folds a relu, tanh, sigmoid or relu6 that is the single consumer of a producer into the
// producer's `activation`.
void fold_activations(Optimizer &opt, ActivationProducers producers);

}  // namespace qv
