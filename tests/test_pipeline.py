"""The pass manager: the fixed order of the 37 steps, their skip keys and option switches read afresh,
and a pipeline that runs at most once."""

import gc
import re
import weakref

import numpy as np
import pytest

from conftest import build_graph, const, graph_optimizer_class, make_optimizer
from quorvane_vqz.optimizer import QuorvaneOptimizer

# (skip key or None, passes) for every step that has a skip key or always runs, in pipeline order,
# with the option-switched steps as (option, passes).
STEPS = [
    ("const_combine", ["const_unary_binary_optimization"]),
    (None, ["scale_zero_to_list"]),
    ("shared_const_split", ["shared_filter_split_optimization", "shared_bias_split_optimization"]),
    (None, ["conv_add_zero_bias"]),
    ("prelu_relu", ["prelu_to_relu_optimization"]),
    ("relu6", ["relu6_optimization"]),
    ("rsqrt_eps", ["rsqrt_eps_optimization"]),
    ("mm_bn", ["matmul_batchnorm_folding_optimization"]),
    ("conv_mul", ["conv_mul_fold_optimization"]),
    ("conv_bias", ["conv_add_bias_optimization"]),
    ("conv_bn", ["conv_batchnorm_folding_optimization"]),
    ("@panel_shuffle", ["panel_shuffle_optimization"]),
    ("conv_activ", ["conv_activation_folding_optimization"]),
    ("transpose_conv_rotate", ["transpose_conv_rotation_optimization"]),
    ("bn_remove", ["batchnorm_removal_optimization"]),
    ("conv_mul4", ["conv_padding_slice_optimization"]),
    ("matmul_dense", ["matmul_add_optimization", "matmul_add_zero_bias",
                      "matmul_activation_folding_optimization"]),
    ("pow_to_mul", ["pow_to_mult_optimization"]),
    (None, ["squish_constants_optimization"]),
    (None, ["linear_to_dense_optimization"]),
    (None, ["mean_reduce_to_avg_pool_optimization"]),
    (None, ["concat_to_resize_optimization_form1"]),
    (None, ["concat_to_resize_optimization_form2"]),
    (None, ["replace_transpose_reshape_optimization"]),
    (None, ["remove_additional_reshape_optimization"]),
    ("quant_pool", ["quantize_pool"]),
    ("fold_pad", ["fold_padding_optimization"]),
    ("concatN", ["concat_n_split_optimization"]),
    ("@activation_datatype", ["force_activations_to_uint8"]),
    ("sigmoid_expand", ["sigmoid_expansion_optimization"]),
    ("quantize_dequant_ops", ["quantize_dequant_ops_optimization"]),
    ("@transpose_conv_filter_datatype", ["adjust_transpose_conv_filter_datatype"]),
    ("@input_type", ["adjust_input_type"]),
    ("@output_type", ["adjust_output_type"]),
    ("@quant_tensor", ["to_tensor_quant"]),
    ("@quant_channel", ["to_channel_quant"]),
    (None, ["clean_zero_point"]),
]
# When each option-switched step runs, as help() words it.
OPTION_GATES = {
    "panel_shuffle": "when panel_shuffle is true",
    "activation_datatype": 'when activation_datatype is "uint8"',
    "transpose_conv_filter_datatype": 'unless transpose_conv_filter_datatype is "none"',
    "input_type": 'unless input_type is "none"',
    "output_type": 'unless output_type is "none"',
    "quant_tensor": "when quant_tensor is true",
    "quant_channel": "when quant_channel is true",
}
ALL_PASSES = [p for _, passes in STEPS for p in passes]
SKIP_KEYS = [key for key, _ in STEPS if key and not key.startswith("@")]
# With no skip key listed and every switch off, every step but the switched ones runs.
UNSWITCHED = [p for key, passes in STEPS if not (key or "").startswith("@") for p in passes]


def passes_of(key):
    return next(passes for k, passes in STEPS if k == key)


def without(*keys):
    dropped = {p for key in keys for p in passes_of(key)}
    return [p for p in UNSWITCHED if p not in dropped]


