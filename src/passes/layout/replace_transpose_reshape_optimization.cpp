// A transpose that leaves the elements in memory order is a reshape.
#include "core/passes.hpp"

#include <vector>

namespace qv {

void replace_transpose_reshape_optimization(Optimizer &opt) {
    py::int_ one(1);
    for (const Node &node : opt.graph().nodes()) {
        const Record &record = node.record;
        if (!record.op_is("transpose")) {
            continue;
        }
        std::vector<int64_t> axes = record.ints("axes");
        py::list shape = record.int_list("output_shape");
        // Output position i takes input axis axes[i]; positions past the end of axes stay put.
        // Besides moving at most one axis longer than 1, the axes longer than 1 must keep their
        // relative order: [0, 3, 2, 1] over [1, 1, 5, 6] moves one such axis past another.
        int moved_long = 0;
        bool order_kept = true;
        bool seen_long = false;
        int64_t last_source = 0;
        size_t position = 0;
        for (py::handle extent : shape) {
            const size_t i = position++;
            if (extent.equal(one)) {
                continue;
            }
            const int64_t source = i < axes.size() ? axes[i] : static_cast<int64_t>(i);
            if (source != static_cast<int64_t>(i)) {
                ++moved_long;
            }
            if (seen_long && source <= last_source) {
                order_kept = false;
            }
            seen_long = true;
            last_source = source;
        }
        if (moved_long > 1 || !order_kept) {
            continue;
        }
        record.erase("axes");
        record.set("op", py::str("reshape"));
    }
}

}  // namespace qv
