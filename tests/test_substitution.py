"""Operator substitution: zero-slope prelu, relu6, epsilon guards, square powers, spatial means and
the two concat forms of 2x nearest upsampling."""

import contextlib
import copy
import random

import numpy as np
import pytest

import harness
from conftest import build_graph, const, make_optimizer
from harness import consumers

F32 = np.float32
MEAN_WARNING = "WARNING: Unable to change mean_reduce to avg_pool                     for an output layer.\n"


def inp(shape, **record):
    return dict(op="input", output_shape=list(shape), datatype=F32, **record)


def model(nodes, outputs, inputs=("in",), edges=None, **options):
    return make_optimizer(build_graph(nodes, edges), inputs, outputs, **options)


def rec(opt, name):
    return opt.pj_nx_graph.nodes[name]


def quantized(stored, dtype, scale, zero, axis=0):
    """A constant of stored integers with the fields that map them to real numbers."""
    return const(stored, dtype, datatype=np.dtype(dtype), quant_scale=np.asarray(scale, F32).reshape(-1),
                 zero_point=np.asarray(zero, np.int64).reshape(-1), quant_axis=axis)


def real_numbers(obj):
    """A copy of the model whose quantized constants hold the real numbers they stand for,
    scale x (stored - zero point), per axis where the fields have several entries."""
    m = harness.snapshot(obj)
    for name, r in m.graph.nodes(data=True):
        if r.get("op") != "constant" or "quant_scale" not in r:
            continue
        stored = np.asarray(m.tensor_dict[name], np.float64)
        scale = np.ravel(r["quant_scale"]).astype(np.float64)
        zero = np.ravel(r["zero_point"]).astype(np.float64)
        shape = [1] * stored.ndim
        if scale.size > 1 or zero.size > 1:
            shape[r["quant_axis"]] = -1
        m.tensor_dict[name] = (scale.reshape(shape) * (stored - zero.reshape(shape))).astype(F32)
    return m


@contextlib.contextmanager
def keeps_real_outputs(opt, **options):
    """As harness.keeps_outputs, with quantized constants read by their real values."""
    before = real_numbers(opt)
    yield
    harness.check_consistency(opt)
    harness.assert_same_outputs(before, real_numbers(opt), **options)


def unchanged(opt, run, consistent=True):
    """`run` leaves the model alone; with `consistent`, the model is also a sound one, so that the
    pass passed it by for the reason the test gives."""
    with harness.untouched(opt):
        run()
    if consistent:
        harness.check_consistency(opt)


# ---------------------------------------------------------------------------------------------
# prelu with all-zero slopes


def prelu_model(slopes, *, scales_node=None, outputs=("out",)):
    scales = scales_node or ("s", const(slopes))
    return model([("in", inp([1, 2, 3])), scales,
                  ("p", dict(op="prelu", x="in", scales="s", output_shape=[1, 2, 3], datatype=F32)),
                  ("out", dict(op="tanh", x="p", output_shape=[1, 2, 3]))], list(outputs))


def test_prelu_with_zero_slopes_becomes_relu():
    opt = prelu_model([0.0, -0.0, 0.0])
    with harness.keeps_outputs(opt):
        opt.prelu_to_relu_optimization()
    assert list(opt.pj_nx_graph.nodes) == ["in", "p", "out"]
    assert rec(opt, "p") == dict(op="relu", x="in", output_shape=[1, 2, 3], datatype=F32)
    assert consumers(opt, "p") == ["out"]
    assert "s" in opt.tensor_dict


@pytest.mark.parametrize("case", ["one non-zero", "nan", "computed slopes"])
def test_prelu_that_is_not_a_plain_relu_stays(case):
    if case == "computed slopes":
        opt = prelu_model(None, scales_node=("s", dict(op="relu", x="in", output_shape=[3])))
    else:
        opt = prelu_model([0.0, 0.5 if case == "one non-zero" else np.nan, 0.0])
    unchanged(opt, opt.prelu_to_relu_optimization)


@pytest.mark.parametrize("other, kept", [
    # a second all-zero prelu: the shared constant goes once both are rewritten
    (("p2", dict(op="prelu", x="in", scales="s", output_shape=[1, 2, 3])), False),
    # another reader keeps the constant
    (("a", dict(op="add", x="in", y="s", output_shape=[1, 2, 3])), True),
])
def test_prelu_shared_slope_constant(other, kept):
    opt = model([("in", inp([1, 2, 3])), ("s", const([0.0, 0.0, 0.0])),
                 ("p", dict(op="prelu", x="in", scales="s", output_shape=[1, 2, 3])), other],
                ["p", other[0]])
    with harness.keeps_outputs(opt):
        opt.prelu_to_relu_optimization()
    assert rec(opt, "p")["op"] == "relu"
    assert ("s" in opt.pj_nx_graph) == kept
    if kept:
        assert consumers(opt, "s") == ["a"]


@pytest.mark.parametrize("slopes, dtype, scale, zero, axis, relu", [
    ([128, 128, 128], np.uint8, [0.1], [128], 0, True),  # stored 128 at zero point 128 is 0
    ([0, 0, 0], np.int8, [0.1], [5], 0, False),  # stored 0 at zero point 5 is -0.5
    ([128, 130, 7], np.uint8, [0.1, 0.2, 0.3], [128, 130, 7], 0, True),
    ([128, 130, 7], np.uint8, [0.1, 0.2, 0.3], [128], 0, False),
    ([[[5, 6, 7]]], np.int8, [0.1, 0.2, 0.3], [5, 6, 7], -1, True),
    ([[[5, 6, 7]]], np.int8, [0.1], [5, 6, 7], 2, True),
])
def test_prelu_reads_quantized_slopes_by_their_real_values(slopes, dtype, scale, zero, axis, relu):
    opt = prelu_model(None, scales_node=("s", quantized(slopes, dtype, scale, zero, axis)))
    with keeps_real_outputs(opt):
        opt.prelu_to_relu_optimization()
    assert rec(opt, "p")["op"] == ("relu" if relu else "prelu")
    assert ("s" in opt.pj_nx_graph) != relu


def test_prelu_with_quantization_fields_that_do_not_fit_its_slopes_stays():
    # Two scales for three slopes along the axis: what the slopes stand for is not known.
    opt = prelu_model(None, scales_node=("s", quantized([128, 128, 128], np.uint8, [0.1, 0.2], [128])))
    unchanged(opt, opt.prelu_to_relu_optimization)


