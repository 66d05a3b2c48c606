/*
 * Helpers the folding passes share: tests for the node a float convolution may absorb and for
 * operands that are constants with arrays, keeping an array's element type, and
 * batch-normalization arithmetic. lookup_batchnorm fills a BatchNorm from constant parameters,
 * add_factor then derives root and factor, and folded_shift reads root, so it must come after
 * add_factor. filter_factors lays out per-channel factors over a grouped filter. fold_with_operand
 * and remove_unread only queue work on an Edits, which the caller applies later.
 */
#include "passes/folding/fold_support.hpp"

#include "core/node_queries.hpp"
#include "core/quant_rules.hpp"
#include "core/tensor.hpp"

namespace qv::folding {

using tensor::call;

py::object foldable_conv_consumer(const Optimizer &opt, const Graph &graph, const Node &node) {
    // Any failed test gives a null handle, so callers only need to check the result for truth.
    if (!node.record.op_is("conv") || !quant::is_float_node(node.record) ||
        fuses_activation(node.record) || opt.is_output(node.name)) {
        return py::object();
    }
    return graph.sole_consumer(node.name);
}

py::object keep_type(const py::object &result, py::handle original) {
    py::object type = original.attr("dtype");
    py::object result_type = result.attr("dtype");
    if (tensor::is_float_array(original) && !result_type.equal(type)) {
        return result.attr("astype")(type);
    }
    return result;
}

py::object constant_array(const Graph &graph, const py::dict &tensors, py::handle name) {
    // A null or unknown name, a non-constant, or a constant with no table entry each give a null
    // handle.
    if (!name || !graph.has(name) || !graph.record(name).op_is("constant") || !tensors.contains(name)) {
        return py::object();
    }
    return tensors[name];
}

bool lookup_batchnorm(const Graph &graph, const py::dict &tensors, const Record &bn, BatchNorm &out) {
    // The parameters follow the data input in kBatchNormRoles.
    const char *const *keys = kBatchNormRoles + 1;
    // The order here must match the roles after the data input, since keys[i] fills arrays[i].
    py::object *arrays[5] = {&out.mean, &out.variance, &out.scale, &out.offset, &out.epsilon};
    for (int i = 0; i < 5; ++i) {
        out.names[i] = bn.get(keys[i]);
        *arrays[i] = constant_array(graph, tensors, out.names[i]);
        // Returning early leaves `out` partly filled, so callers must ignore it on false.
        if (!*arrays[i]) {
            return false;
        }
    }
    return true;
}

void add_factor(BatchNorm &bn) {
    // `root` is kept apart from `factor` because folded_shift divides the mean by it.
    bn.root = call("sqrt", call("add", bn.variance, bn.epsilon));
    bn.factor = call("divide", bn.scale, bn.root);
}

py::object folded_shift(const BatchNorm &bn, py::handle like) {
    return keep_type(
        call("subtract", bn.offset, call("multiply", bn.scale, call("divide", bn.mean, bn.root))), like);
}

bool per_channel(const py::object &factor, const py::object &shift) {
    std::vector<int64_t> f = tensor::shape(factor);
    return f.size() == 1 && tensor::shape(shift) == f;
}

py::object filter_factors(py::handle filter, py::handle groups, const py::object &factors) {
    std::vector<int64_t> shape = tensor::shape(filter);
    std::vector<int64_t> channels = tensor::shape(factors);
    int64_t g = py::int_(py::reinterpret_borrow<py::object>(groups)).cast<int64_t>();
    // With filter [3, 3, 8, 4] and groups 2, the factors must have 8 entries and each group owns 4
    // filter rows.
    if (shape.size() != 4 || channels.size() != 1 || g < 1 || shape[2] % g != 0 ||
        channels[0] != g * shape[3]) {
        return py::object();
    }
    if (g == 1) {
        return factors;  // broadcast along the last axis, the output channels
    }
    // Row i of the filter belongs to group i / (Cin / groups); its columns are that group's outputs.
    py::object per_group = call("reshape", factors, py::make_tuple(g, shape[3]));
    // Continuing that example, the factors become a (2, 4) array, and repeating each row 4 times
    // gives (8, 4): rows 0 to 3 take group 0's factors and rows 4 to 7 take group 1's.
    return call("repeat", per_group, shape[2] / g, py::arg("axis") = 0);
}

void fold_with_operand(Optimizer &opt, const Graph &graph, Edits &edits, py::handle absorbed,
                       py::handle operand, py::handle absorber, bool record_relabel) {
    if (private_node(opt, graph, operand)) {
        edits.remove(operand);
    }
    edits.fold(opt, absorbed, absorber, record_relabel);
}

void remove_unread(const Optimizer &opt, const Graph &graph, const py::list &names,
                   const py::set &removed, Edits &edits) {
    py::set seen;
    for (py::handle name : names) {
        // `seen` keeps a name listed twice from being queued for removal twice.
        if (seen.contains(name) || !graph.has(name) || opt.is_output(name)) {
            continue;
        }
        seen.add(name);
        bool read = false;
        // A reader that is itself queued for removal does not count, so shared parameters go once
        // all their readers go.
        for (const py::object &consumer : graph.consumers(name)) {
            if (!removed.contains(consumer)) {
                read = true;
                break;
            }
        }
        // A constant with no consumers at all is removed as well.
        if (!read) {
            edits.remove(name);
        }
    }
}

}  // namespace qv::folding
