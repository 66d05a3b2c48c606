"""Requantization of int8 convolution filters: per-channel to per-tensor (to_tensor_quant) and
per-tensor to per-channel (to_channel_quant)."""

import numpy as np
import pytest

import harness
from conftest import build_graph, const, make_optimizer

INT8 = np.dtype("int8")
IRREGULAR = ("[warning] irregular per-channel weights observed, might due to insufficient training "
             "for QAT\nTrying to convert (pruning) ill-conditioned weights w\n")
INPUT_SCALE = np.float32(0.5)

# Two input channels by four output channels; read as [1, 2, 4, 1] for the depthwise-style layout.
W4 = [[10, 100, 30, 40], [-7, -5, 3, 9]]


def f32(values):
    return np.asarray(values, dtype=np.float32)


def model(weights, zero_point, scale, *, shape=None, bias=None, bias_scale=None, groups=1,
          datatype=INT8, filter_keys=None, convs=("c",), filter_name="w", **options):
    """Input -> conv(s) sharing filter `filter_name` (and bias `b` when given) -> outputs."""
    weights = np.asarray(weights).astype(datatype)
    if shape is not None:
        weights = weights.reshape(shape)
    filter_record = dict(datatype=datatype, quant_axis=3, **(filter_keys or {}))
    if zero_point is not None:
        filter_record["zero_point"] = zero_point
    if scale is not None:
        filter_record["quant_scale"] = scale
    nodes = [("in", dict(op="input", datatype=INT8, quant_scale=f32([INPUT_SCALE]),
                         zero_point=np.array([0]), quant_axis=0)),
             (filter_name, const(weights, datatype, **filter_record))]
    conv = dict(op="conv", input="in", filter=filter_name, groups=groups)
    if bias is not None:
        if bias_scale is None:
            bias_scale = INPUT_SCALE * f32(scale)
        nodes.append(("b", const(bias, np.int32, datatype=np.dtype("int32"), quant_axis=0,
                                 quant_scale=f32(bias_scale),
                                 zero_point=np.zeros(len(bias_scale), np.int32))))
        conv["bias"] = "b"
    nodes += [(name, dict(conv)) for name in convs]
    return make_optimizer(build_graph(nodes), ["in"], list(convs), **options)


def node(opt, name):
    return opt.pj_nx_graph.nodes[name]


def assert_array(actual, expected, dtype):
    assert actual.dtype == np.dtype(dtype)
    np.testing.assert_array_equal(actual, np.asarray(expected, dtype=dtype))


PANEL_WARNING = ("WARNING: Filter w is skipped by per-tensor requantization because its panels "
                 "were shuffled\n")

# ---------------------------------------------------------------------------------------------
# per-tensor

BIAS4 = [100, 200, 301, 400]

# weights, shape, zero point, scales, groups, force, bias, printed,
# expected weights, filter scale, bias values, bias scale
TENSOR_CASES = {
    "ties to even, bias by the maximum's channel": (
        [6, 5], [1, 1, 1, 2], [0, 0], [2.0, 1.0], 1, False, ([40, 41], [1.0, 0.5]), False,
        [6, 2], [2.0], [40, 20], [1.0]),
    "irregular zero points, maximum over all channels": (
        W4, [1, 1, 2, 4], [0, 3, 0, 5], [2.0, 4.0, 1.0, 3.0], 1, False, (BIAS4, None), True,
        [[5, 100, 8, 30], [-4, -5, 1, 7]], [4.0], [50, 200, 75, 300], [2.0]),
    "forced: maximum over zero-point-0 channels, irregular ones pruned": (
        W4, [1, 1, 2, 4], [0, 3, 0, 5], [2.0, 4.0, 1.0, 3.0], 1, True, (BIAS4, None), True,
        [[10, 0, 15, 0], [-7, 0, 2, 0]], [2.0], [100, 400, 150, 600], [1.0]),
    "forced, one non-zero zero point: rescaled, clipped, not pruned": (
        W4, [1, 1, 2, 4], [0, 3, 0, 0], [2.0, 4.0, 1.0, 3.0], 1, True, (BIAS4, None), False,
        [[7, 127, 10, 40], [-5, -7, 1, 9]], [3.0], [67, 267, 100, 400], [1.5]),
    "forced depthwise layout: rescaled and clipped, never pruned": (
        W4, [1, 2, 4, 1], [0, 3, 0, 5], [2.0, 4.0, 1.0, 3.0], 4, True, (BIAS4, None), True,
        [[10, 127, 15, 60], [-7, -10, 2, 14]], [2.0], [100, 400, 150, 600], [1.0]),
    "forced, one zero point beside four scales": (
        W4, [1, 1, 2, 4], [0], [3.0, 4.0, 1.0, 2.0], 1, True, (BIAS4, None), False,
        [[10, 127, 10, 27], [-7, -7, 1, 6]], [3.0], [100, 267, 100, 267], [1.5]),
    "all scales equal: values kept, bias scale keeps its entries": (
        W4, [1, 1, 2, 4], [0, 0, 0, 0], [2.0, 2.0, 2.0, 2.0], 1, False, (BIAS4, None), False,
        W4, [2.0], BIAS4, [1.0, 1.0, 1.0, 1.0]),
    # 29 x float32(0.703125 / 2.71875) is 7.4999995; (29 x 0.703125) / 2.71875 would give 7.5 -> 8
    "the ratio is formed first, in float32; no bias": (
        [29, 50], [1, 1, 1, 2], [0, 0], [0.703125, 2.71875], 1, False, None, False,
        [7, 50], [2.71875], None, None),
}


