// Operations offered to callers and never called inside the system.
#include "core/console.hpp"
#include "core/module_names.hpp"
#include "core/operations.hpp"

#include <string>
#include <vector>

namespace qv {
void print_network(Optimizer &opt, py::object print_constants, py::object print_tensors) {
    py::object input = py::module_::import("builtins").attr("input");
    py::dict tensors = opt.tensors();
    Graph graph = opt.graph();
    for (const py::object &name : graph.topological_order()) {
        Record record = graph.record(name);
        if (!py::bool_(print_constants) && py::str("constant").equal(record.get("op"))) {
            continue;
        }
        print_line(name);
        print_line(record.dict());
        if (py::bool_(print_tensors) && tensors.contains(name)) {
            print_line(tensors[name]);
        }
        print_line(py::str("\n"));
        input();
    }
}

void update_alt_inputs(Optimizer &opt) {
    py::dict relabeled = opt.relabeled_names();
    Graph graph = opt.graph();
    for (const Node &node : graph.nodes()) {
        py::object name = node.record.find("alt_input");
        if (!name) {
            continue;
        }
        std::vector<py::object> chain{name};
        py::set seen;
        seen.add(name);
        while (relabeled.contains(name)) {
            name = relabeled[name];
            if (seen.contains(name)) {
                // A chain that comes back to a name it has passed would never end: it ends where
                // the cycle begins, so that a second call stores the same name again.
                while (!chain.back().equal(name)) {
                    chain.pop_back();
                }
                break;
            }
            seen.add(name);
            chain.push_back(name);
        }
        // The stored name is the last one on the chain that is still a node: a fold that kept an
        // output's name leaves an entry from that name to the absorber's old name, which the
        // rename took away. With no node on the chain, its end is stored.
        py::object stored = chain.back();
        for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
            if (graph.has(*it)) {
                stored = *it;
                break;
            }
        }
        node.record.set("alt_input", stored);
    }
}

// Positions count characters; a byte offset into the UTF-8 text would be wrong for any layout
// with a non-ASCII letter before the axis, and a surrogate has no UTF-8 form at all.
Py_ssize_t layout_axis(const py::str &layout, const char *axis) {
    return py::cast<Py_ssize_t>(layout.attr("find")(axis));
}

py::list convert_format(py::handle convert_list, py::handle in_format, py::handle out_format) {
    // Layouts are text (a str subclass too): taken through py::str, bytes would become their
    // repr "b'nhwc'" and give a wrong order without an error.
    auto lowered = [](py::handle format, const char *parameter) {
        py::object text = py::reinterpret_borrow<py::object>(format);
        if (PyUnicode_Check(format.ptr())) {
            text = format.attr("lower")();
        }
        if (!PyUnicode_Check(text.ptr())) {
            throw py::type_error(std::string("convert_format() argument '") + parameter +
                                 "' must be str, not " + Py_TYPE(text.ptr())->tp_name);
        }
        return py::reinterpret_borrow<py::str>(text);
    };
    py::str in = lowered(in_format, "in_format");
    py::str out = lowered(out_format, "out_format");
    auto position = [](const py::str &layout, const char *axis) {
        Py_ssize_t at = layout_axis(layout, axis);
        if (at < 0) {
            // Formatted as Python text: a layout may hold surrogates that have no UTF-8 form.
            py::str message = py::str("layout '{}' has no '{}' axis").format(layout, axis);
            PyErr_SetObject(PyExc_ValueError, message.ptr());
            throw py::error_already_set();
        }
        return at;
    };
    Py_ssize_t in_n_loc = position(in, "n");
    Py_ssize_t out_n_loc = position(out, "n");
    Py_ssize_t in_c_loc = position(in, "c");
    Py_ssize_t out_c_loc = position(out, "c");

    py::sequence entries = py::reinterpret_borrow<py::sequence>(convert_list);
    Py_ssize_t count = static_cast<Py_ssize_t>(py::len(entries));
    auto read = [&](Py_ssize_t at) {
        if (at >= count) {
            throw py::index_error("list index out of range");
        }
        return py::object(entries[at]);
    };
    py::object n = read(in_n_loc);
    py::object c = read(in_c_loc);
    py::list sizes;
    for (Py_ssize_t i = 0; i < count; ++i) {
        if (i != in_n_loc && i != in_c_loc) {
            sizes.append(entries[i]);
        }
    }
    if (out_n_loc >= count || out_c_loc >= count) {
        throw py::index_error("list assignment index out of range");
    }
    py::list out_list;
    for (Py_ssize_t i = 0; i < count; ++i) {
        out_list.append(py::none());
    }
    out_list[out_n_loc] = n;
    out_list[out_c_loc] = c;
    Py_ssize_t j = 0;
    for (Py_ssize_t i = 0; i < count; ++i) {
        if (i != out_n_loc && i != out_c_loc) {
            out_list[i] = sizes[j++];
        }
    }
    return out_list;
}

}  // namespace qv