class Recording(QuorvaneOptimizer):
    """Supplies every pass as a recorder; `hooks` maps a pass name to what it should do."""

    def __init__(self, *args, **kwargs):
        self.calls, self.hooks = [], {}
        super().__init__(*args, **kwargs)


def _recorder(name):
    def run(self):
        self.calls.append(name)
        hook = self.hooks.get(name)
        if hook:
            hook(self)
    run.__name__ = name
    return run


for _name in ALL_PASSES:
    setattr(Recording, _name, _recorder(_name))


def recording(base=None, **options):
    graph = build_graph([("a", {"op": "input"})])
    cls = graph_optimizer_class(graph, ["a"], ["a"], base=base or Recording)
    opt = cls("model.test", **options)
    del opt.calls[:]
    return opt


def test_table_covers_forty_passes_in_thirty_seven_steps():
    assert len(STEPS) == 37 and len(ALL_PASSES) == len(set(ALL_PASSES)) == 40
    assert len(SKIP_KEYS) == 20


def test_every_pass_of_the_class_has_a_step():
    # The class's operations of the object alone are the pipeline's passes and four others.
    alone = [name for name, value in vars(QuorvaneOptimizer).items()
             if callable(value) and value.__doc__.splitlines()[0] == f"{name}(self: object) -> None"]
    others = ["optimize", "populate_tensors", "optimize_network", "update_alt_inputs"]
    assert sorted(alone) == sorted(ALL_PASSES + others)


def gate_words(key):
    if key is None:
        return "always"
    if key.startswith("@"):
        return OPTION_GATES[key[1:]]
    return f'unless "{key}" is in skip_optimizations'


def words(text):
    return " ".join(text.split())


def test_help_texts_follow_the_pipeline_table():
    """Each pass's help ends with its step and gate, optimize_network's with the table of steps,
    the constructor's with the skip keys and option switches; the operations the pipeline never
    calls say so."""
    table, skip_lines, option_lines = [], [], []
    for number, (key, passes) in enumerate(STEPS, 1):
        gate = gate_words(key)
        for name in passes:
            others = [other for other in passes if other != name]
            step = f"Pipeline step {number} of 37" + (f" (with {' and '.join(others)})" if others else "")
            last_paragraph = getattr(QuorvaneOptimizer, name).__doc__.rstrip("\n").split("\n\n")[-1]
            assert words(last_paragraph) == f"{step}; runs {gate}.", name
        table.append(f"{number:>4}  {', '.join(passes)}\n        runs {gate}\n")
        if key is None:
            continue
        if key.startswith("@"):
            option_lines.append(f"    step {number} runs {gate}: {', '.join(passes)}\n")
        else:
            skip_lines.append(f"    {key}: step {number}, {', '.join(passes)}\n")
    assert QuorvaneOptimizer.optimize_network.__doc__.endswith("\n\n" + "".join(table))
    assert QuorvaneOptimizer.__init__.__doc__.endswith(
        "\n\nSkip keys, each with the step it turns off:\n" + "".join(skip_lines)
        + "Steps that an option switches on:\n" + "".join(option_lines))
    for name in ("print_network", "populate_tensors", "rewire_out_edges", "update_alt_inputs"):
        assert words(getattr(QuorvaneOptimizer, name).__doc__).endswith("; not a pipeline step."), name


def test_default_run_calls_29_steps_in_order():
    opt = recording()
    opt.optimize()
    assert opt.calls == without("conv_mul4")
    assert len([passes for _, passes in STEPS if passes[0] in opt.calls]) == 29
    assert opt.optimized is True


def test_an_empty_skip_list_runs_every_unswitched_step():
    opt = recording(skip_optimizations=[])
    opt.optimize()
    assert opt.calls == UNSWITCHED


@pytest.mark.parametrize("key", SKIP_KEYS)
def test_each_skip_key_turns_off_its_whole_step(key):
    opt = recording(skip_optimizations=[key])
    opt.optimize()
    assert opt.calls == without(key)