@pytest.mark.parametrize("case", TENSOR_CASES.values(), ids=TENSOR_CASES.keys())
def test_to_tensor_quant_worked_values(case, capsys):
    (weights, shape, zp, scales, groups, force, bias, printed,
     want_weights, want_scale, want_bias, want_bias_scale) = case
    values, bias_scale = bias if bias else (None, None)
    opt = model(weights, np.array(zp), f32(scales), shape=shape, groups=groups, bias=values,
                bias_scale=bias_scale, force_quant_tensor=force)
    opt.to_tensor_quant()

    w = node(opt, "w")
    assert_array(opt.tensor_dict["w"], np.reshape(want_weights, shape), "int8")
    assert_array(w["quant_scale"], want_scale, "float32")
    assert_array(w["zero_point"], [0], "uint8")
    assert w["datatype"] == INT8 and w["quant_axis"] == 3
    if bias:
        b = node(opt, "b")
        assert_array(opt.tensor_dict["b"], want_bias, "int32")
        assert_array(b["quant_scale"], want_bias_scale, "float32")
        assert_array(b["zero_point"], [0], "int32")
    assert capsys.readouterr().out == (IRREGULAR if printed else "")


def dequantized(values, scale, axis=3):
    shape = [1] * values.ndim
    shape[axis] = -1
    return values.astype(np.float64) * np.reshape(np.asarray(scale, np.float64), shape)


def test_to_tensor_quant_keeps_real_values():
    rng = np.random.default_rng(7)
    weights = rng.integers(-128, 128, size=(3, 3, 8, 6))
    scales = f32(rng.uniform(0.01, 0.2, size=6))
    scales[4] = scales.max() * 1.5
    bias = rng.integers(-5000, 5000, size=6)
    opt = model(weights, np.zeros(6, np.int64), scales, bias=bias)
    before = dequantized(opt.tensor_dict["w"], scales)
    bias_before = bias * INPUT_SCALE.astype(np.float64) * scales

    opt.to_tensor_quant()

    w, b = node(opt, "w"), node(opt, "b")
    step = float(w["quant_scale"][0])
    assert step == scales[4]
    after = dequantized(opt.tensor_dict["w"], w["quant_scale"])
    assert np.all(np.abs(after - before) <= step / 2 * (1 + 1e-6))
    # the channel that lends its scale keeps its stored values exactly
    np.testing.assert_array_equal(opt.tensor_dict["w"][..., 4], weights[..., 4])
    # the bias follows: its scale is input scale x filter scale, its real values kept
    bias_step = float(b["quant_scale"][0])
    assert bias_step == pytest.approx(float(INPUT_SCALE) * step, rel=1e-6)
    bias_after = opt.tensor_dict["b"] * np.float64(bias_step)
    assert np.all(np.abs(bias_after - bias_before) <= bias_step / 2 * (1 + 1e-6))


@pytest.mark.parametrize("scales, message", [
    ([np.nan, 0.0, 1.0, 1.0], "Model contains NaN/Inf scale values"),
    ([1.0, -np.inf, 0.0, 1.0], "Model contains NaN/Inf scale values"),
    ([1.0, 0.0, 2.0, 1.0], "Model contains Negative/Zero scale values"),
    ([1.0, 2.0, -0.5, 1.0], "Model contains Negative/Zero scale values"),
    ([np.nan], "Model contains NaN/Inf scale values"),
    ([0.0], "Model contains Negative/Zero scale values"),
])
def test_to_tensor_quant_refuses_invalid_scales(scales, message, capsys):
    """NaN/Inf is tested before Negative/Zero; a per-tensor filter is checked too. Earlier
    convolutions stay converted, the failing one is left whole."""
    zp = np.array([0, 3, 0, 5][:len(scales)])
    nodes = [("in", dict(op="input")),
             ("w0", const(np.ones((1, 1, 1, 4)), np.int8, datatype=INT8,
                          quant_scale=f32([1, 2, 1, 1]), zero_point=np.zeros(4, np.int64))),
             ("c0", dict(op="conv", input="in", filter="w0", groups=1)),
             ("w", const(np.ones((1, 1, 1, 4)), np.int8, datatype=INT8, quant_scale=f32(scales),
                         zero_point=zp)),
             ("b", const([1, 2, 3, 4], np.int32, quant_scale=f32([1, 1, 1, 1]),
                         zero_point=np.zeros(4, np.int32))),
             ("c", dict(op="conv", input="in", filter="w", bias="b", groups=1))]
    opt = make_optimizer(build_graph(nodes), ["in"], ["c0", "c"])
    before = harness.freeze(opt)

    with pytest.raises(ValueError) as err:
        opt.to_tensor_quant()

    assert str(err.value) == message
    assert capsys.readouterr().out == (IRREGULAR if len(scales) == 4 else "")
    assert_array(node(opt, "w0")["quant_scale"], [2.0], "float32")
    harness.assert_untouched(opt, before, names=["w", "b"])


# what is left alone: kwargs for `model`, with the expected output
TENSOR_SKIPS = {
    "grouped without force": dict(groups=2),
    "uint8 filter": dict(datatype=np.dtype("uint8")),
    "float32 filter": dict(datatype=np.dtype("float32")),
    "no zero point": dict(zp=None),
    "per-tensor already": dict(zp=np.array([0]), scale=f32([2.0])),
    "panel order (warned)": dict(filter_keys=dict(panel=4), printed=PANEL_WARNING),
    "no zero point of 0 (warned, not converted)": dict(zp=np.array([1, 2, 3, 4]), printed=True),
    # a filter the pass would not convert anyway is not warned about as a model output
    "per-tensor already, filter an output": dict(zp=np.array([0]), scale=f32([2.0]), filter_output=True),
    "panel order, filter an output": dict(filter_keys=dict(panel=4), printed=PANEL_WARNING,
                                          filter_output=True),
    "no zero point of 0, filter an output": dict(zp=np.array([1, 2, 3, 4]), printed=True,
                                                 filter_output=True),
}


