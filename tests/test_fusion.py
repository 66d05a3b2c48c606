"""Bias, activation and fully-connected fusion: zero bias constants, matrix multiplications made
dense or linear with their constant add folded, fused activations and linear made dense."""

import numpy as np
import pytest

from conftest import build_graph, const, make_optimizer
import harness

F32, I8, U8 = np.dtype("float32"), np.dtype("int8"), np.dtype("uint8")
rng = np.random.default_rng(7)


def scale(*values):
    return np.array(values, np.float32)


def run_pass(opt, name):
    getattr(opt, name)()
    harness.check_consistency(opt)


def run_keeping_outputs(opt, *names):
    """Runs the passes, then checks consistency and that the float graph computes what it did."""
    with harness.keeps_outputs(opt):
        for name in names:
            getattr(opt, name)()


# ---- zero bias constants

def conv_node(name="c1", datatype=F32, channels=64, **extra):
    return (name, dict(op="conv", input="in", filter="f", output_shape=[1, 56, 56, channels],
                       datatype=datatype, **extra))


def test_float_conv_gets_float_zero_bias():
    g = build_graph([("in", dict(op="input")), ("f", const(np.ones((1, 1, 3, 64)))), conv_node()])
    opt = make_optimizer(g)
    run_pass(opt, "conv_add_zero_bias")
    assert g.nodes["c1"]["bias"] == "c1_zero_bias"
    assert g.nodes["c1_zero_bias"] == dict(op="constant", shape=[64], output_shape=[64], datatype=F32)
    zeros = opt.tensor_dict["c1_zero_bias"]
    assert zeros.dtype == np.float32 and zeros.shape == (64,) and not zeros.any()
    assert list(g.successors("c1_zero_bias")) == ["c1"]


@pytest.mark.parametrize("datatype, in_scale, w_scale, want_scale", [
    (I8, scale(0.5), scale(0.2, 0.4), scale(0.1, 0.2)),
    (I8, scale(0.5), scale(0.2), scale(0.1)),       # per-tensor: one entry, however many channels
    (U8, scale(0.5), scale(*[0.25] * 4), scale(*[0.125] * 4)),
])
def test_quantized_conv_gets_quantized_zero_bias(datatype, in_scale, w_scale, want_scale):
    g = build_graph([("in", dict(op="input", quant_scale=in_scale)),
                     ("f", const(np.ones((1, 1, 3, 4)), np.int8, quant_scale=w_scale)),
                     conv_node(datatype=datatype, channels=4)])
    opt = make_optimizer(g)
    run_pass(opt, "conv_add_zero_bias")
    b = g.nodes["c1_zero_bias"]
    assert list(b) == ["op", "shape", "output_shape", "datatype", "quant_scale", "zero_point", "quant_axis"]
    assert b["datatype"] == datatype and b["quant_axis"] == 0
    assert b["quant_scale"].dtype == np.float32
    np.testing.assert_allclose(b["quant_scale"], want_scale)
    assert b["zero_point"].dtype == np.int32 and b["zero_point"].tolist() == [0] * len(want_scale)
    assert opt.tensor_dict["c1_zero_bias"].dtype == np.int32
    assert opt.tensor_dict["c1_zero_bias"].tolist() == [0] * 4


def test_which_nodes_get_a_zero_bias():
    g = build_graph([
        ("in", dict(op="input")), ("f", const(np.ones((1, 1, 3, 4)))),
        conv_node("plain", channels=4),
        conv_node("marker", channels=4, bias=0.0),
        conv_node("named", channels=4, bias="nowhere"),
        ("tc", dict(op="transpose_conv", input="in", filter="f", output_shape=[1, 2, 2, 3],
                    datatype=np.dtype("int32"))),
        ("d", dict(op="dense", A="in", B="f", output_shape=[1, 4], datatype=F32)),
    ], edges=[("in", n) for n in ("plain", "marker", "named", "tc", "d")])
    opt = make_optimizer(g)
    order = list(g)
    opt.conv_add_zero_bias()   # "named" keeps naming no node, so no consistency check here
    assert list(g)[len(order):] == ["plain_zero_bias", "marker_zero_bias", "tc_zero_bias"]
    assert g.nodes["named"]["bias"] == "nowhere" and g.nodes["marker"]["bias"] == "marker_zero_bias"
    assert "bias" not in g.nodes["d"]
    assert opt.tensor_dict["tc_zero_bias"].dtype == np.int32
    assert "quant_scale" not in g.nodes["tc_zero_bias"]
    with harness.untouched(opt):
        opt.conv_add_zero_bias()
    opt.matmul_add_zero_bias()
    assert g.nodes["d"]["bias"] == "d_zero_bias" and opt.tensor_dict["d_zero_bias"].shape == (4,)