@pytest.mark.parametrize("skip", [
    ["relu6_optimization", "RELU6", "const_combine ", "conv"],  # no skip keys
    ("conv_bn", "mm_bn"),
    {"conv_bn", "mm_bn"},
    {"conv_bn": 1, "mm_bn": 0},
])
def test_skip_keys_are_whole_strings_in_any_container(skip):
    opt = recording(skip_optimizations=skip)
    opt.optimize()
    keys = [k for k in ("conv_bn", "mm_bn") if k in skip]
    assert opt.calls == without(*keys)


SWITCHES = [
    ("panel_shuffle", "armv8", True), ("panel_shuffle", "", False), ("panel_shuffle", None, False),
    ("panel_shuffle", 0, False),
    ("quant_tensor", True, True), ("quant_tensor", 1, True), ("quant_tensor", False, False),
    ("quant_channel", True, True), ("quant_channel", [], False),
    ("activation_datatype", "uint8", True), ("activation_datatype", "UINT8", False),
    ("activation_datatype", " uint8", False), ("activation_datatype", b"uint8", False),
    ("activation_datatype", None, False),
    ("transpose_conv_filter_datatype", "uint8", True),
    ("transpose_conv_filter_datatype", "none", False),
    ("transpose_conv_filter_datatype", "", True), ("transpose_conv_filter_datatype", None, True),
    ("input_type", "int8", True), ("input_type", "none", False), ("input_type", "uint8", True),
    ("output_type", "float32", True), ("output_type", "none", False),
    ("output_type", "int8", True),
]


@pytest.mark.parametrize("option, value, runs", SWITCHES)
def test_option_switches(option, value, runs):
    opt = recording(skip_optimizations=[])
    setattr(opt, option, value)  # changed after construction: the gate reads the attribute
    opt.optimize()
    expected = [p for key, passes in STEPS
                if not (key or "").startswith("@") or (runs and key == "@" + option)
                for p in passes]
    assert opt.calls == expected


def test_gates_are_read_afresh_before_each_step():
    opt = recording()
    opt.hooks["const_unary_binary_optimization"] = lambda o: o.skip_optimizations.append("relu6")
    opt.hooks["conv_add_zero_bias"] = lambda o: setattr(o, "quant_tensor", True)
    opt.hooks["matmul_add_optimization"] = lambda o: o.skip_optimizations.append("matmul_dense")
    opt.hooks["batchnorm_removal_optimization"] = lambda o: o.skip_optimizations.remove("conv_mul4")
    opt.optimize()
    # The "conv_mul4" step runs once its key is gone; a step's passes share one gate, so the later
    # passes of the "matmul_dense" step still run.
    expected = without("relu6")
    expected.insert(expected.index("clean_zero_point"), "to_tensor_quant")
    assert opt.calls == expected


def test_optimize_runs_the_pipeline_at_most_once():
    opt = recording()
    opt.optimize()
    del opt.calls[:]
    opt.skip_optimizations, opt.input_type = [], "uint8"
    opt.optimize()
    assert opt.calls == [] and opt.optimized is True


def test_optimize_network_runs_without_the_flag():
    opt = recording()
    opt.optimize_network()
    opt.optimize_network()
    assert opt.calls == without("conv_mul4") * 2 and opt.optimized is False


class Boom(Exception):
    pass


@pytest.mark.parametrize("failing", ["const_unary_binary_optimization", "matmul_add_zero_bias",
                                     "clean_zero_point"])
def test_an_error_stops_the_run_and_a_rerun_is_refused(failing):
    opt = recording()

    def fail(o):
        raise Boom(failing)

    opt.hooks[failing] = fail
    with pytest.raises(Boom):
        opt.optimize()
    default = without("conv_mul4")
    assert opt.calls == default[:default.index(failing) + 1]
    assert opt.optimized is False

    del opt.calls[:]
    with pytest.raises(ValueError, match="failed"):
        opt.optimize()
    assert opt.calls == [] and opt.optimized is False


