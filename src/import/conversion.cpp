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

HandlingError::HandlingError(const py::error_already_set &caught) {
    PyErr_GetExcInfo(&type_, &value_, &trace_);
    // PyErr_SetExcInfo takes over the references it is given.
    PyErr_SetExcInfo(caught.type().inc_ref().ptr(), caught.value().inc_ref().ptr(),
                     caught.trace().inc_ref().ptr());
}

HandlingError::~HandlingError() { PyErr_SetExcInfo(type_, value_, trace_); }

}  // namespace qv
