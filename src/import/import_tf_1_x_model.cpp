// The route of a TensorFlow 1.x frozen graph (".pb"): parsed for the TensorFlow importer, or, when
// quantizing, converted to TensorFlow Lite for the named input and output tensors.
#include "core/module_names.hpp"
#include "core/operations.hpp"
#include "import/conversion.hpp"
#include "import/import_names.hpp"

namespace qv {
namespace {
using namespace pybind11::literals;

// Sets a ValueError and throws it as error_already_set, so the host raises it; it never returns,
// which lets callers use it as a guard with no else branch.
[[noreturn]] void names_missing() {
    PyErr_SetString(PyExc_ValueError, "ERROR: To convert TensorFlow 1.x graphs to TFLite, please "
                                      "provide the input and output names");
    throw py::error_already_set();
}

// The quantizing route: subgraph_names holds the input names at index 0 and the output names at
// index 1, and either one being empty is refused before TensorFlow is imported.
void import_quantized(Optimizer &opt, const py::object &filename, const py::object &subgraph_names,
                      const py::object &samples, const py::object &num_samples,
                      const py::object &model_input_type, const py::object &quant_norm) {
    // An empty list is refused before TensorFlow loads; an empty tuple reaches the index below.
    if (subgraph_names.equal(py::list())) {
        names_missing();
    }
    // A list or tuple with fewer than two items raises the host's IndexError here, not the names
    // message.
    py::object input_names = subgraph_names[py::int_(0)];
    py::object output_names = subgraph_names[py::int_(1)];
    // An empty list or tuple of names is falsy, so a pair such as ([], ["out"]) is refused here
    // too.
    if (!py::bool_(input_names) || !py::bool_(output_names)) {
        names_missing();
    }
    py::object tf = py::module_::import("tensorflow");
    py::object from_frozen_graph =
        import_from("quorvane_vqz.tensorflow", "tflite_converter_from_frozen_graph");

    // Only the first input gets a shape: for input names ["x", "y"] the mapping is {"x":
    // default_shape}, and "y" keeps what the graph says.
    py::object first_input = input_names[py::int_(0)];
    py::dict shapes;
    shapes[first_input] = opt.option("default_shape");
    py::object converter = from_frozen_graph(filename, input_names, output_names, shapes);

    // The converter takes its optimizations as a list; DEFAULT, together with the representative
    // dataset set next, makes the conversion quantize from the given samples.
    py::list optimizations;
    optimizations.append(tf.attr("lite").attr("Optimize").attr("DEFAULT"));
    converter.attr("optimizations") = optimizations;
    converter.attr("representative_dataset") =
        representative_dataset_gen(opt, samples, num_samples, model_input_type, quant_norm);
    // Conversion starts with the new converter; convert_with_retry is handed this attribute's name
    // for its second try, so it must already be set.
    converter.attr("experimental_new_converter") = true;
    set_inference_types(opt, tf, converter);

    // Some graphs convert only with the older converter: one more try with it, every other
    // setting kept.
    py::object tflite_model = convert_with_retry(converter, "experimental_new_converter");
    py::object importer_cls = module_name("TFLiteImporter");
    set_importer(opt.self(), importer_cls(tflite_model, "subgraph_names"_a = subgraph_names));
}

// The plain route: the frozen graph is parsed into a GraphDef and handed to the TensorFlow
// importer together with default_shape, user_ops and subgraph_names, which may be empty here.
void import_parsed(Optimizer &opt, const py::object &filename, const py::object &subgraph_names,
                   const py::object &user_ops) {
    py::object importer_cls = import_sibling("tensorflow_importer", "TensorflowImporter");
    py::object graph_pb2 = import_from("tensorflow.core.framework", "graph_pb2");
    py::object graph = graph_pb2.attr("GraphDef")();
    // The file is opened in binary because ParseFromString takes bytes; with_context closes it
    // even when parsing raises, and the error still propagates.
    py::object file = py::module_::import("builtins").attr("open")(filename, "rb");
    with_context(file, [&graph](const py::object &opened) {
        graph.attr("ParseFromString")(opened.attr("read")());
        return py::none();
    });
    set_importer(opt.self(), importer_cls(graph, "default_shape"_a = opt.option("default_shape"),
                                          "user_ops"_a = user_ops,
                                          "subgraph_names"_a = subgraph_names));
}

}  // namespace

// Dispatches on the truth of quantize: samples, num_samples, model_input_type and quant_norm are
// read only when quantizing, and user_ops only when not.
void import_tf_1_x_model(Optimizer &opt, py::object filename, py::object quantize,
                         py::object subgraph_names, py::object samples, py::object num_samples,
                         py::object model_input_type, py::object quant_norm, py::object user_ops) {
    if (py::bool_(quantize)) {
        import_quantized(opt, filename, subgraph_names, samples, num_samples, model_input_type,
                         quant_norm);
    } else {
        import_parsed(opt, filename, subgraph_names, user_ops);
    }
}

}  // namespace qv
