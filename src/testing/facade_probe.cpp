// Test-only window onto the graph facade, so tests can hold it against networkx itself.
#include "core/graph.hpp"
#include "core/rewire.hpp"

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

namespace py = pybind11;

PYBIND11_MODULE(_facade_probe, m) {
    // The facade reaches networkx through the optimizer module's names, as in the optimizer.
    py::module_::import("quorvane_vqz.optimizer");
    m.def("nodes", [](py::object g) {
        py::list out;
        for (const qv::Node &n : qv::Graph(g).nodes()) {
            out.append(py::make_tuple(n.name, n.record.dict()));
        }
        return out;
    });
    m.def("record", [](py::object g, py::object name) { return qv::Graph(g).record(name).dict(); });
    m.def("has", [](py::object g, py::object name) { return qv::Graph(g).has(name); });
    m.def("consumers", [](py::object g, py::object name) { return qv::Graph(g).consumers(name); });
    m.def("add_node", [](py::object g, py::object name, py::dict items) { qv::Graph(g).add_node(name, items); });
    m.def("add_edge", [](py::object g, py::object u, py::object v) { qv::Graph(g).add_edge(u, v); });
    m.def("remove_edge", [](py::object g, py::object u, py::object v) { qv::Graph(g).remove_edge(u, v); });
    m.def("remove_node", [](py::object g, py::object name) { qv::Graph(g).remove_node(name); });
    m.def("remove_nodes_from", [](py::object g, py::list names) { qv::Graph(g).remove_nodes_from(names); });
    m.def("remove_edges_from", [](py::object g, py::list edges) { qv::Graph(g).remove_edges_from(edges); });
    m.def("relabel", [](py::object g, py::dict mapping) { qv::Graph(g).relabel(mapping); });
    // A typed read of `key` from the record of `name`, reached by lookup or, with `by_scan`, by a
    // node scan, as the passes reach records.
    m.def("read", [](py::object g, py::object name, const char *key, std::string kind, bool by_scan) {
        qv::Graph graph(g);
        qv::Record record;
        if (by_scan) {
            for (const qv::Node &n : graph.nodes()) {
                if (n.name.equal(name)) {
                    record = n.record;
                }
            }
        } else {
            record = graph.record(name);
        }
        if (kind == "ints") {
            return py::cast(record.ints(key));
        }
        if (kind == "int_list") {
            return py::object(record.int_list(key));
        }
        if (kind == "str") {
            return py::cast(record.str(key));
        }
        if (kind == "find_str") {
            py::object value = record.find_str(key);
            return value ? value : py::none();
        }
        if (kind == "copy") {
            return py::object(record.copy());
        }
        return py::cast(record.op());
    });
    m.def("topological_order", [](py::object g) { return qv::Graph(g).topological_order(); });
    // One scan reading every record's `op`, the shape of a pass's inner loop.
    m.def("scan_ops", [](py::object g) {
        size_t seen = 0;
        for (const qv::Node &n : qv::Graph(g).nodes()) {
            seen += n.record.has("op");
        }
        return seen;
    });
    // Calls `visit(name, record)` for each node of one scan, so a test can change the graph midway.
    m.def("scan_calling", [](py::object g, py::object visit) {
        for (const qv::Node &n : qv::Graph(g).nodes()) {
            visit(n.name, n.record.dict());
        }
    });

    // Runs `steps` against one optimizer wrapper, as one pass run would: ("ask", name) answers
    // is_output, ("replace", name, replacement) calls replace_output, ("assign", list) gives the
    // object a new orig_outputs, ("append", name) adds to it in place and ("set", i, name) puts
    // name at entry i, both unannounced, and ("changed",) calls outputs_changed. Returns the
    // answers.
    m.def("output_answers", [](py::object opt, py::list steps) {
        qv::Optimizer o(opt);
        py::list answers;
        for (py::handle step : steps) {
            std::string what = py::str(step[py::int_(0)]);
            if (what == "ask") {
                answers.append(py::bool_(o.is_output(step[py::int_(1)])));
            } else if (what == "replace") {
                answers.append(py::bool_(o.replace_output(step[py::int_(1)], step[py::int_(2)])));
            } else if (what == "assign") {
                opt.attr("orig_outputs") = step[py::int_(1)];
            } else if (what == "append") {
                opt.attr("orig_outputs").attr("append")(step[py::int_(1)]);
            } else if (what == "set") {
                opt.attr("orig_outputs").attr("__setitem__")(step[py::int_(1)], step[py::int_(2)]);
            } else {
                o.outputs_changed();
            }
        }
        return answers;
    });

    // The shared fold bookkeeping, reached with an optimizer object as a pass would use it.
    m.def("rename_nodes", [](py::object opt, py::dict mapping) {
        qv::Optimizer o(opt);
        qv::rename_nodes(o, mapping);
    });
    m.def("insert_after", [](py::object opt, py::object producer, py::object name, py::dict items) {
        qv::Optimizer o(opt);
        qv::insert_after(o, producer, name, items);
    });
    // Folds each (absorbed, absorber) pair during one scan's worth of edits, then applies them.
    m.def("fold", [](py::object opt, py::list folds, bool record_relabel) {
        qv::Optimizer o(opt);
        qv::Edits edits;
        for (py::handle pair : folds) {
            edits.fold(o, pair[py::int_(0)], pair[py::int_(1)], record_relabel);
        }
        edits.apply(o);
    });
    // The name Edits::unique_name gives `base` with the nodes `queued` waiting to be added.
    m.def("unique_name", [](py::object g, py::str base, py::list queued) {
        qv::Edits edits;
        for (py::handle name : queued) {
            edits.add_node(name, py::dict());
        }
        return edits.unique_name(qv::Graph(g), base);
    });
}
