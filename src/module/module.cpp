// The module entry: the load's imports, then `convert_format` and the class with its 57 operations.
#include "core/module_names.hpp"
#include "core/operations.hpp"
#include "core/passes.hpp"
#include "core/rewire.hpp"

#include <pybind11/pybind11.h>

#include <cstring>
#include <utility>

namespace py = pybind11;
using qv::Optimizer;

namespace {

template <typename F, typename... Extra>
void method(py::handle cls, const char *name, F &&fn, Extra &&...extra) {
    py::cpp_function bound(std::forward<F>(fn), py::name(name), py::is_method(cls),
                           std::forward<Extra>(extra)...);
    if (std::strcmp(name, "__init__") == 0) {
        // pybind11 takes any `__init__` for a constructor of one of its own types and would
        // look for a C++ holder in our plain Python instance; ours is an ordinary method.
        PyObject *fn_object = PyInstanceMethod_GET_FUNCTION(bound.ptr());
        py::detail::function_record_ptr_from_PyObject(PyCFunction_GET_SELF(fn_object))->is_constructor =
            false;
    }
    py::setattr(cls, name, bound);
}

void pass(py::handle cls, const char *name, void (*fn)(Optimizer &)) {
    method(cls, name, [fn](py::object self) {
        Optimizer opt(std::move(self));
        fn(opt);
    });
}

py::object define_class(py::module_ &m) {
    py::dict ns;
    ns["__module__"] = m.attr("__name__");
    ns["__qualname__"] = "QuorvaneOptimizer";
    ns["__doc__"] = py::none();
    py::object cls = py::module_::import("builtins").attr("type")("QuorvaneOptimizer", py::tuple(), ns);

    // Default objects shared by every construction that omits them, made once here.
    py::list user_ops_default;
    py::object model_input_type_default = m.attr("np").attr("float32");
    py::list subgraph_names_default;

    method(
        cls, "__init__",
        [](py::object self, py::object filename, py::object nnef_format, py::object skip_optimizations,
           py::object panel_shuffle, py::object default_shape, py::object user_ops, py::object quantize,
           py::object input_type, py::object output_type, py::object samples, py::object num_samples,
           py::object model_input_type, py::object subgraph_names, py::object quant_tensor,
           py::object quant_channel, py::object force_quant_tensor, py::object quant_norm,
           py::object activation_datatype, py::object transpose_conv_filter_datatype,
           py::object onnx_input_format) {
            Optimizer opt(std::move(self));
            qv::construct(opt, {filename, nnef_format, skip_optimizations, panel_shuffle, default_shape,
                                user_ops, quantize, input_type, output_type, samples, num_samples,
                                model_input_type, subgraph_names, quant_tensor, quant_channel,
                                force_quant_tensor, quant_norm, activation_datatype,
                                transpose_conv_filter_datatype, onnx_input_format});
        },
        py::arg("filename"), py::arg("nnef_format") = "nhwc", py::arg("skip_optimizations") = py::none(),
        py::arg("panel_shuffle") = py::none(), py::arg("default_shape") = py::none(),
        py::arg("user_ops") = user_ops_default, py::arg("quantize") = false,
        py::arg("input_type") = "none", py::arg("output_type") = "none",
        py::arg("samples") = py::none(), py::arg("num_samples") = 10,
        py::arg("model_input_type") = model_input_type_default,
        py::arg("subgraph_names") = subgraph_names_default, py::arg("quant_tensor") = false,
        py::arg("quant_channel") = false, py::arg("force_quant_tensor") = false,
        py::arg("quant_norm") = "unsigned", py::arg("activation_datatype") = "none",
        py::arg("transpose_conv_filter_datatype") = "none", py::arg("onnx_input_format") = "none");

    method(cls, "clean_filename",
           [](py::object self, py::object filename) {
               Optimizer opt(std::move(self));
               return qv::clean_filename(opt, std::move(filename));
           },
           py::arg("filename"));
    method(
        cls, "get_importer",
        [](py::object self, py::object filename, py::object nnef_format, py::object user_ops,
           py::object subgraph_names, py::object quantize, py::object samples, py::object num_samples,
           py::object model_input_type, py::object quant_norm) {
            Optimizer opt(std::move(self));
            qv::get_importer(opt, filename, nnef_format, user_ops, subgraph_names, quantize, samples,
                             num_samples, model_input_type, quant_norm);
        },
        py::arg("filename"), py::arg("nnef_format"), py::arg("user_ops"), py::arg("subgraph_names"),
        py::arg("quantize"), py::arg("samples"), py::arg("num_samples") = 10,
        py::arg("model_input_type") = m.attr("np").attr("float32"),
        py::arg("quant_norm") = "unsigned");
    method(cls, "import_binary_model",
           [](py::object self, py::object filename, py::object subgraph_names, py::object user_ops) {
               Optimizer opt(std::move(self));
               qv::import_binary_model(opt, filename, subgraph_names, user_ops);
           },
           py::arg("filename"), py::arg("subgraph_names"), py::arg("user_ops"));
    using ConvertingRoute = void (*)(Optimizer &, py::object, py::object, py::object, py::object,
                                     py::object, py::object, py::object);
    auto converting_route = [&cls](const char *name, ConvertingRoute fn) {
        method(cls, name,
               [fn](py::object self, py::object filename, py::object quantize,
                    py::object subgraph_names, py::object samples, py::object num_samples,
                    py::object model_input_type, py::object quant_norm) {
                   Optimizer opt(std::move(self));
                   fn(opt, filename, quantize, subgraph_names, samples, num_samples,
                      model_input_type, quant_norm);
               },
               py::arg("filename"), py::arg("quantize"), py::arg("subgraph_names"),
               py::arg("samples"), py::arg("num_samples"), py::arg("model_input_type"),
               py::arg("quant_norm"));
    };
    converting_route("import_keras_model", &qv::import_keras_model);
    converting_route("import_saved_model", &qv::import_saved_model);
    method(cls, "import_tf_1_x_model",
           [](py::object self, py::object filename, py::object quantize, py::object subgraph_names,
              py::object samples, py::object num_samples, py::object model_input_type,
              py::object quant_norm, py::object user_ops) {
               Optimizer opt(std::move(self));
               qv::import_tf_1_x_model(opt, filename, quantize, subgraph_names, samples, num_samples,
                                       model_input_type, quant_norm, user_ops);
           },
           py::arg("filename"), py::arg("quantize"), py::arg("subgraph_names"), py::arg("samples"),
           py::arg("num_samples"), py::arg("model_input_type"), py::arg("quant_norm"),
           py::arg("user_ops"));
    using Route = void (*)(Optimizer &, py::object, py::object);
    auto route = [&cls](const char *name, Route fn) {
        method(cls, name,
               [fn](py::object self, py::object filename, py::object user_ops) {
                   Optimizer opt(std::move(self));
                   fn(opt, std::move(filename), std::move(user_ops));
               },
               py::arg("filename"), py::arg("user_ops"));
    };
    route("import_pytorch_model", &qv::import_pytorch_model);
    route("import_mmdnn_model", &qv::import_mmdnn_model);
    route("import_mxnet_model", &qv::import_mxnet_model);
    route("import_caffe_model", &qv::import_caffe_model);

    pass(cls, "optimize", &qv::optimize);
    method(cls, "print_network",
           [](py::object self, py::object print_constants, py::object print_tensors) {
               Optimizer opt(std::move(self));
               qv::print_network(opt, print_constants, print_tensors);
           },
           py::arg("print_constants") = true, py::arg("print_tensors") = true);
    pass(cls, "populate_tensors", &qv::populate_tensors);
    pass(cls, "optimize_network", &qv::optimize_network);
    pass(cls, "to_tensor_quant", &qv::to_tensor_quant);
    pass(cls, "to_channel_quant", &qv::to_channel_quant);
    method(cls, "rewire_out_edges",
           [](py::object self, py::object previous_node, py::object new_node) {
               Optimizer opt(std::move(self));
               qv::rewire_out_edges(opt, previous_node, new_node);
           },
           py::arg("previous_node"), py::arg("new_node"));
    pass(cls, "const_unary_binary_optimization", &qv::const_unary_binary_optimization);
    pass(cls, "shared_filter_split_optimization", &qv::shared_filter_split_optimization);
    pass(cls, "shared_bias_split_optimization", &qv::shared_bias_split_optimization);
    pass(cls, "pow_to_mult_optimization", &qv::pow_to_mult_optimization);
    pass(cls, "prelu_to_relu_optimization", &qv::prelu_to_relu_optimization);
    pass(cls, "relu6_optimization", &qv::relu6_optimization);
    pass(cls, "rsqrt_eps_optimization", &qv::rsqrt_eps_optimization);
    pass(cls, "matmul_batchnorm_folding_optimization", &qv::matmul_batchnorm_folding_optimization);
    pass(cls, "conv_mul_fold_optimization", &qv::conv_mul_fold_optimization);
    pass(cls, "conv_add_bias_optimization", &qv::conv_add_bias_optimization);
    pass(cls, "fold_padding_optimization", &qv::fold_padding_optimization);
    pass(cls, "conv_batchnorm_folding_optimization", &qv::conv_batchnorm_folding_optimization);
    pass(cls, "panel_shuffle_optimization", &qv::panel_shuffle_optimization);
    pass(cls, "conv_add_zero_bias", &qv::conv_add_zero_bias);
    pass(cls, "conv_activation_folding_optimization", &qv::conv_activation_folding_optimization);
    pass(cls, "transpose_conv_rotation_optimization", &qv::transpose_conv_rotation_optimization);
    pass(cls, "batchnorm_removal_optimization", &qv::batchnorm_removal_optimization);
    pass(cls, "conv_padding_slice_optimization", &qv::conv_padding_slice_optimization);
    pass(cls, "matmul_add_optimization", &qv::matmul_add_optimization);
    pass(cls, "matmul_add_zero_bias", &qv::matmul_add_zero_bias);
    pass(cls, "matmul_activation_folding_optimization", &qv::matmul_activation_folding_optimization);
    pass(cls, "squish_constants_optimization", &qv::squish_constants_optimization);
    pass(cls, "linear_to_dense_optimization", &qv::linear_to_dense_optimization);
    pass(cls, "mean_reduce_to_avg_pool_optimization", &qv::mean_reduce_to_avg_pool_optimization);
    pass(cls, "quantize_pool", &qv::quantize_pool);
    pass(cls, "concat_to_resize_optimization_form1", &qv::concat_to_resize_optimization_form1);
    pass(cls, "concat_to_resize_optimization_form2", &qv::concat_to_resize_optimization_form2);
    pass(cls, "replace_transpose_reshape_optimization", &qv::replace_transpose_reshape_optimization);
    pass(cls, "remove_additional_reshape_optimization", &qv::remove_additional_reshape_optimization);
    pass(cls, "concat_n_split_optimization", &qv::concat_n_split_optimization);
    pass(cls, "scale_zero_to_list", &qv::scale_zero_to_list);
    pass(cls, "sigmoid_expansion_optimization", &qv::sigmoid_expansion_optimization);
    pass(cls, "quantize_dequant_ops_optimization", &qv::quantize_dequant_ops_optimization);
    pass(cls, "adjust_transpose_conv_filter_datatype", &qv::adjust_transpose_conv_filter_datatype);
    pass(cls, "adjust_input_type", &qv::adjust_input_type);
    pass(cls, "adjust_output_type", &qv::adjust_output_type);
    pass(cls, "clean_zero_point", &qv::clean_zero_point);
    pass(cls, "update_alt_inputs", &qv::update_alt_inputs);
    pass(cls, "force_activations_to_uint8", &qv::force_activations_to_uint8);
    return cls;
}

}  // namespace

PYBIND11_MODULE(optimizer, m) {
    qv::set_module(m);
    m.attr("TFLiteImporter") = py::module_::import("quorvane_vqz.tflite_importer").attr("TFLiteImporter");
    m.attr("os") = py::module_::import("os");
    m.attr("math") = py::module_::import("math");
    m.attr("nx") = py::module_::import("networkx");
    m.attr("np") = py::module_::import("numpy");
    m.attr("tarfile") = py::module_::import("tarfile");
    m.attr("utils") = py::module_::import("quorvane_vqz.utils");
    m.attr("convert_format") = py::cpp_function(
        [](py::object convert_list, py::object in_format, py::object out_format) {
            return qv::convert_format(convert_list, in_format, out_format);
        },
        py::name("convert_format"), py::scope(m), py::arg("convert_list"),
        py::arg("in_format") = "nhwc", py::arg("out_format") = "nchw");
    m.attr("QuorvaneOptimizer") = define_class(m);
}