def test_taken_zero_bias_name_is_made_unique():
    g = build_graph([("in", dict(op="input")), ("f", const(np.ones((1, 1, 3, 2)))),
                     ("c1_zero_bias", dict(op="relu", x="in")), conv_node(channels=2)])
    opt = make_optimizer(g)
    run_pass(opt, "conv_add_zero_bias")
    assert g.nodes["c1_zero_bias"] == dict(op="relu", x="in")
    assert g.nodes["c1"]["bias"] == "c1_zero_bias1" and g.nodes["c1_zero_bias1"]["op"] == "constant"


def test_conv_without_datatype_is_taken_as_float():
    g = build_graph([("in", dict(op="input")), ("f", const(np.ones((1, 1, 3, 4)))),
                     ("c1", dict(op="conv", input="in", filter="f", output_shape=[1, 5, 5, 4]))])
    opt = make_optimizer(g)
    run_pass(opt, "conv_add_zero_bias")
    assert g.nodes["c1_zero_bias"] == dict(op="constant", shape=[4], output_shape=[4])
    bias = opt.tensor_dict["c1_zero_bias"]
    assert bias.dtype == np.float32 and not bias.any()

def test_failed_zero_bias_leaves_no_node_naming_a_missing_constant():
    g = build_graph([("in", dict(op="input", quant_scale=scale(0.5))),
                     ("f", const(np.ones((1, 1, 3, 2)), np.int8, quant_scale=scale(0.1))),
                     ("g", const(np.ones((1, 1, 3, 2)), np.int8)),
                     conv_node("ok", datatype=I8, channels=2),
                     ("bad", dict(op="conv", input="in", filter="g", output_shape=[1, 2], datatype=I8))])
    opt = make_optimizer(g)
    with harness.untouched(opt):
        with pytest.raises(KeyError):
            opt.conv_add_zero_bias()
    harness.check_consistency(opt)


# ---- matmul to dense / linear, constant add folded

def matmul_graph(transposeA=False, transposeB=False, datatype=F32, bias=None, add_order="xy",
                 consumer="add", channels=3):
    w = rng.standard_normal((channels, 4) if transposeB else (4, channels))
    nodes = [("in", dict(op="input", output_shape=[2, 4], datatype=F32, quant_scale=scale(0.5))),
             ("w", const(w, quant_scale=scale(0.1, 0.2, 0.3)[:channels])),
             ("m", dict(op="matmul", A="in", B="w", transposeA=transposeA, transposeB=transposeB,
                        output_shape=[2, channels], datatype=datatype))]
    if bias is None:
        bias = rng.standard_normal(channels)
    nodes.append(("k", const(bias)))
    if consumer == "add":
        x, y = ("m", "k") if add_order == "xy" else ("k", "m")
        nodes.append(("s", dict(op="add", x=x, y=y, output_shape=[2, channels])))
    else:
        nodes.append(("s", dict(op=consumer, x="m")))
    nodes.append(("out", dict(op="relu", x="s")))
    return build_graph(nodes)


@pytest.mark.parametrize("transposeB, op", [(False, "dense"), (True, "linear")])
@pytest.mark.parametrize("add_order", ["xy", "yx"])
def test_float_add_folds_into_bias(transposeB, op, add_order):
    opt = make_optimizer(matmul_graph(transposeB=transposeB, add_order=add_order), ["in"], ["out"])
    g = opt.pj_nx_graph
    run_keeping_outputs(opt, "matmul_add_optimization")
    assert g.nodes["m"]["op"] == op and g.nodes["m"]["bias"] == "k"
    assert "s" not in g and g.nodes["out"]["x"] == "m" and g.has_edge("k", "m")
    assert opt.relabeled_names == {}



