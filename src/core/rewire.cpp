#include "core/rewire.hpp"

#include <cstring>
#include <iterator>
#include <string>

namespace qv {
namespace {

// The name keys besides a batch normalization's (kBatchNormRoles).
constexpr const char *kOtherNameKeys[] = {"x", "y", "filter", "bias", "scales", "A", "B", "alt_input"};

bool is_one_of(py::handle key, const char *const *names, size_t count) {
    for (size_t i = 0; i < count; ++i) {
        if (PyUnicode_CompareWithASCIIString(key.ptr(), names[i]) == 0) {
            return true;
        }
    }
    return false;
}

bool is_values_key(py::handle key) {
    return PyUnicode_Check(key.ptr()) && PyUnicode_CompareWithASCIIString(key.ptr(), "values") == 0;
}

// A `values` held as any sequence of names (a list, a tuple, ...); a lone string is one name.
bool is_name_sequence(py::handle value) {
    return PySequence_Check(value.ptr()) && !PyUnicode_Check(value.ptr()) &&
           !PyBytes_Check(value.ptr()) && !PyByteArray_Check(value.ptr());
}

}  // namespace

bool is_name_key(py::handle key) {
    if (!PyUnicode_Check(key.ptr())) {
        return false;
    }
    return is_one_of(key, kOtherNameKeys, std::size(kOtherNameKeys)) ||
           is_one_of(key, kBatchNormRoles, std::size(kBatchNormRoles));
}

bool names_node(const Record &record, py::handle name, const char *except_key) {
    // The values rename_in_record would replace: a name key's string, and `values` as a lone
    // string or any sequence of names (a tuple names its nodes as a list does).
    for (auto item : record.dict()) {
        py::handle key = item.first;
        py::handle value = item.second;
        if (except_key && PyUnicode_Check(key.ptr()) &&
            PyUnicode_CompareWithASCIIString(key.ptr(), except_key) == 0) {
            continue;
        }
        if (is_values_key(key) && is_name_sequence(value)) {
            for (py::handle entry : value) {
                if (entry.equal(name)) {
                    return true;
                }
            }
        } else if (PyUnicode_Check(value.ptr()) && (is_name_key(key) || is_values_key(key)) &&
                   value.equal(name)) {
            return true;
        }
    }
    return false;
}

void rename_in_record(const Record &record, py::handle old_name, py::handle new_name) {
    const py::dict &d = record.dict();
    // Keys are listed first; values are replaced, never added or removed.
    py::list keys(d.attr("keys")());
    for (py::handle key : keys) {
        py::object value = d[key];
        if (is_values_key(key) && is_name_sequence(value)) {
            // A new list, so that another holder of the old sequence keeps its contents.
            py::list renamed;
            for (py::handle item : value) {
                renamed.append(item.equal(old_name) ? new_name : item);
            }
            d[key] = renamed;
        } else if (PyUnicode_Check(value.ptr()) && (is_name_key(key) || is_values_key(key)) &&
                   value.equal(old_name)) {
            d[key] = new_name;
        }
    }
}

void rewire_out_edges(Optimizer &opt, py::handle previous_node, py::handle new_node) {
    Graph graph = opt.graph();
    // Refused before any change: adding an edge from a missing node would create it without an
    // `op`, and a node moved onto itself would lose its edges while its consumers still name it.
    if (!graph.has(new_node)) {
        throw py::value_error("rewire_out_edges: new_node " + py::repr(new_node).cast<std::string>() +
                              " is not a node of the graph");
    }
    if (previous_node.equal(new_node)) {
        throw py::value_error("rewire_out_edges: new_node " + py::repr(new_node).cast<std::string>() +
                              " is previous_node itself");
    }
    for (const py::object &consumer : graph.consumers(previous_node)) {
        graph.add_edge(new_node, consumer);
        rename_in_record(graph.record(consumer), previous_node, new_node);
        graph.remove_edge(previous_node, consumer);
    }
}

void rename_nodes(Optimizer &opt, const py::dict &mapping) {
    Graph graph = opt.graph();
    graph.relabel(mapping);
    for (auto item : mapping) {
        for (const py::object &consumer : graph.consumers(item.second)) {
            rename_in_record(graph.record(consumer), item.first, item.second);
        }
    }
}

void insert_after(Optimizer &opt, py::handle producer, py::handle name, const py::dict &items) {
    Graph graph = opt.graph();
    graph.add_node(name, items);
    opt.call("rewire_out_edges", producer, name);
    // Only now: an earlier edge would have been moved onto the new node itself.
    graph.add_edge(producer, name);
}

void Edits::remove(py::handle name) { remove_.append(name); }

void Edits::add_node(py::handle name, const py::dict &items) {
    add_.push_back(Addition{py::reinterpret_borrow<py::object>(name), items, {}, {}});
    pending_.add(name);
}

void Edits::add_edge(py::handle u, py::handle v) {
    add_.push_back(Addition{{}, {}, py::reinterpret_borrow<py::object>(u),
                            py::reinterpret_borrow<py::object>(v)});
}

void Edits::fold(Optimizer &opt, py::handle absorbed, py::handle absorber, bool record_relabel) {
    remove(absorbed);
    if (record_relabel) {
        opt.relabeled_names()[absorbed] = absorber;
    }
    opt.call("rewire_out_edges", absorbed, absorber);
    if (opt.is_output(absorbed)) {
        relabel_[absorber] = absorbed;
    }
}

py::str Edits::unique_name(const Graph &graph, const py::str &base) const {
    auto taken = [&](const py::str &name) { return graph.has(name) || pending_.contains(name); };
    py::str name = base;
    for (int n = 1; taken(name); ++n) {
        name = py::str(base + py::str(std::to_string(n)));
    }
    return name;
}

py::str Edits::unique_name(const Graph &graph, py::handle name, const char *suffix) const {
    return unique_name(graph, py::str(py::str(name) + py::str(suffix)));
}

void Edits::apply(Optimizer &opt) {
    Graph graph = opt.graph();
    if (py::len(remove_) != 0) {
        graph.remove_nodes_from(remove_);
    }
    for (const Addition &a : add_) {
        if (a.name) {
            graph.add_node(a.name, a.items);
        } else {
            graph.add_edge(a.u, a.v);
        }
    }
    if (renames_pending()) {
        rename_nodes(opt, relabel_);
    }
    remove_ = py::list();
    add_.clear();
    pending_ = py::set();
    relabel_ = py::dict();
}

}  // namespace qv