@pytest.mark.parametrize("case", TENSOR_SKIPS.values(), ids=TENSOR_SKIPS.keys())
def test_to_tensor_quant_leaves_alone(case, capsys):
    case = dict(case)
    zp = case.pop("zp", np.zeros(4, np.int64))
    scale = case.pop("scale", f32([2.0, 4.0, 1.0, 3.0]))
    printed = case.pop("printed", False)
    filter_output = case.pop("filter_output", False)
    opt = model(W4, zp, scale, shape=[1, 1, 2, 4], bias=BIAS4,
                bias_scale=[1.0, 2.0, 0.5, 1.5], **case)
    if filter_output:
        opt.orig_outputs.append("w")
    with harness.untouched(opt):
        opt.to_tensor_quant()
    out = printed if isinstance(printed, str) else IRREGULAR if printed else ""
    assert capsys.readouterr().out == out


def test_to_tensor_quant_several_maximum_positions_rescale_bias_by_the_first():
    opt = model(W4, np.zeros(4, np.int64), f32([4.0, 2.0, 4.0, 1.0]), shape=[1, 1, 2, 4],
                bias=BIAS4, bias_scale=[2.0, 1.0, 2.5, 0.5])
    opt.to_tensor_quant()
    assert_array(opt.tensor_dict["w"], [[[[10, 50, 30, 10], [-7, -2, 3, 2]]]], "int8")
    b = node(opt, "b")
    assert_array(b["quant_scale"], [2.0], "float32")
    assert_array(opt.tensor_dict["b"], [100, 100, 376, 100], "int32")  # 376.25, 100 x 0.25




def test_to_tensor_quant_no_bias_marker():
    opt = model(W4, np.zeros(4, np.int64), f32([2.0, 4.0, 1.0, 3.0]), shape=[1, 1, 2, 4])
    node(opt, "c")["bias"] = 0.0
    opt.to_tensor_quant()
    assert_array(node(opt, "w")["quant_scale"], [4.0], "float32")
    assert node(opt, "c")["bias"] == 0.0


# ---------------------------------------------------------------------------------------------
# per-channel

# channel columns of a [1, 1, 3, C] filter, and what each becomes
CHANNEL_COLUMNS = {
    "minimum -64: factor 127/64, -63.5 to -64": ([-64, -32, -1], [-127, -64, -2], 127 / 64),
    "minimum -100, maximum 0": ([-100, 0, 0], [-127, 0, 0], 1.27),
    "no value at or above 0": ([-8, -2, -2], [-127, -32, -32], 127 / 8),
    "all zero: zeros and the old scale kept": ([0, 0, 0], [0, 0, 0], None),
    "positive maximum: 127 over the largest magnitude": ([100, -50, 1], [127, -64, 1], 1.27),
    "-128 does not wrap": ([-128, 127, 0], [-127, 126, 0], 127 / 128),
    # -15 x 127/30 is -63.5 in double precision (-64); float32 factors would give -63
    "double-precision factor": ([-30, -15, 7], [-127, -64, 30], 127 / 30),
    "double-precision factor, other side": ([-46, -23, 0], [-127, -63, 0], 127 / 46),
}


def channel_filter(columns):
    return np.array(columns, dtype=np.int8).T.reshape(1, 1, 3, len(columns))


@pytest.mark.parametrize("scale_per_channel", [False, True], ids=["one scale", "scale per channel"])
def test_to_channel_quant_worked_values(scale_per_channel):
    columns, wanted, factors = zip(*CHANNEL_COLUMNS.values())
    n = len(columns)
    scale_in = f32(np.linspace(0.1, 0.8, n)) if scale_per_channel else f32([0.5])
    opt = model(channel_filter(columns), np.array([0]), scale_in, bias=list(range(n)),
                bias_scale=[0.25] * n)
    before = harness.freeze(opt)

    opt.to_channel_quant()

    w = node(opt, "w")
    assert_array(opt.tensor_dict["w"], channel_filter(wanted), "int8")
    assert_array(w["zero_point"], np.zeros(n), "int16")
    divisors = f32([1.0 if f is None else f for f in factors])
    assert_array(w["quant_scale"], np.broadcast_to(scale_in, n) / divisors, "float32")
    assert w["datatype"] == INT8 and w["quant_axis"] == 3
    harness.assert_untouched(opt, before, names=["c"])
    # the bias is stretched with its channel and takes input scale x new filter scale
    b = node(opt, "b")
    assert_array(opt.tensor_dict["b"], np.rint(np.arange(n) * np.float64(divisors)), "int32")
    assert_array(b["quant_scale"], INPUT_SCALE * w["quant_scale"], "float32")
    assert_array(b["zero_point"], np.zeros(n), "int32")
    assert b["quant_axis"] == 0


def test_to_channel_quant_keeps_real_values():
    rng = np.random.default_rng(3)
    weights = rng.integers(-40, 41, size=(3, 3, 8, 5)).astype(np.int8)
    weights[..., 2] = 0
    weights[0, 0, 0, 3] = 127
    weights[0, 0, 1, 4] = -128
    opt = model(weights, np.array([0], np.int64), f32([0.03]))
    before = dequantized(weights, [0.03] * 5)

    opt.to_channel_quant()

    w = node(opt, "w")
    after = dequantized(opt.tensor_dict["w"], w["quant_scale"])
    steps = w["quant_scale"].astype(np.float64)
    assert np.all(np.abs(after - before) <= steps / 2 * (1 + 1e-6))
    stored = opt.tensor_dict["w"].reshape(-1, 5)
    assert list(np.abs(stored).max(axis=0)) == [127, 127, 0, 127, 127]
    assert w["quant_scale"][2] == np.float32(0.03)


