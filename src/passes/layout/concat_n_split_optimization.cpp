// Concatenations of more than 16 inputs gathered into a tree of concatenations of at most 16.
#include "core/passes.hpp"
#include "core/tensor.hpp"

#include <string>
#include <vector>

namespace qv {
namespace {

constexpr size_t kFanIn = 16;

const char *const kCopiedKeys[] = {"datatype", "quant_scale", "zero_point", "quant_axis"};

// The group's output shape: the first input's, with the extents along `axis` summed; a null
// handle when an input is no node or has no entry at `axis`.
py::object group_shape(const Graph &graph, const std::vector<py::object> &group, int64_t axis) {
    py::list shape;
    py::object total;
    Py_ssize_t at = 0;
    for (const py::object &input : group) {
        if (!graph.has(input)) {
            return {};
        }
        py::object extents = graph.record(input).find("output_shape");
        if (!extents || !py::isinstance<py::list>(extents)) {
            return {};
        }
        const auto rank = static_cast<Py_ssize_t>(py::len(extents));
        const Py_ssize_t index = axis < 0 ? axis + rank : axis;
        if (index < 0 || index >= rank) {
            return {};
        }
        py::object extent = extents[py::int_(index)];
        if (!total) {
            shape = tensor::list_copy(extents);
            at = index;
            total = extent;
        } else {
            total = total + extent;
        }
    }
    shape[at] = total;
    return std::move(shape);
}

// One rewrite of `concat`: its `values` gathered in groups of 16, each group of two or more under
// a new concat. Every lookup comes before the first change; false when one fails.
bool split(Graph &graph, const Node &concat) {
    const Record &record = concat.record;
    py::object axis_value = record.find("axis");
    if (!axis_value || !tensor::is_index(axis_value)) {
        return false;
    }
    const int64_t axis = axis_value.cast<int64_t>();
    std::vector<std::vector<py::object>> groups(1);
    for (py::handle value : record.get("values")) {
        if (groups.back().size() == kFanIn) {
            groups.emplace_back();
        }
        groups.back().push_back(py::reinterpret_borrow<py::object>(value));
    }
    std::vector<py::object> shapes;
    py::set direct;  // inputs that stay direct inputs, as one-input groups
    for (const auto &group : groups) {
        if (group.size() == 1) {
            direct.add(group.front());
            shapes.emplace_back();
            continue;
        }
        shapes.push_back(group_shape(graph, group, axis));
        if (!shapes.back()) {
            return false;
        }
    }

    const py::str base(concat.name);
    py::list new_values;
    for (size_t i = 0; i < groups.size(); ++i) {
        const std::vector<py::object> &group = groups[i];
        const py::str suffix("_split_" + std::to_string(i));
        py::str name(base + suffix);
        while (graph.has(name)) {
            name = py::str(name + suffix);
        }
        if (group.size() == 1) {
            new_values.append(group.front());
            continue;
        }
        py::dict items;
        items["op"] = "concat";
        py::list inputs;
        for (const py::object &input : group) {
            inputs.append(input);
        }
        items["values"] = inputs;
        items["axis"] = axis_value;
        items["output_shape"] = shapes[i];
        for (const char *key : kCopiedKeys) {
            py::object value = record.find(key);
            if (value) {
                items[key] = value;
            }
        }
        graph.add_node(name, items);
        // An input named again later (in a group or directly) has one edge to the split concat;
        // it goes only once the input no longer feeds the split concat directly.
        for (const py::object &input : group) {
            graph.add_edge(input, name);
            if (!direct.contains(input) && graph.has_edge(input, concat.name)) {
                graph.remove_edge(input, concat.name);
            }
        }
        new_values.append(name);
        graph.add_edge(name, concat.name);
    }
    record.set("values", new_values);
    return true;
}

}  // namespace

void concat_n_split_optimization(Optimizer &opt) {
    Graph graph = opt.graph();
    // A rewrite changes only the split concat's `values` and adds concats of at most 16 inputs,
    // so splitting each concat until it fits, in node order, is what scanning again from the
    // first node after every rewrite would do. The concats it adds come last and never need a
    // split, so the walk goes over the nodes as they stood before it.
    for (const Node &node : graph.snapshot()) {
        const Record &record = node.record;
        if (!record.op_is("concat")) {
            continue;
        }
        while (py::len(record.get("values")) > kFanIn && split(graph, node)) {
        }
    }
}

}  // namespace qv
