"""The test harness itself: every evaluator op against a direct NumPy computation, the consistency
check against broken models, and the before/after comparison."""

import re
import warnings

import numpy as np
import pytest

import harness
from conftest import build_graph, const, make_optimizer

F32 = np.dtype("float32")
_rng = np.random.default_rng(7)


def rand(*shape, low=-1.0, high=1.0):
    return _rng.uniform(low, high, shape).astype(np.float32)


def model(inputs, consts, nodes, outputs=("out",)):
    """An optimizer around inputs {name: shape}, constants {name: array} and op nodes [(name, rec)]."""
    records = [(n, dict(op="input", output_shape=list(s), datatype=F32)) for n, s in inputs.items()]
    records += [(n, const(a)) for n, a in consts.items()]
    records += [(n, dict(r)) for n, r in nodes]
    return make_optimizer(build_graph(records), list(inputs), list(outputs))


# -- direct references, computed in float64 by plain loops ------------------------------------------

def conv_ref(x, f, groups=1, stride=(1, 1), dilation=(1, 1)):
    x, f = x.astype(np.float64), f.astype(np.float64)
    n, h, w, cin = x.shape
    kh, kw, _, m = f.shape
    cg = cin // groups
    ho = (h - (kh - 1) * dilation[0] - 1) // stride[0] + 1
    wo = (w - (kw - 1) * dilation[1] - 1) // stride[1] + 1
    out = np.zeros((n, ho, wo, groups * m))
    for oy in range(ho):
        for ox in range(wo):
            for i in range(kh):
                for j in range(kw):
                    px = x[:, oy * stride[0] + i * dilation[0], ox * stride[1] + j * dilation[1]]
                    for g in range(groups):
                        out[:, oy, ox, g * m:(g + 1) * m] += px[:, g * cg:(g + 1) * cg] @ f[i, j, g * cg:(g + 1) * cg]
    return out


def depthwise_ref(x, f):
    """Multiplier-1 depthwise convolution as a sum of shifted, channel-scaled inputs."""
    kh, kw = f.shape[:2]
    ho, wo = x.shape[1] - kh + 1, x.shape[2] - kw + 1
    return sum(x[:, i:i + ho, j:j + wo, :].astype(np.float64) * f[i, j, :, 0]
               for i in range(kh) for j in range(kw))


def transpose_conv_ref(v, f, stride, out_hw):
    """The adjoint of the forward convolution with the same array: entry p is <conv(e_p), v>."""
    shape = (v.shape[0], *out_hw, f.shape[2])
    out = np.zeros(int(np.prod(shape)))
    for p in range(out.size):
        e = np.zeros(out.size)
        e[p] = 1.0
        out[p] = np.sum(conv_ref(e.reshape(shape), f, stride=stride) * v)
    return out.reshape(shape)


def pool_ref(x, k, s, reduce, pad_h=(0, 0), pad_w=(0, 0)):
    """k x k windows, stride s (or (sh, sw)), over the input padded by pad_h / pad_w, each reduced
    over the cells of x it holds."""
    sh, sw = (s, s) if np.isscalar(s) else s
    h, w = x.shape[1:3]
    ho, wo = (h + sum(pad_h) - k) // sh + 1, (w + sum(pad_w) - k) // sw + 1
    out = np.zeros((x.shape[0], ho, wo, x.shape[3]))
    for oy in range(ho):
        for ox in range(wo):
            top, left = oy * sh - pad_h[0], ox * sw - pad_w[0]
            cells = x[:, max(top, 0):min(top + k, h), max(left, 0):min(left + k, w)]
            out[:, oy, ox] = reduce(cells.astype(np.float64), axis=(1, 2))
    return out


def sigmoid_ref(x):
    return 1.0 / (1.0 + np.exp(-x.astype(np.float64)))


# -- the table of evaluator cases -------------------------------------------------------------------
# Each case: inputs {name: shape}, constants, op nodes (the last one "out"), reference (feeds, consts).

