/*
 * Holds the helpers shared by the boundary passes: a node's datatype with a float32 default, a
 * check that a value names a node, unique names for added nodes, reading and writing the four
 * quantization fields together, and rerouting a reader past a dequantize node.
 */
#include "passes/boundaries/boundary_rules.hpp"

#include "core/node_queries.hpp"
#include "core/quant_rules.hpp"
#include "core/rewire.hpp"

namespace qv::boundaries {

py::object datatype_of(const Record &record) {
    py::object datatype = record.find("datatype");
    return datatype ? datatype : quant::type_object("float32");
}

bool never_quantized(const Record &record) {
    return !quant::is_type(datatype_of(record), "float32") && !record.has("quant_scale");
}

bool is_node_name(const Graph &graph, py::handle value) {
    return py::isinstance<py::str>(value) && graph.has(value);
}

py::str fresh_name(const Graph &graph, py::handle name, const char *suffix) {
    return Edits().unique_name(graph, name, suffix);
}

QuantFields read_quant_fields(const Record &record) {
    return QuantFields{datatype_of(record), record.get("quant_scale"), record.get("zero_point"),
                       record.get("quant_axis")};
}

bool has_quant_fields(const Record &record) {
    // The datatype is not required here, since datatype_of supplies float32 when it is missing.
    for (const char *key : {"quant_scale", "zero_point", "quant_axis"}) {
        if (!record.has(key)) {
            return false;
        }
    }
    return true;
}

QuantFields copied(const QuantFields &fields) {
    // Only the two arrays are copied; the datatype and axis objects stay shared.
    return QuantFields{fields.datatype, fields.quant_scale.attr("copy")(),
                       fields.zero_point.attr("copy")(), fields.quant_axis};
}

void set_quant_fields(const Record &record, const QuantFields &fields, bool datatype_first) {
    if (datatype_first) {
        record.set("datatype", fields.datatype);
    }
    record.set("quant_scale", fields.quant_scale);
    record.set("zero_point", fields.zero_point);
    record.set("quant_axis", fields.quant_axis);
    if (!datatype_first) {
        record.set("datatype", fields.datatype);
    }
}

bool reroute_past_dequant(const Optimizer &opt, Graph &graph, py::handle dequant,
                          py::handle source, py::handle reader, const char *key) {
    graph.record(reader).set(key, source);
    graph.add_edge(source, reader);
    // The dequant-to-reader edge is still present here, so the check sees the reader among its
    // consumers; on true, that edge is left for the caller to remove.
    if (private_node(opt, graph, dequant)) {
        return true;
    }
    graph.remove_edge(dequant, reader);
    return false;
}

}  // namespace qv::boundaries