def test_a_failed_direct_pipeline_run_makes_optimize_refuse():
    opt = recording()
    opt.hooks["relu6_optimization"] = lambda o: (_ for _ in ()).throw(Boom())
    with pytest.raises(Boom):
        opt.optimize_network()
    del opt.calls[:]
    with pytest.raises(ValueError, match="failed"):
        opt.optimize()
    assert opt.calls == [] and opt.optimized is False


def test_optimize_after_a_complete_direct_run_runs_the_pipeline():
    # A direct run does not set the flag, so `optimize` still runs every step once.
    opt = recording()
    opt.optimize_network()
    del opt.calls[:]
    opt.optimize()
    assert opt.calls == without("conv_mul4") and opt.optimized is True


def test_a_skip_list_without_membership_fails_before_any_pass():
    opt = recording(skip_optimizations=5)
    with pytest.raises(TypeError):
        opt.optimize()
    assert opt.calls == [] and opt.optimized is False
    # No pass touched the graph, so a corrected run is not refused.
    opt.skip_optimizations = ["conv_mul4"]
    opt.optimize()
    assert opt.calls == without("conv_mul4") and opt.optimized is True


BOUNDARY_MESSAGE = '{} must be "float32", "int8", "uint8" or "none", not {!r}'


class OwnBoundaries(Recording):
    """Records every pass but the two boundary passes, which stay the class's own."""
    adjust_input_type = vars(QuorvaneOptimizer)["adjust_input_type"]
    adjust_output_type = vars(QuorvaneOptimizer)["adjust_output_type"]


@pytest.mark.parametrize("option, value", [
    ("input_type", "NONE"), ("input_type", 0), ("input_type", "float16"),
    ("output_type", b"none"), ("output_type", None),
])
@pytest.mark.parametrize("entry", ["optimize", "optimize_network"])
def test_a_boundary_type_outside_the_vocabulary_is_refused_before_any_pass(option, value, entry):
    opt = recording(base=OwnBoundaries)
    setattr(opt, option, value)
    with pytest.raises(ValueError, match="^" + re.escape(BOUNDARY_MESSAGE.format(option, value)) + "$"):
        getattr(opt, entry)()
    assert opt.calls == [] and opt.optimized is False
    # Nothing ran, so the corrected option is not refused.
    setattr(opt, option, "float32")
    opt.optimize()
    assert opt.optimized is True and opt.calls == without("conv_mul4")


@pytest.mark.parametrize("replaced_in", ["subclass", "instance", "another object's pass"])
@pytest.mark.parametrize("option", ["input_type", "output_type"])
def test_a_replaced_boundary_pass_decides_which_values_it_takes(option, replaced_in):
    """Only the class's own boundary pass is held to its vocabulary: a replacement may take
    "float16"; the other boundary option, read by the class's own pass, is still checked."""
    other = "output_type" if option == "input_type" else "input_type"
    pass_name = passes_of("@" + option)[0]
    if replaced_in == "subclass":
        opt = recording(**{option: "float16"})      # Recording replaces every pass
    else:
        opt = recording(base=OwnBoundaries, **{option: "float16"})
        if replaced_in == "instance":
            setattr(opt, pass_name, lambda: opt.calls.append(getattr(opt, option)))
        else:  # the class's own function, bound to another object, which reads its own option
            setattr(opt, pass_name, getattr(recording(base=OwnBoundaries), pass_name))
    opt.optimize()
    assert opt.optimized is True
    if replaced_in != "another object's pass":
        assert (pass_name if replaced_in == "subclass" else "float16") in opt.calls

    opt = recording(base=OwnBoundaries, **{option: "float16", other: "float16"})
    setattr(opt, pass_name, lambda: None)
    with pytest.raises(ValueError, match="^" + re.escape(BOUNDARY_MESSAGE.format(other, "float16"))):
        opt.optimize()
    assert opt.calls == []


# An array compares element by element, so neither its truth nor its equality is one answer.
@pytest.mark.parametrize("option", ["panel_shuffle", "activation_datatype",
                                    "transpose_conv_filter_datatype", "quant_tensor", "quant_channel"])
