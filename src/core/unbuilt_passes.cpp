// Passes whose rewrite is not written yet. Their pipeline steps are marked unbuilt and skipped;
// a direct call says so instead of pretending to have run.
#include "core/passes.hpp"

#include <string>

namespace qv {
namespace {
[[noreturn, maybe_unused]] void unbuilt(const char *name) {
    PyErr_SetString(PyExc_NotImplementedError,
                    (std::string(name) + " is not available in this build").c_str());
    throw py::error_already_set();
}
}  // namespace

#define QV_UNBUILT(name) \
    void name(Optimizer &) { unbuilt(#name); }

}  // namespace qv
