/*
 * Runs the steps shared by model conversions. It builds a representative dataset generator from
 * the Dataset class and maps the option words onto TensorFlow's 8-bit types. It also runs
 * convert() with a single fallback attempt, during which HandlingError keeps the first failure
 * marked as the exception being handled.
 */
#include "import/conversion.hpp"

#include "import/import_names.hpp"

namespace qv {

py::object representative_dataset_gen(const Optimizer &opt, const py::object &samples,
                                      const py::object &num_samples,
                                      const py::object &model_input_type,
                                      const py::object &quant_norm) {
    py::object dataset_cls = import_from("quorvane.converter.plugin_api.dataset", "Dataset");
    py::object dataset = dataset_cls(samples, opt.option("default_shape"), quant_norm, num_samples,
                                     model_input_type);
    return dataset.attr("generator")();
}

namespace {

py::object inference_type(const py::object &tf, const py::object &word) {
    // This is Python equality, so a str subclass with the same text also matches. Any other word
    // gives None, which the caller reads as "leave the converter alone".
    if (word.equal(py::str("int8"))) {
        return tf.attr("int8");
    }
    if (word.equal(py::str("uint8"))) {
        return tf.attr("uint8");
    }
    return py::none();
}

}  // namespace

void set_inference_types(const Optimizer &opt, const py::object &tf, const py::object &converter) {
    py::object input = inference_type(tf, opt.option("input_type"));
    if (!input.is_none()) {
        converter.attr("inference_input_type") = input;
    }
    py::object output = inference_type(tf, opt.option("output_type"));
    if (!output.is_none()) {
        converter.attr("inference_output_type") = output;
    }
}

py::object convert_with_retry(const py::object &converter, const char *flag) {
    try {
        return converter.attr("convert")();
    } catch (py::error_already_set &first) {
        // KeyboardInterrupt and SystemExit derive from BaseException rather than Exception, so
        // they fail this test and propagate unchanged.
        if (!first.matches(PyExc_Exception)) {
            throw;
        }
        // This lives until the second convert() finishes. If that call raises, the destructor
        // restores the earlier handled exception during unwinding.
        HandlingError handling(first);
        converter.attr(flag) = false;
        return converter.attr("convert")();
    }
}

HandlingError::HandlingError(const py::error_already_set &caught) {
    // Saves the current handled exception as new references, which the destructor hands back to
    // PyErr_SetExcInfo to take over.
    PyErr_GetExcInfo(&type_, &value_, &trace_);
    // PyErr_SetExcInfo takes over the references it is given.
    PyErr_SetExcInfo(caught.type().inc_ref().ptr(), caught.value().inc_ref().ptr(),
                     caught.trace().inc_ref().ptr());
}

HandlingError::~HandlingError() { PyErr_SetExcInfo(type_, value_, trace_); }

}  // namespace qv
