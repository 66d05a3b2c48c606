#include "core/optimizer.hpp"

namespace qv {

bool Optimizer::is_output(py::handle name) const {
    int found = PySequence_Contains(orig_outputs().ptr(), name.ptr());
    if (found < 0) {
        throw py::error_already_set();
    }
    return found == 1;
}

}  // namespace qv
