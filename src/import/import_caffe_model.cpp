// The route of a Caffe model, converted through MMdnn.
#include "core/operations.hpp"
#include "import/mmdnn_bridge.hpp"

#include <string>

namespace qv {

void import_caffe_model(Optimizer &opt, py::object filename, py::object user_ops) {
    // `get_caffe_model` names the network (proto_file) before the weights (caffe_model_file).
    static const FilePairFramework caffe{
        "caffe",
        std::string("caffe module not found, please install caffe. Consult ") + kCaffeInstallPage +
            " for help.",
        "get_caffe_model", false, "caffe"};
    import_file_pair_model(opt, caffe, filename, user_ops);
}

}  // namespace qv