def test_matmul_without_datatype_folds_as_float():
    g = matmul_graph()
    del g.nodes["m"]["datatype"]
    opt = make_optimizer(g, ["in"], ["out"])
    run_keeping_outputs(opt, "matmul_add_optimization")
    assert g.nodes["m"]["op"] == "dense" and g.nodes["m"]["bias"] == "k" and "s" not in g

def test_folded_add_that_is_an_output_leaves_its_name():
    opt = make_optimizer(matmul_graph(), ["in"], ["s", "out"])
    run_keeping_outputs(opt, "matmul_add_optimization")
    g = opt.pj_nx_graph
    assert "m" not in g and g.nodes["s"]["op"] == "dense" and g.nodes["out"]["x"] == "s"
    assert opt.orig_outputs == ["s", "out"]


@pytest.mark.parametrize("case", ["per-row constant [2, 1]", "row constant [1, 3]", "matmul is an output"])
def test_float_add_stays_where_its_constant_is_no_bias(case):
    bias = {"per-row constant [2, 1]": rng.standard_normal((2, 1)),
            "row constant [1, 3]": rng.standard_normal((1, 3))}.get(case)
    opt = make_optimizer(matmul_graph(bias=bias), ["in"],
                         ["m", "out"] if case == "matmul is an output" else ["out"])
    g = opt.pj_nx_graph
    run_keeping_outputs(opt, "matmul_add_optimization")
    assert g.nodes["m"]["op"] == "dense" and "bias" not in g.nodes["m"]
    assert g.nodes["s"]["x"] == "m" and list(g.successors("m")) == ["s"]


def test_single_value_bias_folds():
    opt = make_optimizer(matmul_graph(bias=np.array([0.75])), ["in"], ["out"])
    run_keeping_outputs(opt, "matmul_add_optimization")
    assert opt.pj_nx_graph.nodes["m"]["bias"] == "k"


@pytest.mark.parametrize("graph_change, want_op", [
    (dict(transposeA=True), "matmul"),
    (dict(consumer="relu"), "dense"),
    (dict(consumer="relu", transposeB=True), "linear"),
])
def test_matmul_conversion_without_bias(graph_change, want_op):
    g = matmul_graph(**graph_change)
    opt = make_optimizer(g, ["in"], ["out"])
    run_pass(opt, "matmul_add_optimization")
    assert g.nodes["m"]["op"] == want_op and "bias" not in g.nodes["m"]


def test_matmul_with_two_consumers_or_a_variable_add_keeps_its_add():
    g = matmul_graph()
    g.add_node("t", op="relu", x="m")
    g.add_edge("m", "t")
    g2 = matmul_graph()
    g2.nodes["k"]["op"] = "input"
    opt, opt2 = make_optimizer(g, ["in"], ["out"]), make_optimizer(g2, ["in", "k"], ["out"])
    opt.matmul_add_optimization()
    opt2.matmul_add_optimization()
    assert g.nodes["m"]["op"] == "matmul" and "s" in g
    assert g2.nodes["m"]["op"] == "dense" and "bias" not in g2.nodes["m"] and "s" in g2


def test_add_not_naming_the_matmul_raises_before_any_change():
    g = matmul_graph()
    g.nodes["s"]["x"] = "k"
    g.nodes["s"]["y"] = "k"
    opt = make_optimizer(g, ["in"], ["out"])
    with harness.untouched(opt):
        with pytest.raises(ValueError, match="^Node m does not exist as an input to the add node s$"):
            opt.matmul_add_optimization()