@pytest.mark.parametrize("zero_point, scale", [
    (np.array([0], np.uint8), f32([0.5])),          # as the per-tensor pass leaves it
    (np.zeros(4, np.int64), f32([0.5])),            # one per channel already: not repeated
], ids=["uint8 zero point", "zero point per channel"])
def test_to_channel_quant_zero_point_one_per_channel(zero_point, scale):
    opt = model(W4, zero_point, scale, shape=[1, 1, 2, 4])
    opt.to_channel_quant()
    assert_array(node(opt, "w")["zero_point"], [0, 0, 0, 0], "int16")
    assert_array(opt.tensor_dict["w"], [[[[127, 127, 127, 127], [-89, -6, 13, 29]]]], "int8")


CHANNEL_SKIPS = {
    "grouped": dict(groups=2),
    "one output channel": dict(shape=[1, 2, 4, 1]),
    "uint8 filter": dict(datatype=np.dtype("uint8")),
    "float32 filter": dict(datatype=np.dtype("float32")),
    "no scale": dict(scale=None),
    "no zero point": dict(zp=None),
    "per-channel already": dict(zp=np.zeros(4, np.int64), scale=f32([1, 2, 3, 4])),
    "scalar parameters": dict(zp=np.int64(0), scale=np.float32(0.5)),
    "panel order": dict(filter_keys=dict(panel=4), printed=True),
    "zero point other than 0": dict(zp=np.array([3])),
    # a filter the pass would not convert anyway is not warned about as a model output
    "per-channel already, filter an output": dict(zp=np.zeros(4, np.int64), scale=f32([1, 2, 3, 4]),
                                                  filter_output=True),
    "panel order, filter an output": dict(filter_keys=dict(panel=4), printed=True, filter_output=True),
    "zero point other than 0, filter an output": dict(zp=np.array([3]), filter_output=True),
}


@pytest.mark.parametrize("case", CHANNEL_SKIPS.values(), ids=CHANNEL_SKIPS.keys())
def test_to_channel_quant_leaves_alone(case, capsys):
    case = dict(case)
    zp = case.pop("zp", np.array([0]))
    scale = case.pop("scale", f32([0.5]))
    printed = case.pop("printed", False)
    filter_output = case.pop("filter_output", False)
    opt = model(W4, zp, scale, shape=case.pop("shape", [1, 1, 2, 4]), **case)
    if filter_output:
        opt.orig_outputs.append("w")
    with harness.untouched(opt):
        opt.to_channel_quant()
    assert capsys.readouterr().out == (PANEL_WARNING.replace("per-tensor", "per-channel") if printed else "")


def test_to_channel_quant_skips_filter_that_is_not_a_constant():
    nodes = [("in", dict(op="input")),
             ("w", dict(op="dequant", x="in", datatype=INT8, quant_scale=f32([0.5]),
                        zero_point=np.array([0]))),
             ("c", dict(op="conv", input="in", filter="w", groups=1)),
             ("w2", const(np.reshape(W4, (1, 1, 2, 4)), np.int8, datatype=INT8,
                          quant_scale=f32([0.5]), zero_point=np.array([0]))),
             ("c2", dict(op="conv", input="in", filter="w2", groups=1))]
    opt = make_optimizer(build_graph(nodes), ["in"], ["c", "c2"])
    opt.to_channel_quant()
    assert_array(node(opt, "w")["quant_scale"], [0.5], "float32")
    assert node(opt, "w2")["quant_scale"].shape == (4,)


def test_shared_filter_is_converted_once():
    opt = model(W4, np.array([0]), f32([0.5]), shape=[1, 1, 2, 4], convs=("c0", "c1"))
    opt.to_channel_quant()
    assert_array(opt.tensor_dict["w"], [[[[127, 127, 127, 127], [-89, -6, 13, 29]]]], "int8")


@pytest.mark.parametrize("run, bias_scale, scale, error", [
    ("to_tensor_quant", [1.0], [1.0, 2.0, 4.0, 3.0], ValueError),   # no bias scale at position 2
    ("to_channel_quant", None, [0.1, 0.2, 0.3], ValueError),       # three scales, four channels
])
def test_failure_leaves_the_filter_whole(run, bias_scale, scale, error):
    opt = model(W4, np.array([0] * (4 if bias_scale else 1)), f32(scale), shape=[1, 1, 2, 4],
                bias=BIAS4 if bias_scale else None, bias_scale=bias_scale)
    with harness.untouched(opt):
        with pytest.raises(error):
            getattr(opt, run)()


# ---------------------------------------------------------------------------------------------
# pipeline

@pytest.mark.parametrize("switches, per_channel_out", [
    (dict(), None),
    (dict(quant_tensor=True), False),
    (dict(quant_channel=True), None),          # the filter is per-channel: nothing to do
    (dict(quant_tensor=True, quant_channel=True), True),
])
def test_pipeline_switches(switches, per_channel_out):
    opt = model(W4, np.zeros(4, np.int64), f32([2.0, 4.0, 1.0, 3.0]), shape=[1, 1, 2, 4],
                bias=BIAS4, **switches)
    opt.optimize()
    w = node(opt, "w")
    scale = np.asarray(w["quant_scale"])
    if per_channel_out is None:
        assert_array(scale, [2.0, 4.0, 1.0, 3.0], "float32")
        np.testing.assert_array_equal(opt.tensor_dict["w"], np.reshape(W4, (1, 1, 2, 4)))
    elif not per_channel_out:
        assert_array(scale, [4.0], "float32")
        assert_array(opt.tensor_dict["w"], [[[[5, 100, 8, 30], [-4, -5, 1, 7]]]], "int8")
    else:
        assert scale.shape == (4,)
        assert np.abs(opt.tensor_dict["w"]).max(axis=(0, 1, 2)).tolist() == [127] * 4


