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

namespace {

bool holds_numbers(py::handle array) {
    py::object kind = array.attr("dtype").attr("kind");
    return kind.equal(py::str("i")) || kind.equal(py::str("u")) || kind.equal(py::str("f"));
}

// A scale or zero point as float64, shaped to broadcast against `stored`: one entry applies to
// every element, n entries to the n positions along `axis`. A null handle when it does not fit.
py::object along_axis(py::handle field, py::handle stored, py::handle axis) {
    py::object flat = tensor::call("ravel", tensor::asarray(field));
    if (!holds_numbers(flat)) {
        return {};
    }
    flat = flat.attr("astype")(tensor::dtype("float64"));
    const py::ssize_t count = py::len(flat);
    if (count == 1) {
        return flat.attr("reshape")(py::tuple());
    }
    // An axis that is no integer, or too large for 64 bits, points at no axis of the array.
    std::optional<int64_t> index = count == 0 || !axis ? std::nullopt : tensor::integer_value(axis);
    if (!index) {
        return {};
    }
    const std::vector<int64_t> shape = tensor::shape(stored);
    const auto rank = static_cast<long long>(shape.size());
    long long at = *index;
    if (at < 0) {
        at += rank;
    }
    if (at < 0 || at >= rank || shape[at] != count) {
        return {};
    }
    py::list target;
    for (long long i = 0; i < rank; ++i) {
        target.append(py::int_(i == at ? static_cast<py::ssize_t>(count) : 1));
    }
    return flat.attr("reshape")(target);
}

}  // namespace

py::object real_values(const Optimizer &opt, py::handle name, const Record &record) {
    py::object stored = tensor::asarray(opt.tensors()[name]);
    py::object scale = record.find("quant_scale");
    if (!scale) {
        return stored;
    }
    if (!holds_numbers(stored)) {
        return {};
    }
    py::object axis = record.find("quant_axis");
    py::object factor = along_axis(scale, stored, axis);
    py::object zero = record.find("zero_point");
    py::object offset = zero ? along_axis(zero, stored, axis) : py::object(py::float_(0.0));
    if (!factor || !offset) {
        return {};
    }
    // In float64 the difference is exact and the product is rounded once, to float32.
    py::object steps =
        tensor::call("subtract", stored.attr("astype")(tensor::dtype("float64")), offset);
    return tensor::asarray(tensor::call("multiply", factor, steps)).attr("astype")(tensor::dtype("float32"));
}

py::object first_real_value(const Optimizer &opt, py::handle name, const Record &record) {
    py::object values = real_values(opt, name, record);
    if (!values) {
        return {};
    }
    py::object flat = values.attr("reshape")(-1);
    if (py::len(flat) == 0) {
        return {};
    }
    return flat[py::int_(0)];
}

py::object scalar_value(const Optimizer &opt, py::handle name, const Record &record) {
    return is_scalar_constant(record) ? first_real_value(opt, name, record) : py::object();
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

void drop_operand(const Optimizer &opt, Graph &graph, py::handle constant,
                  py::handle consumer, const Record &record, Edits &edits) {
    // The same producer may still feed another operand (x and y naming one node): keep the edge.
    if (names_node(record, constant)) {
        return;
    }
    if (graph.has_edge(constant, consumer)) {
        graph.remove_edge(constant, consumer);
    }
    if (graph.consumer_count(constant) == 0 && !opt.is_output(constant)) {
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
            blocked = blocked || changed(name) || opt.is_output(name);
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