def test_an_option_whose_gate_cannot_be_read_fails_before_any_pass(option):
    opt = recording()
    setattr(opt, option, np.array(["uint8", "none"]))
    with pytest.raises(ValueError, match="ambiguous"):
        opt.optimize()
    assert opt.calls == []
    setattr(opt, option, "uint8" if option.endswith("datatype") else False)
    opt.optimize()
    assert opt.optimized is True


def conv_relu_model(**options):
    nodes = [("in", {"op": "input", "output_shape": [1, 2, 2, 2]}), ("w", const(np.ones((1, 1, 2, 3)))),
             ("conv", {"op": "conv", "input": "in", "filter": "w", "groups": 1,
                       "output_shape": [1, 2, 2, 3]}),
             ("relu", {"op": "relu", "x": "conv", "output_shape": [1, 2, 2, 3]})]
    return make_optimizer(build_graph(nodes), ["in"], ["relu"], **options)


def model_state(opt):
    g = opt.pj_nx_graph
    return [(n, dict(r)) for n, r in g.nodes(data=True)], list(g.edges), dict(opt.tensor_dict)


def test_a_bad_boundary_type_leaves_the_real_model_untouched_and_optimizable():
    opt = conv_relu_model(output_type="float16")
    before = model_state(opt)
    with pytest.raises(ValueError, match="^output_type must be"):
        opt.optimize()
    assert model_state(opt) == before and opt.optimized is False
    opt.output_type = "none"
    opt.optimize()
    assert opt.optimized is True
    assert opt.pj_nx_graph.nodes["relu"]["op"] == "conv"


class Unhashable(Recording):
    """Defining __eq__ without __hash__ makes instances unhashable."""

    def __eq__(self, other):
        return self is other


def test_an_unhashable_subclass_runs_and_a_failure_keeps_its_own_error():
    opt = recording(base=Unhashable)
    with pytest.raises(TypeError):
        hash(opt)
    opt.optimize()
    assert opt.calls == without("conv_mul4") and opt.optimized is True

    opt = recording(base=Unhashable)
    attributes = set(vars(opt))

    def fail(o):
        raise Boom("the pass's own error")

    opt.hooks["conv_add_zero_bias"] = fail
    with pytest.raises(Boom, match="the pass's own error"):
        opt.optimize()
    del opt.calls[:]
    with pytest.raises(ValueError, match="failed"):
        opt.optimize()
    assert opt.calls == [] and set(vars(opt)) == attributes


def test_the_record_of_a_failed_run_does_not_keep_the_object_alive():
    opt = recording(base=Unhashable)
    opt.hooks["scale_zero_to_list"] = lambda o: (_ for _ in ()).throw(Boom())
    with pytest.raises(Boom):
        opt.optimize()
    gone = weakref.ref(opt)
    del opt
    gc.collect()
    assert gone() is None
    # A new object is not mistaken for the failed one.
    fresh = recording(base=Unhashable)
    fresh.optimize()
    assert fresh.optimized is True


@pytest.mark.parametrize("shape", ["3", 3, ["3"], [1, 2.0, 2, 3]])
def test_a_wrong_typed_record_value_is_named(shape):
    opt = conv_relu_model()
    opt.pj_nx_graph.nodes["conv"]["output_shape"] = shape
    with pytest.raises(TypeError) as caught:
        opt.optimize()
    assert str(caught.value) == f"node 'conv': 'output_shape' must be a list of integers, not {shape!r}"


def _q(datatype=np.int8):
    return dict(datatype=np.dtype(datatype), quant_scale=np.array([0.5], np.float32),
                zero_point=np.array([0], datatype), quant_axis=0)


def _bn_params():
    return [(f"p_{key}", const(np.full(4, 0.5 if key != "epsilon" else 1e-3, np.float32)))
            for key in ("mean", "variance", "scale", "offset", "epsilon")]