def test_prelu_keeps_a_slope_constant_it_still_reads_or_that_is_an_output():
    # The slope constant is also the data input: the edge stays. A listed output stays a node.
    opt = model([("s", const([0.0, 0.0])),
                 ("p", dict(op="prelu", x="s", scales="s", output_shape=[2])),
                 ("z", const([0.0, 0.0])), ("in", inp([2])),
                 ("q", dict(op="prelu", x="in", scales="z", output_shape=[2]))], ["p", "q", "z"])
    opt.prelu_to_relu_optimization()
    harness.check_consistency(opt)
    assert rec(opt, "p") == dict(op="relu", x="s", output_shape=[2])
    assert consumers(opt, "s") == ["p"]
    assert rec(opt, "q")["op"] == "relu" and "z" in opt.pj_nx_graph and consumers(opt, "z") == []


@pytest.mark.parametrize("held", [list, tuple], ids=["list", "tuple"])
def test_prelu_keeps_a_slope_constant_its_values_still_name(held):
    # The record lists the slope constant under `values` too, in the sequence an importer gave:
    # the edge stays and so does the constant.
    opt = model([("s", const([0.0, 0.0])), ("in", inp([2])),
                 ("p", dict(op="prelu", x="in", scales="s", values=held(["s"]), output_shape=[2]))],
                ["p"])
    opt.prelu_to_relu_optimization()
    assert rec(opt, "p")["op"] == "relu" and "scales" not in rec(opt, "p")
    assert "s" in opt.pj_nx_graph and consumers(opt, "s") == ["p"]


# ---------------------------------------------------------------------------------------------
# relu clipped by min with 6

WIDE = {"in": np.linspace(-10, 10, 24, dtype=F32).reshape(1, 4, 6)}


def relu6_model(bound=6.0, *, bound_dtype=F32, bound_node=None, bound_first=False, outputs=("out",),
                extra=()):
    m = dict(op="min", x="c", y="r") if bound_first else dict(op="min", x="r", y="c")
    if bound_node is None:
        bound_node = const(bound, bound_dtype) if np.ndim(bound) else const([bound], bound_dtype)
    return model([("in", inp([1, 4, 6])), ("r", dict(op="relu", x="in", output_shape=[1, 4, 6])),
                  ("c", bound_node),
                  ("m", dict(m, output_shape=[1, 4, 6], datatype=F32)),
                  ("out", dict(op="tanh", x="m", output_shape=[1, 4, 6])), *extra], list(outputs))


@pytest.mark.parametrize("bound_first", [False, True])
def test_relu_min_6_becomes_relu6(bound_first):
    opt = relu6_model(bound_first=bound_first)
    with harness.keeps_outputs(opt, feeds=WIDE):
        opt.relu6_optimization()
    assert list(opt.pj_nx_graph.nodes) == ["in", "r", "out"]
    assert rec(opt, "r") == dict(op="relu6", x="in", output_shape=[1, 4, 6])
    assert rec(opt, "out")["x"] == "r"
    assert opt.relabeled_names == {"m": "r"}
    assert "c" in opt.tensor_dict


def test_relu6_integer_bound_folds():
    opt = relu6_model(6, bound_dtype=np.int32)
    opt.relu6_optimization()
    harness.check_consistency(opt)
    assert rec(opt, "r")["op"] == "relu6" and "m" not in opt.pj_nx_graph


@pytest.mark.parametrize("stored, dtype, scale, zero, folds", [
    (6, np.int8, 0.5, 0, False),  # stands for 3.0: the min clips at 3
    (12, np.int8, 0.5, 0, True),
    (134, np.uint8, 1.0, 128, True),
    (6, np.uint8, 1.0, 128, False),  # stands for -122
    (60, np.int8, 0.1, 0, True),  # 60 steps of the float32 scale 0.1 are 6.0 in float32
])
def test_relu6_reads_a_quantized_bound_by_its_real_value(stored, dtype, scale, zero, folds):
    opt = relu6_model(bound_node=quantized([stored], dtype, scale, zero))
    with keeps_real_outputs(opt, feeds=WIDE):
        opt.relu6_optimization()
    assert rec(opt, "r")["op"] == ("relu6" if folds else "relu")
    assert ("m" in opt.pj_nx_graph) != folds


@pytest.mark.parametrize("fields", [
    dict(quant_scale=np.array([0.5], F32), quant_axis=0),  # no zero point: it counts as 0
    dict(quant_scale=np.array([0.5, 0.5], F32), zero_point=np.array([0, 0]), quant_axis=0),  # no fit
    dict(quant_scale=None, zero_point=None, quant_axis=0),
])
def test_relu6_quantized_bound_read_as_stored_never_folds(fields):
    # A stored 6 whose real value is other, or unknown, is no clip at 6.
    opt = relu6_model(bound_node=const([6], np.int8, **fields))
    unchanged(opt, opt.relu6_optimization)


@pytest.mark.parametrize("variant", ["6.5", "shape [1, 1]", "computed bound", "second consumer",
                                     "relu is an output"])
def test_relu6_leaves_other_pairs(variant):
    if variant == "6.5":
        opt = relu6_model(6.5)
    elif variant == "shape [1, 1]":
        opt = relu6_model(np.array([[6.0]]))
    elif variant == "computed bound":
        opt = model([("in", inp([1])), ("r", dict(op="relu", x="in", output_shape=[1])),
                     ("c", dict(op="tanh", x="in", output_shape=[1])),
                     ("m", dict(op="min", x="r", y="c", output_shape=[1]))], ["m"])
    elif variant == "second consumer":
        opt = relu6_model(extra=[("t", dict(op="tanh", x="r", output_shape=[1, 4, 6]))],
                          outputs=("out", "t"))
    else:
        # Folding would clip the values of the relu's own output.
        opt = relu6_model(outputs=("out", "r"))
    unchanged(opt, opt.relu6_optimization)


@pytest.mark.parametrize("other, left", [
    (("m2", dict(op="min", x="r2", y="c", output_shape=[2])), []),
    (("a", dict(op="add", x="in", y="c", output_shape=[2])), ["a"]),
])
def test_relu6_shared_bound_constant_stays(other, left):
    opt = model([("in", inp([2])), ("c", const([6.0])),
                 ("r", dict(op="relu", x="in", output_shape=[2])),
                 ("m", dict(op="min", x="r", y="c", output_shape=[2])),
                 ("r2", dict(op="relu", x="in", output_shape=[2])), other],
                ["m", other[0]])
    opt.relu6_optimization()
    harness.check_consistency(opt)
    assert consumers(opt, "c") == left


