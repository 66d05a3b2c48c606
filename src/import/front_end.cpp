// Import front-end: archive handling and the choice of import route.
#include "core/module_names.hpp"
#include "core/operations.hpp"

namespace qv {
namespace {
[[noreturn]] void route_unbuilt(const char *name) {
    PyErr_SetString(PyExc_NotImplementedError,
                    (std::string(name) + " is not available in this build").c_str());
    throw py::error_already_set();
}
}  // namespace

py::object clean_filename(Optimizer &, py::object filename) { return filename; }

void get_importer(Optimizer &, py::object, py::object, py::object, py::object, py::object, py::object,
                  py::object, py::object, py::object) {}

void import_binary_model(Optimizer &, py::object, py::object, py::object) {
    route_unbuilt("import_binary_model");
}
void import_keras_model(Optimizer &, py::object, py::object, py::object, py::object, py::object,
                        py::object, py::object) {
    route_unbuilt("import_keras_model");
}
void import_saved_model(Optimizer &, py::object, py::object, py::object, py::object, py::object,
                        py::object, py::object) {
    route_unbuilt("import_saved_model");
}
void import_tf_1_x_model(Optimizer &, py::object, py::object, py::object, py::object, py::object,
                         py::object, py::object, py::object) {
    route_unbuilt("import_tf_1_x_model");
}
void import_pytorch_model(Optimizer &, py::object, py::object) { route_unbuilt("import_pytorch_model"); }
void import_mmdnn_model(Optimizer &, py::object, py::object) { route_unbuilt("import_mmdnn_model"); }
void import_mxnet_model(Optimizer &, py::object, py::object) { route_unbuilt("import_mxnet_model"); }
void import_caffe_model(Optimizer &, py::object, py::object) { route_unbuilt("import_caffe_model"); }

}  // namespace qv
