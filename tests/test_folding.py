"""Batch-norm and affine folding: constant multiplies, adds and batch normalizations folded into
convolution and matmul weights, and the batch normalizations left over turned into a multiply and
an add."""

import networkx as nx
import numpy as np
import pytest

import harness
from conftest import build_graph, const, make_optimizer
from harness import consumers

F32 = np.dtype("float32")
INT8 = np.dtype("int8")
RNG = np.random.default_rng(3)


def rand(*shape, low=-1.0, high=1.0):
    return RNG.uniform(low, high, size=shape).astype(np.float32)


def bn_params(prefix, channels, eps=(1e-3,)):
    """The five parameter constants of a batch normalization, as (name, record) pairs."""
    values = dict(mean=rand(channels), variance=rand(channels, low=0.5, high=2.0),
                  scale=rand(channels, low=0.5, high=2.0), offset=rand(channels),
                  epsilon=np.asarray(eps, np.float32))
    return [(prefix + key, const(value)) for key, value in values.items()]


def bn_node(name, producer, prefix, output_shape, **record):
    rec = dict(op="batch_normalization", input=producer, output_shape=output_shape)
    rec.update({key: prefix + key for key in ("mean", "variance", "scale", "offset", "epsilon")})
    rec.update(record)
    return (name, rec)


