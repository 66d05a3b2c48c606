#include "passes/constants/shared_const_split.hpp"

#include "core/quant_rules.hpp"
#include "core/rewire.hpp"
#include "core/tensor.hpp"

#include <cstring>
#include <string>
#include <vector>

namespace qv {
namespace {

// A new value of the same kind, so that a later change of one record's value never reaches another.
py::object independent(py::handle value) {
    if (tensor::is_array(value)) {
        return value.attr("copy")();
    }
    return py::module_::import("copy").attr("deepcopy")(value);
}

struct Copy {
    py::str name;
    py::dict items;
    py::object array;
    py::object user;
};

// The quantization keys of one copy: the bias copy's scale follows its own convolution.
void quant_items(const Graph &graph, const Record &shared, const Record &user, bool bias,
                 py::dict &items) {
    if (!shared.has("quant_scale") || !shared.has("zero_point")) {
        return;
    }
    py::object scale;
    if (bias) {
        scale = quant::quantized_bias_of(graph, user, "input", "filter").quant_scale;
    } else {
        scale = independent(shared.get("quant_scale"));
    }
    items["quant_scale"] = scale;
    items["zero_point"] = independent(shared.get("zero_point"));
    items["quant_axis"] = shared.get("quant_axis");
}

}  // namespace

void split_shared_constants(Optimizer &opt, const char *role) {
    const bool bias = std::strcmp(role, "bias") == 0;
    Graph graph = opt.graph();
    py::dict tensors = opt.tensors();

    // The constants of convolutions that do not have exactly one consumer, in node order.
    py::list shared;
    py::set listed;
    for (const Node &node : graph.nodes()) {
        const Record &conv = node.record;
        if (!conv.op_is("conv")) {
            continue;
        }
        // Every convolution names a filter (a missing one is a KeyError). No `bias`, or a value
        // that names no node (the no-bias marker 0.0): nothing to split.
        if (!bias) {
            conv.get("filter");
        }
        py::object constant = conv.find_str(role);
        if (!constant) {
            continue;
        }
        if (graph.consumer_count(constant) != 1 && !listed.contains(constant)) {
            listed.add(constant);
            shared.append(constant);
        }
    }

    for (py::handle constant : shared) {
        std::vector<py::object> users = graph.consumers(constant);
        // A constant that also feeds another kind of node ends the pass; it and the ones after it
        // stay shared.
        for (const py::object &user : users) {
            if (!graph.record(user).op_is("conv")) {
                return;
            }
        }
        // Only a constant has an array to copy; a computed weight stays shared.
        if (users.size() < 2 || !graph.record(constant).op_is("constant")) {
            continue;
        }
        Record source = graph.record(constant);
        py::object array = tensors[constant];
        const py::str base(py::str(constant) + py::str("_copy"));

        // Every copy is made in full before the graph changes, so a failure leaves it as it was.
        std::vector<Copy> copies;
        int counter = 1;
        for (size_t i = 1; i < users.size(); ++i) {
            Record user = graph.record(users[i]);
            // A convolution that reads the constant only under another key keeps it.
            py::object named = user.find(role);
            if (!named || !named.equal(constant)) {
                continue;
            }
            py::str name(base + py::str(std::to_string(counter)));
            while (graph.has(name)) {
                name = py::str(base + py::str(std::to_string(++counter)));
            }
            ++counter;
            py::dict items;
            items["op"] = py::str("constant");
            py::list shape;
            for (int64_t extent : source.ints("output_shape")) {
                shape.append(extent);
            }
            items["output_shape"] = shape;
            // A constant without `datatype` gets a copy without it.
            if (py::object datatype = source.find("datatype")) {
                items["datatype"] = datatype;
            }
            quant_items(graph, source, user, bias, items);
            copies.push_back(Copy{name, items, array.attr("copy")(), users[i]});
        }

        for (const Copy &copy : copies) {
            graph.add_node(copy.name, copy.items);
            // Every key that names the constant follows, so the record keeps matching the edges.
            rename_in_record(graph.record(copy.user), constant, copy.name);
            tensors[copy.name] = copy.array;
            graph.add_edge(copy.name, copy.user);
            graph.remove_edge(constant, copy.user);
        }
    }
}

}  // namespace qv