# ---------------------------------------------------------------------------------------------
# biases follow their filter

from numpy.lib.stride_tricks import sliding_window_view  # noqa: E402

# input name -> (scale, zero point) of the int8 data feeding the convolutions
INPUTS = {"in0": (0.05, -3), "in1": (0.02, 5)}


def quantized_model(weights, zero_point, scale, convs, biases, **options):
    """int8 inputs -> convolutions that all read the filter `w`.
    convs: {conv name: (input name, bias name or None)}; biases: {bias name: stored int32 values},
    each with the scale the quantized-bias rule gives it for the first conv naming it."""
    nodes = [(name, dict(op="input", datatype=INT8, quant_scale=f32([s]), zero_point=np.array([z]),
                         quant_axis=0, output_shape=[1, 5, 5, weights.shape[2]]))
             for name, (s, z) in INPUTS.items()]
    nodes.append(("w", const(weights, np.int8, datatype=INT8, quant_axis=3, zero_point=zero_point,
                             quant_scale=scale)))
    for bias, values in biases.items():
        data = next(inp for inp, b in convs.values() if b == bias)
        bias_scale = f32([INPUTS[data][0]]) * scale
        nodes.append((bias, const(values, np.int32, datatype=np.dtype("int32"), quant_axis=0,
                                  quant_scale=bias_scale,
                                  zero_point=np.zeros(bias_scale.size, np.int32))))
    for name, (data, bias) in convs.items():
        conv = dict(op="conv", input=data, filter="w", groups=1, datatype=INT8)
        if bias:
            conv["bias"] = bias
        nodes.append((name, conv))
    return make_optimizer(build_graph(nodes), list(INPUTS), list(convs), **options)


def integer_conv(opt, conv, feeds):
    """What an integer kernel computes: int32 sums of (filter - zp) x (input - zp) over each 3x3
    window plus the stored bias, then scaled to real values by input scale x filter scale per
    output channel. The bias's own scale is not read: the kernel relies on the quantized-bias rule."""
    g, tensors = opt.pj_nx_graph, opt.tensor_dict
    rec = g.nodes[conv]
    data, filt = g.nodes[rec["input"]], g.nodes[rec["filter"]]
    w = tensors[rec["filter"]].astype(np.int64) - np.reshape(filt["zero_point"], -1).astype(np.int64)
    x = feeds[rec["input"]].astype(np.int64) - int(np.reshape(data["zero_point"], -1)[0])
    windows = sliding_window_view(x, w.shape[:2], axis=(1, 2))       # [N, Ho, Wo, Cin, kh, kw]
    acc = np.einsum("nhwcij,ijco->nhwo", windows, w)
    if isinstance(rec.get("bias"), str):
        acc = acc + tensors[rec["bias"]].astype(np.int64)
    assert np.all(np.abs(acc) < 2 ** 31), "the accumulator leaves int32"
    scale = np.float64(np.reshape(data["quant_scale"], -1)[0]) * np.reshape(filt["quant_scale"], -1)
    return acc * scale.astype(np.float64)


def int8_feeds(seed=0):
    rng = np.random.default_rng(seed)
    return {name: rng.integers(-128, 128, size=(1, 5, 5, 4)).astype(np.int8) for name in INPUTS}


def assert_integer_results_kept(opt, run):
    """Every convolution's integer result agrees before and after `run` within one output step
    (the step of an int8 output spanning the largest result), and every bias keeps the
    quantized-bias rule against its convolution's input and the new filter scale."""
    feeds = int8_feeds()
    convs = [n for n, r in opt.pj_nx_graph.nodes(data=True) if r["op"] == "conv"]
    before = {c: integer_conv(opt, c, feeds) for c in convs}
    getattr(opt, run)()
    w = node(opt, "w")
    for c in convs:
        step = np.abs(before[c]).max() / 127
        after = integer_conv(opt, c, feeds)
        assert np.abs(after - before[c]).max() <= step, c
        bias = node(opt, c).get("bias")
        if isinstance(bias, str) and c == next(x for x in convs if node(opt, x).get("bias") == bias):
            want = node(opt, node(opt, c)["input"])["quant_scale"] * w["quant_scale"]
            np.testing.assert_allclose(np.reshape(node(opt, bias)["quant_scale"], -1),
                                       np.broadcast_to(np.reshape(want, -1), [np.size(want)]),
                                       rtol=1e-6)


def bias_values(rng):
    # large enough that a bias off by a channel's ratio moves the result by many output steps
    return rng.integers(-40000, 40000, size=6)


# which convolutions read the filter and which biases they use
SHARING = {
    "one conv": ({"c0": ("in0", "b0")}, ("b0",)),
    "two convs, own biases and inputs": ({"c0": ("in0", "b0"), "c1": ("in1", "b1")}, ("b0", "b1")),
    "two convs, one shared bias": ({"c0": ("in0", "b0"), "c1": ("in0", "b0")}, ("b0",)),
    "second conv without bias": ({"c0": ("in0", "b0"), "c1": ("in1", None)}, ("b0",)),
}


