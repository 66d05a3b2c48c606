// A parametric rectifier whose slopes are all zero is a plain rectifier.
#include "core/passes.hpp"
#include "core/rewire.hpp"
#include "core/tensor.hpp"
#include "passes/substitution/operands.hpp"

namespace qv {

void prelu_to_relu_optimization(Optimizer &opt) {
    using namespace substitution;
    Graph graph = opt.graph();
    Edits edits;
    for (const Node &node : graph.nodes()) {
        const Record &prelu = node.record;
        if (!prelu.op_is("prelu")) {
            continue;
        }
        py::object scales_name = prelu.get("scales");
        Record scales = graph.record(scales_name);
        if (!scales.op_is("constant")) {
            continue;
        }
        // Quantized slopes are zero where their real value is, whatever integer stands for it.
        py::object slopes = real_values(opt, scales_name, scales);
        if (!slopes || py::bool_(tensor::call("any", slopes))) {
            continue;
        }
        prelu.set("op", py::str("relu"));
        prelu.erase("scales");
        drop_operand(opt, graph, scales_name, node.name, prelu, edits);
    }
    edits.apply(opt);
}

}  // namespace qv
