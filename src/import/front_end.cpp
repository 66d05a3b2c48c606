// Import routes that convert the model first; they come with their own changes.
#include "core/operations.hpp"
#include "import/import_names.hpp"

namespace qv {

void import_tf_1_x_model(Optimizer &, py::object, py::object, py::object, py::object, py::object,
                         py::object, py::object, py::object) {
    route_unbuilt("import_tf_1_x_model");
}
void import_pytorch_model(Optimizer &, py::object, py::object) { route_unbuilt("import_pytorch_model"); }
void import_mmdnn_model(Optimizer &, py::object, py::object) { route_unbuilt("import_mmdnn_model"); }
void import_mxnet_model(Optimizer &, py::object, py::object) { route_unbuilt("import_mxnet_model"); }
void import_caffe_model(Optimizer &, py::object, py::object) { route_unbuilt("import_caffe_model"); }

}  // namespace qv