W33 = rand(3, 3, 4, 6)
DW = rand(3, 3, 4, 1)
DW2 = rand(2, 2, 3, 2)
GW = rand(2, 2, 4, 3)  # 4 input channels in 2 groups, 3 outputs per group
TW = rand(3, 3, 2, 4)
B6 = rand(6)
BN = dict(mean=rand(4), variance=rand(4, low=0.5, high=2.0), scale=rand(4), offset=rand(4),
          eps=np.array([1e-3], np.float32))

CASES = {
    "conv": ({"in": [1, 6, 7, 4]}, {"w": W33},
             [("out", dict(op="conv", input="in", filter="w", groups=1, output_shape=[1, 4, 5, 6]))],
             lambda f, c: conv_ref(f["in"], c["w"])),
    "conv head/tail, bias, relu": (
        {"in": [1, 5, 5, 4]}, {"w": W33, "b": B6},
        [("out", dict(op="conv", input="in", filter="w", bias="b", groups=1, activation="relu",
                      head=[0, 1, 0, 0], tail=[0, 1, 2, 0], output_shape=[1, 5, 5, 6]))],
        lambda f, c: np.maximum(conv_ref(np.pad(f["in"], [(0, 0), (1, 1), (0, 2), (0, 0)]), c["w"]) + c["b"], 0)),
    "conv stride, dilation, relu6": (
        {"in": [2, 9, 8, 4]}, {"w": W33, "b": B6},
        [("out", dict(op="conv", input="in", filter="w", bias="b", groups=1, activation="relu6",
                      stride=[1, 2, 3, 1], dilation=[1, 2, 1, 1], output_shape=[2, 3, 2, 6]))],
        lambda f, c: np.clip(conv_ref(f["in"], c["w"], stride=(2, 3), dilation=(2, 1)) + c["b"], 0, 6)),
    "conv bias 0.0, linear activation": (
        {"in": [1, 4, 4, 4]}, {"w": W33},
        [("out", dict(op="conv", input="in", filter="w", bias=0.0, groups=1, activation="linear"))],
        lambda f, c: conv_ref(f["in"], c["w"])),
    "depthwise conv": ({"in": [1, 5, 6, 4]}, {"w": DW},
                       [("out", dict(op="conv", input="in", filter="w", groups=4, output_shape=[1, 3, 4, 4]))],
                       lambda f, c: depthwise_ref(f["in"], c["w"])),
    "depthwise conv, multiplier 2, tanh": (
        {"in": [1, 4, 4, 3]}, {"w": DW2},
        [("out", dict(op="conv", input="in", filter="w", groups=3, activation="tanh"))],
        lambda f, c: np.tanh(np.stack([conv_ref(f["in"][..., k:k + 1], c["w"][:, :, k:k + 1, :])
                                       for k in range(3)], axis=3).reshape(1, 3, 3, 6))),
    "grouped conv, sigmoid": (
        {"in": [1, 4, 5, 4]}, {"w": GW},
        [("out", dict(op="conv", input="in", filter="w", groups=2, activation="sigmoid"))],
        lambda f, c: sigmoid_ref(np.concatenate([conv_ref(f["in"][..., :2], c["w"][:, :, :2]),
                                                 conv_ref(f["in"][..., 2:], c["w"][:, :, 2:])], axis=3))),
    "transpose_conv": ({"in": [1, 2, 3, 4]}, {"w": TW},
                       [("out", dict(op="transpose_conv", input="in", filter="w", output_shape=[1, 4, 5, 2]))],
                       lambda f, c: transpose_conv_ref(f["in"], c["w"], (1, 1), (4, 5))),
    "transpose_conv stride 2, bias": (
        {"in": [1, 2, 3, 4]}, {"w": TW, "b": rand(2)},
        [("out", dict(op="transpose_conv", input="in", filter="w", bias="b", stride=[1, 2, 2, 1],
                      output_shape=[1, 5, 7, 2]))],
        lambda f, c: transpose_conv_ref(f["in"], c["w"], (2, 2), (5, 7)) + c["b"]),
    "matmul": ({"a": [3, 5]}, {"b": rand(5, 4)},
               [("out", dict(op="matmul", A="a", B="b", transposeA=False, transposeB=False))],
               lambda f, c: f["a"] @ c["b"]),
    "matmul transposeA, transposeB": (
        {"a": [5, 3]}, {"b": rand(4, 5)},
        [("out", dict(op="matmul", A="a", B="b", transposeA=True, transposeB=True, output_shape=[3, 4]))],
        lambda f, c: f["a"].T @ c["b"].T),
    "dense bias relu": ({"a": [2, 5]}, {"b": rand(5, 4), "k": rand(4)},
                        [("out", dict(op="dense", A="a", B="b", bias="k", activation="relu"))],
                        lambda f, c: np.maximum(f["a"] @ c["b"] + c["k"], 0)),
    "linear bias sigmoid": ({"a": [2, 5]}, {"b": rand(4, 5), "k": rand(4)},
                            [("out", dict(op="linear", A="a", B="b", bias="k", activation="sigmoid",
                                          transposeB=True, output_shape=[2, 4]))],
                            lambda f, c: sigmoid_ref(f["a"] @ c["b"].T + c["k"])),
    "rsqrt": ({"in": [2, 3]}, {},
              [("sq", dict(op="mul", x="in", y="in")), ("out", dict(op="rsqrt", x="sq"))],
              lambda f, c: 1 / np.sqrt(f["in"].astype(np.float64) ** 2)),
    "rsqrt epsilon": ({"in": [4, 5]}, {}, [("out", dict(op="rsqrt", x="in", epsilon=0.25))],
                      lambda f, c: 1 / np.sqrt(np.maximum(f["in"], 0.25))),
    "batch_normalization": (
        {"in": [1, 2, 3, 4]}, BN,
        [("out", dict(op="batch_normalization", input="in", mean="mean", variance="variance",
                      scale="scale", offset="offset", epsilon="eps"))],
        lambda f, c: (f["in"] - c["mean"]) * c["scale"] / np.sqrt(c["variance"] + 1e-3) + c["offset"]),
    "relu": ({"in": [3, 4]}, {}, [("out", dict(op="relu", x="in"))], lambda f, c: np.where(f["in"] > 0, f["in"], 0)),
    "relu6 (input key)": ({"in": [3, 4]}, {"ten": np.array([10.0], np.float32)},
                          [("big", dict(op="mul", x="in", y="ten")), ("out", dict(op="relu6", input="big"))],
                          lambda f, c: np.clip(10 * f["in"].astype(np.float64), 0, 6)),
    "tanh": ({"in": [3, 4]}, {}, [("out", dict(op="tanh", x="in"))], lambda f, c: np.tanh(f["in"])),
    "sigmoid": ({"in": [3, 4]}, {}, [("out", dict(op="sigmoid", x="in"))], lambda f, c: sigmoid_ref(f["in"])),
    "exp": ({"in": [3, 4]}, {}, [("out", dict(op="exp", x="in"))], lambda f, c: np.exp(f["in"].astype(np.float64))),
    "prelu": ({"in": [1, 2, 2, 3]}, {"s": np.array([0.1, -2.0, 0.0], np.float32)},
              [("out", dict(op="prelu", x="in", scales="s"))],
              lambda f, c: np.where(f["in"] > 0, f["in"], f["in"] * c["s"])),
    "reshape": ({"in": [1, 2, 3, 4]}, {}, [("out", dict(op="reshape", input="in", output_shape=[6, 4]))],
                lambda f, c: f["in"].reshape(6, 4)),
    "transpose": ({"in": [1, 2, 3, 4]}, {}, [("out", dict(op="transpose", input="in", axes=[0, 3, 1, 2]))],
                  lambda f, c: np.moveaxis(f["in"], 3, 1)),
    "pad": ({"in": [1, 2, 3, 2]}, {},
            [("out", dict(op="pad", input="in", head=[0, 1, 0, 0], tail=[0, 2, 1, 1], output_shape=[1, 5, 4, 3]))],
            lambda f, c: _padded(f["in"], (1, 2), (0, 1), (0, 1))),
    "concat, repeated value": ({"a": [1, 2, 2, 3], "b": [1, 2, 2, 1]}, {},
                               [("out", dict(op="concat", values=["a", "b", "a"], axis=3, output_shape=[1, 2, 2, 7]))],
                               lambda f, c: np.dstack([f["a"][0], f["b"][0], f["a"][0]])[None]),
    "slice, end 0 keeps the axis": (
        {"in": [1, 4, 5, 6]}, {},
        [("out", dict(op="slice", input="in", axes=[0, 1, 2, 3], begin=[0, 1, 0, 2], end=[0, 3, 0, 5],
                      output_shape=[1, 2, 5, 3]))],
        lambda f, c: f["in"][:, 1:3, :, 2:5]),
    "avg_pool": ({"in": [1, 6, 7, 2]}, {},
                 [("out", dict(op="avg_pool", input="in", size=[1, 3, 3, 1], stride=[1, 2, 2, 1],
                               output_shape=[1, 2, 3, 2]))],
                 lambda f, c: pool_ref(f["in"], 3, 2, np.mean)),
    "max_pool": ({"in": [2, 4, 4, 3]}, {},
                 [("out", dict(op="max_pool", input="in", size=[1, 2, 2, 1], stride=[1, 2, 2, 1]))],
                 lambda f, c: pool_ref(f["in"], 2, 2, np.max)),
    "avg_pool head/tail: the padding is not averaged": (
        {"in": [1, 5, 4, 2]}, {},
        [("out", dict(op="avg_pool", input="in", size=[1, 3, 3, 1], stride=[1, 2, 1, 1],
                      head=[0, 1, 2, 0], tail=[0, 1, 0, 0], output_shape=[1, 3, 4, 2]))],
        lambda f, c: pool_ref(f["in"], 3, (2, 1), np.mean, (1, 1), (2, 0))),
    "max_pool head/tail: the padding is never the max": (
        {"in": [2, 4, 4, 3]}, {"two": np.array([2.0], np.float32)},
        [("neg", dict(op="sub", x="in", y="two")),
         ("out", dict(op="max_pool", input="neg", size=[1, 2, 2, 1], stride=[1, 2, 2, 1],
                      head=[0, 1, 1, 0], tail=[0, 1, 1, 0], output_shape=[2, 3, 3, 3]))],
        lambda f, c: pool_ref(f["in"] - 2, 2, 2, np.max, (1, 1), (1, 1))),
    "mean_reduce to [N, C]": ({"in": [2, 3, 4, 5]}, {},
                              [("out", dict(op="mean_reduce", input="in", axes=[1, 2], output_shape=[2, 5]))],
                              lambda f, c: f["in"].astype(np.float64).sum(axis=(1, 2)) / 12),
    "mean_reduce keeping axes": ({"in": [2, 3, 4, 5]}, {},
                                 [("out", dict(op="mean_reduce", input="in", axes=[2], output_shape=[2, 3, 1, 5]))],
                                 lambda f, c: f["in"].astype(np.float64).sum(axis=2, keepdims=True) / 4),
    "resize 2x": ({"in": [1, 2, 3, 2]}, {},
                  [("out", dict(op="resize", input="in", mode=0, align_corners=False, half_pixel_centers=False,
                                output_shape=[1, 4, 6, 2]))],
                  lambda f, c: f["in"].repeat(2, axis=1).repeat(2, axis=2)),
    "resize 3 to 5": ({"in": [1, 3, 3, 1]}, {}, [("out", dict(op="resize", input="in", output_shape=[1, 5, 3, 1]))],
                      lambda f, c: f["in"][:, [0, 0, 1, 1, 2]]),
}

