#include "passes/fusion/zero_bias.hpp"

#include "core/quant_rules.hpp"
#include "core/rewire.hpp"
#include "core/tensor.hpp"

#include <string>
#include <vector>

namespace qv {
namespace {

struct ZeroBias {
    Record consumer;
    py::str name;
    py::object array;
};

py::list one_entry(py::handle value) {
    py::list out;
    out.append(value);
    return out;
}

}  // namespace

void add_zero_biases(Optimizer &opt, const char *first, const char *second, const char *data_key,
                     const char *weight_key) {
    Graph graph = opt.graph();
    Edits edits;
    std::vector<ZeroBias> biases;
    for (const Node &node : graph.nodes()) {
        const Record &record = node.record;
        if (!record.op_is(first) && !record.op_is(second)) {
            continue;
        }
        if (record.find_str("bias")) {
            continue;
        }
        py::str name = edits.unique_name(graph, node.name, "_zero_bias");
        py::object channels = record.int_list("output_shape")[py::int_(-1)];
        // A node without `datatype` is a float node, as the float folds read it; its bias gets float32
        // zeros and, like the node, no `datatype`.
        py::object datatype = record.find("datatype");
        py::dict items;
        items["op"] = "constant";
        items["shape"] = one_entry(channels);
        items["output_shape"] = one_entry(channels);
        if (datatype) {
            items["datatype"] = datatype;
        }
        py::object array;
        if (!datatype) {
            array = tensor::call("zeros", channels, tensor::dtype("float32"));
        } else if (quant::is_int8_or_uint8(datatype)) {
            quant::BiasParams params = quant::quantized_bias_of(graph, record, data_key, weight_key);
            items["quant_scale"] = params.quant_scale;
            items["zero_point"] = params.zero_point;
            items["quant_axis"] = params.quant_axis;
            array = tensor::call("zeros", channels, tensor::dtype("int32"));
        } else {
            array = tensor::call("zeros", channels, datatype);
        }
        edits.add_node(name, items);
        edits.add_edge(name, node.name);
        biases.push_back(ZeroBias{record, name, array});
    }
    // Every lookup above may fail; only now does a node name its bias, so none names a missing one.
    for (const ZeroBias &bias : biases) {
        bias.consumer.set("bias", bias.name);
    }
    edits.apply(opt);
    py::dict tensors = opt.tensors();
    for (const ZeroBias &bias : biases) {
        tensors[bias.name] = bias.array;
    }
}

}  // namespace qv
