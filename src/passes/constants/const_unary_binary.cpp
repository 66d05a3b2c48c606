// Constant folding: an rsqrt, add, sub, mul or reshape whose inputs are all constants becomes, under
// its own name, a constant holding the value it computes; input constants left without a consumer go.
//
// Sweeps repeat while the previous one folded something. A sweep visits nodes in node order, so a
// chain laid out consumer first folds one link per sweep. Only the first sweep walks every node; a
// later one visits, still in node order, just the nodes that could fold in it: readers of a node
// folded after them in the sweep before, and readers of a node folded earlier in the same sweep. The
// sweeps, their folds and their removals are those of full scans, each costing only what it folds.
#include "core/node_queries.hpp"
#include "core/passes.hpp"
#include "core/tensor.hpp"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <queue>
#include <string_view>
#include <vector>

namespace qv {
namespace {

using tensor::call;

enum class Kind { Other, Rsqrt, Add, Sub, Mul, Reshape };

Kind kind_of(const Record &record) {
    // One read of `op` per node (a missing one is a KeyError), viewed in place, not copied.
    py::object op = record.get("op");
    if (!py::isinstance<py::str>(op)) {
        return Kind::Other;
    }
    std::string_view text;
    try {
        text = op.cast<std::string_view>();
    } catch (const py::cast_error &) {
        return Kind::Other;  // a str that UTF-8 cannot hold (a lone surrogate) is no op word
    }
    if (text == "rsqrt") return Kind::Rsqrt;
    if (text == "add") return Kind::Add;
    if (text == "sub") return Kind::Sub;
    if (text == "mul") return Kind::Mul;
    if (text == "reshape") return Kind::Reshape;
    return Kind::Other;
}

// Stored integers of quantized data are not the values they stand for: arithmetic on them would
// give numbers the graph never computed.
bool quantized(const Record &record) { return record.has("quant_scale"); }

// How strongly an operand decides the float type of a result: an array of other than one element
// most, then a one-element array, then a 0-d value, which counts as a plain number.
int strength(const py::object &array) {
    if (array.attr("size").cast<py::ssize_t>() != 1) {
        return 2;
    }
    return array.attr("ndim").cast<int>() >= 1 ? 1 : 0;
}

// A float result takes the float type of its strongest operands, so that a number (a Python float
// handed over as a 0-d float64 array, say) does not widen float32 data to float64.
py::object keep_float_type(py::object result, std::initializer_list<py::object> operands) {
    result = tensor::asarray(result);  // a 0-d result comes back as a NumPy scalar
    if (!tensor::is_float_array(result)) {
        return result;
    }
    int top = 0;
    for (const py::object &a : operands) {
        top = std::max(top, strength(a));
    }
    py::list floats;
    for (const py::object &a : operands) {
        if (strength(a) == top && tensor::is_float_array(a)) {
            floats.append(a.attr("dtype"));
        }
    }
    if (floats.empty()) {
        return result;
    }
    py::object target = call("result_type", *floats);
    py::object dtype = result.attr("dtype");
    if (dtype.equal(target)) {
        return result;
    }
    return result.attr("astype")(target);
}

// A pending node: an rsqrt, add, sub, mul or reshape that the first sweep did not fold.
struct Entry {
    py::object name;
    Record record;
    bool folded = false;
    uint64_t heap_sweep = 0;  // the sweep whose queue holds it
    uint64_t next_sweep = 0;  // the sweep it is listed for after the current one
};

class Folder {
public:
    explicit Folder(Optimizer &opt) : opt_(opt), graph_(opt.graph()), tensors_(opt.tensors()) {}

    void run() {
        // First sweep: every node in node order.
        std::vector<py::object> inputs;
        guarded([&] {
            for (const Node &node : graph_.nodes()) {
                inputs.clear();
                if (visit(node.name, node.record, &inputs)) {
                    wake(node.name);
                } else if (!inputs.empty()) {
                    enlist(node, inputs);
                }
            }
        });
        // Later sweeps: only the woken entries, in node order (entries were made in node order).
        while (!next_.empty()) {
            ++sweep_;
            Queue queue;
            for (size_t i : next_) {
                entries_[i].heap_sweep = sweep_;
                queue.push(i);
            }
            next_.clear();
            guarded([&] {
                while (!queue.empty()) {
                    size_t i = queue.top();
                    queue.pop();
                    Entry &e = entries_[i];
                    if (e.folded || !visit(e.name, e.record, nullptr)) {
                        continue;
                    }
                    e.folded = true;
                    wake(e.name, &queue, i);
                }
            });
        }
    }

private:
    using Queue = std::priority_queue<size_t, std::vector<size_t>, std::greater<size_t>>;
    static constexpr size_t kNone = SIZE_MAX;

    // Runs one sweep's scan and applies its removals, also when the scan fails, so that no folded
    // constant keeps an in-edge from an input it no longer reads.
    template <typename Scan>
    void guarded(Scan scan) {
        try {
            scan();
        } catch (...) {
            try {
                apply_removals();
            } catch (...) {
            }
            throw;
        }
        apply_removals();
    }

    void apply_removals() {
        py::list nodes = std::move(remove_nodes_);
        py::list edges = std::move(remove_edges_);
        remove_nodes_ = py::list();
        remove_edges_ = py::list();
        if (!nodes.empty()) {
            graph_.remove_nodes_from(nodes);
            // A reader that still names a removed node fails on it in the next sweep, as a full
            // scan would make it.
            for (py::handle name : nodes) {
                wake(name);
            }
        }
        if (!edges.empty()) {
            graph_.remove_edges_from(edges);
        }
    }