def test_relu6_takes_the_name_of_a_min_that_is_an_output():
    # The min is an output and has a consumer; both read the relu6 node under the min's name.
    opt = relu6_model(outputs=("m", "out"))
    with harness.keeps_outputs(opt, feeds=WIDE):
        opt.relu6_optimization()
    assert list(opt.pj_nx_graph.nodes) == ["in", "out", "m"]
    assert rec(opt, "m")["op"] == "relu6" and rec(opt, "out")["x"] == "m"
    assert "r" not in opt.pj_nx_graph
    assert opt.relabeled_names == {"m": "r"}


def test_relu6_chain_of_two_mins_folds_the_first_only():
    opt = model([("in", inp([1, 4, 6])), ("c", const([6.0])),
                 ("r", dict(op="relu", x="in", output_shape=[1, 4, 6])),
                 ("m1", dict(op="min", x="r", y="c", output_shape=[1, 4, 6])),
                 ("m2", dict(op="min", x="m1", y="c", output_shape=[1, 4, 6]))], ["m2"])
    with harness.keeps_outputs(opt, feeds=WIDE):
        opt.relu6_optimization()
    assert rec(opt, "m2") == dict(op="min", x="r", y="c", output_shape=[1, 4, 6])
    assert "m1" not in opt.pj_nx_graph and consumers(opt, "c") == ["m2"]


def test_relu6_min_that_does_not_name_its_relu_fails_before_any_change():
    # "r" folds first in node order; "r2" feeds a min that names it nowhere.
    opt = relu6_model(outputs=("out", "m2"), extra=[
        ("r2", dict(op="relu", x="in", output_shape=[1, 4, 6])),
        ("m2", dict(op="min", x="in", y="c", output_shape=[1, 4, 6]))])
    opt.pj_nx_graph.add_edge("r2", "m2")
    with harness.untouched(opt):
        with pytest.raises(ValueError) as err:
            opt.relu6_optimization()
    assert str(err.value) == "Node r2 does not exist as an input to the min node m2"
    assert opt.relabeled_names == {}


# ---------------------------------------------------------------------------------------------
# epsilon guard before rsqrt


def rsqrt_model(*, y=("e", const([1e-5])), x="in", rsqrt_keys=None, extra=(), outputs=("q",)):
    return model([("in", inp([1, 8])), y,
                  ("mx", dict(op="max", x=x, y=y[0], output_shape=[1, 8])),
                  ("q", dict(op="rsqrt", x="mx", output_shape=[1, 8], **(rsqrt_keys or {}))),
                  ("out", dict(op="tanh", x="q", output_shape=[1, 8])), *extra], list(outputs))


def test_rsqrt_takes_the_max_bound_as_epsilon():
    opt = rsqrt_model(outputs=("out",))
    with harness.keeps_outputs(opt):
        opt.rsqrt_eps_optimization()
    assert list(opt.pj_nx_graph.nodes) == ["in", "q", "out"]
    assert rec(opt, "q") == dict(op="rsqrt", x="in", output_shape=[1, 8], epsilon=F32(1e-5))
    assert type(rec(opt, "q")["epsilon"]) is F32
    assert consumers(opt, "in") == ["q"] and consumers(opt, "q") == ["out"]
    assert "e" in opt.tensor_dict


@pytest.mark.parametrize("existing, expected", [(1e-9, F32(1e-5)), (0.25, 0.25)])
def test_rsqrt_epsilon_keeps_the_larger_bound(existing, expected):
    # The larger of an existing epsilon and the folded bound is what bounded the input before.
    opt = rsqrt_model(rsqrt_keys=dict(epsilon=existing))
    with harness.keeps_outputs(opt):
        opt.rsqrt_eps_optimization()
    assert rec(opt, "q")["epsilon"] == expected


@pytest.mark.parametrize("stored, dtype, scale, zero, existing", [
    (3, np.int8, 1e-3, 0, None),  # stands for 0.003, not 3
    (130, np.uint8, 1e-4, 128, None),  # stands for 0.0002
    (3, np.int8, 1e-3, 0, 1.0),  # the existing bound of 1.0 is the larger one
])
def test_rsqrt_epsilon_is_the_real_value_of_a_quantized_bound(stored, dtype, scale, zero, existing):
    opt = rsqrt_model(y=("e", quantized([stored], dtype, scale, zero)),
                      rsqrt_keys=None if existing is None else dict(epsilon=existing))
    feeds = {"in": np.array([[-1e-3, 0, 1e-5, 1e-4, 2e-3, 1e-2, 0.5, 2.0]], F32)}
    with keeps_real_outputs(opt, feeds=feeds):
        opt.rsqrt_eps_optimization()
    epsilon = rec(opt, "q")["epsilon"]
    if existing is None:
        assert type(epsilon) is F32
        assert epsilon == F32(np.float64(F32(scale)) * (stored - zero))
    else:
        assert epsilon == existing
    assert "mx" not in opt.pj_nx_graph


@pytest.mark.parametrize("variant", ["second consumer", "consumer not rsqrt", "no consumer",
                                     "computed bound", "bound shape [2]", "bound shape [1, 1]",
                                     "bound in x only", "x names no node", "max is an output"])
def test_rsqrt_guard_left_alone(variant):
    if variant == "second consumer":
        opt = rsqrt_model(extra=[("t", dict(op="tanh", x="mx", output_shape=[1, 8]))])
    elif variant == "consumer not rsqrt":
        opt = model([("in", inp([1, 8])), ("e", const([1e-5])),
                     ("mx", dict(op="max", x="in", y="e", output_shape=[1, 8])),
                     ("q", dict(op="sqrt", x="mx", output_shape=[1, 8]))], ["q"])
    elif variant == "no consumer":
        opt = model([("in", inp([1, 8])), ("e", const([1e-5])),
                     ("mx", dict(op="max", x="in", y="e", output_shape=[1, 8]))], ["mx"])
    elif variant == "computed bound":
        opt = rsqrt_model(y=("e", dict(op="tanh", x="in", output_shape=[1])))
    elif variant == "bound shape [2]":
        opt = rsqrt_model(y=("e", const([1e-5, 1e-5])))
    elif variant == "bound shape [1, 1]":
        opt = rsqrt_model(y=("e", const([[1e-5]])))
    elif variant == "bound in x only":
        opt = model([("in", inp([1, 8])), ("e", const([1e-5])),
                     ("mx", dict(op="max", x="e", y="in", output_shape=[1, 8])),
                     ("q", dict(op="rsqrt", x="mx", output_shape=[1, 8]))], ["q"])
    elif variant == "x names no node":
        # The fold would give the rsqrt an input that is no node.
        opt = rsqrt_model(x="nowhere")
        opt.pj_nx_graph.remove_node("nowhere")
    else:
        opt = rsqrt_model(outputs=("q", "mx"))
    unchanged(opt, opt.rsqrt_eps_optimization, consistent=variant != "x names no node")


