// The graph operations of the model, over a genuine networkx.DiGraph.
// Reads go straight to the DiGraph's own dicts; writes go through networkx's methods.
#pragma once

#include "core/record.hpp"

#include <pybind11/pybind11.h>

#include <utility>
#include <vector>

namespace qv {
namespace py = pybind11;

struct Node {
    py::object name;
    Record record;
};

// A node scan: walks the graph's own node dict in node order, one node at a time, without taking
// a copy of it (a copy costs as much as the scan). Adding or removing a node while a scan is in
// progress raises RuntimeError, as iterating the dict in Python would.
class NodeScan {
public:
    class iterator {
    public:
        const Node &operator*() const { return current_; }
        const Node *operator->() const { return &current_; }
        iterator &operator++();
        bool operator==(const iterator &other) const { return done_ == other.done_; }
        bool operator!=(const iterator &other) const { return done_ != other.done_; }

    private:
        friend class NodeScan;
        iterator() = default;
        explicit iterator(py::dict nodes);

        py::dict nodes_;
        Py_ssize_t pos_ = 0;
        Py_ssize_t size_ = 0;
        bool done_ = true;
        Node current_;
    };

    explicit NodeScan(py::dict nodes) : nodes_(std::move(nodes)) {}
    iterator begin() const { return iterator(nodes_); }
    iterator end() const { return iterator(); }
    size_t size() const { return static_cast<size_t>(PyDict_Size(nodes_.ptr())); }

private:
    py::dict nodes_;
};

class Graph {
public:
    explicit Graph(py::object digraph);

    const py::object &object() const { return g_; }

    // Node scan: every node with its live record, in node order; nodes must not be added or
    // removed while a pass walks it.
    NodeScan nodes() const { return NodeScan(node_); }
    // The nodes as a list taken now, for a pass that must index them or change the graph while
    // it walks them.
    std::vector<Node> snapshot() const;
    size_t size() const;

    // Live record of a node; KeyError when the name is not a node.
    Record record(py::handle name) const;
    bool has(py::handle name) const;

    // The consumers of a node in out-edge order (empty for a name that is not a node).
    std::vector<py::object> consumers(py::handle name) const;
    size_t consumer_count(py::handle name) const;
    // The node's consumer when it has exactly one, else a null handle.
    py::object sole_consumer(py::handle name) const;
    bool has_edge(py::handle u, py::handle v) const;

    void add_node(py::handle name, const py::dict &items);
    void add_edge(py::handle u, py::handle v);
    void remove_edge(py::handle u, py::handle v);
    void remove_node(py::handle name);
    void remove_nodes_from(const py::list &names);
    void remove_edges_from(const py::list &edges);

    // In-place rename through nx.relabel_nodes(copy=False); a key that is not a node is an error.
    void relabel(const py::dict &mapping);

    // Stack order: sources pushed in node order, the top taken next, and a consumer pushed when
    // its last producer is taken. NetworkXUnfeasible on a cycle.
    std::vector<py::object> topological_order() const;

private:
    py::object g_;
    py::dict node_;  // DiGraph._node: name -> record
    py::dict succ_;  // DiGraph._succ: name -> {consumer: edge data}
    py::dict pred_;  // DiGraph._pred: name -> {producer: edge data}
};

}  // namespace qv