@pytest.mark.parametrize("convs, biases", SHARING.values(), ids=SHARING.keys())
def test_to_channel_quant_rescales_every_bias_reading_the_filter(convs, biases):
    rng = np.random.default_rng(11)
    # per-tensor filter whose channels span different ranges, so every channel gets its own factor
    weights = rng.integers(-40, 41, size=(3, 3, 4, 6)) // np.arange(1, 7)
    opt = quantized_model(weights, np.array([0]), f32([0.01]), convs,
                          {b: bias_values(rng) for b in biases})
    old = {b: opt.tensor_dict[b].copy() for b in biases}
    assert_integer_results_kept(opt, "to_channel_quant")
    w = node(opt, "w")
    factors = np.float32(0.01) / w["quant_scale"]
    for b in biases:
        # each bias rescaled once, with the filter: stored values x factor, to the nearest integer
        want = old[b] * factors.astype(np.float64)
        assert np.all(np.abs(opt.tensor_dict[b] - want) <= 0.5 + 1e-6 * np.abs(want)), b
        assert_array(node(opt, b)["zero_point"], np.zeros(6), "int32")
        assert node(opt, b)["quant_axis"] == 0 and opt.tensor_dict[b].dtype == np.int32


@pytest.mark.parametrize("convs, biases", SHARING.values(), ids=SHARING.keys())
def test_to_tensor_quant_rescales_every_bias_reading_the_filter(convs, biases):
    rng = np.random.default_rng(5)
    weights = rng.integers(-128, 128, size=(3, 3, 4, 6))
    scales = f32([0.004, 0.01, 0.002, 0.007, 0.009, 0.005])
    opt = quantized_model(weights, np.zeros(6, np.int64), scales, convs,
                          {b: bias_values(rng) for b in biases})
    assert_integer_results_kept(opt, "to_tensor_quant")
    assert_array(node(opt, "w")["quant_scale"], [0.01], "float32")
    for b in biases:
        assert np.size(node(opt, b)["quant_scale"]) == 1


def test_to_channel_quant_clips_a_rescaled_bias_into_int32():
    weights = np.zeros((1, 1, 1, 2), np.int8)
    weights[..., 0], weights[..., 1] = 10, -3
    bias = [2_000_000_000, -2_000_000_000]
    opt = quantized_model(weights, np.array([0]), f32([0.1]), {"c0": ("in0", "b0")}, {"b0": bias})
    opt.to_channel_quant()
    assert_array(opt.tensor_dict["b0"], [2 ** 31 - 1, -2 ** 31], "int32")


# a name may hold a lone surrogate (os.fsdecode of a name that is not UTF-8)
@pytest.mark.parametrize("name", ["w", "w\udcff"], ids=["plain", "lone surrogate"])
def test_to_tensor_quant_refuses_a_bias_scale_without_the_maximum_channel(name):
    """One bias scale beside four filter scales whose largest is not the first: no bias scale
    belongs to the maximum's channel. Nothing changes."""
    opt = model(W4, np.zeros(4, np.int64), f32([1.0, 2.0, 4.0, 3.0]), shape=[1, 1, 2, 4],
                bias=BIAS4, bias_scale=[1.0], filter_name=name)
    with harness.untouched(opt):
        with pytest.raises(ValueError) as err:
            opt.to_tensor_quant()
    assert str(err.value) == (f"Cannot requantize filter {name} to per-tensor: the quant_scale of "
                              "its bias b has 1 entries, none for channel 2, where the filter's "
                              "largest scale is")


@pytest.mark.parametrize("scales", [[4.0, 2.0, 1.0, 3.0], [2.0, 2.0, 2.0, 2.0]],
                         ids=["largest first", "all equal"])
def test_to_tensor_quant_one_bias_scale_beside_the_largest_first(scales):
    """The one bias scale belongs to channel 0, which holds the largest filter scale: the
    bias keeps its values and its scale."""
    opt = model(W4, np.zeros(4, np.int64), f32(scales), shape=[1, 1, 2, 4], bias=BIAS4,
                bias_scale=[2.0])
    opt.to_tensor_quant()
    assert_array(node(opt, "w")["quant_scale"], [scales[0]], "float32")
    assert_array(opt.tensor_dict["b"], BIAS4, "int32")
    assert_array(node(opt, "b")["quant_scale"], [2.0], "float32")


@pytest.mark.parametrize("run, scale, zero_point, label", [
    ("to_tensor_quant", [2.0, 4.0, 1.0, 3.0], np.zeros(4, np.int64), "per-tensor"),
    ("to_channel_quant", [0.5], np.array([0]), "per-channel"),
])
def test_shuffled_filter_is_skipped_with_a_warning(run, scale, zero_point, label, capsys):
    opt = model(W4, zero_point, f32(scale), shape=[1, 1, 2, 4], bias=BIAS4, convs=("c0", "c1"),
                bias_scale=[1.0, 2.0, 0.5, 1.5], filter_keys=dict(panel=4))
    with harness.untouched(opt):
        getattr(opt, run)()
    # once for the filter, although two convolutions read it
    assert capsys.readouterr().out == (
        f"WARNING: Filter w is skipped by {label} requantization because its panels were "
        "shuffled\n")


@pytest.mark.parametrize("scale, zero_point", [
    ([2.0], np.array([0])),          # per-tensor: nothing for to_tensor_quant to do
    ([0.5, 1.0, 2.0, 3.0], np.array([0, 0, 0, 0])),   # per-channel: nothing for to_channel_quant
])
def test_shuffled_filter_already_in_form_is_not_warned_about(scale, zero_point, capsys):
    run = "to_tensor_quant" if len(scale) == 1 else "to_channel_quant"
    opt = model(W4, zero_point, f32(scale), shape=[1, 1, 2, 4], filter_keys=dict(panel=4))
    with harness.untouched(opt):
        getattr(opt, run)()
    assert capsys.readouterr().out == ""


def test_pipeline_warns_of_the_shuffled_filter(capsys):
    opt = model(W4, np.zeros(4, np.int64), f32([2.0, 4.0, 1.0, 3.0]), shape=[1, 1, 2, 4],
                bias=BIAS4, bias_scale=[1.0, 2.0, 0.5, 1.5], panel_shuffle="armv7",
                quant_tensor=True)
    opt.optimize()
    w = node(opt, "w")
    assert w["panel"] == 4
    assert_array(w["quant_scale"], [2.0, 4.0, 1.0, 3.0], "float32")
    assert capsys.readouterr().out == (
        "WARNING: Filter w is skipped by per-tensor requantization because its panels were "
        "shuffled\n")