def conv_nodes(cin=3, cout=4, groups=1, bias="zero", datatype=F32, name="c", size=(4, 4)):
    """in [1, H, W, cin] -> conv `name` with a 2x2 filter, [H, W, cin, cout / groups]."""
    filt = rand(2, 2, cin, cout // groups)
    if datatype == INT8:
        filt = (np.arange(filt.size).reshape(filt.shape) % 7).astype(np.int8)
    nodes = [("in", dict(op="input", output_shape=[1, *size, cin], datatype=F32)),
             (name + "_w", const(filt, dtype=filt.dtype, datatype=datatype))]
    conv = dict(op="conv", input="in", filter=name + "_w", groups=groups, datatype=datatype,
                output_shape=[1, size[0] - 1, size[1] - 1, cout])
    if bias is not None:
        values = np.zeros(cout) if bias == "zero" else rand(cout)
        nodes.append((name + "_b", const(values)))
        conv["bias"] = name + "_b"
    nodes.append((name, conv))
    return nodes


def optimizer(nodes, outputs=("r",), edges=None):
    return make_optimizer(build_graph(nodes, edges), ["in"], list(outputs))


def follower(op, x, y, name="f", shape=(1, 3, 3, 4)):
    return (name, dict(op=op, x=x, y=y, output_shape=list(shape)))


def relu(x, name="r", shape=(1, 3, 3, 4)):
    return (name, dict(op="relu", x=x, output_shape=list(shape)))


# ---------------------------------------------------------------------------------------------
# conv_mul_fold_optimization

# cin, cout, groups: plain, depthwise, grouped with as many inputs as outputs (channels are not the
# filter's input axis), depthwise with two outputs per channel
LAYOUTS = {"groups 1": (3, 4, 1), "depthwise": (4, 4, 4), "two groups": (4, 4, 2),
           "depthwise x2": (2, 4, 2)}


@pytest.mark.parametrize("cin, cout, groups", LAYOUTS.values(), ids=LAYOUTS.keys())
@pytest.mark.parametrize("bias", ["zero", "values"])
@pytest.mark.parametrize("const_first", [False, True])
def test_conv_mul_fold_scales_filter_and_bias(cin, cout, groups, bias, const_first):
    x, y = ("k", "c") if const_first else ("c", "k")
    opt = optimizer(conv_nodes(cin, cout, groups, bias) +
                    [("k", const(rand(cout))), follower("mul", x, y, shape=(1, 3, 3, cout)),
                     relu("f", shape=(1, 3, 3, cout))])
    k = opt.tensor_dict["k"]
    with harness.keeps_outputs(opt):
        opt.conv_mul_fold_optimization()

    g = opt.pj_nx_graph
    assert "f" not in g and "k" not in g and opt.tensor_dict["k"] is k
    assert g.nodes["r"]["x"] == "c" and consumers(opt, "c") == ["r"]
    assert opt.tensor_dict["c_w"].dtype == F32 and opt.relabeled_names == {}


NOT_MUL_FOLDED = {
    "int8 conv": dict(conv=dict(datatype=INT8)),
    "multiplier [1, 1, 1, Cout]": dict(k=rand(1, 1, 1, 4)),
    "multiplier [1] with four channels": dict(k=rand(1)),
    "scalar multiplier": dict(k=np.float32(2.0)),
    "multiply of the conv by itself": dict(x="c", y="c"),
    "conv with a second consumer": dict(extra=[relu("c", name="r2")]),
    "filter read by another conv": dict(extra=[("c2", dict(op="conv", input="in", filter="c_w",
                                                           groups=1, output_shape=[1, 3, 3, 4]))]),
    "bias with values read by another node": dict(bias="values",
                                                  extra=[relu("c_b", name="r2", shape=(4,))]),
    "conv is a model output": dict(outputs=("r", "c")),
    "filter is a model output": dict(outputs=("r", "c_w")),
    "bias with values is a model output": dict(bias="values", outputs=("r", "c_b")),
}


@pytest.mark.parametrize("case", NOT_MUL_FOLDED.values(), ids=NOT_MUL_FOLDED.keys())
def test_conv_mul_fold_passes_by(case):
    nodes = conv_nodes(datatype=case.get("conv", {}).get("datatype", F32), bias=case.get("bias", "zero"))
    k = case.get("k", rand(4))
    nodes += [("k", const(k)), follower("mul", case.get("x", "c"), case.get("y", "k")),
              relu("f")] + case.get("extra", [])
    opt = optimizer(nodes, case.get("outputs", ("r",)))
    with harness.untouched(opt):
        opt.conv_mul_fold_optimization()


def test_conv_mul_fold_transpose_conv_passes_by():
    nodes = [("in", dict(op="input", output_shape=[1, 3, 3, 2])),
             ("w", const(rand(2, 2, 4, 2))),
             ("c", dict(op="transpose_conv", input="in", filter="w", output_shape=[1, 4, 4, 4])),
             ("k", const(rand(4))), follower("mul", "c", "k"), relu("f")]
    opt = optimizer(nodes)
    with harness.untouched(opt):
        opt.conv_mul_fold_optimization()


def test_conv_mul_fold_keeps_output_name_and_element_type():
    """A multiply that is a model output leaves its name to the conv, whose consumers follow the
    new name; a float64 multiplier leaves the float32 filter float32."""
    opt = optimizer(conv_nodes() + [("k", const(rand(4), dtype=np.float64)), follower("mul", "c", "k"),
                                    relu("f")], outputs=("f", "r"))
    before = harness.snapshot(opt)
    opt.conv_mul_fold_optimization()

    harness.check_consistency(opt)
    g = opt.pj_nx_graph
    assert "c" not in g and g.nodes["f"]["op"] == "conv" and g.nodes["r"]["x"] == "f"
    assert list(g)[-1] == "f" and opt.tensor_dict["c_w"].dtype == F32
    # the multiply's product was float64, the folded conv computes float32
    expected = harness.evaluate(before)
    got = harness.evaluate(opt)
    for name in ("f", "r"):
        np.testing.assert_allclose(got[name], expected[name], rtol=1e-5, atol=1e-6)


def test_conv_mul_fold_shared_multiplier_stays_for_its_other_reader():
    nodes = conv_nodes() + [("k", const(rand(4))), follower("mul", "c", "k"), relu("f"),
                            follower("add", "in2", "k", name="o", shape=(4,)),
                            ("in2", dict(op="input", output_shape=[4]))]
    opt = make_optimizer(build_graph(nodes), ["in", "in2"], ["r", "o"])
    with harness.keeps_outputs(opt):
        opt.conv_mul_fold_optimization()
    assert "f" not in opt.pj_nx_graph and consumers(opt, "k") == ["o"]


# ---------------------------------------------------------------------------------------------
# conv_add_bias_optimization

@pytest.mark.parametrize("shape, dtype", [
    ((4,), F32), ((1,), F32), ((), F32), ((1, 1, 1, 4), F32),
    # a float64 addend: the bias stays float32 and holds the float32 of the float64 sum
    ((4,), np.dtype("float64")),
])
@pytest.mark.parametrize("const_first", [False, True])
def test_conv_add_bias_folds_into_bias(shape, dtype, const_first):
    x, y = ("k", "c") if const_first else ("c", "k")
    nodes = conv_nodes(bias="values")
    if dtype == F32:
        k = rand(*shape)
    else:
        # Just over half a float32 step of each bias entry: an addend rounded to float32 first
        # would be a tie that rounds back to the bias.
        nodes[2] = ("c_b", const([1.0, 2.0, -1.0, 0.5]))
        k = np.spacing(nodes[2][1]["np_tensor"]).astype(np.float64) / 2 * (1 + 2.0 ** -27)
    opt = optimizer(nodes + [("k", const(k, dtype=dtype)), follower("add", x, y), relu("f")])
    bias = opt.tensor_dict["c_b"].copy()
    expected = bias + opt.tensor_dict["k"].reshape(-1)
    with harness.keeps_outputs(opt, check_dtype=dtype == F32):
        opt.conv_add_bias_optimization()

    g = opt.pj_nx_graph
    assert "f" not in g and "k" not in g and g.nodes["r"]["x"] == "c"
    np.testing.assert_array_equal(opt.tensor_dict["c_b"], expected.astype(np.float32))
    assert opt.tensor_dict["c_b"].dtype == F32 and g.nodes["c_b"]["output_shape"] == [4]
    assert opt.relabeled_names == {"f": "c"}


NOT_ADD_FOLDED = {
    "int8 conv": dict(conv=dict(datatype=INT8)),
    "no bias": dict(bias=None),
    "bias 0.0": dict(bias=0.0),
    "bias read by another node": dict(extra=[relu("c_b", name="r2", shape=(4,))]),
    "add of the conv to itself": dict(x="c", y="c"),
    "constant varying over space": dict(k=rand(1, 3, 3, 4)),
    "conv with a second consumer": dict(extra=[relu("c", name="r2")]),
    "conv is a model output": dict(outputs=("r", "c")),
    "bias is a model output": dict(outputs=("r", "c_b")),
}


@pytest.mark.parametrize("case", NOT_ADD_FOLDED.values(), ids=NOT_ADD_FOLDED.keys())
def test_conv_add_bias_passes_by(case):
    datatype = case.get("conv", {}).get("datatype", F32)
    nodes = conv_nodes(datatype=datatype, bias=None if "bias" in case else "values")
    if case.get("bias") == 0.0:
        nodes[-1][1]["bias"] = 0.0
    nodes += [("k", const(case.get("k", rand(4)))), follower("add", case.get("x", "c"), case.get("y", "k")),
              relu("f")] + case.get("extra", [])
    opt = optimizer(nodes, case.get("outputs", ("r",)))
    with harness.untouched(opt):
        opt.conv_add_bias_optimization()


def test_conv_add_bias_refuses_an_add_that_does_not_name_the_conv():
    """The first conv is folded; the second add names neither operand as its conv."""
    nodes = (conv_nodes(bias="values") + [("k", const(rand(4))), follower("add", "c", "k"), relu("f")] +
             conv_nodes(bias="values", name="d")[1:] +
             [("k2", const(rand(4))), follower("add", "k2", "k", name="g"), relu("g", name="r2")])
    edges = [(u, v) for u, v in build_graph(nodes).edges() if (u, v) != ("k", "g")] + [("d", "g")]
    opt = make_optimizer(build_graph(nodes, edges), ["in"], ["r", "r2"])
    with pytest.raises(ValueError) as err:
        opt.conv_add_bias_optimization()
    assert str(err.value) == "Node d does not exist as an input to the add node g"
    # the fold before stands; its removals, made after the scan, are not
    assert opt.pj_nx_graph.nodes["r"]["x"] == "c" and consumers(opt, "f") == []


def test_conv_add_bias_keeps_output_name():
    opt = optimizer(conv_nodes(bias="values") + [("k", const(rand(4))), follower("add", "k", "c"),
                                                 relu("f")], outputs=("f", "r"))
    with harness.keeps_outputs(opt):
        opt.conv_add_bias_optimization()
    g = opt.pj_nx_graph
    assert "c" not in g and g.nodes["f"]["op"] == "conv" and g.nodes["r"]["x"] == "f"
    assert opt.relabeled_names == {"f": "c"}


# ---------------------------------------------------------------------------------------------
# conv_batchnorm_folding_optimization

@pytest.mark.parametrize("cin, cout, groups", LAYOUTS.values(), ids=LAYOUTS.keys())
@pytest.mark.parametrize("bias", ["zero", "values"])
def test_conv_batchnorm_folding(cin, cout, groups, bias):
    opt = optimizer(conv_nodes(cin, cout, groups, bias) + bn_params("p_", cout) +
                    [bn_node("bn", "c", "p_", [1, 3, 3, cout]),
                     ("cat", dict(op="concat", values=["bn", "bn"], axis=3, alt_input="bn")),
                     relu("cat", shape=(1, 3, 3, 2 * cout))])
    with harness.keeps_outputs(opt):
        opt.conv_batchnorm_folding_optimization()

    g = opt.pj_nx_graph
    assert [n for n in g if n.startswith("p_") or n == "bn"] == []
    assert g.nodes["cat"]["values"] == ["c", "c"] and g.nodes["cat"]["alt_input"] == "c"
    assert opt.relabeled_names == {"bn": "c"}
    assert opt.tensor_dict["c_w"].dtype == F32 and opt.tensor_dict["c_b"].dtype == F32


def test_conv_batchnorm_folding_worked_values():
    """Factor [2, 3] and shift [-1.5, -5] on a 1x1 filter of one input channel."""
    nodes = [("in", dict(op="input", output_shape=[1, 2, 2, 1])),
             ("w", const([[[[1, 2]]]])), ("b", const([0, 0])),
             ("c", dict(op="conv", input="in", filter="w", bias="b", groups=1,
                        output_shape=[1, 2, 2, 2], datatype=F32)),
             ("m", const([1, 2])), ("v", const([3, 8])), ("e", const([1])),
             ("s", const([4, 9])), ("o", const([0.5, 1])),
             ("bn", dict(op="batch_normalization", input="c", mean="m", variance="v", scale="s",
                         offset="o", epsilon="e", output_shape=[1, 2, 2, 2]))]
    opt = make_optimizer(build_graph(nodes), ["in"], ["bn"])
    with harness.keeps_outputs(opt):
        opt.conv_batchnorm_folding_optimization()
    assert opt.tensor_dict["w"].tolist() == [[[[2, 6]]]]
    assert opt.tensor_dict["b"].tolist() == [-1.5, -5]
    assert list(opt.pj_nx_graph) == ["in", "w", "b", "bn"]


NOT_BN_FOLDED = {
    "non-square output": dict(size=(4, 3)),
    "int8 conv": dict(datatype=INT8),
    "conv is a model output": dict(outputs=("r", "c")),
    "conv with a second consumer": dict(extra=[relu("c", name="r2")]),
    "filter read by another conv": dict(extra=[("c2", dict(op="conv", input="in", filter="c_w",
                                                           groups=1, output_shape=[1, 3, 3, 4]))]),
    "bias read by another node": dict(extra=[relu("c_b", name="r2", shape=(4,))]),
    "no bias": dict(bias=None),
    "filter is a model output": dict(outputs=("r", "c_w")),
    "bias is a model output": dict(outputs=("r", "c_b")),
}


@pytest.mark.parametrize("case", NOT_BN_FOLDED.values(), ids=NOT_BN_FOLDED.keys())
def test_conv_batchnorm_folding_passes_by(case):
    size = case.get("size", (4, 4))
    shape = [1, size[0] - 1, size[1] - 1, 4]
    nodes = (conv_nodes(datatype=case.get("datatype", F32), bias=case.get("bias", "zero"), size=size) +
             bn_params("p_", 4) + [bn_node("bn", "c", "p_", shape), relu("bn", shape=shape)] +
             case.get("extra", []))
    opt = optimizer(nodes, case.get("outputs", ("r",)))
    with harness.untouched(opt):
        opt.conv_batchnorm_folding_optimization()


def test_conv_batchnorm_folding_keeps_shared_parameters():
    """An epsilon that a second batch normalization still reads stays; one chain folds per call."""
    nodes = (conv_nodes() + bn_params("p_", 4) + [bn_node("bn", "c", "p_", [1, 3, 3, 4])] +
             bn_params("q_", 4)[:4] + [bn_node("bn2", "bn", "q_", [1, 3, 3, 4], epsilon="p_epsilon"),
                                       relu("bn2")])
    opt = optimizer(nodes)
    with harness.keeps_outputs(opt):
        opt.conv_batchnorm_folding_optimization()
    g = opt.pj_nx_graph
    assert "bn" not in g and "p_mean" not in g
    assert consumers(opt, "p_epsilon") == ["bn2"] and g.nodes["bn2"]["input"] == "c"


# ---------------------------------------------------------------------------------------------
# matmul_batchnorm_folding_optimization

def matmul_chain(weight, params, transpose=False, outputs=("r",), extra=()):
    """a [2, in] -> matmul -> reshape [2, 1, 1, out] -> batch norm -> reshape [2, out] -> relu."""
    return optimizer(matmul_chain_nodes(weight, params, transpose, extra), outputs)


def matmul_chain_nodes(weight, params, transpose=False, extra=()):
    weight = np.asarray(weight, np.float32)
    n_in, out = weight.shape[::-1] if transpose else weight.shape
    nodes = [("in", dict(op="input", output_shape=[2, n_in])), ("B", const(weight)),
             ("mm", dict(op="matmul", A="in", B="B", transposeA=False, transposeB=transpose,
                         output_shape=[2, out])),
             ("r1", dict(op="reshape", input="mm", shape=[2, 1, 1, out], output_shape=[2, 1, 1, out])),
             *params, bn_node("bn", "r1", "p_", [2, 1, 1, out]),
             ("r3", dict(op="reshape", input="bn", shape=[2, out], output_shape=[2, out],
                         datatype=F32, quant_axis=0)),
             relu("r3", shape=(2, out)), *extra]
    return nodes


WORKED = [("p_mean", const([1, 2])), ("p_variance", const([3, 8])), ("p_epsilon", const([1])),
          ("p_scale", const([4, 9])), ("p_offset", const([0.5, 1]))]


def test_matmul_batchnorm_folding_worked_values():
    opt = matmul_chain([[1, 2], [3, 4], [5, 6]], WORKED)
    with harness.keeps_outputs(opt):
        opt.matmul_batchnorm_folding_optimization()

    g, t = opt.pj_nx_graph, opt.tensor_dict
    assert t["B"].dtype == F32 and t["B"].tolist() == [[2, 6], [6, 12], [10, 18]]
    assert t["mm_bias"].dtype == F32 and t["mm_bias"].tolist() == [-1.5, -5]
    assert dict(g.nodes["mm_bias"]) == dict(op="constant", shape=[2], output_shape=[2])
    assert dict(g.nodes["r3"]) == dict(op="add", output_shape=[2, 2], datatype=F32, quant_axis=0,
                                       x="mm", y="mm_bias")
    assert list(g) == ["in", "B", "mm", "r3", "r", "mm_bias"]
    assert consumers(opt, "mm") == ["r3"]


def test_matmul_batchnorm_folding_transposed_weight_scales_rows():
    opt = matmul_chain(rand(4, 3), bn_params("p_", 4), transpose=True)
    with harness.keeps_outputs(opt):
        opt.matmul_batchnorm_folding_optimization()
    assert opt.pj_nx_graph.nodes["r3"]["op"] == "add"


NOT_MM_FOLDED = {
    "batch norm is a model output": dict(outputs=("r", "bn")),
    "matmul is a model output": dict(outputs=("r", "mm")),
    "weight read by another node": dict(extra=[relu("B", name="r2", shape=(3, 2))]),
    "weight is a model output": dict(outputs=("r", "B")),
}


@pytest.mark.parametrize("case", NOT_MM_FOLDED.values(), ids=NOT_MM_FOLDED.keys())
def test_matmul_batchnorm_folding_passes_by(case):
    opt = matmul_chain(rand(3, 2), bn_params("p_", 2), **case)
    with harness.untouched(opt):
        opt.matmul_batchnorm_folding_optimization()


def test_matmul_batchnorm_folding_only_reads_a_normalization_not_followed_by_a_reshape():
    """Its parameters are not combined: they need not match. A parameter named but never given
    is a node without `op`, which fails the scan."""
    def chain(params):
        nodes = [("in", dict(op="input", output_shape=[2, 3])), ("B", const(rand(3, 2))),
                 ("mm", dict(op="matmul", A="in", B="B", output_shape=[2, 2])),
                 ("r1", dict(op="reshape", input="mm", shape=[2, 1, 1, 2], output_shape=[2, 1, 1, 2])),
                 *params, bn_node("bn", "r1", "p_", [2, 1, 1, 2]), relu("bn", shape=(2, 1, 1, 2))]
        return optimizer(nodes)

    mismatched = bn_params("p_", 2, eps=(1e-3, 1e-3, 1e-3))
    opt = chain(mismatched)
    with harness.untouched(opt):
        opt.matmul_batchnorm_folding_optimization()
    with pytest.raises(KeyError):
        chain(mismatched[:4]).matmul_batchnorm_folding_optimization()


def test_matmul_batchnorm_folding_passes_by_reshapes_that_move_channels():
    nodes = [("in", dict(op="input", output_shape=[2, 4])), ("B", const(rand(4, 4))),
             ("mm", dict(op="matmul", A="in", B="B", output_shape=[2, 4])),
             ("r1", dict(op="reshape", input="mm", shape=[2, 2, 2, 2], output_shape=[2, 2, 2, 2])),
             *bn_params("p_", 2), bn_node("bn", "r1", "p_", [2, 2, 2, 2]),
             ("r3", dict(op="reshape", input="bn", shape=[2, 4], output_shape=[2, 4])),
             relu("r3", shape=(2, 4))]
    opt = optimizer(nodes)
    with harness.untouched(opt):
        opt.matmul_batchnorm_folding_optimization()


# ---------------------------------------------------------------------------------------------
# batchnorm_removal_optimization

def removal_model(outputs=("r",), shared_scale=False):
    """in -> bn -> conv (input) and concat (values twice); `o` names bn only in alt_input."""
    params = bn_params("p_", 4)
    nodes = [("in", dict(op="input", output_shape=[1, 3, 3, 4])), *params,
             bn_node("bn", "in", "p_", [1, 3, 3, 4], datatype=F32),
             ("w", const(rand(1, 1, 4, 4))),
             ("c", dict(op="conv", input="bn", filter="w", groups=1, output_shape=[1, 3, 3, 4])),
             ("cat", dict(op="concat", values=["bn", "c", "bn"], axis=3, output_shape=[1, 3, 3, 12])),
             ("r", dict(op="relu", x="cat", output_shape=[1, 3, 3, 12])),
             ("o", dict(op="relu", x="in", alt_input="bn", output_shape=[1, 3, 3, 4]))]
    if shared_scale:
        nodes.append(follower("mul", "in", "p_scale", name="s2"))
    return optimizer(nodes, outputs)


def test_batchnorm_removal_makes_mul_and_add():
    opt = removal_model()
    with harness.keeps_outputs(opt):
        opt.batchnorm_removal_optimization()

    g = opt.pj_nx_graph
    assert dict(g.nodes["bn"]) == dict(op="mul", output_shape=[1, 3, 3, 4], datatype=F32,
                                       x="in", y="p_scale")
    assert dict(g.nodes["bn_add"]) == dict(op="add", output_shape=[1, 3, 3, 4], x="bn", y="p_offset")
    assert consumers(opt, "bn") == ["bn_add"] and consumers(opt, "bn_add") == ["c", "cat"]
    assert g.nodes["c"]["input"] == "bn_add" and g.nodes["cat"]["values"] == ["bn_add", "c", "bn_add"]
    assert g.nodes["o"]["alt_input"] == "bn"
    assert [n for n in ("p_mean", "p_variance", "p_epsilon") if n in g] == []
    assert opt.relabeled_names == {"bn": "bn_add"}
    assert opt.tensor_dict["p_scale"].dtype == F32 and opt.tensor_dict["p_offset"].dtype == F32


def test_batchnorm_removal_worked_channel():
    """scale 2, variance 3, epsilon 1, mean 1, offset 0.5: factor 1, shift -0.5 on 16 channels; the
    batch norm has no consumers."""
    params = [("m", const(np.ones(16))), ("v", const(np.full(16, 3))), ("e", const([1])),
              ("s", const(np.full(16, 2))), ("o", const(np.full(16, 0.5)))]
    nodes = [("in", dict(op="input", output_shape=[1, 16])), *params,
             ("bn", dict(op="batch_normalization", input="in", mean="m", variance="v", scale="s",
                         offset="o", epsilon="e", output_shape=[1, 16])),
             ("bn_add", dict(op="relu", x="in", output_shape=[1, 16]))]
    opt = make_optimizer(build_graph(nodes), ["in"], ["bn_add"])
    opt.batchnorm_removal_optimization()
    harness.check_consistency(opt)
    assert opt.tensor_dict["s"].tolist() == [1.0] * 16 and opt.tensor_dict["o"].tolist() == [-0.5] * 16
    # the name formed is taken: the new add gets a counter instead of merging into that node
    assert opt.relabeled_names == {"bn": "bn_add1"} and opt.pj_nx_graph.nodes["bn_add"]["op"] == "relu"
    assert consumers(opt, "bn_add1") == []


def test_batchnorm_removal_output_keeps_its_value():
    """A batch normalization that is a model output stays the node of that name: the add."""
    opt = removal_model(outputs=("r", "bn"))
    with harness.keeps_outputs(opt):
        opt.batchnorm_removal_optimization()
    g = opt.pj_nx_graph
    assert g.nodes["bn"]["op"] == "add" and g.nodes["bn"]["x"] == "bn_mul"
    assert dict(g.nodes["bn_mul"]) == dict(op="mul", output_shape=[1, 3, 3, 4], x="in", y="p_scale")
    assert g.nodes["c"]["input"] == "bn" and opt.relabeled_names == {}


def test_batchnorm_removal_shared_constants():
    """A scale another node reads gets a private copy; one constant serving as scale and offset
    gives the shift a copy of its own."""
    opt = removal_model(outputs=("r", "s2"), shared_scale=True)
    with harness.keeps_outputs(opt):
        opt.batchnorm_removal_optimization()
    g = opt.pj_nx_graph
    assert g.nodes["bn"]["y"] == "p_scale_copy" and consumers(opt, "p_scale") == ["s2"]

    params = [p for p in bn_params("p_", 4) if p[0] in ("p_mean", "p_variance", "p_epsilon")]
    nodes = [("in", dict(op="input", output_shape=[1, 4])), *params,
             ("p_scale", const(rand(4, low=0.5, high=2.0))),
             ("bn", dict(op="batch_normalization", input="in", mean="p_mean", variance="p_variance",
                         scale="p_scale", offset="p_scale", epsilon="p_epsilon", output_shape=[1, 4])),
             relu("bn", shape=(1, 4))]
    opt = optimizer(nodes)
    with harness.keeps_outputs(opt):
        opt.batchnorm_removal_optimization()
    assert opt.pj_nx_graph.nodes["bn_add"]["y"] == "p_scale_copy"


@pytest.mark.parametrize("order", [["bn1", "bn2"], ["bn2", "bn1"]])
def test_batchnorm_removal_chain(order):
    chain = {"bn1": bn_node("bn1", "in", "p_", [1, 4]), "bn2": bn_node("bn2", "bn1", "q_", [1, 4])}
    nodes = ([("in", dict(op="input", output_shape=[1, 4]))] + bn_params("p_", 4) +
             bn_params("q_", 4) + [chain[n] for n in order] + [relu("bn2", shape=(1, 4))])
    opt = optimizer(nodes)
    with harness.keeps_outputs(opt):
        opt.batchnorm_removal_optimization()
    g = opt.pj_nx_graph
    assert g.nodes["bn2"]["x"] == "bn1_add" and g.nodes["r"]["x"] == "bn2_add"


def test_batchnorm_removal_error_changes_nothing():
    """The second normalization's scale of three entries does not combine with four variances."""
    nodes = ([("in", dict(op="input", output_shape=[1, 4]))] + bn_params("p_", 4) +
             [bn_node("bn1", "in", "p_", [1, 4]), bn_node("bn2", "bn1", "p_", [1, 4], scale="s3"),
              ("s3", const(rand(3)))])
    opt = optimizer(nodes, outputs=("bn2",))
    with harness.untouched(opt):
        with pytest.raises(ValueError):
            opt.batchnorm_removal_optimization()


def test_batchnorm_removal_reads_the_constants_it_rewrites_before_any_conversion():
    """The second normalization's scale constant records a shape of the wrong kind: a named
    TypeError, and the first normalization is not converted either."""
    nodes = ([("in", dict(op="input", output_shape=[1, 4]))] + bn_params("p_", 4) +
             bn_params("q_", 4) +
             [bn_node("bn1", "in", "p_", [1, 4]), bn_node("bn2", "bn1", "q_", [1, 4])])
    opt = optimizer(nodes, outputs=("bn2",))
    opt.pj_nx_graph.nodes["q_scale"]["output_shape"] = 4
    with harness.untouched(opt), pytest.raises(
            TypeError, match="^node 'q_scale': 'output_shape' must be a list of integers, not 4$"):
        opt.batchnorm_removal_optimization()


def bad_removal_model(fault):
    """in -> bn -> relu r, a normalization whose offset constant has a wrong-typed `output_shape`
    or whose `input` is no node name."""
    nodes = ([("in", dict(op="input", output_shape=[1, 4]))] + bn_params("p_", 4) +
             [bn_node("bn", "in", "p_", [1, 4]), relu("bn", shape=(1, 4))])
    opt = optimizer(nodes)
    if fault == "offset shape None":
        opt.pj_nx_graph.nodes["p_offset"]["output_shape"] = None
    else:
        opt.pj_nx_graph.nodes["bn"]["input"] = ["in"] if fault == "input a list" else "zz"
    return opt


def test_batchnorm_removal_checks_constant_shapes_first():
    """The scale constant would be written before the offset's shape were read."""
    opt = bad_removal_model("offset shape None")
    with harness.untouched(opt):
        with pytest.raises(TypeError, match="node 'p_offset': 'output_shape' must be a list of "
                                            "integers, not None"):
            opt.batchnorm_removal_optimization()


@pytest.mark.parametrize("fault", ["input a list", "input naming no node"])
def test_batchnorm_removal_leaves_a_normalization_of_no_input(fault):
    opt = bad_removal_model(fault)
    with harness.untouched(opt):
        opt.batchnorm_removal_optimization()


# ---------------------------------------------------------------------------------------------
# element types: float64 parameters (a 0-d epsilon, as importers give it) in a float32 model

def conv_chain(pass_name, float64=False):
    """conv c -> f, the node `pass_name` folds or converts -> relu r; with `float64`, the
    multiplier, the addend (0-d) or the epsilon (0-d) is float64."""
    wide = np.float64 if float64 else np.float32
    if pass_name == "conv_mul_fold_optimization":
        tail = [("k", const(rand(4), dtype=wide)), follower("mul", "c", "k")]
    elif pass_name == "conv_add_bias_optimization":
        tail = [("k", const(0.25, dtype=np.float64) if float64 else const(rand(4))),
                follower("add", "k", "c")]
    else:
        tail = bn_params("p_", 4)
        if float64:
            tail[4] = ("p_epsilon", const(1e-3, dtype=np.float64))
        tail.append(bn_node("f", "c", "p_", [1, 3, 3, 4]))
    return conv_nodes(bias="values") + tail + [relu("f")]


def test_matmul_batchnorm_folding_bias_takes_the_weight_type():
    """The new bias is float32 like the weight, and stays so as the dense bias it becomes."""
    params = [(name, const(value, dtype=np.float64 if name == "p_epsilon" else np.float32))
              for name, value in [("p_mean", [1, 2]), ("p_variance", [3, 8]), ("p_epsilon", 1.0),
                                  ("p_scale", [4, 9]), ("p_offset", [0.5, 1])]]
    opt = matmul_chain([[1, 2], [3, 4], [5, 6]], params)
    assert opt.tensor_dict["p_epsilon"].shape == () and opt.tensor_dict["p_epsilon"].dtype == np.float64
    with harness.keeps_outputs(opt, check_dtype=False):
        opt.matmul_batchnorm_folding_optimization()
    t = opt.tensor_dict
    assert (t["B"].dtype, t["mm_bias"].dtype) == (F32, F32)
    assert t["mm_bias"].tolist() == [-1.5, -5] and harness.evaluate(opt)["r"].dtype == F32

    with harness.keeps_outputs(opt):
        opt.matmul_add_optimization()
    dense = opt.pj_nx_graph.nodes["mm"]
    assert dense["op"] == "dense" and t[dense["bias"]].dtype == F32


@pytest.mark.parametrize("pass_name", ["conv_mul_fold_optimization", "conv_add_bias_optimization",
                                       "conv_batchnorm_folding_optimization",
                                       "batchnorm_removal_optimization"])
def test_folds_keep_float32_weights_float32(pass_name):
    opt = optimizer(conv_chain(pass_name, float64=True))
    with harness.keeps_outputs(opt, check_dtype=False):
        getattr(opt, pass_name)()
    g = opt.pj_nx_graph
    assert "f" not in g or g.nodes["f"]["op"] != "batch_normalization"
    wider = [n for n, r in g.nodes(data=True) if r["op"] == "constant" and opt.tensor_dict[n].dtype != F32]
    assert wider == [] and harness.evaluate(opt)["r"].dtype == F32


# ---------------------------------------------------------------------------------------------
# operands computed by other nodes: nothing to fold, and no error

def computed(nodes, name):
    """`nodes` with the constant `name` replaced by a relu of a new model input of its shape."""
    out = []
    for node_name, record in nodes:
        if node_name == name:
            out.append((name + "_src", dict(op="input", output_shape=record["output_shape"])))
            record = dict(op="relu", x=name + "_src", output_shape=record["output_shape"])
        out.append((node_name, record))
    return out


COMPUTED = [
    ("matmul_batchnorm_folding_optimization", "B"),
    ("matmul_batchnorm_folding_optimization", "p_scale"),
    ("matmul_batchnorm_folding_optimization", "p_epsilon"),
    ("conv_mul_fold_optimization", "c_w"),
    ("conv_mul_fold_optimization", "c_b"),
    ("conv_mul_fold_optimization", "k"),
    ("conv_add_bias_optimization", "c_b"),
    ("conv_add_bias_optimization", "k"),
    ("conv_batchnorm_folding_optimization", "c_w"),
    ("conv_batchnorm_folding_optimization", "c_b"),
    ("conv_batchnorm_folding_optimization", "p_mean"),
    ("conv_batchnorm_folding_optimization", "p_epsilon"),
    ("batchnorm_removal_optimization", "p_variance"),
    ("batchnorm_removal_optimization", "p_offset"),
]


@pytest.mark.parametrize("pass_name, name", COMPUTED, ids=[f"{p.split('_optimization')[0]}: {n}"
                                                           for p, n in COMPUTED])
def test_no_fold_of_a_computed_operand(pass_name, name):
    """A weight, bias, multiplier, addend or normalization parameter computed by another node (an
    attention product, say) has no array: the chain stays as it is."""
    if pass_name.startswith("matmul"):
        nodes = matmul_chain_nodes(rand(3, 2), bn_params("p_", 2))
        if name == "p_epsilon":
            nodes = [(n, r) if n != "p_epsilon" else (n, const(rand(2, low=0.1, high=1.0)))
                     for n, r in nodes]
    else:
        nodes = conv_chain(pass_name)
    nodes = computed(nodes, name)
    inputs = ["in", name + "_src"]
    opt = make_optimizer(build_graph(nodes), inputs, ["r"])
    harness.check_consistency(opt)
    before = harness.snapshot(opt)
    with harness.untouched(opt):
        getattr(opt, pass_name)()
    harness.assert_same_outputs(before, opt)


# A multiplier, addend or normalization parameter that is a model output: the fold reads it, and
# the caller still finds it as it was.
OUTPUT_OPERANDS = [
    ("conv_mul_fold_optimization", "k"),
    ("conv_add_bias_optimization", "k"),
    ("conv_batchnorm_folding_optimization", "p_mean"),
    ("matmul_batchnorm_folding_optimization", "p_variance"),
    ("batchnorm_removal_optimization", "p_scale"),
    ("batchnorm_removal_optimization", "p_epsilon"),
]


@pytest.mark.parametrize("pass_name, name", OUTPUT_OPERANDS,
                         ids=[f"{p.split('_optimization')[0]}: {n}" for p, n in OUTPUT_OPERANDS])
def test_fold_keeps_an_operand_that_is_a_model_output(pass_name, name):
    if pass_name.startswith("matmul"):
        opt = matmul_chain(rand(3, 2), bn_params("p_", 2), outputs=("r", name))
    else:
        opt = optimizer(conv_chain(pass_name), outputs=("r", name))
    record, array = opt.pj_nx_graph.nodes[name], opt.tensor_dict[name]
    kept = (dict(record), array.copy())
    with harness.keeps_outputs(opt):
        getattr(opt, pass_name)()
    g = opt.pj_nx_graph
    folded = {"conv_mul_fold_optimization": "mul", "conv_add_bias_optimization": "add"}.get(
        pass_name, "batch_normalization")
    assert all(r["op"] != folded for r in g.nodes.values())
    assert g.nodes[name] is record and dict(record) == kept[0]
    assert opt.tensor_dict[name] is array and np.array_equal(array, kept[1])


FOLLOWERS = {
    "conv_mul_fold_optimization": lambda: [("k", const(rand(4))), follower("mul", "c", "k")],
    "conv_add_bias_optimization": lambda: [("k", const(rand(4))), follower("add", "k", "c")],
    "conv_batchnorm_folding_optimization": lambda: bn_params("p_", 4) + [
        bn_node("f", "c", "p_", [1, 3, 3, 4])],
}


@pytest.mark.parametrize("pass_name", FOLLOWERS)
@pytest.mark.parametrize("activation, folded", [("relu", False), ("tanh", False), ("linear", True)])
def test_no_fold_into_a_conv_whose_activation_comes_after_it(pass_name, activation, folded):
    """What follows a conv with a fused activation acts on the activation's output: folding it into
    the filter or bias would apply it before the activation."""
    nodes = conv_nodes(bias="values") + FOLLOWERS[pass_name]() + [
        ("r", dict(op="sigmoid", x="f", output_shape=[1, 3, 3, 4]))]
    nodes[3][1]["activation"] = activation
    opt = optimizer(nodes)
    with harness.keeps_outputs(opt):
        getattr(opt, pass_name)()
    assert ("f" not in opt.pj_nx_graph) == folded


# ---------------------------------------------------------------------------------------------
# in the pipeline

@pytest.mark.parametrize("skip, left", [([], set()), (["conv_mul"], {"m", "a", "bn"}),
                                        (["conv_bias"], {"a", "bn"}), (["conv_bn"], {"bn"})])
def test_pipeline_folds_a_chain_link_by_link(skip, left):
    """conv -> mul -> add -> batch norm -> batch norm: the "conv_mul", "conv_bias" and "conv_bn"
    steps fold one link each, as far as the chain reaches the conv; the "bn_remove" step turns every
    batch norm left into a multiply and an add."""
    nodes = (conv_nodes() + [("k", const(rand(4))), follower("mul", "c", "k", name="m"),
                             ("a_k", const(rand(4))), follower("add", "m", "a_k", name="a")] +
             bn_params("p_", 4) + [bn_node("bn", "a", "p_", [1, 3, 3, 4])] +
             bn_params("q_", 4) + [bn_node("bn2", "bn", "q_", [1, 3, 3, 4]), relu("bn2")])
    opt = make_optimizer(build_graph(nodes), ["in"], ["r"], skip_optimizations=skip)
    with harness.keeps_outputs(opt):
        opt.optimize()
    g = opt.pj_nx_graph
    assert {n for n in ("m", "a", "bn") if n in g} == left
    assert all(r["op"] != "batch_normalization" for r in g.nodes.values())
