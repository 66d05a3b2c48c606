// The pass manager: one table of the 37 pipeline steps, read top to bottom. A step names its passes
// by their registered ids and runs them through the object, so a subclass may replace any of them.
#include "core/module_names.hpp"
#include "core/operations.hpp"
#include "core/passes.hpp"
#include "core/pipeline.hpp"

#include <initializer_list>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace qv {
namespace {

enum class Gate {
    Always,
    SkipKey,      // runs when `key` is not in skip_optimizations
    Truth,        // runs when the option `key` is true
    EqualsUint8,  // runs when the option `key` equals "uint8"
    NotNone,      // runs when the option `key` is not "none"
};

struct Step {
    Gate gate;
    const char *key;  // skip key or option name
    std::vector<Pass> passes;
};

const std::vector<Step> &pipeline() {
    static const std::vector<Step> steps = {
        {Gate::SkipKey, "const_combine", {Pass::const_unary_binary_optimization}},
        {Gate::Always, nullptr, {Pass::scale_zero_to_list}},
        {Gate::SkipKey, "shared_const_split",
         {Pass::shared_filter_split_optimization, Pass::shared_bias_split_optimization}},
        {Gate::Always, nullptr, {Pass::conv_add_zero_bias}},
        {Gate::SkipKey, "prelu_relu", {Pass::prelu_to_relu_optimization}},
        {Gate::SkipKey, "relu6", {Pass::relu6_optimization}},
        {Gate::SkipKey, "rsqrt_eps", {Pass::rsqrt_eps_optimization}},
        {Gate::SkipKey, "mm_bn", {Pass::matmul_batchnorm_folding_optimization}},
        {Gate::SkipKey, "conv_mul", {Pass::conv_mul_fold_optimization}},
        {Gate::SkipKey, "conv_bias", {Pass::conv_add_bias_optimization}},
        {Gate::SkipKey, "conv_bn", {Pass::conv_batchnorm_folding_optimization}},
        {Gate::Truth, "panel_shuffle", {Pass::panel_shuffle_optimization}},
        {Gate::SkipKey, "conv_activ", {Pass::conv_activation_folding_optimization}},
        {Gate::SkipKey, "transpose_conv_rotate", {Pass::transpose_conv_rotation_optimization}},
        {Gate::SkipKey, "bn_remove", {Pass::batchnorm_removal_optimization}},
        {Gate::SkipKey, "conv_mul4", {Pass::conv_padding_slice_optimization}},
        {Gate::SkipKey, "matmul_dense",
         {Pass::matmul_add_optimization, Pass::matmul_add_zero_bias,
          Pass::matmul_activation_folding_optimization}},
        {Gate::SkipKey, "pow_to_mul", {Pass::pow_to_mult_optimization}},
        {Gate::Always, nullptr, {Pass::squish_constants_optimization}},
        {Gate::Always, nullptr, {Pass::linear_to_dense_optimization}},
        {Gate::Always, nullptr, {Pass::mean_reduce_to_avg_pool_optimization}},
        {Gate::Always, nullptr, {Pass::concat_to_resize_optimization_form1}},
        {Gate::Always, nullptr, {Pass::concat_to_resize_optimization_form2}},
        {Gate::Always, nullptr, {Pass::replace_transpose_reshape_optimization}},
        {Gate::Always, nullptr, {Pass::remove_additional_reshape_optimization}},
        {Gate::SkipKey, "quant_pool", {Pass::quantize_pool}},
        {Gate::SkipKey, "fold_pad", {Pass::fold_padding_optimization}},
        {Gate::SkipKey, "concatN", {Pass::concat_n_split_optimization}},
        {Gate::EqualsUint8, "activation_datatype", {Pass::force_activations_to_uint8}},
        {Gate::SkipKey, "sigmoid_expand", {Pass::sigmoid_expansion_optimization}},
        {Gate::SkipKey, "quantize_dequant_ops", {Pass::quantize_dequant_ops_optimization}},
        {Gate::NotNone, "transpose_conv_filter_datatype", {Pass::adjust_transpose_conv_filter_datatype}},
        {Gate::NotNone, "input_type", {Pass::adjust_input_type}},
        {Gate::NotNone, "output_type", {Pass::adjust_output_type}},
        {Gate::Truth, "quant_tensor", {Pass::to_tensor_quant}},
        {Gate::Truth, "quant_channel", {Pass::to_channel_quant}},
        {Gate::Always, nullptr, {Pass::clean_zero_point}},
    };
    return steps;
}

// When a step runs, in words.
std::string gate_text(const Step &step) {
    const std::string key = step.key ? step.key : "";
    switch (step.gate) {
        case Gate::Always:
            return "always";
        case Gate::SkipKey:
            return "unless \"" + key + "\" is in skip_optimizations";
        case Gate::Truth:
            return "when " + key + " is true";
        case Gate::EqualsUint8:
            return "when " + key + " is \"uint8\"";
        case Gate::NotNone:
            return "unless " + key + " is \"none\"";
    }
    return "";
}

// The step's passes but `except`, joined by `separator`.
std::string pass_names(const Step &step, const char *separator = ", ",
                       std::optional<Pass> except = std::nullopt) {
    std::string names;
    for (Pass pass : step.passes) {
        if (pass != except) {
            names += (names.empty() ? "" : separator) + std::string(registered(pass).name);
        }
    }
    return names;
}

// Read afresh before each step: the caller may change any option before the step is reached.
bool gate_open(const Optimizer &opt, const Step &step) {
    switch (step.gate) {
        case Gate::Always:
            return true;
        case Gate::SkipKey: {
            int listed = PySequence_Contains(opt.option("skip_optimizations").ptr(),
                                             py::str(step.key).ptr());
            if (listed < 0) {
                throw py::error_already_set();
            }
            return listed == 0;
        }
        case Gate::Truth:
            return py::bool_(opt.option(step.key));
        case Gate::EqualsUint8:
            return opt.option(step.key).equal(py::str("uint8"));
        case Gate::NotNone:
            return !opt.option(step.key).equal(py::str("none"));
    }
    return false;
}

// Option values are checked before the first pass, so that a bad one changes nothing: the boundary
// steps refuse a datatype outside their vocabulary, and a gate that cannot be evaluated would
// otherwise fail only when its step is reached, after earlier steps have rewritten the graph. The
// gates are still read afresh before each step. An operation the object replaces reads its option
// its own way, and decides for itself which values it takes.
void check_options(const Optimizer &opt) {
    for (auto [option, pass] : {std::pair{"input_type", Pass::adjust_input_type},
                                std::pair{"output_type", Pass::adjust_output_type}}) {
        if (opt.runs_own(registered(pass).name)) {
            opt.datatype_option(option);
        }
    }
    for (const Step &step : pipeline()) {
        gate_open(opt, step);
    }
}

// Objects whose pipeline run failed partway, keyed by identity: an object need not be hashable (a
// subclass that defines __eq__ is not), and the record must not be kept on the object itself. Each
// entry holds a weak reference whose callback drops the entry when the object goes, before its
// identity can be reused.
py::dict &failed_runs() {
    static py::dict *runs = new py::dict();
    return *runs;
}

py::int_ identity(const py::object &self) {
    PyObject *id = PyLong_FromVoidPtr(self.ptr());
    if (!id) {
        throw py::error_already_set();
    }
    return py::reinterpret_steal<py::int_>(id);
}

bool run_failed(const py::object &self) {
    PyObject *held = PyDict_GetItemWithError(failed_runs().ptr(), identity(self).ptr());
    if (!held) {
        if (PyErr_Occurred()) {
            throw py::error_already_set();
        }
        return false;
    }
    py::object entry = py::reinterpret_borrow<py::object>(held);
    // A weak reference names its object when called; an object that refuses weak references is
    // held itself.
    if (PyWeakref_CheckRef(held)) {
        entry = entry();
    }
    return entry.is(self);
}

void record_failure(const py::object &self) {
    py::int_ key = identity(self);
    py::cpp_function drop([key](py::handle ref) {
        PyObject *held = PyDict_GetItemWithError(failed_runs().ptr(), key.ptr());
        if (held == ref.ptr()) {
            PyDict_DelItem(failed_runs().ptr(), key.ptr());
        }
        PyErr_Clear();
    });
    PyObject *ref = PyWeakref_NewRef(self.ptr(), drop.ptr());
    if (ref) {
        failed_runs()[key] = py::reinterpret_steal<py::object>(ref);
    } else {
        PyErr_Clear();
        failed_runs()[key] = self;
    }
}

// Marks the object's run failed; never raises, since the run's own error is what the caller must
// see.
void mark_failed(const py::object &self) noexcept {
    try {
        record_failure(self);
    } catch (...) {
        PyErr_Clear();
    }
}

// Passes started by the pipeline so far, over every object: `optimize` also marks a failure that
// a subclass's own `optimize_network` raises after the pipeline's passes have run.
size_t g_passes_started = 0;

}  // namespace

