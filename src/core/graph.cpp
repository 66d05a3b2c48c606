/*
 * Wraps a networkx DiGraph: reads go through the C API straight into its _node, _succ and _pred
 * dicts, and every write is handed to networkx's own methods, which keep those dicts in step.
 * Graph keeps references to the three dicts, taken once at construction, so later reads see every
 * change made to those same dict objects. NodeScan walks _node live through PyDict_Next, and
 * snapshot copies that walk into a vector. The neighbour queries look up _succ only after has()
 * has confirmed the name. topological_order runs Kahn's algorithm with a stack over the _pred
 * sizes and the _succ adjacencies.
 */
#include "core/graph.hpp"

#include "core/module_names.hpp"


namespace qv {
namespace {

// Returns a borrowed pointer, or null for an absent key. An error raised while hashing or
// comparing the key is thrown rather than read as absence.
PyObject *lookup(const py::dict &d, py::handle key) {
    PyObject *v = PyDict_GetItemWithError(d.ptr(), key.ptr());
    if (!v && PyErr_Occurred()) {
        throw py::error_already_set();
    }
    return v;
}

// A missing key raises KeyError carrying the key itself, as d[key] would in Python. The result
// shares the inner dict, so writes through it change the graph.
py::dict inner_dict(const py::dict &d, py::handle key) {
    PyObject *v = lookup(d, key);
    if (!v) {
        PyErr_SetObject(PyExc_KeyError, key.ptr());
        throw py::error_already_set();
    }
    return py::reinterpret_borrow<py::dict>(v);
}

}  // namespace

// The three dicts are the DiGraph's own objects, not copies, so nothing needs refreshing after
// networkx edits them in place.
Graph::Graph(py::object digraph)
    : g_(std::move(digraph)),
      node_(g_.attr("_node")),
      succ_(g_.attr("_succ")),
      pred_(g_.attr("_pred")) {}

// size_ is fixed here and checked before every step. Advancing once at once makes begin() already
// hold the first node; on an empty dict it leaves done_ true, so begin() equals end().
NodeScan::iterator::iterator(py::dict nodes)
    : nodes_(std::move(nodes)), size_(PyDict_Size(nodes_.ptr())), done_(false) {
    ++*this;
}

// Only done_ is compared, so every finished iterator equals end(), whatever its position.
NodeScan::iterator &NodeScan::iterator::operator++() {
    if (PyDict_Size(nodes_.ptr()) != size_) {
        PyErr_SetString(PyExc_RuntimeError, "graph nodes added or removed during a node scan");
        throw py::error_already_set();
    }
    PyObject *key = nullptr;
    PyObject *value = nullptr;
    if (!PyDict_Next(nodes_.ptr(), &pos_, &key, &value)) {
        done_ = true;
        // Clearing current_ drops the references to the last name and record once the scan is
        // over.
        current_ = Node{};
        return *this;
    }
    current_.name = py::reinterpret_borrow<py::object>(key);
    // The record wraps the live attribute dict, so setting or erasing a key through it edits the
    // node itself.
    current_.record = Record(py::reinterpret_borrow<py::dict>(value), current_.name);
    return *this;
}

// Each Node is copied by handle. The vector fixes which nodes are visited, but the records are
// still the live dicts, so edits through them reach the graph.
std::vector<Node> Graph::snapshot() const {
    std::vector<Node> out;
    out.reserve(size());
    for (const Node &node : nodes()) {
        out.push_back(node);
    }
    return out;
}

size_t Graph::size() const { return static_cast<size_t>(PyDict_Size(node_.ptr())); }

Record Graph::record(py::handle name) const {
    return Record(inner_dict(node_, name), py::reinterpret_borrow<py::object>(name));
}

bool Graph::has(py::handle name) const {
    // PyDict_Contains gives -1 when hashing the name fails.
    int found = PyDict_Contains(node_.ptr(), name.ptr());
    if (found < 0) {
        // An unhashable value is simply not a node, as with `name in graph`.
        PyErr_Clear();
        return false;
    }
    return found == 1;
}

std::vector<py::object> Graph::consumers(py::handle name) const {
    std::vector<py::object> out;
    // has() runs first, so an unhashable name yields an empty list instead of a TypeError from the
    // _succ lookup.
    PyObject *adj = has(name) ? lookup(succ_, name) : nullptr;
    if (!adj) {
        return out;
    }
    out.reserve(static_cast<size_t>(PyDict_Size(adj)));
    PyObject *key = nullptr;
    PyObject *value = nullptr;
    Py_ssize_t pos = 0;
    while (PyDict_Next(adj, &pos, &key, &value)) {
        out.push_back(py::reinterpret_borrow<py::object>(key));
    }
    return out;
}

size_t Graph::consumer_count(py::handle name) const {
    PyObject *adj = has(name) ? lookup(succ_, name) : nullptr;
    return adj ? static_cast<size_t>(PyDict_Size(adj)) : 0;
}

py::object Graph::sole_consumer(py::handle name) const {
    PyObject *adj = has(name) ? lookup(succ_, name) : nullptr;
    // No consumer and two or more consumers both give a null handle, which callers test with !.
    if (!adj || PyDict_Size(adj) != 1) {
        return py::object();
    }
    PyObject *key = nullptr;
    PyObject *value = nullptr;
    Py_ssize_t pos = 0;
    // The adjacency has exactly one entry, so the first PyDict_Next call yields it.
    PyDict_Next(adj, &pos, &key, &value);
    return py::reinterpret_borrow<py::object>(key);
}

bool Graph::has_edge(py::handle u, py::handle v) const {
    PyObject *adj = has(u) ? lookup(succ_, u) : nullptr;
    // v need not be a node: a name that is not a node simply has no entry in u's adjacency.
    return adj && PyDict_Contains(adj, v.ptr()) == 1;
}

void Graph::add_node(py::handle name, const py::dict &items) {
    // The items become keyword arguments, so every key of items must be a str.
    g_.attr("add_node")(name, **items);
}

void Graph::add_edge(py::handle u, py::handle v) { g_.attr("add_edge")(u, v); }

void Graph::remove_edge(py::handle u, py::handle v) { g_.attr("remove_edge")(u, v); }

void Graph::remove_node(py::handle name) { g_.attr("remove_node")(name); }

void Graph::remove_nodes_from(const py::list &names) { g_.attr("remove_nodes_from")(names); }

void Graph::remove_edges_from(const py::list &edges) { g_.attr("remove_edges_from")(edges); }

// Every key is checked before networkx renames anything, so a mapping with one bad key leaves the
// graph unchanged.
void Graph::relabel(const py::dict &mapping) {
    // networkx skips a key that is not a node without a word; a rename of nothing is a fault.
    for (auto item : mapping) {
        if (!has(item.first)) {
            throw py::key_error("cannot rename " + py::repr(item.first).cast<std::string>() +
                                ": it is not a node of the graph");
        }
    }
    // copy=False renames inside this same DiGraph, so the dicts held here stay the graph's dicts.
    nx().attr("relabel_nodes")(g_, mapping, py::arg("copy") = false);
}

std::vector<py::object> Graph::topological_order() const {
    // Names are matched by equality, not identity: an edge may hold another object of an equal name.
    py::dict index;
    // waiting[i] starts as node i's in-degree, the size of its _pred entry. index maps each name,
    // by equality, to its slot.
    std::vector<py::object> names;
    std::vector<Py_ssize_t> waiting;
    names.reserve(size());
    PyObject *key = nullptr;
    PyObject *value = nullptr;
    Py_ssize_t pos = 0;
    while (PyDict_Next(pred_.ptr(), &pos, &key, &value)) {
        index[key] = py::int_(names.size());
        names.push_back(py::reinterpret_borrow<py::object>(key));
        waiting.push_back(PyDict_Size(value));
    }
    // Sources go on the stack in node order and the last one pushed is taken first. For edges
    // a->b, a->c and b->c, waiting is a 0, b 1, c 2. Taking a drops b to 0 (pushed) and c to 1.
    // Taking b drops c to 0, so the order is a, b, c.
    std::vector<size_t> stack;
    for (size_t i = 0; i < names.size(); ++i) {
        if (waiting[i] == 0) {
            stack.push_back(i);
        }
    }
    std::vector<py::object> order;
    order.reserve(names.size());
    while (!stack.empty()) {
        size_t node = stack.back();
        stack.pop_back();
        PyObject *adj = lookup(succ_, names[node]);
        Py_ssize_t cpos = 0;
        PyObject *consumer = nullptr;
        PyObject *data = nullptr;
        while (adj && PyDict_Next(adj, &cpos, &consumer, &data)) {
            // The consumer key from _succ is found in index by equality. waiting[c] counts the
            // producers not yet taken, and reaching zero pushes c.
            size_t c = PyLong_AsSize_t(lookup(index, consumer));
            if (--waiting[c] == 0) {
                stack.push_back(c);
            }
        }
        order.push_back(names[node]);
    }
    // Nodes on a cycle never reach zero waiting, so they never enter order; the error raised has
    // networkx's own exception type.
    if (order.size() != names.size()) {
        PyErr_SetString(nx().attr("NetworkXUnfeasible").ptr(),
                        "Graph contains a cycle or graph changed during iteration");
        throw py::error_already_set();
    }
    return order;
}

}  // namespace qv