for _op, _fn in [("add", np.add), ("sub", np.subtract), ("mul", np.multiply), ("div", np.divide),
                 ("min", np.minimum), ("max", np.maximum)]:
    CASES[f"{_op}, broadcast constant"] = (
        {"in": [1, 2, 3, 4]}, {"k": rand(4, low=0.5, high=1.5)}, [("out", dict(op=_op, x="in", y="k"))],
        lambda f, c, fn=_fn: fn(f["in"].astype(np.float64), c["k"]))
CASES["pow"] = ({"in": [2, 3]}, {"two": np.array([2.0], np.float32)},
                [("out", dict(op="pow", x="in", y="two"))], lambda f, c: f["in"].astype(np.float64) ** 2)


def _padded(x, ph, pw, pc):
    out = np.zeros((1, x.shape[1] + sum(ph), x.shape[2] + sum(pw), x.shape[3] + sum(pc)), np.float32)
    out[:, ph[0]:ph[0] + x.shape[1], pw[0]:pw[0] + x.shape[2], pc[0]:pc[0] + x.shape[3]] = x
    return out


@pytest.mark.parametrize("case", list(CASES), ids=list(CASES))
def test_evaluator_op(case):
    inputs, consts, nodes, reference = CASES[case]
    opt = model(inputs, consts, nodes)
    feeds = harness.random_inputs(opt, seed=3)
    got = harness.evaluate(opt, feeds)["out"]
    expected = reference(feeds, consts)
    assert got.dtype == F32  # float32 graphs compute in float32
    assert got.shape == expected.shape
    np.testing.assert_allclose(got, expected, rtol=1e-5, atol=1e-5)


