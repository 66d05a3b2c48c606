// The route of a model held in memory: a TensorFlow GraphDef or TensorFlow Lite flatbuffer bytes.
#include "core/operations.hpp"
#include "import/import_names.hpp"

namespace qv {
using namespace pybind11::literals;

void import_binary_model(Optimizer &opt, py::object filename, py::object subgraph_names,
                         py::object user_ops) {
    py::object graph_pb2 = import_from("tensorflow.core.framework", "graph_pb2");
    // Exact types only: a subclass of either is not taken for the model it derives from.
    PyTypeObject *type = Py_TYPE(filename.ptr());
    if (graph_pb2.attr("GraphDef").ptr() == reinterpret_cast<PyObject *>(type)) {
        py::object cls = import_sibling("tensorflow_importer", "TensorflowImporter");
        set_importer(opt.self(), cls(filename, "default_shape"_a = opt.option("default_shape"),
                                     "user_ops"_a = user_ops, "subgraph_names"_a = subgraph_names));
    } else if (type == &PyBytes_Type) {
        py::object cls = import_sibling("tflite_importer", "TFLiteImporter");
        set_importer(opt.self(), cls(filename, "subgraph_names"_a = subgraph_names));
    }
}

}  // namespace qv
