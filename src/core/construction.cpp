// Construction: the import, the hand-over of the importer's graph and constants, the stored options.
#include "core/module_names.hpp"
#include "core/operations.hpp"
#include "core/tensor.hpp"
#include "core/unpack.hpp"

#include <vector>

namespace qv {
namespace {

// Assigns through Python attribute setting on the wrapped object, so a property or __setattr__ of
// a subclass sees each stored option.
void store(const Optimizer &opt, const char *name, py::handle value) {
    opt.self().attr(name) = value;
}

}  // namespace

// Options are stored before clean_filename and get_importer are called, so the import routes can
// read them from the object. importer is set to None first, so the check after get_importer can
// tell whether any route set one.
void construct(Optimizer &opt, const ConstructorArgs &a) {
    py::object default_shape = a.default_shape;
    if (default_shape.is_none()) {
        // A new list on every call: a route that writes into default_shape in place cannot reach a
        // later construction that also omits it.
        default_shape = py::list(py::make_tuple(1, 224, 224, 3));
    }
    py::object skip = a.skip_optimizations;
    if (skip.is_none()) {
        // Also a new list per call, so a caller's edits to one optimizer's skip list leave the
        // next default alone.
        skip = py::list(py::make_tuple("conv_mul4"));
    }
    store(opt, "in_format", py::str("nhwc"));
    store(opt, "default_shape", default_shape);
    store(opt, "quantize", a.quantize);
    store(opt, "input_type", a.input_type);
    store(opt, "output_type", a.output_type);
    store(opt, "onnx_input_format", a.onnx_input_format);
    store(opt, "importer", py::none());

    // From here on the cleaned value stands for the model; a tar archive's path has become the
    // directory that holds the SavedModel.
    py::object filename = opt.call("clean_filename", a.filename);

    // Only an exact str skips this test. Any other value must be exactly a GraphDef or exactly
    // bytes, compared by type identity, so subclasses and bytearray raise ValueError. Only this
    // test imports TensorFlow.
    if (!PyUnicode_CheckExact(filename.ptr())) {
        py::object graph_pb2 = py::module_::import("tensorflow.core.framework.graph_pb2");
        py::handle type = py::type::handle_of(filename);
        if (!type.is(graph_pb2.attr("GraphDef")) && !type.is(py::handle((PyObject *)&PyBytes_Type))) {
            throw py::value_error("filename parameter must be a string, GraphDef, or TFLite flatbuffer: " +
                                  py::str(type).cast<std::string>());
        }
    }

    opt.call("get_importer", filename, a.nnef_format, a.user_ops, a.subgraph_names, a.quantize,
             a.samples, a.num_samples, a.model_input_type, a.quant_norm);

    // importer is still the None stored above when no route in get_importer accepted the model.
    py::object importer = opt.option("importer");
    if (importer.is_none()) {
        throw py::value_error(
            "Incorrect model format or file not found (If using SavedModel, please specify directory)");
    }

    // The result of the importer's run() is split into the graph and its input and output names,
    // in that order.
    std::vector<py::object> run = unpack_exact(importer.attr("run")(), 3);
    store(opt, "pj_nx_graph", run[0]);
    store(opt, "orig_inputs", run[1]);
    store(opt, "orig_outputs", run[2]);

    // tensor_dict is created empty just before populate_tensors fills it from the records.
    store(opt, "labels", py::dict());
    store(opt, "tensor_dict", py::dict());
    opt.call("populate_tensors");

    // optimized starts False. relabeled_names starts empty and is the map that update_alt_inputs
    // later follows.
    store(opt, "optimized", py::bool_(false));
    store(opt, "skip_optimizations", skip);
    store(opt, "panel_shuffle", a.panel_shuffle);
    store(opt, "relabeled_names", py::dict());
    store(opt, "quant_tensor", a.quant_tensor);
    store(opt, "force_quant_tensor", a.force_quant_tensor);
    store(opt, "quant_channel", a.quant_channel);
    store(opt, "activation_datatype", a.activation_datatype);
    store(opt, "transpose_conv_filter_datatype", a.transpose_conv_filter_datatype);
}

void populate_tensors(Optimizer &opt) {
    py::dict tensors = opt.tensors();
    // Erasing a key changes a record, not the node dict, so the live scan's size check still
    // holds.
    for (const Node &node : opt.graph().nodes()) {
        py::object data = node.record.find("np_tensor");
        if (!data) {
            continue;
        }
        // An entry already under the same name is replaced.
        tensors[node.name] = tensor::asarray(data);
        node.record.erase("np_tensor");
    }
}

}  // namespace qv
