// The Keras route: the TensorFlow Lite converter turns the Keras file into flatbuffer bytes,
// quantized from a representative dataset when asked, and the model's input shape is adopted
// into the object's default_shape list.
#include "core/operations.hpp"
#include "import/conversion.hpp"
#include "import/import_names.hpp"

namespace qv {
namespace {
using namespace pybind11::literals;

constexpr const char *kToolkitTensorflow = "quorvane_vqz.tensorflow";

// TensorFlow 2 loads the model itself (Hub layers allowed) and converts the loaded model; the
// 1.x converter reads the file. The version's first two characters decide, "2." and up being 2.
py::object keras_converter(const py::object &tf, const py::object &hub, const py::object &filename) {
    py::object head = tf.attr("__version__")[py::slice(0, 2, 1)];
    if (py::float_(head).cast<double>() >= 2.0) {
        py::object load = import_from(kToolkitTensorflow, "keras_models_load_model");
        py::object from_model = import_from(kToolkitTensorflow, "tflite_converter_from_keras_model");
        py::dict custom_objects;
        custom_objects["KerasLayer"] = hub.attr("KerasLayer");
        return from_model(load(filename, false, custom_objects));
    }
    return import_from(kToolkitTensorflow, "tflite_converter_from_keras_model_file")(filename);
}

// Keras 3 gives `input` only to a model that has been called, which a Sequential model loaded from
// a file has not; its single entry of `inputs` is the same tensor.
py::object model_input(const py::object &model) {
    try {
        return model.attr("input");
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_AttributeError)) {
            throw;
        }
        py::object inputs = py::getattr(model, "inputs", py::none());
        if (!(py::isinstance<py::list>(inputs) || py::isinstance<py::tuple>(inputs)) ||
            py::len(inputs) != 1) {
            throw;
        }
        return inputs[py::int_(0)];
    }
}

// Lengthens default_shape with 1s to the model's rank, then writes each dimension the model fixes
// (neither None nor -1) into it; open dimensions and entries past the rank keep their values.
void adopt_input_shape(const Optimizer &opt, const py::object &shape) {
    const py::ssize_t rank = static_cast<py::ssize_t>(py::len(shape));
    const py::ssize_t known = static_cast<py::ssize_t>(py::len(opt.option("default_shape")));
    if (rank > known) {
        py::list ones;
        for (py::ssize_t i = known; i < rank; ++i) {
            ones.append(1);
        }
        PyObject *grown = PyNumber_InPlaceAdd(opt.option("default_shape").ptr(), ones.ptr());
        if (!grown) {
            throw py::error_already_set();
        }
        opt.self().attr("default_shape") = py::reinterpret_steal<py::object>(grown);
    }
    py::object target = opt.option("default_shape");
    py::int_ open(-1);
    for (py::ssize_t i = 0; i < rank; ++i) {
        py::object dim = shape[py::int_(i)];
        if (dim.is_none()) {
            continue;
        }
        int differs = PyObject_RichCompareBool(dim.ptr(), open.ptr(), Py_NE);
        if (differs < 0) {
            throw py::error_already_set();
        }
        if (differs) {
            target[py::int_(i)] = dim;
        }
    }
}

void set_quantization(const Optimizer &opt, const py::object &tf, const py::object &converter,
                      const py::object &representative_dataset) {
    py::object lite = tf.attr("lite");
    py::list optimizations;
    optimizations.append(lite.attr("Optimize").attr("DEFAULT"));
    optimizations.append(lite.attr("OpsSet").attr("SELECT_TF_OPS"));
    converter.attr("optimizations") = optimizations;
    converter.attr("representative_dataset") = representative_dataset;
    set_inference_types(opt, tf, converter);
}

}  // namespace

void import_keras_model(Optimizer &opt, py::object filename, py::object quantize,
                        py::object subgraph_names, py::object samples, py::object num_samples,
                        py::object model_input_type, py::object quant_norm) {
    py::object tf = py::module_::import("tensorflow");
    py::object hub = py::module_::import("tensorflow_hub");
    py::object converter = keras_converter(tf, hub, filename);

    // A second load, only to read the input shape; it happens before anything can fail in the
    // conversion, so the adopted shape stays even then.
    py::object h5_model = tf.attr("keras").attr("models").attr("load_model")(filename);
    adopt_input_shape(opt, model_input(h5_model).attr("shape"));

    if (py::bool_(quantize)) {
        set_quantization(opt, tf, converter,
                         representative_dataset_gen(opt, samples, num_samples, model_input_type,
                                                    quant_norm));
    }
    // The retry switches off the newer quantizer when quantizing, else the newer converter.
    py::object flatbuffer = convert_with_retry(
        converter, py::bool_(quantize) ? "experimental_new_quantizer" : "experimental_new_converter");

    py::object cls = import_sibling("tflite_importer", "TFLiteImporter");
    set_importer(opt.self(), cls(flatbuffer, "subgraph_names"_a = subgraph_names));
}

}  // namespace qv
