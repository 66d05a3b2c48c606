// Gives every model input the datatype `input_type` asks for, with a quantize or dequantize node
// behind it, or by taking over the quantization of the quantize node that reads it.
#include "core/passes.hpp"
#include "core/quant_rules.hpp"
#include "core/rewire.hpp"
#include "core/tensor.hpp"
#include "passes/boundaries/boundary_rules.hpp"

#include <string>
#include <utility>
#include <vector>

namespace qv {
namespace {

// A float32 input made quantized with the fixed quantization (1/128 steps over [-1, 1)), its
// former consumers behind a new dequantize node.
void quantize_float_input(Optimizer &opt, Graph &graph, py::handle name, const Record &in,
                          const char *want) {
    py::list shape = in.int_list("output_shape");
    bool to_uint8 = std::string(want) == "uint8";
    py::object scale =
        tensor::asarray(py::make_tuple(0.0078125)).attr("astype")(tensor::dtype("float32"));
    py::object zero =
        tensor::asarray(py::make_tuple(to_uint8 ? 128 : 0)).attr("astype")(tensor::dtype(want));
    in.set("quant_scale", scale);
    in.set("quant_axis", py::int_(0));
    in.set("datatype", quant::type_object(want));
    in.set("zero_point", zero);
    py::dict items;
    items["op"] = py::str("dequant");
    items["x"] = name;
    items["datatype"] = quant::type_object("float32");
    items["output_shape"] = shape;
    insert_after(opt, name, boundaries::fresh_name(graph, name, "_qn_post_dequant"), items);
}

// Moves `readers`, consumers of the input `name`, behind a new dequantize node of it, so that
// they go on reading floats once the input is quantized.
void move_behind_dequant(Graph &graph, py::handle name, py::handle shape,
                         const std::vector<py::object> &readers) {
    py::dict items;
    items["op"] = py::str("dequant");
    items["x"] = name;
    items["datatype"] = quant::type_object("float32");
    items["output_shape"] = tensor::list_copy(shape);
    py::str dequant = boundaries::fresh_name(graph, name, "_qn_post_dequant");
    graph.add_node(dequant, items);
    for (const py::object &reader : readers) {
        graph.add_edge(dequant, reader);
        rename_in_record(graph.record(reader), name, dequant);
        graph.remove_edge(name, reader);
    }
    graph.add_edge(name, dequant);
}

// A float32 input takes over the quantization of the quantize node that reads it first. Between
// int8 and uint8 that node stays as a requantizer; otherwise it goes and its consumers read the
// input. The input's other consumers read floats from a new dequantize node.
void adopt_quantize_node(Optimizer &opt, Graph &graph, py::handle name, const Record &in,
                         const std::vector<py::object> &consumers, const Record &quant_record,
                         const char *want) {
    const py::object &quant = consumers[0];
    boundaries::QuantFields fields = boundaries::read_quant_fields(quant_record);
    std::vector<py::object> others(consumers.begin() + 1, consumers.end());
    py::object shape = others.empty() ? py::object() : in.int_list("output_shape");
    bool requantize = false;
    for (auto [from, to] : {std::pair{"int8", "uint8"}, std::pair{"uint8", "int8"}}) {
        if (std::string(want) == to && quant::is_type(fields.datatype, from)) {
            fields.zero_point = quant::shift_zero_point_to(fields.zero_point, to);
            fields.datatype = quant::type_object(to);
            requantize = true;
        }
    }
    // Before the quantize node's consumers come over: those read the quantized input.
    if (!others.empty()) {
        move_behind_dequant(graph, name, shape, others);
    }
    boundaries::set_quant_fields(in, fields, true);
    if (requantize) {
        return;
    }
    opt.call("rewire_out_edges", quant, name);
    graph.remove_node(quant);
    // The input now delivers what the quantize node did.
    opt.replace_output(quant, name);
}

// A quantized input made float32 or the other 8-bit type; a new quantize node behind it keeps
// its former quantization for its former consumers.
void requantize_input(Optimizer &opt, Graph &graph, py::handle name, const Record &in,
                      const char *want) {
    py::list shape = in.int_list("output_shape");
    boundaries::QuantFields fields = boundaries::read_quant_fields(in);
    bool to_float = std::string(want) == "float32";
    py::object new_zero =
        to_float ? py::object() : quant::shift_zero_point_to(fields.zero_point, want);
    py::dict items;
    items["op"] = py::str("quant");
    items["x"] = name;
    items["quant_scale"] = fields.quant_scale;
    items["zero_point"] = fields.zero_point;
    items["quant_axis"] = fields.quant_axis;
    items["datatype"] = fields.datatype;
    items["output_shape"] = shape;
    insert_after(opt, name, boundaries::fresh_name(graph, name, "_qn_quant"), items);
    in.set("datatype", quant::type_object(want));
    if (to_float) {
        in.erase("quant_scale");
        in.erase("zero_point");
        in.erase("quant_axis");
    } else {
        in.set("zero_point", new_zero);
    }
}

}  // namespace

void adjust_input_type(Optimizer &opt) {
    const char *want = opt.datatype_option("input_type");
    if (want == nullptr) {
        return;
    }
    Graph graph = opt.graph();
    std::vector<py::object> to_modify;
    for (py::handle name : opt.orig_inputs()) {
        to_modify.push_back(py::reinterpret_borrow<py::object>(name));
    }
    // The head is examined until it has the requested type; each turn either finishes it or
    // brings it closer (a taken-over quantize node is gone for good).
    for (size_t head = 0; head < to_modify.size();) {
        const py::object &name = to_modify[head];
        Record in = graph.record(name);
        py::object datatype = boundaries::datatype_of(in);
        if (quant::is_type(datatype, want) || boundaries::never_quantized(in)) {
            // Done; an index or mask input has no quantization to move and stays as it is.
            ++head;
        } else if (!quant::is_type(datatype, "float32")) {
            requantize_input(opt, graph, name, in, want);
        } else {
            // An input without consumers simply gets the dequantize node, with no consumers.
            std::vector<py::object> consumers = graph.consumers(name);
            Record first = consumers.empty() ? Record() : graph.record(consumers[0]);
            if (!consumers.empty() && first.op_is("quant")) {
                adopt_quantize_node(opt, graph, name, in, consumers, first, want);
            } else {
                quantize_float_input(opt, graph, name, in, want);
            }
        }
    }
}

}  // namespace qv
