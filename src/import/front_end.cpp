// Import routes that convert the model first; they come with their own changes.
#include "core/operations.hpp"
#include "import/import_names.hpp"

namespace qv {

void import_keras_model(Optimizer &, py::object, py::object, py::object, py::object, py::object,
                        py::object, py::object) {
    route_unbuilt("import_keras_model");
}
void import_saved_model(Optimizer &, py::object, py::object, py::object, py::object, py::object,
                        py::object, py::object) {
    route_unbuilt("import_saved_model");
}

}  // namespace qv
