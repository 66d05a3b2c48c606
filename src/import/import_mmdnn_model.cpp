// The route of a model already in MMdnn's representation: used as it is, weights or not.
#include "core/console.hpp"
#include "core/operations.hpp"
#include "import/import_names.hpp"
#include "import/mmdnn_bridge.hpp"

namespace qv {

void import_mmdnn_model(Optimizer &opt, py::object filename, py::object user_ops) {
    py::object importer_cls = mmdnn_importer_class();
    py::object graph_prefix = bridge("get_mmdnn_model", filename);
    py::object weights = graph_prefix + py::str(".npy");
    if (!py::bool_(module_name("os").attr("path").attr("isfile")(weights))) {
        print_line(py::str("Warning! No weights were found. Converting without weights."));
    }
    store_mmdnn_importer(opt, importer_cls, graph_prefix, user_ops);
}

}  // namespace qv