@pytest.mark.parametrize("panel_shuffle", [None, "armv8"], ids=["panels kept", "panels shuffled"])
@pytest.mark.parametrize("zero_point, scale, message, printed", [
    ([0], [np.nan], "Model contains NaN/Inf scale values", ""),
    ([0], [0.0], "Model contains Negative/Zero scale values", ""),
    ([0, 0, 0, 0], [0.0, 0.0, 0.0, 0.0], "Model contains Negative/Zero scale values", ""),
    ([0, 3, 0, 5], [2.0, np.inf, 1.0, 3.0], "Model contains NaN/Inf scale values", IRREGULAR),
], ids=["per-tensor NaN", "per-tensor zero", "per-channel zeros", "irregular per-channel Inf"])
def test_pipeline_checks_scales_before_the_panel_skip(zero_point, scale, message, printed,
                                                      panel_shuffle, capsys):
    """A shuffled filter is left alone only after its scales have been checked and its irregular
    zero points reported, as every other int8 filter."""
    opt = model(W4, np.array(zero_point), f32(scale), shape=[1, 1, 2, 4], bias=BIAS4,
                bias_scale=[1.0, 2.0, 0.5, 1.5], panel_shuffle=panel_shuffle, quant_tensor=True)
    with pytest.raises(ValueError) as err:
        opt.optimize()
    assert str(err.value) == message
    assert capsys.readouterr().out == printed
    assert ("panel" in node(opt, "w")) == (panel_shuffle is not None)


@pytest.mark.parametrize("switches", [dict(quant_tensor=True), dict(quant_channel=True),
                                      dict(quant_tensor=True, quant_channel=True)],
                         ids=["tensor", "channel", "both"])
def test_filter_without_datatype_is_float_and_left_alone(switches):
    scale = [2.0, 4.0, 1.0, 3.0] if "quant_tensor" in switches else [0.5]
    zp = np.zeros(len(scale), np.int64)
    opt = model(W4, zp, f32(scale), shape=[1, 1, 2, 4], **switches)
    del node(opt, "w")["datatype"]
    # a float convolution is given a float zero bias, shaped from its output
    node(opt, "in")["output_shape"], node(opt, "c")["output_shape"] = [1, 3, 3, 2], [1, 3, 3, 4]
    old = opt.tensor_dict["w"]
    opt.optimize()
    assert opt.tensor_dict["w"] is old
    assert_array(node(opt, "w")["quant_scale"], scale, "float32")


@pytest.mark.parametrize("run, scale, zero_point", [
    ("to_tensor_quant", [2.0, 4.0, 1.0, 3.0], np.zeros(4, np.int64)),
    ("to_channel_quant", [0.5], np.array([0])),
])
def test_float_bias_keeps_its_values(run, scale, zero_point):
    """A bias without quant_scale holds real values that no filter scale enters: left alone
    while the filter is requantized."""
    opt = model(W4, zero_point, f32(scale), shape=[1, 1, 2, 4])
    g = opt.pj_nx_graph
    g.add_node("fb", op="constant", output_shape=[4], datatype=np.dtype("float32"))
    opt.tensor_dict["fb"] = f32([0.5, -1.0, 2.0, 0.25])
    g.add_edge("fb", "c")
    node(opt, "c")["bias"] = "fb"
    before = harness.freeze(opt)
    getattr(opt, run)()
    assert np.size(node(opt, "w")["quant_scale"]) == (1 if run == "to_tensor_quant" else 4)
    harness.assert_untouched(opt, before, names=["fb"])


def test_to_channel_quant_bias_of_an_input_without_scale_keeps_its_real_values():
    opt = model(W4, np.array([0]), f32([0.5]), shape=[1, 1, 2, 4], bias=BIAS4, bias_scale=[0.25])
    for key in ("quant_scale", "zero_point", "quant_axis"):
        del node(opt, "in")[key]
    opt.to_channel_quant()
    b = node(opt, "b")
    factors = np.float32(0.5) / node(opt, "w")["quant_scale"]
    assert_array(b["quant_scale"], np.float32(0.25) / factors, "float32")
    assert_array(b["zero_point"], np.zeros(4), "int32")
    real = opt.tensor_dict["b"] * b["quant_scale"].astype(np.float64)
    assert np.all(np.abs(real - 0.25 * np.array(BIAS4)) <= b["quant_scale"] / 2 * (1 + 1e-6))


# ---------------------------------------------------------------------------------------------
# a filter is rewritten only when no other reader would see it

def add_node(opt, name, record, reads=()):
    opt.pj_nx_graph.add_node(name, **record)
    for producer in reads:
        opt.pj_nx_graph.add_edge(producer, name)


def computed_bias(opt, run=None, quantized=True):
    """b0 becomes a node computed from a float constant: no array in the tensor table."""
    g = opt.pj_nx_graph
    add_node(opt, "bf", const(np.zeros(6), np.float32, datatype=np.dtype("float32")))
    opt.tensor_dict["bf"] = np.zeros(6, np.float32)
    del opt.tensor_dict["b0"]
    rec = g.nodes["b0"]
    rec.update(op="quant", x="bf")
    if not quantized:
        for key in ("quant_scale", "zero_point", "quant_axis"):
            del rec[key]
        rec["op"], rec["datatype"] = "add", np.dtype("float32")
    g.add_edge("bf", "b0")


