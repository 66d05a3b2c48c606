// The route of a PyTorch model (".pth"), converted through MMdnn; MMdnn reads PyTorch 0.4.0 only.
#include "core/operations.hpp"
#include "import/mmdnn_bridge.hpp"

#include <string>

namespace qv {

void import_pytorch_model(Optimizer &opt, py::object filename, py::object user_ops) {
    py::object importer_cls = mmdnn_importer_class();
    py::object torch = require_framework(
        "torch", std::string("torch module not found, please install PyTorch 0.4 by running pip "
                             "install torch===0.4.0 torchvision===0.2.1 -f ") +
                     kPytorchWheelIndex +
                     " if that does not work consult PyTorch's instructions: " +
                     kPytorchInstallGuide);
    // Checked as an assertion: an interpreter running optimised skips it.
    if (py::int_(py::module_::import("sys").attr("flags").attr("optimize")).cast<long>() == 0 &&
        !py::object(torch.attr("__version__")).equal(py::str("0.4.0"))) {
        PyErr_SetString(PyExc_AssertionError,
                        "MMdnn only supports PyTorch 0.4.0. Please downgrade pytorch to version "
                        "0.4.0 and torchvision to 0.2.1");
        throw py::error_already_set();
    }
    // The model file is the network; PyTorch keeps its weights inside it.
    py::object graph_prefix = convert_to_mmdnn(opt, "pytorch", filename, py::str(""));
    store_mmdnn_importer(opt, importer_cls, graph_prefix, user_ops);
}

}  // namespace qv