def test_rsqrt_both_operands_scalar_constants():
    opt = model([("c1", const([4.0])), ("c2", const([9.0])),
                 ("mx", dict(op="max", x="c1", y="c2", output_shape=[1])),
                 ("q", dict(op="rsqrt", x="mx", output_shape=[1]))], ["q"], inputs=())
    with harness.keeps_outputs(opt):
        opt.rsqrt_eps_optimization()
    assert rec(opt, "q") == dict(op="rsqrt", x="c1", output_shape=[1], epsilon=F32(9.0))
    assert "c2" not in opt.pj_nx_graph and consumers(opt, "c1") == ["q"]


def test_rsqrt_max_of_one_constant_with_itself_keeps_it():
    opt = model([("c", const([4.0])), ("mx", dict(op="max", x="c", y="c", output_shape=[1])),
                 ("q", dict(op="rsqrt", x="mx", output_shape=[1]))], ["q"], inputs=())
    with harness.keeps_outputs(opt):
        opt.rsqrt_eps_optimization()
    assert rec(opt, "q")["x"] == "c" and consumers(opt, "c") == ["q"]


@pytest.mark.parametrize("other, left", [
    (("a", dict(op="add", x="in", y="e", output_shape=[1, 8])), ["a"]),
    (("mx2", dict(op="max", x="in", y="e", output_shape=[1, 8])), []),
])
def test_rsqrt_shared_bound_constant_stays(other, left):
    extra = [other]
    if other[0] == "mx2":
        extra.append(("q2", dict(op="rsqrt", x="mx2", output_shape=[1, 8])))
    opt = rsqrt_model(extra=extra, outputs=("q", extra[-1][0]))
    with harness.keeps_outputs(opt):
        opt.rsqrt_eps_optimization()
    assert "mx" not in opt.pj_nx_graph and consumers(opt, "e") == left
    if other[0] == "mx2":
        assert rec(opt, "q2")["epsilon"] == F32(1e-5) and "mx2" not in opt.pj_nx_graph


@pytest.mark.parametrize("inner_first", [True, False])
def test_rsqrt_nested_guards_fold_the_outer_only(inner_first):
    inner = ("m1", dict(op="max", x="in", y="e1", output_shape=[1, 8]))
    outer = ("m2", dict(op="max", x="m1", y="e2", output_shape=[1, 8]))
    opt = model([("in", inp([1, 8])), ("e1", const([1e-3])), ("e2", const([1e-5])),
                 *([inner, outer] if inner_first else [outer, inner]),
                 ("q", dict(op="rsqrt", x="m2", output_shape=[1, 8]))], ["q"])
    with harness.keeps_outputs(opt):
        opt.rsqrt_eps_optimization()
    assert rec(opt, "q")["x"] == "m1" and rec(opt, "q")["epsilon"] == F32(1e-5)
    assert "m2" not in opt.pj_nx_graph and "m1" in opt.pj_nx_graph


# ---------------------------------------------------------------------------------------------
# square power


def pow_model(exponent, dtype=F32, *, exponent_node=None, extra=(), outputs=("p",)):
    e = exponent_node or ("e", const(exponent, dtype))
    return model([("in", inp([1, 6])), e,
                  ("p", dict(op="pow", x="in", y="e", output_shape=[1, 6], datatype=F32)),
                  *extra], list(outputs))


@pytest.mark.parametrize("dtype", [F32, np.int32, np.int64])
def test_square_power_becomes_mul(dtype):
    opt = pow_model([2], dtype)
    before = harness.snapshot(opt)
    opt.pow_to_mult_optimization()
    harness.check_consistency(opt)
    if dtype is F32:  # an integer exponent makes NumPy's power float64, the product stays float32
        harness.assert_same_outputs(before, opt, rtol=1e-6)
    assert list(opt.pj_nx_graph.nodes) == ["in", "p"]
    assert rec(opt, "p") == dict(op="mul", x="in", y="in", output_shape=[1, 6], datatype=F32)
    assert consumers(opt, "in") == ["p"] and opt.orig_outputs == ["p"]
    assert "e" in opt.tensor_dict


@pytest.mark.parametrize("exponent", [[3.0], [0.5], [-2.0], [np.nan], [[2.0]], [2.0, 2.0]])
def test_other_powers_stay(exponent):
    opt = pow_model(exponent)
    unchanged(opt, opt.pow_to_mult_optimization)


@pytest.mark.parametrize("stored, dtype, scale, zero, squares", [
    (4, np.int8, 0.5, 0, True),
    (2, np.int8, 0.5, 0, False),  # stands for 1.0
    (130, np.uint8, 1.0, 128, True),
    (2, np.int8, 1.0, 1, False),  # stands for 1.0
])
def test_pow_reads_a_quantized_exponent_by_its_real_value(stored, dtype, scale, zero, squares):
    opt = pow_model(None, exponent_node=("e", quantized([stored], dtype, scale, zero)))
    with keeps_real_outputs(opt, rtol=1e-6):
        opt.pow_to_mult_optimization()
    assert rec(opt, "p")["op"] == ("mul" if squares else "pow")


def test_power_with_computed_exponent_stays():
    opt = pow_model(None, exponent_node=("e", dict(op="tanh", x="in", output_shape=[1])))
    unchanged(opt, opt.pow_to_mult_optimization)


@pytest.mark.parametrize("other, left", [
    (("p2", dict(op="pow", x="in", y="e", output_shape=[1, 6])), []),
    (("a", dict(op="add", x="in", y="e", output_shape=[1, 6])), ["a"]),
])
def test_pow_shared_exponent(other, left):
    opt = pow_model([2.0], extra=[other], outputs=("p", other[0]))
    with harness.keeps_outputs(opt, rtol=1e-6):
        opt.pow_to_mult_optimization()
    assert rec(opt, "p")["op"] == "mul"
    assert ("e" in opt.pj_nx_graph) == bool(left)
    if left:
        assert consumers(opt, "e") == left
    else:
        assert rec(opt, "p2")["op"] == "mul"