def test_random_inputs_are_seeded_and_shaped():
    opt = model({"a": [1, 3, 3, 2], "b": [4]}, {}, [("out", dict(op="add", x="a", y="b"))])
    first, again, other = (harness.random_inputs(opt, seed=s) for s in (5, 5, 6))
    assert first["a"].shape == (1, 3, 3, 2) and first["a"].dtype == F32
    assert all(np.array_equal(first[n], again[n]) for n in first)
    assert not np.array_equal(first["a"], other["a"])


def test_long_chain_evaluates_without_recursion():
    nodes = [("n0", dict(op="relu", x="in"))]
    nodes += [(f"n{i}", dict(op="relu", x=f"n{i - 1}")) for i in range(1, 5000)]
    opt = model({"in": [4]}, {}, nodes, outputs=["n4999"])
    feeds = harness.random_inputs(opt)
    np.testing.assert_array_equal(harness.evaluate(opt, feeds)["n4999"], np.maximum(feeds["in"], 0))


@pytest.mark.parametrize("nodes, consts, error, message", [
    ([("out", dict(op="relu", x="in", output_shape=[2, 2]))], {}, harness.EvaluationError,
     "computes shape [4] but its output_shape is [2, 2]"),
    ([("out", dict(op="softmax", x="in"))], {}, NotImplementedError, "op 'softmax' is not evaluated"),
    ([("out", dict(op="quant", x="in", datatype=np.dtype("int8")))], {}, NotImplementedError,
     "quantized graphs are not evaluated"),
    ([("out", dict(op="dense", A="in2", B="b", bias=1.5))], {"b": rand(4, 2)}, harness.EvaluationError,
     "neither a node name nor the no-bias marker"),
    ([("out", dict(op="add", x="in"))], {}, harness.EvaluationError, "KeyError"),
    ([("out", dict(op="conv", input="in4", filter="w", groups=1))], {"w": rand(1, 1, 3, 2)},
     harness.EvaluationError, "does not fit filter"),
    ([("out", dict(op="conv", input="in4", filter="w", groups=1, head=[0, 0, 0, 1], tail=[0, 0, 0, 0]))],
     {"w": rand(1, 1, 5, 2)}, harness.EvaluationError, "a conv pads only height and width"),
    ([("out", dict(op="conv", input="in4", filter="w", groups=1, head=[1, 0, 0, 0], tail=[0, 0, 0, 0]))],
     {"w": rand(1, 1, 4, 2)}, harness.EvaluationError, "a conv pads only height and width"),
    ([("out", dict(op="max_pool", input="in4", size=[1, 1, 1, 1], head=[0, 0, 0, 0], tail=[0, 0, 0, 2]))],
     {}, harness.EvaluationError, "a pool pads only height and width"),
    ([("out", dict(op="avg_pool", input="in4", size=[1, 1, 1, 1], head=[0, 1, 0, 0], tail=[0, 0, 0, 0]))],
     {}, harness.EvaluationError, "wholly in the padding"),
])
def test_evaluator_refuses(nodes, consts, error, message):
    opt = model({"in": [4], "in2": [1, 4], "in4": [1, 2, 2, 4]}, consts, nodes)
    with pytest.raises(error) as info:
        harness.evaluate(opt)
    assert message in str(info.value)