@pytest.mark.parametrize("datatype", [I8, U8])
def test_quantized_matmul_gets_int32_dense_bias_and_keeps_its_add(datatype):
    # the add's constant has a single value; the bias still has one entry per output channel
    g = matmul_graph(datatype=datatype, bias=np.array([3.0]), channels=2)
    opt = make_optimizer(g, ["in"], ["out"])
    run_pass(opt, "matmul_add_optimization")
    m, name = g.nodes["m"], "m_qn_quant_dense_bias"
    assert m["op"] == "dense" and m["bias"] == name
    b = g.nodes[name]
    assert list(b) == ["op", "datatype", "format", "output_shape", "quant_scale", "zero_point", "quant_axis"]
    assert b["datatype"] == np.dtype("int32") and b["format"] == "none" and b["output_shape"] == [2]
    np.testing.assert_allclose(b["quant_scale"], scale(0.05, 0.1))
    assert b["zero_point"].dtype == np.int32 and b["zero_point"].tolist() == [0, 0]
    assert b["quant_axis"] == 0
    zeros = opt.tensor_dict[name]
    assert zeros.dtype == np.int32 and zeros.tolist() == [0, 0]
    assert g.nodes["s"]["x"] == "m" and list(g.successors(name)) == ["m"]
    opt.matmul_add_zero_bias()
    assert m["bias"] == name


@pytest.mark.parametrize("datatype", [F32, I8])
def test_matmul_without_output_shape_takes_its_bias(datatype):
    """An importer may leave output_shape off a matmul; its add's one-dimensional constant still
    gives the bias."""
    g = matmul_graph(datatype=datatype)
    del g.nodes["m"]["output_shape"]
    opt = make_optimizer(g, ["in"], ["out"])
    opt.matmul_add_optimization()
    bias = g.nodes["m"]["bias"]
    if datatype == F32:
        assert bias == "k" and "s" not in g and g.nodes["out"]["x"] == "m"
    else:
        assert bias == "m_qn_quant_dense_bias" and g.nodes[bias]["output_shape"] == [3]
        assert opt.tensor_dict[bias].tolist() == [0, 0, 0]


def test_taken_dense_bias_name_is_made_unique():
    g = matmul_graph(datatype=I8, channels=2)
    g.add_node("m_qn_quant_dense_bias", op="input")
    opt = make_optimizer(g, ["in"], ["out"])
    opt.matmul_add_optimization()
    assert g.nodes["m_qn_quant_dense_bias"] == dict(op="input")
    assert g.nodes["m"]["bias"] == "m_qn_quant_dense_bias1"


# ---- activation folding

def producer_graph(op="conv", datatype=F32, activation_op="relu", activation=None, more=()):
    in_shape, out_shape = ([1, 2, 2, 4], [1, 2, 2, 3]) if op == "conv" else ([1, 4], [1, 3])
    rec = dict(op=op, output_shape=out_shape, datatype=datatype)
    if op == "conv":
        rec.update(input="in", filter="f", bias="b")
    else:
        rec.update(A="in", B="f", bias="b")
    if activation is not None:
        rec["activation"] = activation
    w = rng.standard_normal((1, 1, 4, 3) if op == "conv" else (4, 3) if op == "dense" else (3, 4))
    return build_graph([("in", dict(op="input", output_shape=in_shape, datatype=F32)),
                        ("f", const(w)), ("b", const(rng.standard_normal(3))),
                        ("p", rec), ("s", dict(op=activation_op, x="p")),
                        ("out", dict(op="add", x="s", y="s")), *more])


FOLD_CASES = [
    # producer op, datatype, activation op, existing activation, folds
    ("conv", F32, "relu", None, True),
    ("conv", F32, "relu6", "linear", True),
    ("conv", F32, "relu", "relu6", False),
    ("conv", I8, "tanh", None, False),
    ("conv", U8, "sigmoid", None, False),
    ("conv", I8, "relu6", None, True),
    ("conv", None, "tanh", None, True),
    ("dense", I8, "sigmoid", None, True),
    ("linear", F32, "tanh", None, True),
    ("conv", F32, "prelu", None, False),
    ("transpose_conv", F32, "relu", None, False),
    ("matmul", F32, "relu", None, False),
]