def test_pow_of_the_exponent_itself_keeps_it():
    opt = model([("e", const([2.0])), ("p", dict(op="pow", x="e", y="e", output_shape=[1]))],
                ["p"], inputs=())
    with harness.keeps_outputs(opt):
        opt.pow_to_mult_optimization()
    assert rec(opt, "p") == dict(op="mul", x="e", y="e", output_shape=[1])
    assert consumers(opt, "e") == ["p"]


# ---------------------------------------------------------------------------------------------
# spatial mean


def mean_model(*, axes=(1, 2), out_shape=(1, 512), readers=("a",), in_shape=(1, 7, 7, 512),
               mean_keys=None, outputs=None, extra=()):
    nodes = [("in", inp(in_shape)),
             ("m", dict(op="mean_reduce", input="in", axes=list(axes), output_shape=list(out_shape),
                        **(mean_keys or {})))]
    nodes += [(r, dict(op="tanh", x="m", output_shape=list(out_shape))) for r in readers]
    nodes += list(extra)
    return model(nodes, list(outputs if outputs is not None else readers or ["m"]))


def test_mean_becomes_avg_pool_and_reshape(capsys):
    opt = mean_model(readers=("a", "b"), mean_keys=dict(datatype=F32))
    with harness.keeps_outputs(opt):
        opt.mean_reduce_to_avg_pool_optimization()
    assert capsys.readouterr().out == ""
    assert rec(opt, "m") == dict(op="avg_pool", input="in", output_shape=[1, 1, 1, 512], datatype=F32,
                                 stride=[1, 1, 1, 1], dilation=[1, 1, 1, 1], size=[1, 7, 7, 1])
    assert list(rec(opt, "m_qn_avg_reshape").items()) == [
        ("op", "reshape"), ("input", "m"), ("output_shape", [1, 512]), ("datatype", F32)]
    assert consumers(opt, "m") == ["m_qn_avg_reshape"]
    assert consumers(opt, "m_qn_avg_reshape") == ["a", "b"]
    assert rec(opt, "a")["x"] == rec(opt, "b")["x"] == "m_qn_avg_reshape"


def test_quantized_mean_reshape_shares_quantization_fields():
    scale, zero = np.array([0.1], F32), np.array([3], np.int32)
    opt = mean_model(mean_keys=dict(datatype=np.uint8, quant_scale=scale, zero_point=zero, quant_axis=0))
    opt.mean_reduce_to_avg_pool_optimization()
    harness.check_consistency(opt)
    r = rec(opt, "m_qn_avg_reshape")
    assert list(r) == ["op", "input", "output_shape", "datatype", "quant_scale", "zero_point", "quant_axis"]
    assert r["datatype"] is np.uint8 and r["quant_scale"] is scale and r["zero_point"] is zero


@pytest.mark.parametrize("variant, printed", [
    ("axes [2, 1]", False), ("rank-4 result", False), ("no consumer", True),
    ("other axes, no consumer", False), ("mean is an output", True), ("rank-3 input", False),
])
def test_mean_left_alone(capsys, variant, printed):
    kwargs = {
        "axes [2, 1]": dict(axes=(2, 1)),
        "rank-4 result": dict(out_shape=(1, 1, 1, 512)),
        "no consumer": dict(readers=()),
        "other axes, no consumer": dict(axes=(1,), readers=()),
        # Converting would give the model output the pool's [N, 1, 1, C] shape.
        "mean is an output": dict(outputs=("m", "a")),
        "rank-3 input": dict(in_shape=(1, 7, 512)),
    }[variant]
    opt = mean_model(**kwargs)
    unchanged(opt, opt.mean_reduce_to_avg_pool_optimization)
    assert capsys.readouterr().out == (MEAN_WARNING if printed else "")


def test_mean_reshape_names_are_unique_and_in_scan_order():
    # A node already bears the first mean's reshape name: the new one gets a counter.
    taken = ("m_qn_avg_reshape", dict(op="tanh", x="in", output_shape=[1, 7, 7, 512]))
    second = [("m2", dict(op="mean_reduce", input="in", axes=[1, 2], output_shape=[1, 512])),
              ("b", dict(op="tanh", x="m2", output_shape=[1, 512]))]
    opt = mean_model(extra=[taken, *second], outputs=("a", "b", "m_qn_avg_reshape"))
    with harness.keeps_outputs(opt):
        opt.mean_reduce_to_avg_pool_optimization()
    assert list(opt.pj_nx_graph.nodes)[-2:] == ["m_qn_avg_reshape1", "m2_qn_avg_reshape"]
    assert rec(opt, "m_qn_avg_reshape")["op"] == "tanh"
    assert rec(opt, "a")["x"] == "m_qn_avg_reshape1"


# ---------------------------------------------------------------------------------------------
# concat upsampling, first form

N, H, W, C = 1, 3, 4, 2


def form1_chain(x, prefix, *, c1=None, c2=None, r_shape=(N, 2 * H, 2 * W, C)):
    return [(prefix + "c1", {**dict(op="concat", values=[x, x], axis=3, output_shape=[N, H, W, 2 * C]),
                             **(c1 or {})}),
            (prefix + "c2", {**dict(op="concat", values=[prefix + "c1"] * 2, axis=2,
                                    output_shape=[N, H, 2 * W, 2 * C]), **(c2 or {})}),
            (prefix + "r", dict(op="reshape", input=prefix + "c2", output_shape=list(r_shape), datatype=F32))]


def assert_resize(opt, name, x, output_shape):
    assert rec(opt, name) == dict(op="resize", input=x, output_shape=output_shape, datatype=F32,
                                  mode=0, align_corners=False, half_pixel_centers=False)
    assert list(opt.pj_nx_graph.predecessors(name)) == [x]


def test_form1_becomes_resize():
    opt = model([("in", inp([N, H, W, C])), ("side", dict(op="tanh", x="in", output_shape=[N, H, W, C])),
                 *form1_chain("in", ""), ("out", dict(op="tanh", x="r", output_shape=[N, 6, 8, C]))],
                ["out", "side"])
    with harness.keeps_outputs(opt):
        opt.concat_to_resize_optimization_form1()
    assert list(opt.pj_nx_graph.nodes) == ["in", "side", "r", "out"]
    assert_resize(opt, "r", "in", [N, 6, 8, C])
    assert consumers(opt, "in") == ["side", "r"] and consumers(opt, "r") == ["out"]