def test_evaluator_refuses_a_panel_ordered_filter():
    opt = model({"in": [1, 3, 3, 2]}, {"w": rand(1, 1, 2, 8)},
                [("out", dict(op="conv", input="in", filter="w", groups=1))])
    opt.pj_nx_graph.nodes["w"]["panel"] = 8
    with pytest.raises(NotImplementedError, match="panel"):
        harness.evaluate(opt)


# -- consistency ------------------------------------------------------------------------------------

def consistent_model():
    return model({"in": [1, 4, 4, 2]},
                 {"w": rand(1, 1, 2, 3), "b": rand(3), "eps": np.array([1e-3], np.float32)},
                 [("conv", dict(op="conv", input="in", filter="w", bias="b", groups=1)),
                  ("relu", dict(op="relu", x="conv", alt_input="in")),
                  ("rs", dict(op="rsqrt", x="relu", epsilon=1e-3)),
                  ("out", dict(op="concat", values=["relu", "rs", "relu"], axis=3)),
                  ("nb", dict(op="conv", input="in", filter="w", bias=0.0, groups=1))],
                 outputs=["out", "nb"])


def test_consistent_model_passes():
    opt = consistent_model()
    harness.check_consistency(opt)
    harness.check_consistency(opt.pj_nx_graph, opt.tensor_dict)
    # A constant made by folding keeps the role keys of its former op, which nothing reads.
    opt.tensor_dict["rs"] = np.ones([1, 4, 4, 3], np.float32)
    opt.pj_nx_graph.remove_edge("relu", "rs")
    opt.pj_nx_graph.nodes["rs"].update(op="constant", output_shape=[1, 4, 4, 3])
    harness.check_consistency(opt)