# (pass, options, nodes, outputs, the node whose `output_shape` is "3")
WRONG_SHAPE_CASES = {
    "constant reshape": ("const_unary_binary_optimization", {}, [
        ("k", const(np.arange(4.0))), ("r", dict(op="reshape", input="k", output_shape=[2, 2]))],
        ["r"], "r"),
    "upsampling concat": ("concat_to_resize_optimization_form1", {}, [
        ("x", dict(op="input", output_shape=[1, 2, 2, 3])),
        ("c", dict(op="concat", values=["x", "x"], axis=3, output_shape=[1, 2, 2, 6]))],
        ["c"], "c"),
    "upsampling reshape input": ("concat_to_resize_optimization_form2", {}, [
        ("x", dict(op="input", output_shape=[1, 2, 2, 3])),
        ("r", dict(op="reshape", input="x", output_shape=[1, 2, 2, 1, 3]))], ["r"], "x"),
    "spatial mean": ("mean_reduce_to_avg_pool_optimization", {}, [
        ("x", dict(op="input", output_shape=[1, 4, 4, 3])),
        ("m", dict(op="mean_reduce", input="x", axes=[1, 2], output_shape=[1, 3])),
        ("r", dict(op="relu", x="m", output_shape=[1, 3]))], ["r"], "m"),
    "matmul before an add": ("matmul_add_optimization", {}, [
        ("a", dict(op="input", output_shape=[1, 4])), ("w", const(np.ones((4, 2)))),
        ("mm", dict(op="matmul", A="a", B="w", transposeA=False, transposeB=False,
                    output_shape=[1, 2])),
        ("k", const(np.ones(2))), ("s", dict(op="add", x="mm", y="k", output_shape=[1, 2]))],
        ["s"], "mm"),
    "linear weight": ("linear_to_dense_optimization", {}, [
        ("a", dict(op="input", output_shape=[1, 4])), ("w", const(np.ones((2, 4)))),
        ("l", dict(op="linear", A="a", B="w", output_shape=[1, 2]))], ["l"], "w"),
    "quantized sigmoid": ("sigmoid_expansion_optimization", {}, [
        ("a", dict(op="input", output_shape=[1, 4], **_q())),
        ("s", dict(op="sigmoid", x="a", output_shape=[1, 4], **_q()))], ["s"], "s"),
    "float input made int8": ("adjust_input_type", dict(input_type="int8"), [
        ("a", dict(op="input", output_shape=[1, 4])),
        ("r", dict(op="relu", x="a", output_shape=[1, 4]))], ["r"], "a"),
    "int8 output made float": ("adjust_output_type", dict(output_type="float32"), [
        ("a", dict(op="input", output_shape=[1, 4], **_q())),
        ("q", dict(op="relu", x="a", output_shape=[1, 4], **_q()))], ["q"], "q"),
    "batch normalization": ("batchnorm_removal_optimization", {}, [
        ("in", dict(op="input", output_shape=[1, 4])), *_bn_params(),
        ("bn", dict(op="batch_normalization", input="in", output_shape=[1, 4],
                    **{key: f"p_{key}" for key in ("mean", "variance", "scale", "offset",
                                                   "epsilon")}))], ["bn"], "bn"),
}


@pytest.mark.parametrize("run_pass, options, nodes, outputs, node", WRONG_SHAPE_CASES.values(),
                         ids=WRONG_SHAPE_CASES.keys())
def test_a_pass_names_the_node_of_a_wrong_typed_output_shape(run_pass, options, nodes, outputs,
                                                             node):
    opt = make_optimizer(build_graph(nodes), [nodes[0][0]], outputs, **options)
    g = opt.pj_nx_graph
    g.nodes[node]["output_shape"] = "3"
    before = [(n, repr(r)) for n, r in g.nodes(data=True)], list(g.edges), list(opt.orig_outputs)
    with pytest.raises(TypeError) as caught:
        getattr(opt, run_pass)()
    assert str(caught.value) == f"node '{node}': 'output_shape' must be a list of integers, not '3'"
    assert ([(n, repr(r)) for n, r in g.nodes(data=True)], list(g.edges),
            list(opt.orig_outputs)) == before
