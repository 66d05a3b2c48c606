#include "passes/substitution/operands.hpp"

#include "core/tensor.hpp"

namespace qv::substitution {

bool same(py::handle a, py::handle b) { return a.equal(b); }

bool is_scalar_constant(const Record &record) {
    if (!record.op_is("constant")) {
        return false;
    }
    py::list one;
    one.append(1);
    return same(record.get("output_shape"), one);
}

py::object first_element(const Optimizer &opt, py::handle name) {
    py::object flat = tensor::asarray(opt.tensors()[name]).attr("reshape")(-1);
    if (py::len(flat) == 0) {
        return {};
    }
    return flat[py::int_(0)];
}

py::object scalar_value(const Optimizer &opt, py::handle name, const Record &record) {
    return is_scalar_constant(record) ? first_element(opt, name) : py::object();
}

py::object only_consumer(const Graph &graph, py::handle name) {
    std::vector<py::object> consumers = graph.consumers(name);
    return consumers.size() == 1 ? consumers.front() : py::object();
}

py::object self_concat_input(const Record &record, long axis) {
    if (!record.op_is("concat")) {
        return {};
    }
    py::object values = record.get("values");
    if (py::len(values) != 2) {
        return {};
    }
    py::object first = values[py::int_(0)];
    if (!same(first, values[py::int_(1)]) || !same(record.get("axis"), py::int_(axis))) {
        return {};
    }
    return first;
}

bool names_node(const Record &record, py::handle name) {
    for (auto item : record.dict()) {
        if (is_name_key(item.first) && PyUnicode_Check(item.second.ptr()) && same(item.second, name)) {
            return true;
        }
    }
    py::object values = record.find("values");
    if (values && PyList_Check(values.ptr())) {
        for (py::handle value : values) {
            if (same(value, name)) {
                return true;
            }
        }
    }
    return false;
}

void drop_operand(Graph &graph, const OutputNames &outputs, py::handle constant,
                  py::handle consumer, const Record &record, Edits &edits) {
    // The same producer may still feed another operand (x and y naming one node): keep the edge.
    if (names_node(record, constant)) {
        return;
    }
    if (graph.has_edge(constant, consumer)) {
        graph.remove_edge(constant, consumer);
    }
    if (graph.consumer_count(constant) == 0 && !outputs.contains(constant)) {
        edits.remove(constant);
    }
}

bool doubles_plane(py::handle shape, py::handle upsampled) {
    if (py::len(shape) < 4 || py::len(upsampled) < 4) {
        return false;
    }
    auto entry = [](py::handle list, int i) { return list[py::int_(i)]; };
    py::object two = py::int_(2);
    return same(entry(upsampled, 1), two * entry(shape, 1)) &&
           same(entry(upsampled, 2), two * entry(shape, 2)) &&
           same(entry(upsampled, 3), entry(shape, 3)) && same(entry(upsampled, 0), entry(shape, 0));
}

namespace {

void make_resize(Graph &graph, py::handle node, const Record &record, py::handle input) {
    record.set("op", py::str("resize"));
    record.set("input", input);
    record.set("mode", py::int_(0));
    record.set("align_corners", py::bool_(false));
    record.set("half_pixel_centers", py::bool_(false));
    graph.add_edge(input, node);
}

}  // namespace

void replace_upsampling_chains(Optimizer &opt, const ChainMatcher &match) {
    Graph graph = opt.graph();
    OutputNames outputs(opt);
    std::vector<UpsamplingChain> chains;
    // What the chains found so far change: nodes they remove, and reshapes that become resizes.
    // A later chain through any of them would not match once those chains are rewritten.
    py::set removed;
    py::set resized;
    py::list removals;
    auto changed = [&](py::handle name) { return removed.contains(name) || resized.contains(name); };
    for (const Node &node : graph.nodes()) {
        if (changed(node.name)) {
            continue;
        }
        std::optional<UpsamplingChain> chain = match(graph, node);
        if (!chain) {
            continue;
        }
        bool blocked = changed(chain->reshape) || removed.contains(chain->input);
        for (const py::object &name : chain->removed) {
            blocked = blocked || changed(name) || outputs.contains(name);
        }
        if (blocked) {
            continue;
        }
        for (const py::object &name : chain->removed) {
            removed.add(name);
            removals.append(name);
        }
        resized.add(chain->reshape);
        chains.push_back(std::move(*chain));
    }
    for (const UpsamplingChain &chain : chains) {
        make_resize(graph, chain.reshape, chain.record, chain.input);
    }
    graph.remove_nodes_from(removals);
}

}  // namespace qv::substitution