def _set(record, **items):
    record.update(items)


@pytest.mark.parametrize("breakage, message", [
    (lambda o: o.pj_nx_graph.remove_edge("w", "conv"), "'filter' names 'w', which has no edge to it"),
    (lambda o: o.pj_nx_graph.add_edge("in", "relu"), "edge 'in' -> 'relu' is backed by no role key"),
    (lambda o: _set(o.pj_nx_graph.nodes["relu"], x="ghost"), "'x' names 'ghost', which is not a node"),
    (lambda o: _set(o.pj_nx_graph.nodes["conv"], filter=3), "role key 'filter' holds 3, not a node name"),
    (lambda o: _set(o.pj_nx_graph.nodes["out"], values=["relu", "rs", "conv"]),
     "values names 'conv', which has no edge to it"),
    (lambda o: o.tensor_dict.pop("w"), "constant 'w' has no array in tensor_dict"),
    (lambda o: _set(o.pj_nx_graph.nodes["b"], output_shape=[1, 3]),
     "constant 'b' has output_shape [1, 3] but its array has shape [3]"),
    (lambda o: o.pj_nx_graph.add_edge("in", "w"), "constant 'w' has producers ['in']"),
    (lambda o: _set(o.pj_nx_graph.nodes["w"], np_tensor=np.zeros(3)), "node 'w' still carries np_tensor"),
    (lambda o: o.pj_nx_graph.nodes["relu"].pop("op"), "node 'relu' has no op"),
    (lambda o: o.pj_nx_graph.add_edge("rs", "conv"), "the graph has a cycle"),
    (lambda o: o.orig_outputs.append("gone"), "model output 'gone' is not a node"),
])
def test_consistency_check_reports(breakage, message):
    opt = consistent_model()
    breakage(opt)
    with pytest.raises(AssertionError) as info:
        harness.check_consistency(opt)
    assert message in str(info.value)