std::string pipeline_step_text(Pass pass) {
    const std::vector<Step> &steps = pipeline();
    for (size_t i = 0; i < steps.size(); ++i) {
        const Step &step = steps[i];
        for (Pass listed : step.passes) {
            if (listed != pass) {
                continue;
            }
            std::string text = "Pipeline step " + std::to_string(i + 1) + " of " +
                               std::to_string(steps.size());
            if (step.passes.size() > 1) {
                // A step's gate covers all of its passes; say which run with this one.
                text += " (with " + pass_names(step, " and ", pass) + ")";
            }
            return text + "; runs " + gate_text(step) + ".";
        }
    }
    return "Not a pipeline step: optimize() does not run it.";
}

std::string pipeline_table_text() {
    const std::vector<Step> &steps = pipeline();
    std::string text;
    for (size_t i = 0; i < steps.size(); ++i) {
        std::string number = std::to_string(i + 1);
        text += std::string(4 - number.size(), ' ') + number + "  " + pass_names(steps[i]) + "\n" +
                "        runs " + gate_text(steps[i]) + "\n";
    }
    text.pop_back();  // pybind11 ends the text with its own line feed
    return text;
}

std::string pipeline_switches_text() {
    std::string skips;
    std::string options;
    const std::vector<Step> &steps = pipeline();
    for (size_t i = 0; i < steps.size(); ++i) {
        const Step &step = steps[i];
        const std::string number = std::to_string(i + 1);
        if (step.gate == Gate::SkipKey) {
            skips += "    " + std::string(step.key) + ": step " + number + ", " + pass_names(step) + "\n";
        } else if (step.gate != Gate::Always) {
            options += "    step " + number + " runs " + gate_text(step) + ": " + pass_names(step) + "\n";
        }
    }
    options.pop_back();  // pybind11 ends the text with its own line feed
    return "Skip keys, each with the step it turns off:\n" + skips +
           "Steps that an option switches on:\n" + options;
}

void optimize_network(Optimizer &opt) {
    check_options(opt);
    // The run is marked failed where the passes run, so that `optimize` refuses also after a
    // direct call; a run that failed before its first pass left the graph untouched.
    bool started = false;
    try {
        for (const Step &step : pipeline()) {
            if (!gate_open(opt, step)) {
                continue;
            }
            for (Pass pass : step.passes) {
                started = true;
                ++g_passes_started;
                opt.call(registered(pass).name);
            }
        }
    } catch (...) {
        if (started) {
            mark_failed(opt.self());
        }
        throw;
    }
}

void optimize(Optimizer &opt) {
    if (py::bool_(opt.option("optimized"))) {
        return;
    }
    if (run_failed(opt.self())) {
        throw py::value_error(
            "optimize refused: an earlier run failed partway and left the graph partly optimized; "
            "construct a new optimizer from the model");
    }
    const size_t started = g_passes_started;
    try {
        opt.call("optimize_network");
    } catch (...) {
        if (g_passes_started != started) {
            mark_failed(opt.self());
        }
        throw;
    }
    opt.self().attr("optimized") = true;
}

}  // namespace qv