    void enlist(const Node &node, const std::vector<py::object> &inputs) {
        size_t index = entries_.size();
        entries_.push_back(Entry{node.name, node.record});
        for (const py::object &input : inputs) {
            size_t slot = slot_of(input);
            if (slot != kNone) {
                readers_[slot].push_back(index);
            } else {
                readers_index_[input] = py::int_(readers_.size());
                readers_.push_back({index});
            }
        }
    }

    // Where the entries naming `input` are listed in readers_, or kNone when no entry names it.
    size_t slot_of(py::handle input) const {
        if (!readers_index_.contains(input)) {
            return kNone;
        }
        return readers_index_[input].cast<size_t>();
    }

    // `name` has just folded (or left the graph). With the queue of the current sweep, its readers
    // after entry `at` join that queue; every other reader is listed for the next sweep.
    void wake(py::handle name, Queue *queue = nullptr, size_t at = 0) {
        size_t slot = slot_of(name);
        if (slot == kNone) {
            return;
        }
        for (size_t r : readers_[slot]) {
            Entry &e = entries_[r];
            if (e.folded) {
                continue;
            }
            if (queue && r > at) {
                if (e.heap_sweep != sweep_) {
                    e.heap_sweep = sweep_;
                    queue->push(r);
                }
            } else if (e.next_sweep != sweep_ + 1) {
                e.next_sweep = sweep_ + 1;
                next_.push_back(r);
            }
        }
    }

    // The node rules. Returns true when the node folded; `inputs` receives the names it reads.
    bool visit(const py::object &name, const Record &r, std::vector<py::object> *inputs) {
        const Kind kind = kind_of(r);
        switch (kind) {
            case Kind::Other:
                return false;
            case Kind::Rsqrt: {
                py::object x = r.get("x");
                Record in = graph_.record(x);
                if (inputs) inputs->push_back(x);
                if (!in.op_is("constant") || quantized(r) || quantized(in)) {
                    return false;
                }
                // The graph raises x to at least `epsilon` first; a bound that is no number
                // cannot be honoured, so such a node stays.
                py::object eps = r.find("epsilon");
                if (eps && !tensor::is_numeric(eps)) {
                    return false;
                }
                py::object xt = tensor::asarray(tensors_[x]);
                py::object bounded = eps ? keep_float_type(call("maximum", xt, eps), {xt}) : xt;
                py::object z = call("divide", 1, call("sqrt", bounded));
                store(name, r, keep_float_type(z, {xt}));
                input_rule(x, name);
                return true;
            }
            case Kind::Add:
            case Kind::Sub:
            case Kind::Mul: {
                py::object x = r.get("x");
                py::object y = r.get("y");
                Record in1 = graph_.record(x);
                Record in2 = graph_.record(y);
                if (inputs) {
                    inputs->push_back(x);
                    inputs->push_back(y);
                }
                if (!in1.op_is("constant") || !in2.op_is("constant")) {
                    return false;
                }
                if (quantized(r) || quantized(in1) || quantized(in2)) {
                    return false;
                }
                py::object xt = tensor::asarray(tensors_[x]);
                py::object yt = tensor::asarray(tensors_[y]);
                const char *fn = kind == Kind::Add ? "add" : kind == Kind::Sub ? "subtract" : "multiply";
                store(name, r, keep_float_type(call(fn, xt, yt), {xt, yt}));
                input_rule(x, name);
                input_rule(y, name);
                return true;
            }
            case Kind::Reshape: {
                py::object input = r.get("input");
                Record in = graph_.record(input);
                if (inputs) inputs->push_back(input);
                if (!in.op_is("constant")) {
                    return false;
                }
                py::object z = call("reshape", tensors_[input], r.int_list("output_shape"));
                store(name, r, tensor::asarray(z));
                input_rule(input, name);
                return true;
            }
        }
        return false;
    }

    // The value is computed in full before anything is written, so a failed fold changes nothing.
    void store(const py::object &name, const Record &r, const py::object &value) {
        tensors_[name] = value;
        // `output_shape` is the shape of the array itself: a broadcast or a -1 extent says otherwise.
        py::list shape = tensor::shape_list(value);
        py::object old = r.find("output_shape");
        if (!old || !old.equal(shape)) {
            r.set("output_shape", shape);
        }
        r.set("op", py::str("constant"));
    }

    // An input constant that fed only the folded node goes; one with other consumers, or that is
    // a model output, loses only its edge to it.
    void input_rule(const py::object &input, const py::object &folded) {
        if (private_node(opt_, graph_, input)) {
            remove_nodes_.append(input);
        } else {
            remove_edges_.append(py::make_tuple(input, folded));
        }
    }

    Optimizer &opt_;
    Graph graph_;
    py::dict tensors_;
    py::list remove_nodes_;
    py::list remove_edges_;
    std::vector<Entry> entries_;
    py::dict readers_index_;                  // input name -> slot in readers_
    std::vector<std::vector<size_t>> readers_;  // entries naming that input
    std::vector<size_t> next_;
    uint64_t sweep_ = 1;
};

}  // namespace

void const_unary_binary_optimization(Optimizer &opt) { Folder(opt).run(); }

}  // namespace qv
