// The module entry: the load's imports, then `convert_format` and the class with its 57 operations.
#include "core/module_names.hpp"
#include "core/operation_docs.hpp"
#include "core/operations.hpp"
#include "core/passes.hpp"
#include "core/pipeline.hpp"
#include "core/rewire.hpp"

#include <pybind11/pybind11.h>

#include <cstring>
#include <string>
#include <utility>

namespace py = pybind11;
using qv::Optimizer;

namespace {

// pybind11 puts the signature line first and the text after it.
template <typename F, typename... Extra>
void method(py::handle cls, const char *name, const std::string &doc, F &&fn, Extra &&...extra) {
    // py::is_method makes this a method of the Python class `cls`, so self is passed first; any
    // extras, such as py::arg entries with defaults, are forwarded unchanged to the function being
    // built.
    py::cpp_function bound(std::forward<F>(fn), py::name(name), py::is_method(cls), py::doc(doc.c_str()),
                           std::forward<Extra>(extra)...);
    // Only a method literally named "__init__" gets its constructor flag cleared; every other name
    // is bound as it stands.
    if (std::strcmp(name, "__init__") == 0) {
        // pybind11 takes any `__init__` for a constructor of one of its own types and would
        // look for a C++ holder in our plain Python instance; ours is an ordinary method.
        PyObject *fn_object = PyInstanceMethod_GET_FUNCTION(bound.ptr());
        // The bound object is an instance method wrapping a builtin function, whose self is the
        // capsule holding pybind11's function record; clearing is_constructor there keeps the call
        // path from looking for a C++ holder.
        py::detail::function_record_ptr_from_PyObject(PyCFunction_GET_SELF(fn_object))->is_constructor =
            false;
    }
    // The method is stored as a class attribute, so binding a second operation under the same name
    // replaces the first.
    py::setattr(cls, name, bound);
}

// An operation of the object alone.
void bind_plain(py::handle cls, const char *name, const std::string &doc, void (*fn)(Optimizer &)) {
    // The lambda holds the function pointer by value and takes the instance as a plain Python
    // object, so the bound method has no parameters beyond self.
    method(cls, name, doc, [fn](py::object self) {
        // Every call wraps self in a fresh Optimizer; no wrapper outlives the call.
        Optimizer opt(std::move(self));
        fn(opt);
    });
}

// `text` broken into lines of at most `width` characters, at blanks.
std::string wrapped(const std::string &text, size_t width = 96) {
    // Blanks separate words; newlines already in the text are not break points and count as word
    // characters.
    std::string out;
    // Length of the output line being filled, used to decide when the next word no longer fits.
    size_t line = 0;
    size_t start = 0;
    while (start < text.size()) {
        // The word runs up to the next blank or to the end of the text; a run of blanks yields
        // empty words, which keep their blanks in the output.
        size_t end = text.find(' ', start);
        if (end == std::string::npos) {
            end = text.size();
        }
        const size_t word = end - start;
        // Example with width 10 and "aaa bbb cccc": "bbb" fits (3+1+3=7), but "cccc" would make
        // 7+1+4=12, so it starts a new line, giving "aaa bbb\ncccc". A word longer than the width
        // still goes out whole, alone on its line.
        if (line > 0 && line + 1 + word > width) {
            out += '\n';
            line = 0;
        } else if (line > 0) {
            out += ' ';
            ++line;
        }
        out.append(text, start, word);
        line += word;
        // Skipping the blank itself; at the last word end equals the size, start passes it and the
        // loop ends, so a trailing blank is dropped and empty text yields an empty string.
        start = end + 1;
    }
    return out;
}

// A pass, under the name the pipeline calls it by; its text ends with its pipeline step.
void bind_pass(py::handle cls, qv::Pass pass, const char *doc) {
    // The registry supplies both the Python-visible name and the function that runs the pass.
    const qv::RegisteredPass &entry = qv::registered(pass);
    // A blank line separates the pass's own text from its pipeline step, each wrapped separately
    // at the default width of 96.
    bind_plain(cls, entry.name, wrapped(doc) + "\n\n" + wrapped(qv::pipeline_step_text(pass)),
               entry.run);
}

// The operations with further parameters, one binder each, named after their entry in the list
// of operations (core/passes.hpp) that puts them in their place, and given that entry's text.

void bind_init(py::handle cls, py::module_ &m, const char *doc) {
    // Default objects shared by every construction that omits them, made once here.
    py::list user_ops_default;
    // Read from the module's "np" attribute when the class is built, so numpy must already be set
    // on the module by then.
    py::object model_input_type_default = m.attr("np").attr("float32");
    py::list subgraph_names_default;

    // Bound through method(), whose "__init__" branch turns this into an ordinary method of the
    // Python class; its text adds the pipeline switches after a blank line.
    method(
        cls, "__init__", std::string(doc) + "\n\n" + qv::pipeline_switches_text(),
        [](py::object self, py::object filename, py::object nnef_format, py::object skip_optimizations,
           py::object panel_shuffle, py::object default_shape, py::object user_ops, py::object quantize,
           py::object input_type, py::object output_type, py::object samples, py::object num_samples,
           py::object model_input_type, py::object subgraph_names, py::object quant_tensor,
           py::object quant_channel, py::object force_quant_tensor, py::object quant_norm,
           py::object activation_datatype, py::object transpose_conv_filter_datatype,
           py::object onnx_input_format) {
            Optimizer opt(std::move(self));
            // The braced list is positional, so this order decides which field of the construction
            // arguments receives each Python value.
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
}

// The unnamed module parameter gives every custom binder the shape that QV_BIND_CUSTOM calls it
// with.
void bind_clean_filename(py::handle cls, py::module_ &, const char *doc) {
    method(cls, "clean_filename", doc,
           [](py::object self, py::object filename) {
               Optimizer opt(std::move(self));
               // Unlike most operations here, the result goes back to the Python caller.
               return qv::clean_filename(opt, std::move(filename));
           },
           py::arg("filename"));
}

// Only the last three parameters have defaults; the default element type is taken from numpy at
// binding time, as in bind_init.
void bind_get_importer(py::handle cls, py::module_ &m, const char *doc) {
    method(
        cls, "get_importer", doc,
        [](py::object self, py::object filename, py::object nnef_format, py::object user_ops,
           py::object subgraph_names, py::object quantize, py::object samples, py::object num_samples,
           py::object model_input_type, py::object quant_norm) {
            Optimizer opt(std::move(self));
            // Nothing is returned, so the Python call yields None.
            qv::get_importer(opt, filename, nnef_format, user_ops, subgraph_names, quantize, samples,
                             num_samples, model_input_type, quant_norm);
        },
        py::arg("filename"), py::arg("nnef_format"), py::arg("user_ops"), py::arg("subgraph_names"),
        py::arg("quantize"), py::arg("samples"), py::arg("num_samples") = 10,
        py::arg("model_input_type") = m.attr("np").attr("float32"),
        py::arg("quant_norm") = "unsigned");
}

void bind_import_binary_model(py::handle cls, py::module_ &, const char *doc) {
    method(cls, "import_binary_model", doc,
           [](py::object self, py::object filename, py::object subgraph_names, py::object user_ops) {
               Optimizer opt(std::move(self));
               qv::import_binary_model(opt, filename, subgraph_names, user_ops);
           },
           py::arg("filename"), py::arg("subgraph_names"), py::arg("user_ops"));
}

// The routes that convert a TensorFlow model on the way in share one parameter list.
using ConvertingRoute = void (*)(Optimizer &, py::object, py::object, py::object, py::object, py::object,
                                 py::object, py::object);

// All seven parameters are required keywords or positionals here; none has a default, unlike
// get_importer.
void bind_converting_route(py::handle cls, const char *name, const char *doc, ConvertingRoute fn) {
    method(cls, name, doc,
           [fn](py::object self, py::object filename, py::object quantize, py::object subgraph_names,
                py::object samples, py::object num_samples, py::object model_input_type,
                py::object quant_norm) {
               Optimizer opt(std::move(self));
               fn(opt, filename, quantize, subgraph_names, samples, num_samples, model_input_type,
                  quant_norm);
           },
           py::arg("filename"), py::arg("quantize"), py::arg("subgraph_names"), py::arg("samples"),
           py::arg("num_samples"), py::arg("model_input_type"), py::arg("quant_norm"));
}

void bind_import_keras_model(py::handle cls, py::module_ &, const char *doc) {
    bind_converting_route(cls, "import_keras_model", doc, &qv::import_keras_model);
}

void bind_import_saved_model(py::handle cls, py::module_ &, const char *doc) {
    bind_converting_route(cls, "import_saved_model", doc, &qv::import_saved_model);
}

// This route takes user_ops as an eighth parameter after quant_norm, so it does not fit
// ConvertingRoute and gets its own lambda.
void bind_import_tf_1_x_model(py::handle cls, py::module_ &, const char *doc) {
    method(cls, "import_tf_1_x_model", doc,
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
}

// The routes that take a model file and the user's operations.
using Route = void (*)(Optimizer &, py::object, py::object);

// Shared by the four routes below, each taking a model file and the user's operations, both
// required.
void bind_route(py::handle cls, const char *name, const char *doc, Route fn) {
    method(cls, name, doc,
           [fn](py::object self, py::object filename, py::object user_ops) {
               Optimizer opt(std::move(self));
               fn(opt, std::move(filename), std::move(user_ops));
           },
           py::arg("filename"), py::arg("user_ops"));
}

void bind_import_pytorch_model(py::handle cls, py::module_ &, const char *doc) {
    bind_route(cls, "import_pytorch_model", doc, &qv::import_pytorch_model);
}

void bind_import_mmdnn_model(py::handle cls, py::module_ &, const char *doc) {
    bind_route(cls, "import_mmdnn_model", doc, &qv::import_mmdnn_model);
}

void bind_import_mxnet_model(py::handle cls, py::module_ &, const char *doc) {
    bind_route(cls, "import_mxnet_model", doc, &qv::import_mxnet_model);
}

void bind_import_caffe_model(py::handle cls, py::module_ &, const char *doc) {
    bind_route(cls, "import_caffe_model", doc, &qv::import_caffe_model);
}

// Both switches default to True, so a bare print_network() prints constants and tensors.
void bind_print_network(py::handle cls, py::module_ &, const char *doc) {
    method(cls, "print_network", doc,
           [](py::object self, py::object print_constants, py::object print_tensors) {
               Optimizer opt(std::move(self));
               qv::print_network(opt, print_constants, print_tensors);
           },
           py::arg("print_constants") = true, py::arg("print_tensors") = true);
}

// Its text lists the pipeline's steps.
void bind_optimize_network(py::handle cls, py::module_ &, const char *doc) {
    // The pipeline table follows the operation's text after a blank line; the operation itself
    // takes no parameters.
    bind_plain(cls, "optimize_network", std::string(doc) + "\n\n" + qv::pipeline_table_text(),
               &qv::optimize_network);
}

// Both nodes are required; the call returns None.
void bind_rewire_out_edges(py::handle cls, py::module_ &, const char *doc) {
    method(cls, "rewire_out_edges", doc,
           [](py::object self, py::object previous_node, py::object new_node) {
               Optimizer opt(std::move(self));
               qv::rewire_out_edges(opt, previous_node, new_node);
           },
           py::arg("previous_node"), py::arg("new_node"));
}

// The class is made by calling builtins.type with no bases, so it is a plain Python class and
// every operation is attached afterwards as an attribute.
py::object define_class(py::module_ &m) {
    py::dict ns;
    // Setting __module__ makes the class report this extension module as its home in reprs and
    // help().
    ns["__module__"] = m.attr("__name__");
    ns["__qualname__"] = "QuorvaneOptimizer";
    ns["__doc__"] = qv::doc::class_doc;
    py::object cls = py::module_::import("builtins").attr("type")("QuorvaneOptimizer", py::tuple(), ns);

    // Every operation, in the list's order, each with its entry in core/operation_docs.hpp.
#define QV_BIND_PASS(name) bind_pass(cls, qv::Pass::name, qv::doc::name);
// The Python name is the stringized entry name, and the C++ function of the same name in qv is
// bound.
#define QV_BIND_PLAIN(name) bind_plain(cls, #name, qv::doc::name, &qv::name);
// Token pasting selects bind_<name>, so every custom entry needs a binder of that name taking the
// class, the module and the text.
#define QV_BIND_CUSTOM(name) bind_##name(cls, m, qv::doc::name);
    // The list expands to one binding statement per entry, run in list order.
    QV_OPERATIONS(QV_BIND_PASS, QV_BIND_PLAIN, QV_BIND_CUSTOM)
#undef QV_BIND_PASS
#undef QV_BIND_PLAIN
#undef QV_BIND_CUSTOM
    return cls;
}

}  // namespace

// The extension module is named optimizer, and everything below runs when Python imports it.
PYBIND11_MODULE(optimizer, m) {
    // The module's definition carries no text; help() reads this attribute.
    m.doc() = qv::doc::module_doc;
    // Any of these imports failing raises from module initialization, so the module does not load.
    m.attr("TFLiteImporter") = py::module_::import("quorvane_vqz.tflite_importer").attr("TFLiteImporter");
    m.attr("os") = py::module_::import("os");
    m.attr("math") = py::module_::import("math");
    m.attr("nx") = py::module_::import("networkx");
    // numpy has to be on the module before define_class runs, since the __init__ and get_importer
    // binders read m.attr("np").
    m.attr("np") = py::module_::import("numpy");
    m.attr("tarfile") = py::module_::import("tarfile");
    m.attr("utils") = py::module_::import("quorvane_vqz.utils");
    // A module-level function rather than a method; both formats have defaults, so a call can pass
    // just the list.
    m.attr("convert_format") = py::cpp_function(
        [](py::object convert_list, py::object in_format, py::object out_format) {
            return qv::convert_format(convert_list, in_format, out_format);
        },
        py::name("convert_format"), py::scope(m), py::doc(qv::doc::convert_format), py::arg("convert_list"),
        py::arg("in_format") = "nhwc", py::arg("out_format") = "nchw");
    // Defined last, once every module attribute the binders read is in place.
    m.attr("QuorvaneOptimizer") = define_class(m);
}
