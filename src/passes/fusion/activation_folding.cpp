/*
 * Merges an activation that is the sole consumer of a conv, or of a linear or dense node, into
 * that producer. The producer records the activation's op and, when the quantization parameters
 * differ, takes the activation's. Edits::fold then queues the activation node's removal. All folds
 * are applied together after the walk.
 */
#include "passes/fusion/activation_folding.hpp"

#include "core/node_queries.hpp"
#include "core/quant_rules.hpp"
#include "core/rewire.hpp"
#include "core/tensor.hpp"

#include <vector>

namespace qv {
namespace {

constexpr const char *kActivations[] = {"relu", "tanh", "sigmoid", "relu6"};
constexpr const char *kParams[] = {"quant_scale", "zero_point", "quant_axis", "datatype"};

bool is_activation(const Record &record) {
    for (const char *op : kActivations) {
        if (record.op_is(op)) {
            return true;
        }
    }
    return false;
}

bool same_value(py::handle a, py::handle b) {
    // Arrays are compared with array_equal, since == on arrays yields an element-wise result
    // rather than one truth value.
    if (tensor::is_array_or_scalar(a) || tensor::is_array_or_scalar(b)) {
        return tensor::call("array_equal", a, b).cast<bool>();
    }
    return a.equal(b);
}

// The producer now yields what the activation yielded, so it takes the activation's
// quantization parameters when they differ from its own. Asked before anything is written.
bool takes_output_params(const Record &producer, const Record &activation) {
    // An activation without quant_scale leaves the producer's parameters as they are.
    if (!activation.has("quant_scale")) {
        return false;
    }
    bool differ = false;
    for (const char *key : kParams) {
        py::object theirs = activation.find(key);
        py::object ours = producer.find(key);
        // A key the activation lacks is ignored, while a key only the producer lacks counts as a
        // difference.
        if (theirs && (!ours || !same_value(ours, theirs))) {
            differ = true;
        }
    }
    return differ;
}

void take_output_params(const Record &producer, const Record &activation) {
    for (const char *key : kParams) {
        // Only the keys the activation carries are copied, so the producer keeps any others.
        if (py::object theirs = activation.find(key)) {
            producer.set(key, theirs);
        }
    }
}

}  // namespace

void fold_activations(Optimizer &opt, ActivationProducers producers) {
    Graph graph = opt.graph();
    Edits edits;
    for (const Node &node : graph.nodes()) {
        const Record &record = node.record;
        if (producers == ActivationProducers::Conv ? !record.op_is("conv")
                                                    : !record.op_is("linear") && !record.op_is("dense")) {
            continue;
        }
        py::object consumer = graph.sole_consumer(node.name);
        if (!consumer || fuses_activation(record)) {
            continue;
        }
        Record activation = graph.record(consumer);
        // This skips tanh and sigmoid after an int8 or uint8 conv, but relu and relu6 are still
        // folded.
        if (producers == ActivationProducers::Conv && record.has("datatype") &&
            quant::is_int8_or_uint8(record.get("datatype")) &&
            (activation.op_is("tanh") || activation.op_is("sigmoid"))) {
            continue;
        }
        // A producer that is itself a model output must keep giving its own value.
        if (!is_activation(activation) || opt.is_output(node.name)) {
            continue;
        }
        const bool takes_params = takes_output_params(record, activation);
        record.set("activation", activation.get("op"));
        if (takes_params) {
            take_output_params(record, activation);
        }
        edits.fold(opt, consumer, node.name, true);
    }
    edits.apply(opt);
}

}  // namespace qv
