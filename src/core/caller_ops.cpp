// Operations offered to callers and never called inside the system.
#include "core/module_names.hpp"
#include "core/operations.hpp"

#include <string>

namespace qv {
void print_network(Optimizer &opt, py::object print_constants, py::object print_tensors) {
    py::module_ builtins = py::module_::import("builtins");
    py::object print = builtins.attr("print");
    py::object input = builtins.attr("input");
    py::dict tensors = opt.tensors();
    Graph graph = opt.graph();
    for (const py::object &name : graph.topological_order()) {
        Record record = graph.record(name);
        if (!py::bool_(print_constants) && py::str("constant").equal(record.get("op"))) {
            continue;
        }
        print(name);
        print(record.dict());
        if (py::bool_(print_tensors) && tensors.contains(name)) {
            print(tensors[name]);
        }
        print(py::str("\n"));
        input();
    }
}

void update_alt_inputs(Optimizer &opt) {
    py::dict relabeled = opt.relabeled_names();
    for (const Node &node : opt.graph().nodes()) {
        py::object name = node.record.find("alt_input");
        if (!name) {
            continue;
        }
        // A chain that comes back to a name it has passed would never end: stop at the repeated
        // name, where the cycle closes, so that a second call stores the same name again.
        py::set seen;
        seen.add(name);
        while (relabeled.contains(name)) {
            name = relabeled[name];
            if (seen.contains(name)) {
                break;
            }
            seen.add(name);
        }
        node.record.set("alt_input", name);
    }
}

py::list convert_format(py::handle convert_list, py::handle in_format, py::handle out_format) {
    std::string in = py::str(in_format.attr("lower")()).cast<std::string>();
    std::string out = py::str(out_format.attr("lower")()).cast<std::string>();
    auto position = [](const std::string &layout, char axis) {
        size_t at = layout.find(axis);
        if (at == std::string::npos) {
            throw py::value_error("layout '" + layout + "' has no '" + std::string(1, axis) +
                                  "' axis");
        }
        return static_cast<Py_ssize_t>(at);
    };
    Py_ssize_t in_n_loc = position(in, 'n');
    Py_ssize_t out_n_loc = position(out, 'n');
    Py_ssize_t in_c_loc = position(in, 'c');
    Py_ssize_t out_c_loc = position(out, 'c');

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