@pytest.mark.parametrize("op, datatype, act, existing, folds", FOLD_CASES)
def test_activation_folding(op, datatype, act, existing, folds):
    g = producer_graph(op if op not in ("transpose_conv", "matmul") else "conv", datatype, act, existing)
    g.nodes["p"]["op"] = op
    if datatype is None:
        del g.nodes["p"]["datatype"]
    opt = make_optimizer(g, ["in"], ["out"])
    opt.conv_activation_folding_optimization()
    opt.matmul_activation_folding_optimization()
    harness.check_consistency(opt)
    if folds:
        assert "s" not in g and g.nodes["p"]["activation"] == act
        assert g.nodes["out"]["x"] == g.nodes["out"]["y"] == "p"
        assert opt.relabeled_names == {"s": "p"}
    else:
        assert "s" in g and g.nodes["p"].get("activation") == existing
        assert opt.relabeled_names == {}


@pytest.mark.parametrize("op, act", [("conv", "relu"), ("conv", "relu6"), ("dense", "sigmoid"),
                                     ("linear", "tanh")])
def test_folded_activation_computes_the_same(op, act):
    opt = make_optimizer(producer_graph(op, activation_op=act), ["in"], ["out"])
    # wide enough that relu6 clips at both ends
    feeds = {"in": (rng.standard_normal((1, 2, 2, 4) if op == "conv" else (1, 4)) * 4).astype(np.float32)}
    with harness.keeps_outputs(opt, feeds=feeds):
        opt.conv_activation_folding_optimization()
        opt.matmul_activation_folding_optimization()
    assert "s" not in opt.pj_nx_graph


def test_folded_output_activation_leaves_its_name_to_the_producer():
    g = producer_graph()
    opt = make_optimizer(g, ["in"], ["s"])
    opt.conv_activation_folding_optimization()
    assert "p" not in g and g.nodes["s"]["op"] == "conv" and g.nodes["s"]["activation"] == "relu"
    assert g.nodes["out"]["x"] == "s" and opt.orig_outputs == ["s"] and opt.relabeled_names == {"s": "p"}
    harness.check_consistency(opt)


def test_producer_that_is_an_output_keeps_its_own_value():
    g = producer_graph()
    opt = make_optimizer(g, ["in"], ["p", "out"])
    opt.conv_activation_folding_optimization()
    assert "s" in g and "activation" not in g.nodes["p"]


def test_chain_and_shared_producers():
    g = producer_graph(more=[("s2", dict(op="relu6", x="s"))])
    g.add_edge("s", "s2")
    opt = make_optimizer(g, ["in"], ["out", "s2"])
    opt.conv_activation_folding_optimization()
    assert g.nodes["p"]["activation"] == "relu" and g.nodes["s2"]["x"] == "p" and "s2" in g
    g2 = producer_graph(more=[("other", dict(op="relu", x="p"))])
    g2.add_edge("p", "other")
    opt2 = make_optimizer(g2, ["in"], ["out"])
    opt2.conv_activation_folding_optimization()
    assert "s" in g2 and "activation" not in g2.nodes["p"]


def test_producer_takes_the_activations_differing_quantization():
    g = producer_graph(datatype=I8)
    p, s = g.nodes["p"], g.nodes["s"]
    p.update(quant_scale=scale(0.3), zero_point=np.array([-2]), quant_axis=0)
    s.update(quant_scale=scale(0.1), zero_point=np.array([-128]), quant_axis=0, datatype=I8)
    theirs = s["quant_scale"], s["zero_point"]
    same = producer_graph(datatype=I8)
    same.nodes["p"].update(quant_scale=scale(0.1), zero_point=np.array([-128]), quant_axis=0)
    same.nodes["s"].update(quant_scale=scale(0.1), zero_point=np.array([-128], np.int8), quant_axis=0)
    ours = same.nodes["p"]["zero_point"]
    opt, opt_same = make_optimizer(g, ["in"], ["out"]), make_optimizer(same, ["in"], ["out"])
    opt.conv_activation_folding_optimization()
    opt_same.conv_activation_folding_optimization()
    assert (p["quant_scale"], p["zero_point"]) == theirs and p["activation"] == "relu"
    assert same.nodes["p"]["zero_point"] is ours


