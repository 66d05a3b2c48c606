// The optimizer's operations besides the passes: construction, the pipeline, the caller operations
// and the import front-end. Each takes the object first, as its method does.
#pragma once

#include "core/optimizer.hpp"

#include <pybind11/pybind11.h>

namespace qv {
namespace py = pybind11;

struct ConstructorArgs {
    py::object filename, nnef_format, skip_optimizations, panel_shuffle, default_shape, user_ops,
        quantize, input_type, output_type, samples, num_samples, model_input_type, subgraph_names,
        quant_tensor, quant_channel, force_quant_tensor, quant_norm, activation_datatype,
        transpose_conv_filter_datatype, onnx_input_format;
};

void construct(Optimizer &opt, const ConstructorArgs &args);
void populate_tensors(Optimizer &opt);

void optimize(Optimizer &opt);
void optimize_network(Optimizer &opt);

void print_network(Optimizer &opt, py::object print_constants, py::object print_tensors);
void update_alt_inputs(Optimizer &opt);

py::list convert_format(py::handle convert_list, py::handle in_format, py::handle out_format);
// The position of `axis` ("n", "c", ...) in a lower-case layout such as "nhwc", counted in
// characters as str.find counts them, or -1 when the layout has no such axis.
Py_ssize_t layout_axis(const py::str &layout, const char *axis);

// import front-end
py::object clean_filename(Optimizer &opt, py::object filename);
void get_importer(Optimizer &opt, py::object filename, py::object nnef_format, py::object user_ops,
                  py::object subgraph_names, py::object quantize, py::object samples,
                  py::object num_samples, py::object model_input_type, py::object quant_norm);
void import_binary_model(Optimizer &opt, py::object filename, py::object subgraph_names,
                         py::object user_ops);
void import_keras_model(Optimizer &opt, py::object filename, py::object quantize,
                        py::object subgraph_names, py::object samples, py::object num_samples,
                        py::object model_input_type, py::object quant_norm);
void import_saved_model(Optimizer &opt, py::object filename, py::object quantize,
                        py::object subgraph_names, py::object samples, py::object num_samples,
                        py::object model_input_type, py::object quant_norm);
void import_tf_1_x_model(Optimizer &opt, py::object filename, py::object quantize,
                         py::object subgraph_names, py::object samples, py::object num_samples,
                         py::object model_input_type, py::object quant_norm, py::object user_ops);
void import_pytorch_model(Optimizer &opt, py::object filename, py::object user_ops);
void import_mmdnn_model(Optimizer &opt, py::object filename, py::object user_ops);
void import_mxnet_model(Optimizer &opt, py::object filename, py::object user_ops);
void import_caffe_model(Optimizer &opt, py::object filename, py::object user_ops);

}  // namespace qv
