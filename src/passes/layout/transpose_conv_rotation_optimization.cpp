// Transpose-convolution kernels turned by 180 degrees, as the target kernels read them.
#include "core/passes.hpp"
#include "core/rewire.hpp"
#include "core/tensor.hpp"
#include "passes/layout/layout_helpers.hpp"

#include <string>
#include <utility>
#include <vector>

namespace qv {

void transpose_conv_rotation_optimization(Optimizer &opt) {
    Graph graph = opt.graph();
    py::dict tensors = opt.tensors();
    py::set rotated;          // filters turned in place by this run
    py::dict private_copies;  // filter that others read too -> its turned copy
    Edits edits;
    // Found in one scan and written after it, so that an error on any node leaves every filter
    // and transpose convolution as it was: no record names a copy that is only queued.
    std::vector<std::pair<py::object, py::object>> arrays;  // name -> turned array
    std::vector<std::pair<Node, py::object>> retargets;     // transpose conv -> the copy it reads

    for (const Node &node : graph.nodes()) {
        if (!node.record.op_is("transpose_conv")) {
            continue;
        }
        py::object filter = node.record.find_str("filter");
        if (!filter || rotated.contains(filter)) {
            continue;
        }
        if (private_copies.contains(filter)) {
            retargets.emplace_back(node, private_copies[filter]);
            edits.add_edge(private_copies[filter], node.name);
            continue;
        }
        // Only a constant 4-D filter can be turned; any other is left as it stands.
        if (!graph.has(filter) || !graph.record(filter).op_is("constant") ||
            !tensors.contains(filter)) {
            continue;
        }
        py::object weights = tensors[filter];
        if (!tensor::is_array(weights) || tensor::shape(weights).size() != 4) {
            continue;
        }
        // Both spatial axes reversed (each [H, W] slice turned twice by a quarter), in a new array.
        py::object turned =
            tensor::call("rot90", weights, 2, py::make_tuple(0, 1)).attr("copy")();
        if (!opt.is_output(filter) &&
            read_only_as_filter(graph, graph.consumers(filter), filter, "transpose_conv")) {
            arrays.emplace_back(filter, turned);
            rotated.add(filter);
            continue;
        }
        // Another node or a model output reads the filter as it is: the transpose convolutions
        // get a turned copy of their own.
        py::str copy = edits.unique_name(graph, filter, "_rotated");
        py::dict items = graph.record(filter).copy();
        items["output_shape"] = tensor::shape_list(turned);
        arrays.emplace_back(copy, turned);
        edits.add_node(copy, items);
        private_copies[filter] = copy;
        retargets.emplace_back(node, copy);
        edits.add_edge(copy, node.name);
    }

    for (const auto &[name, turned] : arrays) {
        tensors[name] = turned;
    }
    // Each transpose convolution reads its copy instead of the filter it named.
    for (const auto &[node, copy] : retargets) {
        py::object filter = node.record.get("filter");
        if (graph.has_edge(filter, node.name)) {
            graph.remove_edge(filter, node.name);
        }
        node.record.set("filter", copy);
    }
    edits.apply(opt);
}

}  // namespace qv
