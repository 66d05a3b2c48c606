// Moving consumers between nodes and the bookkeeping every folding pass shares: deferred edits,
// output-name keeping, insert-after and renames whose consumers follow the new name.
#pragma once

#include "core/optimizer.hpp"

#include <pybind11/pybind11.h>

#include <string>
#include <vector>

namespace qv {
namespace py = pybind11;

// The role keys of a batch normalization: its data input, then its five parameters in the order
// mean, variance, scale, offset, epsilon. They are name keys among the others.
inline constexpr const char *kBatchNormRoles[] = {"input",  "mean",   "variance",
                                                  "scale", "offset", "epsilon"};

// Keys whose string value names a producer node (role keys and `alt_input`); `values` is the list form.
bool is_name_key(py::handle key);

// True when a name key or `values` (any sequence of names) of `record` names `name`; a key named
// `except_key` does not count.
bool names_node(const Record &record, py::handle name, const char *except_key = nullptr);

// Puts `new_name` wherever the record names `old_name`: in a name key's string value and, as a
// new list, in `values`. Word-valued keys (`op`, `activation`, ...) are never touched.
void rename_in_record(const Record &record, py::handle old_name, py::handle new_name);

// Moves every consumer of `previous_node` to `new_node`, edge and record alike.
void rewire_out_edges(Optimizer &opt, py::handle previous_node, py::handle new_node);

// In-place rename; afterwards each renamed node's consumers name it by its new name.
void rename_nodes(Optimizer &opt, const py::dict &mapping);

// Puts a new node `name` (with `items`, naming `producer` in its role key) behind `producer`:
// the producer's consumers move to it, and it becomes the producer's only consumer.
void insert_after(Optimizer &opt, py::handle producer, py::handle name, const py::dict &items);

// Edits a pass collects during its node scan and applies after it: removals, then new nodes and
// edges in the order given, then renames last, so that a name a rename gives is free.
class Edits {
public:
    void remove(py::handle name);
    void add_node(py::handle name, const py::dict &items);
    void add_edge(py::handle u, py::handle v);

    // Folds node `absorbed` into its producer `absorber`: queues its removal, records the move in
    // relabeled_names when asked, moves its consumers and, when it is a model output, queues the
    // rename of `absorber` to its name.
    void fold(Optimizer &opt, py::handle absorbed, py::handle absorber, bool record_relabel);

    // `base` when it names neither a node nor a node queued here, else `base` + N, N from 1.
    // Names stay Python text throughout: a node name may hold a lone surrogate, which no
    // std::string can carry.
    py::str unique_name(const Graph &graph, const py::str &base) const;
    // The same for str(`name`) + `suffix`.
    py::str unique_name(const Graph &graph, py::handle name, const char *suffix) const;

    bool renames_pending() const { return PyDict_Size(relabel_.ptr()) != 0; }
    void apply(Optimizer &opt);

private:
    struct Addition {
        py::object name;  // set for a node
        py::dict items;
        py::object u, v;  // set for an edge
    };
    py::list remove_;
    std::vector<Addition> add_;
    py::set pending_;  // names of the queued nodes, for unique_name
    py::dict relabel_;
};

}  // namespace qv
