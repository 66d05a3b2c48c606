// The route of an MXNet model, converted through MMdnn.
#include "core/operations.hpp"
#include "core/unpack.hpp"
#include "import/mmdnn_bridge.hpp"

namespace qv {

void import_mxnet_model(Optimizer &opt, py::object filename, py::object user_ops) {
    py::object importer_cls = mmdnn_importer_class();
    require_framework("mxnet",
                      "mxnet module not found, please install mxnet by using 'pip install mxnet'");
    // The getter names the weights first; the conversion takes the network first.
    auto files = unpack_exact(bridge("get_mxnet_model", filename), 2);
    const py::object &params_file = files[0];
    const py::object &json_file = files[1];
    py::object graph_prefix = convert_to_mmdnn(opt, "mxnet", json_file, params_file);
    store_mmdnn_importer(opt, importer_cls, graph_prefix, user_ops);
}

}  // namespace qv