# ---- linear to dense

def linear_graph(weight_op="constant", shared=False, out=10):
    nodes = [("in", dict(op="input", output_shape=[1, 4], datatype=F32)),
             ("w", const(rng.standard_normal((out, 4)))),
             ("l", dict(op="linear", A="in", B="w", bias="b", output_shape=[1, out],
                        datatype=F32, transposeB=True)),
             ("b", const(rng.standard_normal(out)))]
    if shared:
        nodes.append(("l2", dict(op="linear", A="in", B="w", bias="b", output_shape=[1, out])))
    g = build_graph(nodes)
    g.nodes["w"]["op"] = weight_op
    return g


@pytest.mark.parametrize("out", [10, 4])   # a square weight is transposed all the same
def test_linear_becomes_dense(out, capsys):
    opt = make_optimizer(linear_graph(out=out), ["in"], ["l"])
    old = opt.tensor_dict["w"]
    run_keeping_outputs(opt, "linear_to_dense_optimization")
    g = opt.pj_nx_graph
    assert g.nodes["l"]["op"] == "dense" and g.nodes["l"]["output_shape"] == [1, out]
    assert g.nodes["l"]["transposeB"] is True
    assert g.nodes["w"]["output_shape"] == [4, out]
    np.testing.assert_array_equal(opt.tensor_dict["w"], old.T)
    assert opt.tensor_dict["w"].dtype == np.float32
    assert capsys.readouterr().out == ""


WARNING = ("WARNING: Currently unable to modify linear to dense for filters that are shared or "
           "are not constants.\n")


@pytest.mark.parametrize("case, warnings", [("shared", 2), ("not a constant", 1), ("weight is an output", 1)])
def test_linear_left_alone_with_a_warning(case, warnings, capsys):
    g = linear_graph(weight_op="input" if case == "not a constant" else "constant", shared=case == "shared")
    opt = make_optimizer(g, ["in"], ["l", "w"] if case == "weight is an output" else ["l"])
    with harness.untouched(opt):
        opt.linear_to_dense_optimization()
    assert capsys.readouterr().out == WARNING * warnings


def test_weight_that_cannot_transpose_leaves_the_node_linear():
    g = linear_graph()
    opt = make_optimizer(g, ["in"], ["l"])
    opt.tensor_dict["w"] = np.ones(3, np.float32)
    with harness.untouched(opt):
        with pytest.raises(ValueError):
            opt.linear_to_dense_optimization()


# ---- the whole pipeline on float graphs

def test_pipeline_fuses_a_float_network_and_keeps_its_outputs():
    nodes = [("in", dict(op="input", output_shape=[1, 4, 4, 3], datatype=F32)),
             ("f", const(rng.standard_normal((3, 3, 3, 5)))),
             ("c", dict(op="conv", input="in", filter="f", output_shape=[1, 2, 2, 5], datatype=F32)),
             ("r", dict(op="relu", x="c")),
             ("flat", dict(op="input", output_shape=[1, 20], datatype=F32)),
             ("w", const(rng.standard_normal((6, 20)))),
             ("m", dict(op="matmul", A="flat", B="w", transposeA=False, transposeB=True,
                        output_shape=[1, 6], datatype=F32)),
             ("k", const(rng.standard_normal(6))),
             ("a", dict(op="add", x="k", y="m")),
             ("t", dict(op="tanh", x="a"))]
    opt = make_optimizer(build_graph(nodes), ["in", "flat"], ["r", "t"])
    with harness.keeps_outputs(opt):
        opt.optimize()
    g = opt.pj_nx_graph
    assert set(g) == {"in", "f", "c_zero_bias", "r", "flat", "w", "k", "t"}
    assert g.nodes["r"]["op"] == "conv" and g.nodes["r"]["activation"] == "relu"
    assert g.nodes["t"]["op"] == "dense" and g.nodes["t"]["activation"] == "tanh"
    assert g.nodes["t"]["bias"] == "k" and g.nodes["w"]["output_shape"] == [20, 6]