@pytest.mark.parametrize("second_first", [False, True])
def test_form1_two_upsamplings_in_a_row(second_first):
    first, second = form1_chain("in", "a"), form1_chain("ar", "b")
    second[0][1]["output_shape"] = [N, 2 * H, 2 * W, 2 * C]
    second[1][1]["output_shape"] = [N, 2 * H, 4 * W, 2 * C]
    second[2][1]["output_shape"] = [N, 4 * H, 4 * W, C]
    chains = second + first if second_first else first + second
    opt = model([("in", inp([N, H, W, C])), *chains], ["br"])
    with harness.keeps_outputs(opt):
        opt.concat_to_resize_optimization_form1()
    assert_resize(opt, "ar", "in", [N, 6, 8, C])
    assert_resize(opt, "br", "ar", [N, 12, 16, C])
    assert sorted(opt.pj_nx_graph.nodes) == ["ar", "br", "in"]


def test_form1_reshape_with_further_entries_is_rewritten():
    opt = model([("in", inp([N, H, W, C])), *form1_chain("in", "", r_shape=(N, 6, 8, C, 1))], ["r"])
    opt.concat_to_resize_optimization_form1()
    harness.check_consistency(opt)
    assert_resize(opt, "r", "in", [N, 6, 8, C, 1])


@pytest.mark.parametrize("variant", ["values [X, Y]", "values [X, X, X]", "axis -1", "second axis 3",
                                     "height and width swapped", "reshape too short",
                                     "c1 second consumer", "c1 to a non-concat", "c1 is an output"])
def test_form1_left_alone(variant):
    x_shape, outputs, c1, c2, r_shape, extra = [N, H, W, C], ["r"], {}, {}, (N, 6, 8, C), []
    if variant == "values [X, Y]":
        c1 = dict(values=["in", "in2"])
    elif variant == "values [X, X, X]":
        c1 = dict(values=["in"] * 3)
    elif variant == "axis -1":
        c1 = dict(axis=-1)
    elif variant == "second axis 3":
        c2 = dict(axis=3)
    elif variant == "height and width swapped":
        r_shape = (N, 8, 6, C)
    elif variant == "reshape too short":
        x_shape, r_shape = [N, H, W, 1], (N, 6, 8)
    elif variant == "c1 second consumer":
        extra, outputs = [("t", dict(op="tanh", x="c1", output_shape=[N, H, W, 2 * C]))], ["r", "t"]
    elif variant == "c1 is an output":
        outputs = ["r", "c1"]
    nodes = [("in", inp(x_shape)), ("in2", inp(x_shape)), *form1_chain("in", "", c1=c1, c2=c2, r_shape=r_shape),
             *extra]
    if variant == "c1 to a non-concat":
        nodes = [("in", inp(x_shape)), ("in2", inp(x_shape)), nodes[2],
                 ("t", dict(op="tanh", x="c1", output_shape=[N, H, W, 4]))]
        outputs = ["t"]
    opt = model(nodes, outputs, inputs=("in", "in2"))
    unchanged(opt, opt.concat_to_resize_optimization_form1)


# ---------------------------------------------------------------------------------------------
# concat upsampling, second form


def form2_chain(x, *, r1=(N, H, W, 1, C), c2_axis=3, r3=(N, H, 1, W, 2, C), r3_op="reshape",
                c4_axis=2, r5=(N, 2 * H, 2 * W, C)):
    return [("r1", dict(op="reshape", input=x, output_shape=list(r1))),
            ("c2", dict(op="concat", values=["r1", "r1"], axis=c2_axis, output_shape=[N, H, W, 2, C])),
            ("r3", dict(op=r3_op, input="c2", output_shape=list(r3))),
            ("c4", dict(op="concat", values=["r3", "r3"], axis=c4_axis, output_shape=[N, H, 2, W, 2, C])),
            ("r5", dict(op="reshape", input="c4", output_shape=list(r5), datatype=F32))]


def test_form2_becomes_resize():
    opt = model([("in", inp([N, H, W, C])), ("side", dict(op="tanh", x="in", output_shape=[N, H, W, C])),
                 *form2_chain("in"), ("out", dict(op="tanh", x="r5", output_shape=[N, 6, 8, C]))],
                ["out", "side"])
    with harness.keeps_outputs(opt):
        opt.concat_to_resize_optimization_form2()
    assert list(opt.pj_nx_graph.nodes) == ["in", "side", "r5", "out"]
    assert_resize(opt, "r5", "in", [N, 6, 8, C])
    assert consumers(opt, "in") == ["side", "r5"]


@pytest.mark.parametrize("variant", ["r1 to [N, H, W, C, 1]", "r1 to [N, H, 1, W, C]", "X of rank 3",
                                     "X of rank 5", "third node not a reshape", "r3 second consumer",
                                     "c2 on axis -2", "c2 on axis 4", "c4 on axis 3",
                                     "height and width swapped", "r3 is an output"])
def test_form2_left_alone(variant):
    x_shape, kwargs, extra, outputs = [N, H, W, C], {}, [], ["r5"]
    if variant == "r1 to [N, H, W, C, 1]":
        kwargs = dict(r1=(N, H, W, C, 1))
    elif variant == "r1 to [N, H, 1, W, C]":
        kwargs = dict(r1=(N, H, 1, W, C))
    elif variant == "X of rank 3":
        x_shape, kwargs = [N, W, C], dict(r1=(N, W, C, 1))
    elif variant == "X of rank 5":
        x_shape, kwargs = [N, H, W, C, 1], dict(r1=(N, H, W, 1, C, 1))
    elif variant == "third node not a reshape":
        kwargs = dict(r3_op="tanh")
    elif variant == "r3 second consumer":
        extra, outputs = [("t", dict(op="tanh", x="r3", output_shape=[N, H, 1, W, 2, C]))], ["r5", "t"]
    elif variant == "c2 on axis -2":
        kwargs = dict(c2_axis=-2)
    elif variant == "c2 on axis 4":
        kwargs = dict(c2_axis=4)
    elif variant == "c4 on axis 3":
        kwargs = dict(c4_axis=3)
    elif variant == "height and width swapped":
        kwargs = dict(r5=(N, 2 * W, 2 * H, C))
    else:
        outputs = ["r5", "r3"]
    if variant == "third node not a reshape":
        nodes = form2_chain("in", **kwargs)
        nodes[2][1]["x"] = nodes[2][1].pop("input")
    else:
        nodes = form2_chain("in", **kwargs)
    opt = model([("in", inp(x_shape)), *nodes, *extra], outputs)
    unchanged(opt, opt.concat_to_resize_optimization_form2)


