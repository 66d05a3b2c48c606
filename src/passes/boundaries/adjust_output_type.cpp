// Gives every model output the datatype `output_type` asks for: a final dequantize node is
// bypassed or made a requantizer, or a dequantize or quantize node is appended behind the output.
#include "core/console.hpp"
#include "core/passes.hpp"
#include "core/quant_rules.hpp"
#include "core/tensor.hpp"
#include "passes/boundaries/boundary_rules.hpp"

#include <string>
#include <utility>
#include <vector>

namespace qv {
namespace {

// The output list under work: orig_outputs itself and `names`, a copy of it. Entries ahead of the
// head stay equal in both at the same index, so `replace` puts another node in an output's place
// in both at once, at every index that names it, through an index of names (linear in the outputs).
struct WorkList {
    Optimizer &opt;
    py::list outputs;
    std::vector<py::object> names;
    py::dict positions;  // name -> indices of its entries
    size_t head = 0;

    explicit WorkList(Optimizer &optimizer) : opt(optimizer), outputs(opt.orig_outputs()) {
        for (py::handle name : outputs) {
            py::list at = positions.attr("setdefault")(name, py::list());
            at.append(names.size());
            names.push_back(py::reinterpret_borrow<py::object>(name));
        }
    }

    void replace(py::handle name, py::handle replacement) {
        py::list at = positions.attr("pop")(name);
        py::list to = positions.attr("setdefault")(replacement, py::list());
        for (py::handle index : at) {
            size_t i = index.cast<size_t>();
            names[i] = py::reinterpret_borrow<py::object>(replacement);
            outputs[i] = replacement;
            to.append(index);
        }
        opt.outputs_changed();
    }
};

void warn_float(py::handle name) {
    // Formatted as Python text: a name may hold a lone surrogate.
    print_line(py::str("WARNING: We are unable to adjust output {}. Maintaining as float.").format(name));
}

// Adds `<output>_qn_post_quant`, a quantize node reading `reads` with the given parameters, in the
// place of `output`.
void add_requantizer(Graph &graph, WorkList &work, py::handle output, py::handle reads,
                     py::handle scale, py::handle axis, py::handle shape, py::handle zero,
                     const char *want) {
    py::dict items;
    items["op"] = py::str("quant");
    items["x"] = reads;
    items["quant_scale"] = scale;
    items["quant_axis"] = axis;
    items["output_shape"] = tensor::list_copy(shape);
    items["zero_point"] = zero;
    items["datatype"] = quant::type_object(want);
    py::str added = boundaries::fresh_name(graph, output, "_qn_post_quant");
    graph.add_node(added, items);
    graph.add_edge(reads, added);
    work.replace(output, added);
}

// A float dequantize output: the quantized producer takes its place when it has the requested
// type; otherwise the producer's tensor is requantized to that type. Returns false, changing
// nothing, when the producer holds no quantized tensor to start from.
bool adjust_dequant_output(Graph &graph, WorkList &work, py::handle name, const Record &data,
                           const char *want) {
    py::object in_name = data.get("x");
    // A value that names no node is no tensor to start from.
    if (!boundaries::is_node_name(graph, in_name)) {
        return false;
    }
    Record in = graph.record(in_name);
    // Nor is a producer without a scale, even of the requested type: as the output in the
    // dequantize node's place it would lose the scale and zero point that give its values.
    if (!in.has("quant_scale")) {
        return false;
    }
    if (quant::is_type(boundaries::datatype_of(in), want)) {
        work.replace(name, in_name);
        if (graph.consumer_count(name) == 0) {
            graph.remove_node(name);
        }
        return true;
    }
    py::object scale = in.get("quant_scale");
    py::object axis = in.get("quant_axis");
    py::object zero = quant::shift_zero_point_to(in.get("zero_point"), want);
    if (graph.consumer_count(name) != 0) {
        // Its consumers read floats from it: it stays a dequantize node, and a new requantizer of
        // the producer's tensor takes its place as the output.
        add_requantizer(graph, work, name, in_name, scale, axis, data.int_list("output_shape"), zero,
                        want);
        return true;
    }
    data.set("op", py::str("quant"));
    data.set("quant_scale", scale);
    data.set("quant_axis", axis);
    data.set("zero_point", zero);
    data.set("datatype", quant::type_object(want));
    return true;
}

// A quantized output gets a node behind it that delivers the requested type.
void append_boundary(Graph &graph, WorkList &work, py::handle name, const Record &data,
                     const char *want) {
    if (std::string(want) != "float32") {
        add_requantizer(graph, work, name, name, data.get("quant_scale"), data.get("quant_axis"),
                        data.int_list("output_shape"),
                        quant::shift_zero_point_to(data.get("zero_point"), want), want);
        return;
    }
    py::dict items;
    items["op"] = py::str("dequant");
    items["x"] = name;
    items["datatype"] = quant::type_object("float32");
    items["output_shape"] = data.int_list("output_shape");
    py::str added = boundaries::fresh_name(graph, name, "_qn_post_dequant");
    graph.add_node(added, items);
    graph.add_edge(name, added);
    work.replace(name, added);
}

}  // namespace

void adjust_output_type(Optimizer &opt) {
    const char *want = opt.datatype_option("output_type");
    if (want == nullptr) {
        return;
    }
    Graph graph = opt.graph();
    WorkList work(opt);
    // Every rewrite leaves the head naming a node of the requested type, done on the next turn.
    while (work.head < work.names.size()) {
        py::object name = work.names[work.head];
        Record data = graph.record(name);
        py::object datatype = boundaries::datatype_of(data);
        if (quant::is_type(datatype, want)) {
            ++work.head;
        } else if (boundaries::never_quantized(data)) {
            // No scale to dequantize or requantize with: it stays what it is.
            if (std::string(want) != "float32") {
                warn_float(name);
            }
            ++work.head;
        } else if (!quant::is_type(datatype, "float32")) {
            append_boundary(graph, work, name, data, want);
        } else if (!data.op_is("dequant") || !adjust_dequant_output(graph, work, name, data, want)) {
            warn_float(name);
            ++work.head;
        }
    }
}

}  // namespace qv
