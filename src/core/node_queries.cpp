/*
 * Answers neighbour questions that many passes share: whether only one consumer reads a node and
 * it is no output, which operand of a binary node is the other one, and whether a node fuses an
 * activation.
 */
#include "core/node_queries.hpp"

#include "core/errors.hpp"

#include <string>

namespace qv {

bool private_node(const Optimizer &opt, const Graph &graph, py::handle name) {
    return graph.consumer_count(name) == 1 && !opt.is_output(name);
}

py::object find_other_operand(const Record &binary, py::handle input) {
    py::object x = binary.get("x");
    if (x.equal(input)) {
        return binary.get("y");
    }
    py::object y = binary.find("y");
    return y && y.equal(input) ? x : py::object();
}

py::object other_operand(const Record &binary, py::handle input) {
    py::object other = find_other_operand(binary, input);
    if (other) {
        return other;
    }
    // Reading y first lets a record without y raise KeyError ahead of the ValueError.
    binary.get("y");  // a missing operand is a KeyError, as for any record read
    raise_value_error(py::str("Node {} does not exist as an input to the {} node {}")
                          .format(input, binary.get("op"), binary.name()));
}

bool fuses_activation(const Record &record) {
    py::object activation = record.find("activation");
    return activation && !activation.equal(py::str("linear"));
}

}  // namespace qv
