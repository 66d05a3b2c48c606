// The one algorithm of the filter and bias splits: a constant that several convolutions read under
// `role` ("filter" or "bias") stays with the first of them, and each further one gets a private copy.
#pragma once

#include "core/optimizer.hpp"

namespace qv {

void split_shared_constants(Optimizer &opt, const char *role);

}  // namespace qv
