// Pieces shared by the routes that have a model converted: the representative dataset of a
// quantizing conversion, the converter's 8-bit input and output types, the one retry of a failed
// conversion, and the "except" block around a retry or fallback.
#pragma once

#include "core/optimizer.hpp"

#include <pybind11/pybind11.h>

namespace qv {
namespace py = pybind11;

// `Dataset(samples, default_shape, quant_norm, num_samples, model_input_type).generator()`, over
// the object's own default_shape list; the dataset module is imported only now.
py::object representative_dataset_gen(const Optimizer &opt, const py::object &samples,
                                      const py::object &num_samples,
                                      const py::object &model_input_type,
                                      const py::object &quant_norm);

// Sets the converter's `inference_input_type` and `inference_output_type` to tf.int8 or tf.uint8
// for the object's `input_type` and `output_type` words "int8" and "uint8"; other words leave the
// converter's own value.
void set_inference_types(const Optimizer &opt, const py::object &tf, const py::object &converter);

// `converter.convert()`, tried once more with the converter's `flag` switched off when it fails;
// an interrupt or exit request is not retried, and the second failure carries the first as its
// context.
py::object convert_with_retry(const py::object &converter, const char *flag);

// Makes `caught` the exception being handled while it lives, as an except block does, so that
// an error raised meanwhile carries it as its context; the previous one is restored after.
class HandlingError {
public:
    explicit HandlingError(const py::error_already_set &caught);
    ~HandlingError();
    HandlingError(const HandlingError &) = delete;
    HandlingError &operator=(const HandlingError &) = delete;

private:
    PyObject *type_ = nullptr, *value_ = nullptr, *trace_ = nullptr;
};

}  // namespace qv