# -- before / after comparison ----------------------------------------------------------------------

def twin_relus():
    """Two relus of one conv; `twin` computes what `relu` does, `neg` does not."""
    return model({"in": [1, 3, 3, 2]}, {"w": rand(1, 1, 2, 3), "minus": np.array([-1.0], np.float32)},
                 [("conv", dict(op="conv", input="in", filter="w", groups=1)),
                  ("relu", dict(op="relu", x="conv")),
                  ("twin", dict(op="relu", x="conv")),
                  ("neg", dict(op="mul", x="conv", y="minus")),
                  ("out", dict(op="add", x="relu", y="conv")),
                  ("sink", dict(op="mul", x="twin", y="neg"))],
                 outputs=["out", "sink"])


def test_keeps_outputs_accepts_an_equivalent_rewrite():
    opt = twin_relus()
    with harness.keeps_outputs(opt) as before:
        opt.rewire_out_edges("relu", "twin")
    assert opt.pj_nx_graph.nodes["out"]["x"] == "twin"
    assert before.graph.nodes["out"]["x"] == "relu"  # the snapshot is private


@pytest.mark.parametrize("change, message", [
    (lambda o: o.rewire_out_edges("relu", "neg"), "output 'out'"),
    (lambda o: o.tensor_dict.__setitem__("w", o.tensor_dict["w"] * 1.001), "output 'out'"),
    (lambda o: o.tensor_dict.__setitem__("w", o.tensor_dict["w"].astype(np.float64)),
     "element type float64 instead of float32"),
    (lambda o: o.pj_nx_graph.remove_node("sink"), "output 'sink' is no longer a node"),
    (lambda o: o.orig_outputs.reverse(), "output names changed"),
])
def test_assert_same_outputs_detects(change, message):
    opt = twin_relus()
    before = harness.snapshot(opt)
    change(opt)
    with pytest.raises(AssertionError) as info:
        harness.assert_same_outputs(before, opt)
    assert message in str(info.value)


def test_assert_same_outputs_may_leave_element_types_aside():
    """A float64 constant promotes `before`; an `after` that computes float32 agrees in value."""
    opt = twin_relus()
    opt.tensor_dict["w"] = opt.tensor_dict["w"].astype(np.float64)
    before = harness.snapshot(opt)
    opt.tensor_dict["w"] = opt.tensor_dict["w"].astype(np.float32)
    harness.assert_same_outputs(before, opt, check_dtype=False)
    opt.tensor_dict["w"] = opt.tensor_dict["w"] * 1.001
    with pytest.raises(AssertionError, match="output 'out'"):
        harness.assert_same_outputs(before, opt, check_dtype=False)


def test_keeps_outputs_checks_consistency():
    opt = twin_relus()
    with pytest.raises(AssertionError, match="no edge to it"):
        with harness.keeps_outputs(opt):
            opt.pj_nx_graph.remove_edge("conv", "twin")


# -- a model left alone -----------------------------------------------------------------------------

def _reorder_node(o, name):
    g = o.pj_nx_graph
    record, edges = g.nodes[name], list(g.in_edges(name)) + list(g.out_edges(name))
    g.remove_node(name)
    g.add_node(name)
    g._node[name] = record
    g.add_edges_from(edges)


def _reinterpret(array, dtype):
    # NumPy 2.5 deprecates setting an array's dtype; while it still allows it, the harness must see it.
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)
        array.dtype = dtype


def _readd_edge(o, u, v):
    o.pj_nx_graph.remove_edge(u, v)
    o.pj_nx_graph.add_edge(u, v)


