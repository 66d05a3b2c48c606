// The SavedModel and Hub route: the toolkit's utility module converts the model, quantized when
// asked, into a model the TensorFlow Lite importer reads.
#include "core/module_names.hpp"
#include "core/operations.hpp"
#include "import/conversion.hpp"
#include "import/import_names.hpp"

namespace qv {
namespace {
using namespace pybind11::literals;

// The SavedModel conversion's refusal of a model with several functions, which the Hub
// conversion handles instead.
constexpr const char *kSingleFunctionText =
    "This converter can only convert a single ConcreteFunction. Converting multiple functions is "
    "under development.";

// A Hub handle never touches the file system; a directory is a Hub model when it holds the
// Hub module file.
bool is_hub_model(const py::object &filename) {
    if (starts_with(filename, kTfHubPrefix)) {
        return true;
    }
    py::object isfile = module_name("os").attr("path").attr("isfile");
    return py::bool_(isfile(filename + py::str("/tfhub_module.pb")));
}

}  // namespace

void import_saved_model(Optimizer &opt, py::object filename, py::object quantize,
                        py::object subgraph_names, py::object samples, py::object num_samples,
                        py::object model_input_type, py::object quant_norm) {
    py::object dataset_gen = py::none();
    if (py::bool_(quantize)) {
        dataset_gen =
            representative_dataset_gen(opt, samples, num_samples, model_input_type, quant_norm);
    }
    // `utils` and the object's options are read at each call that uses them. The Hub fallback
    // passes no model_input_type; the Hub conversion has its own default.
    auto convert = [&](const char *conversion, bool with_model_input_type) {
        py::dict options;
        options["quantize"] = quantize;
        if (with_model_input_type) {
            options["model_input_type"] = model_input_type;
        }
        options["input_type"] = opt.option("input_type");
        options["output_type"] = opt.option("output_type");
        options["dataset_gen"] = dataset_gen;
        return module_name("utils").attr(conversion)(opt.option("default_shape"), filename,
                                                     **options);
    };

    py::object model;
    if (is_hub_model(filename)) {
        model = convert("graph_def_from_tfhub_model", true);
    } else {
        try {
            model = convert("graph_def_from_saved_model", true);
        } catch (py::error_already_set &e) {
            if (!e.matches(PyExc_ValueError)) {
                throw;
            }
            HandlingError handling(e);
            if (!py::object(e.value().attr("args")[py::int_(0)]).equal(py::str(kSingleFunctionText))) {
                throw;
            }
            model = convert("graph_def_from_tfhub_model", false);
        }
    }

    py::object cls = import_sibling("tflite_importer", "TFLiteImporter");
    set_importer(opt.self(), cls(model, "subgraph_names"_a = subgraph_names));
}

}  // namespace qv
