// Nodes with a fused activation switch their int8 output to uint8: the zero point moves up by 128
// and the scale stays, so every stored value still stands for the same real number.
#include "core/passes.hpp"
#include "core/quant_rules.hpp"

namespace qv {

void force_activations_to_uint8(Optimizer &opt) {
    py::object uint8 = quant::type_object("uint8");
    py::str uint8_format("UINT8");
    for (const Node &node : opt.graph().nodes()) {
        const Record &record = node.record;
        // A node without `datatype` computes in float and has nothing to switch.
        py::object datatype = record.find("datatype");
        if (!record.has("activation") || !datatype || !quant::is_type(datatype, "int8")) {
            continue;
        }
        // The new zero point first: a node without one stays int8 rather than half switched.
        py::object zero = quant::shift(record.get("zero_point"), 128, "int16", "uint8");
        record.set("datatype", uint8);
        record.set("data_format", uint8_format);
        record.set("zero_point", zero);
    }
}

}  // namespace qv
