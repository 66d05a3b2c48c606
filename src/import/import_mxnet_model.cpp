// The route of an MXNet model, converted through MMdnn.
#include "core/operations.hpp"
#include "import/mmdnn_bridge.hpp"

namespace qv {

void import_mxnet_model(Optimizer &opt, py::object filename, py::object user_ops) {
    // `get_mxnet_model` names the weights (params_file) before the network (json_file).
    static const FilePairFramework mxnet{
        "mxnet", "mxnet module not found, please install mxnet by using 'pip install mxnet'",
        "get_mxnet_model", true, "mxnet"};
    import_file_pair_model(opt, mxnet, filename, user_ops);
}

}  // namespace qv