# ---------------------------------------------------------------------------------------------
# several upsampling chains: the passes against a loop that rewrites one chain and rescans


def _only_consumer(g, name):
    succ = consumers(g, name)
    return succ[0] if len(succ) == 1 else None


def _self_concat(g, name, axis):
    r = g.nodes[name] if name is not None else {}
    v = r.get("values")
    return r.get("op") == "concat" and len(v) == 2 and v[0] == v[1] and r["axis"] == axis


def _doubles(x_shape, shape):
    return (shape[1] == 2 * x_shape[1] and shape[2] == 2 * x_shape[2] and shape[3] == x_shape[3]
            and shape[0] == x_shape[0])


def _form1_match(g, name, c1):
    if not (c1["op"] == "concat" and len(c1["output_shape"]) == 4 and _self_concat(g, name, 3)):
        return None
    x = c1["values"][0]
    c2 = _only_consumer(g, name)
    if c2 is None or not _self_concat(g, c2, 2):
        return None
    r = _only_consumer(g, c2)
    if r is None or g.nodes[r]["op"] != "reshape" or not _doubles(g.nodes[x]["output_shape"],
                                                                 g.nodes[r]["output_shape"]):
        return None
    return r, x, [name, c2]


def _form2_match(g, name, r1):
    if r1["op"] != "reshape":
        return None
    x = r1["input"]
    x_shape = g.nodes[x]["output_shape"]
    if len(x_shape) != 4 or r1["output_shape"] != x_shape[:3] + [1] + x_shape[3:]:
        return None
    c2 = _only_consumer(g, name)
    if c2 is None or not _self_concat(g, c2, 3):
        return None
    r3 = _only_consumer(g, c2)
    c2_shape = g.nodes[c2]["output_shape"]
    if (r3 is None or g.nodes[r3]["op"] != "reshape"
            or g.nodes[r3]["output_shape"] != c2_shape[:2] + [1] + c2_shape[2:]):
        return None
    c4 = _only_consumer(g, r3)
    if c4 is None or not _self_concat(g, c4, 2):
        return None
    r5 = _only_consumer(g, c4)
    if r5 is None or g.nodes[r5]["op"] != "reshape" or not _doubles(x_shape, g.nodes[r5]["output_shape"]):
        return None
    return r5, x, [name, c2, r3, c4]


def restart_loop(graph, outputs, match):
    """The rewrite as written plainly: find the first chain in node order (none holding a model
    output), turn its reshape into a resize of X, drop the nodes between, and scan again from the
    first node until a scan finds nothing."""
    while True:
        for name, r in graph.nodes(data=True):
            found = match(graph, name, r)
            if found and not set(found[2]) & set(outputs):
                reshape, x, removed = found
                graph.nodes[reshape].update(op="resize", input=x, mode=0, align_corners=False,
                                            half_pixel_centers=False)
                graph.add_edge(x, reshape)
                for n in removed:
                    graph.remove_node(n)
                break
        else:
            return


def full_state(g):
    return (list(g.nodes(data=True)), list(g.edges),
            [(n, list(g.succ[n]), list(g.pred[n])) for n in g.nodes])


def f2_nodes(p, x, x_shape, *, c4_shape=None, r5_shape=None):
    """A second-form chain p1..p5 from x. With C = 1 a chain may end in a reshape to
    [N, 2H, 2W, 1, K] after a concat whose recorded shape is [N, 2H, 2W, K]: that reshape is also
    the first reshape of a chain reading the concat."""
    n, h, w, c = x_shape
    return [(p + "1", dict(op="reshape", input=x, output_shape=[n, h, w, 1, c])),
            (p + "2", dict(op="concat", values=[p + "1"] * 2, axis=3, output_shape=[n, h, w, 2, c])),
            (p + "3", dict(op="reshape", input=p + "2", output_shape=[n, h, 1, w, 2, c])),
            (p + "4", dict(op="concat", values=[p + "3"] * 2, axis=2,
                           output_shape=list(c4_shape or [n, h, 2, w, 2, c]))),
            (p + "5", dict(op="reshape", input=p + "4", output_shape=list(r5_shape or [n, 2 * h, 2 * w, c])))]


def overlapping_form2(outputs):
    # a5 is a's last reshape and b's first; b5 is b's last and c's first; d upsamples c's result;
    # e stands alone.
    a = f2_nodes("a", "in", [1, 2, 3, 1], c4_shape=[1, 4, 6, 1], r5_shape=[1, 4, 6, 1, 1])
    b = f2_nodes("b", "a4", [1, 4, 6, 1], c4_shape=[1, 8, 12, 1], r5_shape=[1, 8, 12, 1, 1])[1:]
    b[0][1]["values"] = ["a5", "a5"]
    c = f2_nodes("c", "b4", [1, 8, 12, 1])[1:]
    c[0][1]["values"] = ["b5", "b5"]
    d = f2_nodes("d", "c5", [1, 16, 24, 1])
    e = f2_nodes("e", "in2", [1, 3, 2, 2])
    tails = [("ta", dict(op="tanh", x="d5", output_shape=[1, 32, 48, 1])),
             ("te", dict(op="tanh", x="e5", output_shape=[1, 6, 4, 2]))]
    return ([("in", inp([1, 2, 3, 1])), ("in2", inp([1, 3, 2, 2])), *a, *b, *c, *d, *e, *tails],
            ["ta", "te", *outputs])


def rows_form1(outputs):
    # Three first-form upsamplings in a row and one alone.
    nodes, x, shape = [], "in", [1, 2, 3, 2]
    for p in "abc":
        n, h, w, c = shape
        nodes += [(p + "1", dict(op="concat", values=[x, x], axis=3, output_shape=[n, h, w, 2 * c])),
                  (p + "2", dict(op="concat", values=[p + "1"] * 2, axis=2, output_shape=[n, h, 2 * w, 2 * c])),
                  (p + "3", dict(op="reshape", input=p + "2", output_shape=[n, 2 * h, 2 * w, c]))]
        x, shape = p + "3", [n, 2 * h, 2 * w, c]
    nodes += [("e1", dict(op="concat", values=["in", "in"], axis=3, output_shape=[1, 2, 3, 4])),
              ("e2", dict(op="concat", values=["e1", "e1"], axis=2, output_shape=[1, 2, 6, 4])),
              ("e3", dict(op="reshape", input="e2", output_shape=[1, 4, 6, 2])),
              ("ta", dict(op="tanh", x="c3", output_shape=[1, 16, 24, 2])),
              ("te", dict(op="tanh", x="e3", output_shape=[1, 4, 6, 2]))]
    return [("in", inp([1, 2, 3, 2])), ("in2", inp([1, 3, 2, 2])), *nodes], ["ta", "te", *outputs]


