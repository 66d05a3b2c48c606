// Route choice: the model argument's type, then its suffix or a probe of the toolkit's utility
// module, in a fixed order; the first test that holds decides.
#include "core/module_names.hpp"
#include "core/operations.hpp"
#include "import/import_names.hpp"

namespace qv {
namespace {
using namespace pybind11::literals;

// `utils` is looked up at each probe, so a rebinding of the module's name is heard.
bool probe(const char *name, const py::object &filename) {
    // The probe's result is taken by truthiness. An exception it raises leaves get_importer before
    // any importer is stored.
    return py::bool_(module_name("utils").attr(name)(filename));
}

}  // namespace

// Each test is tried in turn and the first match wins. A name that fits several tests takes the
// earliest one, for example a path ending in ".pb" that the saved-model probe accepts.
void get_importer(Optimizer &opt, py::object filename, py::object nnef_format, py::object user_ops,
                  py::object subgraph_names, py::object quantize, py::object samples,
                  py::object num_samples, py::object model_input_type, py::object quant_norm) {
    const py::object &self = opt.self();
    // This is an exact type check, so bytes, a GraphDef and even a str subclass all take the
    // binary route. That is why the suffix tests below can rely on an exact str.
    if (!PyUnicode_CheckExact(filename.ptr())) {
        opt.call("import_binary_model", filename, subgraph_names, user_ops);
        return;
    }
    if (ends_with(filename, ".h5") || ends_with(filename, ".hdf5")) {
        opt.call("import_keras_model", filename, quantize, subgraph_names, samples, num_samples,
                 model_input_type, quant_norm);
        return;
    }
    if (probe("saved_model_exists", filename) || starts_with(filename, kTfHubPrefix)) {
        opt.call("import_saved_model", filename, quantize, subgraph_names, samples, num_samples,
                 model_input_type, quant_norm);
        return;
    }
    if (ends_with(filename, ".vqz")) {
        // The four routes whose importer lives in this package (vqz, tflite, onnx, nnef) build it
        // here directly; the others are passed to a route named on the object.
        py::object cls = import_sibling("vqz_importer", "VQZImporter");
        set_importer(self, cls(filename));
        return;
    }
    if (ends_with(filename, ".pb")) {
        opt.call("import_tf_1_x_model", filename, quantize, subgraph_names, samples, num_samples,
                 model_input_type, quant_norm, user_ops);
        return;
    }
    if (ends_with(filename, ".tflite")) {
        py::object cls = import_sibling("tflite_importer", "TFLiteImporter");
        set_importer(self, cls(filename, "subgraph_names"_a = subgraph_names));
        return;
    }
    if (ends_with(filename, ".onnx")) {
        py::object cls = import_sibling("onnx_importer", "ONNXImporter");
        // Of the routes chosen here, only this one passes the object's onnx_input_format and
        // default_shape options to its importer.
        set_importer(self, cls(filename, "input_format"_a = opt.option("onnx_input_format"),
                               "default_shape"_a = opt.option("default_shape"),
                               "subgraph_names"_a = subgraph_names,
                               "model_input_type"_a = model_input_type));
        return;
    }
    if (ends_with(filename, ".pth")) {
        opt.call("import_pytorch_model", filename, user_ops);
        return;
    }
    // NNEF is probed only after every suffix test, so a path ending in ".pth" or ".onnx" never
    // reaches it.
    if (probe("nnef_model_exists", filename)) {
        py::object cls = import_sibling("nnef_importer", "NNEFImporter");
        set_importer(self, cls(filename, nnef_format, "user_ops"_a = user_ops));
        return;
    }
    if (probe("mmdnn_model_exists", filename)) {
        opt.call("import_mmdnn_model", filename, user_ops);
        return;
    }
    if (probe("mxnet_model_exists", filename)) {
        opt.call("import_mxnet_model", filename, user_ops);
        return;
    }
    // The last probe needs no return, since falling through ends the function either way.
    if (probe("caffe_model_exists", filename)) {
        opt.call("import_caffe_model", filename, user_ops);
    }
    // No route accepts the model: `importer` keeps its value and the constructor reports it.
}

}  // namespace qv