UNTOUCHED_BREAKAGES = {
    "record replaced by an equal copy": (
        lambda o: o.pj_nx_graph._node.__setitem__("relu", dict(o.pj_nx_graph.nodes["relu"])),
        "node 'relu': its record was replaced"),
    "value replaced by an equal one": (
        lambda o: o.pj_nx_graph.nodes["w"].__setitem__("output_shape", [1, 1, 2, 3]),
        "node 'w': 'output_shape' was replaced"),
    "value changed in place": (
        lambda o: o.pj_nx_graph.nodes["w"]["output_shape"].append(1),
        "node 'w': 'output_shape' changed from [1, 1, 2, 3]"),
    "key added": (lambda o: o.pj_nx_graph.nodes["relu"].__setitem__("activation", "linear"),
                  "node 'relu': keys changed"),
    "keys reordered": (lambda o: o.pj_nx_graph.nodes["relu"].__setitem__(
        "op", o.pj_nx_graph.nodes["relu"].pop("op")), "node 'relu': keys changed"),
    "node order": (lambda o: _reorder_node(o, "relu"), "nodes changed"),
    "array replaced by an equal copy": (
        lambda o: o.tensor_dict.__setitem__("w", o.tensor_dict["w"].copy()), "array 'w' was replaced"),
    "array written in place": (lambda o: o.tensor_dict["w"].__imul__(2), "array 'w' changed"),
    "array reinterpreted": (lambda o: _reinterpret(o.tensor_dict["w"], np.int32), "array 'w' changed"),
    "array added": (lambda o: o.tensor_dict.__setitem__("new", np.zeros(1)),
                    "tensor_dict names changed"),
    "tensor table replaced": (lambda o: setattr(o, "tensor_dict", dict(o.tensor_dict)),
                              "the tensor table was replaced"),
    "consumers reordered": (lambda o: _readd_edge(o, "conv", "relu"), "edges changed"),
    "producers reordered": (lambda o: _readd_edge(o, "relu", "out"), "the order of producers changed"),
    "edge attribute": (lambda o: o.pj_nx_graph.edges["conv", "relu"].__setitem__("k", 1),
                       "edge attributes changed"),
    "outputs": (lambda o: o.orig_outputs.reverse(), "outputs changed"),
    "inputs": (lambda o: o.orig_inputs.append("w"), "inputs changed"),
    "relabeled_names": (lambda o: o.relabeled_names.__setitem__("relu", "twin"),
                        "relabeled_names changed"),
}


@pytest.mark.parametrize("change, message", UNTOUCHED_BREAKAGES.values(), ids=UNTOUCHED_BREAKAGES.keys())
def test_assert_untouched_detects(change, message):
    opt = twin_relus()
    with pytest.raises(AssertionError, match=re.escape(message)):
        with harness.untouched(opt):
            change(opt)


def test_assert_untouched_accepts_a_model_left_alone_nan_included():
    opt = twin_relus()
    opt.tensor_dict["minus"][0] = np.nan
    opt.pj_nx_graph.nodes["w"]["quant_scale"] = np.array([np.nan, 0.5], np.float32)
    before = harness.freeze(opt)
    harness.evaluate(opt)
    harness.assert_untouched(opt, before)


def test_assert_untouched_of_some_nodes_still_checks_the_structure():
    opt = twin_relus()
    with harness.untouched(opt, names=["conv", "w"]):
        opt.tensor_dict["minus"] = opt.tensor_dict["minus"] * 2
        opt.pj_nx_graph.nodes["relu"]["activation"] = "linear"
    with pytest.raises(AssertionError, match="array 'w' was replaced"):
        with harness.untouched(opt, names=["conv", "w"]):
            opt.tensor_dict["w"] = opt.tensor_dict["w"].copy()
    with pytest.raises(AssertionError, match="edges changed"):
        with harness.untouched(opt, names=["w"]):
            _readd_edge(opt, "conv", "relu")


def test_consumers_in_out_edge_order():
    opt = twin_relus()
    _readd_edge(opt, "conv", "relu")
    expected = ["twin", "neg", "out", "relu"]
    assert harness.consumers(opt, "conv") == expected
    assert harness.consumers(harness.as_model(opt), "conv") == expected
    assert harness.consumers(opt.pj_nx_graph, "conv") == expected
    assert harness.consumers(opt, "sink") == []