def node_orders(nodes):
    yield "given", nodes
    yield "reversed", nodes[::-1]
    for seed in range(6):
        shuffled = list(nodes)
        random.Random(seed).shuffle(shuffled)
        yield f"shuffled {seed}", shuffled


CHAIN_CASES = [
    ("concat_to_resize_optimization_form2", _form2_match, overlapping_form2, ()),
    ("concat_to_resize_optimization_form2", _form2_match, overlapping_form2, ("b5",)),
    ("concat_to_resize_optimization_form2", _form2_match, overlapping_form2, ("a3",)),
    ("concat_to_resize_optimization_form1", _form1_match, rows_form1, ()),
    ("concat_to_resize_optimization_form1", _form1_match, rows_form1, ("b2",)),
]


@pytest.mark.parametrize("method, match, graph_of, extra_outputs", CHAIN_CASES)
def test_upsampling_chains_rewrite_as_a_rescanning_loop_does(method, match, graph_of, extra_outputs):
    nodes, outputs = graph_of(list(extra_outputs))
    results = set()
    for order, ordered in node_orders(nodes):
        opt = model(ordered, outputs, inputs=("in", "in2"))
        expected = copy.deepcopy(opt.pj_nx_graph)
        restart_loop(expected, outputs, match)
        getattr(opt, method)()
        harness.check_consistency(opt)
        assert full_state(opt.pj_nx_graph) == full_state(expected), order
        results.add(tuple(sorted(n for n, r in expected.nodes(data=True) if r["op"] == "resize")))
    assert all(results)  # something folds in every order


@pytest.mark.parametrize("second_first", [False, True])
def test_form2_two_upsamplings_in_a_row(second_first):
    a = f2_nodes("a", "in", [1, 2, 3, 1])
    b = f2_nodes("b", "a5", [1, 4, 6, 1])
    opt = model([("in", inp([1, 2, 3, 1])), *(b + a if second_first else a + b)], ["b5"])
    with harness.keeps_outputs(opt):
        opt.concat_to_resize_optimization_form2()
    assert sorted(opt.pj_nx_graph.nodes) == ["a5", "b5", "in"]
    assert rec(opt, "a5")["input"] == "in" and rec(opt, "b5")["input"] == "a5"
    assert rec(opt, "a5")["op"] == rec(opt, "b5")["op"] == "resize"


# ---------------------------------------------------------------------------------------------
# a malformed record later in node order


# Each pass meets a good pattern first, then a candidate whose record lacks a key the pass reads.
BROKEN_LATER = {
    "rsqrt_eps_optimization": lambda: rsqrt_model(outputs=("out", "q2"), extra=[
        ("mx2", dict(op="max", y="e", output_shape=[1, 8])),
        ("q2", dict(op="rsqrt", x="mx2", output_shape=[1, 8]))]),
    "concat_to_resize_optimization_form1": lambda: model(
        [("in", inp([N, H, W, C])), *form1_chain("in", ""),
         ("bad", dict(op="concat", values=["in", "in"], axis=3))], ["r", "bad"]),
    "concat_to_resize_optimization_form2": lambda: model(
        [("in", inp([N, H, W, C])), *form2_chain("in"),
         ("bad", dict(op="reshape", x="in", output_shape=[N, H, W, 1, C]))], ["r5", "bad"]),
}


@pytest.mark.parametrize("method", BROKEN_LATER)
def test_error_on_a_later_candidate_leaves_the_graph_as_it_was(method):
    opt = BROKEN_LATER[method]()
    with harness.untouched(opt):
        with pytest.raises(KeyError):
            getattr(opt, method)()


# ---------------------------------------------------------------------------------------------
# pipeline


def every_pattern():
    """One graph holding a pattern of every pass of this family, each feeding an output."""
    nodes = [("in", inp([N, H, W, C])), ("in2", inp([1, 4])),
             ("s", const([0.0])), ("pr", dict(op="prelu", x="in2", scales="s", output_shape=[1, 4])),
             ("six", const([6.0])), ("mn", dict(op="min", x="pr", y="six", output_shape=[1, 4])),
             ("mo", dict(op="tanh", x="mn", output_shape=[1, 4])),
             ("e", const([1e-5])), ("mx", dict(op="max", x="in2", y="e", output_shape=[1, 4])),
             ("q", dict(op="rsqrt", x="mx", output_shape=[1, 4])),
             ("two", const([2.0])), ("pw", dict(op="pow", x="in2", y="two", output_shape=[1, 4])),
             ("m", dict(op="mean_reduce", input="in", axes=[1, 2], output_shape=[N, C])),
             ("mt", dict(op="tanh", x="m", output_shape=[N, C])),
             *form1_chain("in", "f"), ("ft", dict(op="tanh", x="fr", output_shape=[N, 6, 8, C])),
             *form2_chain("in"), ("t5", dict(op="tanh", x="r5", output_shape=[N, 6, 8, C]))]
    return model(nodes, ["mo", "q", "pw", "mt", "ft", "t5"], inputs=("in", "in2"))


FOLDED = {"pr": "relu6", "mn": None, "mx": None, "q": "rsqrt", "pw": "mul", "m": "avg_pool",
          "fr": "resize", "r5": "resize"}
# What a skip key leaves of the fully folded graph.
SKIPPED = {"prelu_relu": dict(pr="prelu", mn="min"), "relu6": dict(pr="relu", mn="min"),
           "rsqrt_eps": dict(mx="max"), "pow_to_mul": dict(pw="pow")}


@pytest.mark.parametrize("skip", [None, *SKIPPED])
def test_optimize_runs_every_substitution_under_its_skip_key(skip):
    opt = every_pattern()
    if skip:
        opt.skip_optimizations = [skip]
    feeds = {"in": np.arange(N * H * W * C, dtype=F32).reshape(N, H, W, C),
             "in2": np.array([[-1, 0.5, 7, 2]], F32)}
    with harness.keeps_outputs(opt, feeds=feeds):
        opt.optimize()
    ops = {name: r["op"] for name, r in opt.pj_nx_graph.nodes(data=True)}
    expected = dict(FOLDED, **SKIPPED.get(skip, {}))
    assert {name: ops.get(name) for name in expected} == expected