def bias_read_by_another_filter(opt, run):
    """A second filter, in the form `run` converts, whose convolution adds the same bias (left
    shared when its split is skipped)."""
    zero_point, scale, _ = REQUANTIZE[run]
    add_node(opt, "w2", const(np.ones((3, 3, 4, 6)), np.int8, datatype=INT8, quant_axis=3,
                              zero_point=zero_point, quant_scale=scale * 2))
    opt.tensor_dict["w2"] = np.ones((3, 3, 4, 6), np.int8)
    add_node(opt, "c9", dict(op="conv", input="in0", filter="w2", bias="b0", groups=1,
                             datatype=INT8), reads=("in0", "w2", "b0"))


# case -> (how the model is changed, the warning's reasons: for w, and for w2 where there is one)
SHARED_CONSTANTS = {
    "computed bias": (computed_bias, ["its bias b0 is not a constant with an array"]),
    "bias of another filter's conv": (bias_read_by_another_filter,
                                      ["b0 is also read by c9", "b0 is also read by c0"]),
    "filter also read by identity": (
        lambda opt, run: add_node(opt, "id", dict(op="identity", x="w"), reads=("w",)),
        ["w is also read by id"]),
    "bias also read by mul": (
        lambda opt, run: add_node(opt, "m", dict(op="mul", x="b0", y="b0"), reads=("b0",)),
        ["b0 is also read by m"]),
    "conv reads the filter as input too": (
        lambda opt, run: (node(opt, "c0").update(input="w"), opt.pj_nx_graph.add_edge("w", "c0")),
        ["w is also read by c0"]),
    "conv lists the filter as input after filter": (
        lambda opt, run: (node(opt, "c0").pop("input"), node(opt, "c0").update(input="w")),
        ["w is also read by c0"]),
    "filter also read by transpose_conv": (
        lambda opt, run: add_node(opt, "t", dict(op="transpose_conv", input="in0", filter="w"),
                                  reads=("in0", "w")),
        ["w is also read by t"]),
    "bias names no node": (
        lambda opt, run: (node(opt, "c0").update(bias="ghost"), opt.pj_nx_graph.remove_edge("b0", "c0")),
        ["its bias ghost is not a constant with an array"]),
    "quantized bias not a constant, with an array": (
        lambda opt, run: node(opt, "b0").update(op="identity"),
        ["its bias b0 is not a constant with an array"]),
    "quantized constant bias without an array": (
        lambda opt, run: opt.tensor_dict.pop("b0"), ["its bias b0 is not a constant with an array"]),
    "filter is an output": (lambda opt, run: opt.orig_outputs.append("w"), ["w is a model output"]),
    "bias is an output": (lambda opt, run: opt.orig_outputs.append("b0"), ["b0 is a model output"]),
}

# pass -> filter zero point and scale it converts, and the kind its warning names
REQUANTIZE = {
    "to_channel_quant": (np.array([0]), f32([0.01]), "per-channel"),
    "to_tensor_quant": (np.zeros(6, np.int64), f32([0.004, 0.01, 0.002, 0.007, 0.009, 0.005]),
                        "per-tensor"),
}


def two_conv_model(run, rng):
    zero_point, scale, _ = REQUANTIZE[run]
    weights = rng.integers(-40, 41, size=(3, 3, 4, 6)) // np.arange(1, 7)
    return quantized_model(weights, zero_point, scale, {"c0": ("in0", "b0"), "c1": ("in1", "b0")},
                           {"b0": bias_values(rng)})


@pytest.mark.parametrize("run", REQUANTIZE)
@pytest.mark.parametrize("change, reasons", SHARED_CONSTANTS.values(), ids=SHARED_CONSTANTS.keys())
def test_filter_whose_constants_another_reader_sees_is_left_with_a_warning(run, change, reasons,
                                                                          capsys):
    """Filter, scales and biases stay as they are, so every reader and output keeps its values
    and every convolution its integer result; each filter is named once although two
    convolutions read it."""
    opt = two_conv_model(run, np.random.default_rng(3))
    change(opt, run)
    with harness.untouched(opt):
        getattr(opt, run)()
    assert capsys.readouterr().out == "".join(
        f"WARNING: Filter {f} is skipped by {REQUANTIZE[run][2]} requantization because {reason}\n"
        for f, reason in zip(["w", "w2"], reasons))


@pytest.mark.parametrize("run", REQUANTIZE)
def test_filter_beside_a_computed_float_bias_is_converted(run, capsys):
    """A float bias holds real values that no filter scale enters, computed or not."""
    opt = two_conv_model(run, np.random.default_rng(3))
    computed_bias(opt, run, quantized=False)
    before = harness.freeze(opt)
    getattr(opt, run)()
    harness.assert_untouched(opt, before, names=["b0", "bf"])
    assert np.size(node(opt, "w")["quant_scale"]) == (6 if run == "to_channel_quant" else 1)
    assert capsys.readouterr().out == ""


@pytest.mark.parametrize("run", REQUANTIZE)
def test_pipeline_keeps_a_bias_shared_between_filters(run):
    """With the shared-constant split skipped, a bias two filters' convolutions add stays shared;
    requantization leaves both filters, so both integer results hold."""
    opt = two_conv_model(run, np.random.default_rng(8))
    bias_read_by_another_filter(opt, run)
    opt.skip_optimizations.append("shared_const_split")
    setattr(opt, "quant_channel" if run == "to_channel_quant" else "quant_tensor", True)
    feeds = int8_feeds()
    before = {c: integer_conv(opt, c, feeds) for c in ("c0", "c1", "c9")}
    opt.optimize()
    for c, result in before.items():
        np.testing.assert_array_equal(integer_conv(opt, c, feeds), result)
    assert opt.tensor_dict["w"].dtype == INT8 and np.size(node(opt, "w")["quant_scale"]) == \
        np.size(REQUANTIZE[run][1])
