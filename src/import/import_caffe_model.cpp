// The route of a Caffe model, converted through MMdnn.
#include "core/operations.hpp"
#include "core/unpack.hpp"
#include "import/mmdnn_bridge.hpp"

#include <string>

namespace qv {

void import_caffe_model(Optimizer &opt, py::object filename, py::object user_ops) {
    py::object importer_cls = mmdnn_importer_class();
    require_framework("caffe", std::string("caffe module not found, please install caffe. Consult ") +
                                   kCaffeInstallPage + " for help.");
    auto files = unpack_exact(bridge("get_caffe_model", filename), 2);
    const py::object &proto_file = files[0];
    const py::object &caffe_model_file = files[1];
    py::object graph_prefix = convert_to_mmdnn(opt, "caffe", proto_file, caffe_model_file);
    store_mmdnn_importer(opt, importer_cls, graph_prefix, user_ops);
}

}  // namespace qv
