"""Quantized boundaries and float islands: quantize_pool, sigmoid_expansion_optimization,
quantize_dequant_ops_optimization, adjust_input_type and adjust_output_type."""

import networkx as nx
import numpy as np
import pytest

import harness
from conftest import build_graph, const, make_optimizer
from harness import consumers

F32, I8, U8 = np.dtype("float32"), np.dtype("int8"), np.dtype("uint8")
TYPES = {"float32": F32, "int8": I8, "uint8": U8}
SHAPE = [1, 4, 4, 2]
WARNING = "WARNING: We are unable to adjust output {}. Maintaining as float.\n"


def quant(datatype, zero, scale=0.25, axis=3):
    """The four quantization fields of a tensor stored as `datatype`."""
    return dict(datatype=datatype, quant_scale=np.array([scale], np.float32),
                zero_point=np.array([zero], datatype), quant_axis=axis)


def op(kind, role="x", producer=None, **record):
    """A node record; float32 and SHAPE unless `record` says otherwise."""
    record.setdefault("datatype", F32)
    record.setdefault("output_shape", list(SHAPE))
    if producer is not None:
        record[role] = producer
    return dict(op=kind, **record)


def model(nodes, inputs=(), outputs=(), **options):
    return make_optimizer(build_graph(nodes), inputs, outputs, **options)


def node(opt, name):
    return opt.pj_nx_graph.nodes[name]


def assert_array(actual, expected, dtype):
    assert actual.dtype == np.dtype(dtype)
    np.testing.assert_array_equal(actual, np.asarray(expected, dtype=dtype))


def assert_same_real_values(old, new):
    """A tensor moved between int8 and uint8: every stored value q moves by 128 towards the new
    type, stays inside it, and keeps its real value scale x (q - zero_point)."""
    q = np.arange(np.iinfo(old["datatype"]).min, np.iinfo(old["datatype"]).max + 1)
    moved = q + (128 if np.dtype(new["datatype"]) == U8 else -128)
    info = np.iinfo(new["datatype"])
    assert info.min <= moved.min() and moved.max() <= info.max
    real_old = old["quant_scale"] * (q - old["zero_point"].astype(np.int64))
    real_new = new["quant_scale"] * (moved - new["zero_point"].astype(np.int64))
    np.testing.assert_array_equal(real_new, real_old)


def fields_of(record):
    return {k: record[k] for k in ("datatype", "quant_scale", "zero_point", "quant_axis")}


def untyped(record):
    """The record without `datatype`, as some importers and synthesized nodes leave it."""
    del record["datatype"]
    return record


def is_quantized(record):
    return "quant_scale" in record and np.dtype(record.get("datatype", F32)).kind in "iu"


def real_reads(opt, feeds, readers):
    """What `readers` read under each role key, and the real value each entry of orig_outputs
    delivers (None for a node of another op), with `feeds` giving the real values of fed nodes. A quantized node stores integers
    rounded from real values, whose real value is scale x (stored - zero point); quantize and
    dequantize nodes pass real values on between the forms; other nodes are not computed. A
    quantized reader reads a producer's real value, a float reader its stored values as they
    are (an int8 tensor read as floats reads wrong)."""
    g = opt.pj_nx_graph
    stored = {}

    def real(name):
        rec, value = g.nodes[name], stored[name]
        if is_quantized(rec):
            return rec["quant_scale"] * (value.astype(np.int64) - rec["zero_point"].astype(np.int64))
        return value

    for name in nx.topological_sort(g):
        rec = g.nodes[name]
        if name in feeds:
            value = feeds[name]
        elif rec["op"] in ("quant", "dequant") and rec["x"] in stored:
            value = real(rec["x"])
        else:
            continue
        if is_quantized(rec):
            info = np.iinfo(rec["datatype"])
            value = np.rint(value / rec["quant_scale"]) + rec["zero_point"]
            value = np.clip(value, info.min, info.max).astype(rec["datatype"])
        stored[name] = value
    def read(reader, producer):
        return real(producer) if is_quantized(g.nodes[reader]) else stored[producer] * 1.0

    reads = {(c, key): read(c, g.nodes[c][key]) for c in readers for key in ("x", "y", "input")
             if key in g.nodes[c]}
    return reads, [real(name) if name in stored else None for name in opt.orig_outputs]


def assert_same_reads(before, after):
    assert len(before[0]) == len(after[0]) and len(before[1]) == len(after[1])
    for key, value in before[0].items():
        np.testing.assert_array_equal(after[0][key], value, err_msg=str(key))
    for i, value in enumerate(before[1]):
        assert (after[1][i] is None) == (value is None), f"output {i}"
        if value is not None:
            np.testing.assert_array_equal(after[1][i], value, err_msg=f"output {i}")


def grid(fields):
    """Every real value a tensor quantized with `fields` can hold."""
    info = np.iinfo(fields["datatype"])
    stored = np.arange(info.min, info.max + 1)
    return fields["quant_scale"] * (stored - fields["zero_point"].astype(np.int64))


# ---------------------------------------------------------------------------------------------
# quantize_pool

POOL_IN = quant(I8, 1, scale=0.5)
POOL_OUT = quant(U8, 128)


def pool_model(leading=False, trailing=False, pool_op="max_pool", ops=None, extra=None,
               outputs=("src", "c1", "q"), dequant_fields=True, src_fields=True):
    """src -> d (dequant) [-> L (reshape)] -> P (pool) [-> R (reshape)] -> q (quant) -> c1, c2, c3.
    `ops` overrides ops by node name; `extra` names a node that gets one more consumer; d (like
    the dequantize nodes this system makes) and src may come without quantization fields."""
    ops = ops or {}
    nodes = [("src", op("relu", **(quant(I8, 1, scale=0.5) if src_fields else {}))),
             ("d", op(ops.get("d", "dequant"), "x", "src", **(POOL_IN if dequant_fields else {})))]
    last = "d"
    if leading:
        nodes.append(("L", op(ops.get("L", "reshape"), "input", last)))
        last = "L"
    nodes.append(("P", op(pool_op, "input", last, size=[1, 2, 2, 1])))
    last = "P"
    if trailing:
        nodes.append(("R", op(ops.get("R", "reshape"), "input", last)))
        last = "R"
    nodes.append(("q", op(ops.get("q", "quant"), "x", last, **POOL_OUT)))
    nodes += [(c, op("relu", "x", "q", **quant(U8, 128))) for c in ("c1", "c2", "c3")]
    if extra:
        nodes.append(("extra", op("relu", "x", extra)))
    return model(nodes, ["src"], list(outputs))


@pytest.mark.parametrize("dequant_fields", [True, False], ids=["dequant with fields", "bare dequant"])
@pytest.mark.parametrize("leading, trailing, pool_op", [
    (False, False, "max_pool"), (False, True, "avg_pool"), (True, False, "max_pool"),
    (True, True, "avg_pool")])
def test_pool_island_collapses(leading, trailing, pool_op, dequant_fields):
    opt = pool_model(leading, trailing, pool_op, dequant_fields=dequant_fields)
    q = fields_of(node(opt, "q"))
    src = fields_of(node(opt, "src"))
    records = {n: dict(r) for n, r in opt.pj_nx_graph.nodes(data=True)}
    opt.quantize_pool()
    harness.check_consistency(opt)

    chain = ["src"] + (["L"] if leading else []) + ["P"] + (["R"] if trailing else [])
    for producer, consumer in zip(chain, chain[1:]):
        assert consumers(opt, producer) == [consumer]
        assert node(opt, consumer)["input"] == producer
    last = chain[-1]
    assert consumers(opt, last) == ["c1", "c2", "c3"]
    assert all(node(opt, c)["x"] == last for c in ("c1", "c2", "c3"))
    assert "d" not in opt.pj_nx_graph and "q" not in opt.pj_nx_graph
    assert opt.orig_outputs == ["src", "c1", last]

    # Pool and trailing reshape carry the quantize node's fields, each in arrays of its own; a
    # leading reshape carries the quantized tensor of the dequantize node's producer.
    carriers = [("P", q)] + ([("R", q)] if trailing else []) + ([("L", src)] if leading else [])
    seen = []
    for name, want in carriers:
        got = node(opt, name)
        assert got.keys() == records[name].keys() | want.keys()
        kept = {k: v for k, v in records[name].items() if k not in want and k != "input"}
        assert {k: v for k, v in got.items() if k not in want and k != "input"} == kept
        assert got["datatype"] == want["datatype"] and got["quant_axis"] == want["quant_axis"]
        for key in ("quant_scale", "zero_point"):
            assert_array(got[key], want[key], want[key].dtype)
            assert got[key] is not want[key] and all(got[key] is not s for s in seen)
            seen.append(got[key])
        assert got["op"] == {"P": pool_op}.get(name, "reshape")


POOL_LEFT_ALONE = {
    "pool with two consumers": dict(extra="P"),
    "leading reshape with two consumers": dict(leading=True, extra="L"),
    "trailing reshape with two consumers": dict(trailing=True, extra="R"),
    "trailing reshape followed by no quantize node": dict(trailing=True, ops={"q": "relu"}),
    "leading reshape reading no dequantize node": dict(leading=True, ops={"d": "relu"}),
    "pool reading neither dequantize nor reshape": dict(ops={"d": "relu"}),
    "pool followed by neither quantize nor reshape": dict(ops={"q": "relu"}),
    "longer op name": dict(pool_op="max_pool_with_argmax"),
    # no quantized tensor for the leading reshape to carry
    "leading reshape behind a dequantize node of a float tensor":
        dict(leading=True, src_fields=False, dequant_fields=False),
    # the pool's (or a reshape's) float output would turn quantized
    "pool is a model output": dict(outputs=("P",)),
    "leading reshape is a model output": dict(leading=True, outputs=("L",)),
    "trailing reshape is a model output": dict(trailing=True, outputs=("R",)),
}


@pytest.mark.parametrize("case", POOL_LEFT_ALONE.values(), ids=POOL_LEFT_ALONE.keys())
def test_pool_left_alone(case):
    opt = pool_model(**case)
    with harness.untouched(opt):
        opt.quantize_pool()


# (node, key, value): a role key of the island that names no node, or a node named without its edge.
POOL_NAMES_NO_NODE = {
    "dequantize node reading no node": ("d", "x", "zz"),
    "dequantize node reading True": ("d", "x", True),
    "pool reading no node": ("P", "input", "zz"),
    "leading reshape reading no node": ("L", "input", "zz"),
    "pool named by no edge": ("P", "input", None),
    "leading reshape named by no edge": ("L", "input", None),
}


@pytest.mark.parametrize("case", POOL_NAMES_NO_NODE.values(), ids=POOL_NAMES_NO_NODE.keys())
def test_pool_with_an_operand_naming_no_node_left_alone(case):
    name, key, value = case
    opt = pool_model(leading=name == "L")
    g = opt.pj_nx_graph
    if value is None:
        g.remove_edge(node(opt, name)[key], name)
    else:
        node(opt, name)[key] = value
        if value in g:  # the graph builder made the named node: it must be missing
            g.remove_node(value)
    with harness.untouched(opt):
        opt.quantize_pool()


def test_pool_failure_after_a_collapse_leaves_every_node_consistent():
    """The second island's quantize node has no scale: the first island, already collapsed, must
    not keep its dequantize node's edge to a pool that no longer reads it."""
    nodes = [("src", op("relu", **POOL_IN)), ("d", op("dequant", "x", "src", **POOL_IN)),
             ("P", op("max_pool", "input", "d")), ("q", op("quant", "x", "P", **POOL_OUT)),
             ("c", op("relu", "x", "q", **POOL_OUT)),
             ("d2", op("dequant", "x", "src", **POOL_IN)), ("P2", op("avg_pool", "input", "d2")),
             ("q2", op("quant", "x", "P2", **POOL_OUT)), ("c2", op("relu", "x", "q2", **POOL_OUT))]
    opt = model(nodes, ["src"], ["c", "c2"])
    del node(opt, "q2")["quant_scale"]
    with pytest.raises(KeyError):
        opt.quantize_pool()
    harness.check_consistency(opt)
    assert node(opt, "P")["input"] == "src" and consumers(opt, "d") == []
    assert node(opt, "P2")["input"] == "d2" and consumers(opt, "P2") == ["q2"]


@pytest.mark.parametrize("other, dequant_stays", [
    ("second pool", False), ("convolution", True), ("model output", True)])
def test_pool_shared_dequantize_node(other, dequant_stays):
    nodes = [("src", op("relu", **POOL_IN)), ("d", op("dequant", "x", "src", **POOL_IN)),
             ("P", op("max_pool", "input", "d")), ("q", op("quant", "x", "P", **POOL_OUT)),
             ("c", op("relu", "x", "q", **POOL_OUT))]
    outputs = ["c"]
    if other == "second pool":
        nodes += [("P2", op("avg_pool", "input", "d")), ("q2", op("quant", "x", "P2", **POOL_OUT)),
                  ("c2", op("relu", "x", "q2", **POOL_OUT))]
        outputs.append("c2")
    elif other == "convolution":
        nodes.append(("conv", op("relu", "x", "d")))
        outputs.append("conv")
    else:
        outputs.append("d")
    opt = model(nodes, ["src"], outputs)
    opt.quantize_pool()
    harness.check_consistency(opt)

    pools = ["P", "P2"] if other == "second pool" else ["P"]
    assert all(node(opt, p)["input"] == "src" for p in pools)
    assert consumers(opt, "src") == (["d"] if dequant_stays else []) + pools
    assert ("d" in opt.pj_nx_graph) == dequant_stays
    if dequant_stays:
        assert consumers(opt, "d") == (["conv"] if other == "convolution" else [])
    assert opt.orig_outputs == outputs


# ---------------------------------------------------------------------------------------------
# sigmoid_expansion_optimization

SIG = "s_qn_sig_expand_"


def test_quantized_sigmoid_expands():
    nodes = [("p", op("relu", **quant(U8, 128))),
             ("other", op("relu", "x", "p", **quant(U8, 128))),
             ("s", op("sigmoid", "x", "p", note="kept", **quant(U8, 0, scale=1 / 256))),
             ("f", op("sigmoid", "x", "p")),
             ("c", op("relu", "x", "s", **quant(U8, 0)))]
    opt = model(nodes, ["p"], ["s", "f", "c"])
    old = [n for n in opt.pj_nx_graph]
    s_before, f_before, c_before = (dict(node(opt, n)) for n in ("s", "f", "c"))
    opt.sigmoid_expansion_optimization()
    harness.check_consistency(opt)

    names = [SIG + k for k in ("dequant", "bound", "min", "exp", "one", "add", "div")]
    assert list(opt.pj_nx_graph) == old + names
    dq, bound, low, exp, one, add, div = names
    shaped = dict(datatype=F32, output_shape=SHAPE)
    assert node(opt, dq) == dict(op="dequant", x="p", **shaped)
    assert node(opt, bound) == dict(op="constant", datatype=F32, output_shape=[1])
    assert node(opt, low) == dict(op="min", x=dq, y=bound, **shaped)
    assert node(opt, exp) == dict(op="exp", x=low, **shaped)
    assert node(opt, one) == dict(op="constant", datatype=F32, output_shape=[1])
    assert node(opt, add) == dict(op="add", x=exp, y=one, **shaped)
    assert node(opt, div) == dict(op="div", x=exp, y=add, **shaped)
    assert list(node(opt, div)) == list(node(opt, low)) == ["op", "x", "y", "datatype",
                                                            "output_shape"]
    shapes = [node(opt, n)["output_shape"] for n in (dq, low, exp, add, div)]
    assert len({id(s) for s in shapes + [s_before["output_shape"]]}) == 6
    assert_array(opt.tensor_dict[one], [1.0], F32)
    assert_array(opt.tensor_dict[bound], [32.0], F32)

    assert consumers(opt, "p") == ["other", "f", dq]
    assert consumers(opt, dq) == [low] and consumers(opt, bound) == [low]
    assert consumers(opt, low) == [exp]
    assert consumers(opt, exp) == [add, div] and consumers(opt, add) == [div]
    assert consumers(opt, div) == ["s"] and consumers(opt, "s") == ["c"]
    s = node(opt, "s")
    assert list(s) == list(s_before) and s["op"] == "quant" and s["x"] == div
    assert all(s[k] is v for k, v in s_before.items() if k not in ("op", "x"))
    assert node(opt, "f") == f_before and node(opt, "c") == c_before
    assert opt.orig_outputs == ["s", "f", "c"]

    # The island computes the logistic function of the dequantized input.
    t = np.linspace(-6, 6, 32, dtype=np.float32).reshape(SHAPE)
    got = harness.evaluate(opt, feeds={dq: t}, names=[div])[div]
    np.testing.assert_allclose(got, 1 / (1 + np.exp(-t)), rtol=1e-6)

    # Neither a second run nor the exp-island collapse touches the island.
    with harness.untouched(opt):
        opt.sigmoid_expansion_optimization()
        opt.quantize_dequant_ops_optimization()


def test_chained_sigmoids_expand_in_node_order():
    q = quant(I8, -128, scale=1 / 256)
    opt = model([("p", op("relu", **q)), ("A", op("sigmoid", "x", "p", **q)),
                 ("B", op("sigmoid", "x", "A", **q))], ["p"], ["B"])
    opt.sigmoid_expansion_optimization()
    harness.check_consistency(opt)
    suffixes = ("dequant", "bound", "min", "exp", "one", "add", "div")
    assert list(opt.pj_nx_graph)[3:] == [f"{n}_qn_sig_expand_{k}" for n in "AB" for k in suffixes]
    assert node(opt, "B_qn_sig_expand_dequant")["x"] == "A"
    assert consumers(opt, "A") == ["B_qn_sig_expand_dequant"]
    assert node(opt, "A")["op"] == node(opt, "B")["op"] == "quant"
    assert opt.tensor_dict["A_qn_sig_expand_one"] is not opt.tensor_dict["B_qn_sig_expand_one"]


def test_sigmoid_names_taken_get_a_counter():
    q = quant(U8, 0, scale=1 / 256)
    nodes = [("p", op("relu", **q)), ("s", op("sigmoid", "x", "p", **q)),
             (SIG + "exp", op("relu", "x", "p", **q)), (SIG + "one", const([5.0]))]
    opt = model(nodes, ["p"], ["s", SIG + "exp"])
    taken_exp, taken_one = dict(node(opt, SIG + "exp")), opt.tensor_dict[SIG + "one"]
    opt.sigmoid_expansion_optimization()
    harness.check_consistency(opt)
    assert node(opt, SIG + "exp") == taken_exp
    assert opt.tensor_dict[SIG + "one"] is taken_one
    assert node(opt, SIG + "add") == dict(op="add", x=SIG + "exp1", y=SIG + "one1", datatype=F32,
                                          output_shape=SHAPE)
    assert node(opt, SIG + "exp1")["x"] == SIG + "min"
    assert_array(opt.tensor_dict[SIG + "one1"], [1.0], F32)


@pytest.mark.parametrize("datatype, zero, scale", [
    (I8, 0, 1.0),    # reaches 127: exp(t) alone would overflow float32
    (I8, -40, 1.0),  # reaches 167
    (U8, 0, 0.5),    # 0 to 127.5
    (I8, 0, 1 / 16),  # stays below the bound
])
def test_sigmoid_island_is_the_logistic_function_everywhere(datatype, zero, scale):
    q = quant(datatype, zero, scale=scale)
    opt = model([("p", op("relu", **q)), ("s", op("sigmoid", "x", "p", **q))], ["p"], ["s"])
    opt.sigmoid_expansion_optimization()

    # Every input the quantized tensor can hold, dequantized as the island's first node does.
    stored = np.arange(np.iinfo(datatype).min, np.iinfo(datatype).max + 1)
    t = (q["quant_scale"] * (stored - zero)).astype(F32).reshape(-1, 4, 4, 2)
    island = harness.evaluate(opt, feeds={SIG + "dequant": t}, names=[SIG + "div"],
                              check_shapes=False)[SIG + "div"]
    assert island.dtype == F32 and not np.isnan(island).any()
    logistic = (1 / (1 + np.exp(-t.astype(np.float64)))).astype(F32)
    np.testing.assert_allclose(island, logistic, rtol=2e-7, atol=1e-38)
    # Where the unbounded quotient was finite it is kept exactly; above the bound it is 1.
    with np.errstate(over="ignore", invalid="ignore"):
        unbounded = np.exp(t) / (np.exp(t) + np.float32(1))
    finite = np.isfinite(unbounded)
    np.testing.assert_array_equal(island[finite], unbounded[finite])
    assert (island[t >= 32] == 1).all()


@pytest.mark.parametrize("drop, error", [("output_shape", KeyError), ("edge", nx.NetworkXError),
                                         ("shape", TypeError)])
def test_sigmoid_failure_changes_nothing(drop, error):
    q = quant(U8, 0)
    opt = model([("p", op("relu", **q)), ("s", op("sigmoid", "x", "p", **q))], ["p"], ["s"])
    if drop == "edge":
        opt.pj_nx_graph.remove_edge("p", "s")
    elif drop == "shape":
        # read only once the edge is gone, it would leave s naming p without an edge
        node(opt, "s")["output_shape"] = np.dtype("int16")
    else:
        del node(opt, "s")[drop]
    with harness.untouched(opt):
        with pytest.raises(error):
            opt.sigmoid_expansion_optimization()
    if drop == "shape":
        with pytest.raises(TypeError, match="node 's': 'output_shape' must be a list of integers"):
            opt.sigmoid_expansion_optimization()


# ---------------------------------------------------------------------------------------------
# quantize_dequant_ops_optimization

EXP_OUT = quant(I8, -3, scale=1 / 64, axis=1)


def exp_model(exp_type=F32, exp_reads="d", exp_consumer="quant", extra=None, outputs=None):
    """src -> d (dequant) -> e (exp) -> q (quant) -> c1, c2; `extra` names a node that gets one
    more consumer."""
    e = op("exp", "x", exp_reads, **(quant(exp_type, 0) if exp_type not in (F32, None) else {}))
    if exp_type is None:
        untyped(e)
    nodes = [("src", op("relu", **quant(I8, 0))), ("d", op("dequant", "x", "src")), ("e", e),
             ("q", op(exp_consumer, "x", "e", **EXP_OUT)),
             ("c1", op("relu", "x", "q", **EXP_OUT)), ("c2", op("relu", "x", "q", **EXP_OUT))]
    if extra:
        nodes.append(("extra", op("relu", "x", extra)))
    return model(nodes, ["src"], ["src", "c1", "c2", "q"] if outputs is None else outputs)


@pytest.mark.parametrize("exp_type", [F32, None], ids=["float32 exp", "exp without datatype"])
def test_exp_island_collapses(exp_type):
    opt = exp_model(exp_type)
    q = fields_of(node(opt, "q"))
    opt.quantize_dequant_ops_optimization()
    harness.check_consistency(opt)
    e = node(opt, "e")
    assert e["x"] == "src" and e["op"] == "exp"
    assert all(e[k] is v for k, v in q.items())
    assert consumers(opt, "src") == ["e"] and consumers(opt, "e") == ["c1", "c2"]
    assert node(opt, "c1")["x"] == node(opt, "c2")["x"] == "e"
    assert "d" not in opt.pj_nx_graph and "q" not in opt.pj_nx_graph
    assert opt.orig_outputs == ["src", "c1", "c2", "e"]


EXP_LEFT_ALONE = {
    "exp with two consumers": dict(extra="e"),
    "exp without datatype with two consumers": dict(exp_type=None, extra="e"),
    "exp without datatype reading no dequantize node": dict(exp_type=None, exp_reads="src"),
    "int8 exp": dict(exp_type=I8),
    "uint8 exp": dict(exp_type=U8),
    "exp reading no dequantize node": dict(exp_reads="src"),
    "exp followed by no quantize node": dict(exp_consumer="relu"),
    "exp is a model output": dict(outputs=["e"]),
}


@pytest.mark.parametrize("case", EXP_LEFT_ALONE.values(), ids=EXP_LEFT_ALONE.keys())
def test_exp_left_alone(case):
    opt = exp_model(**case)
    with harness.untouched(opt):
        opt.quantize_dequant_ops_optimization()


EXP_NAMES_NO_NODE = {
    "dequantize node reading no node": ("d", "x", "zz"),
    "dequantize node reading True": ("d", "x", True),
    "exp reading no node": ("e", "x", "zz"),
    "exp named by no edge": ("e", "x", None),
}


@pytest.mark.parametrize("case", EXP_NAMES_NO_NODE.values(), ids=EXP_NAMES_NO_NODE.keys())
def test_exp_with_an_operand_naming_no_node_left_alone(case):
    name, key, value = case
    opt = exp_model()
    g = opt.pj_nx_graph
    if value is None:
        g.remove_edge(node(opt, name)[key], name)
    else:
        node(opt, name)[key] = value
    with harness.untouched(opt):
        opt.quantize_dequant_ops_optimization()


def test_exp_failure_after_a_collapse_leaves_every_node_consistent():
    """The second island's quantize node has no scale: the first island, already collapsed,
    must not keep dequantize and quantize nodes that name nodes without their edges."""
    nodes = [("s", op("relu", **quant(I8, 0))),
             ("d", op("dequant", "x", "s")), ("e", op("exp", "x", "d")),
             ("q", op("quant", "x", "e", **EXP_OUT)), ("c", op("relu", "x", "q", **EXP_OUT)),
             ("d2", op("dequant", "x", "s")), ("e2", op("exp", "x", "d2")),
             ("q2", op("quant", "x", "e2", **EXP_OUT)), ("c2", op("relu", "x", "q2", **EXP_OUT))]
    opt = model(nodes, ["s"], ["c", "c2"])
    del node(opt, "q2")["quant_scale"]
    with pytest.raises(KeyError):
        opt.quantize_dequant_ops_optimization()
    harness.check_consistency(opt)
    assert list(opt.pj_nx_graph) == ["s", "e", "c", "d2", "e2", "q2", "c2"]
    assert node(opt, "e")["x"] == "s" and consumers(opt, "e") == ["c"]


@pytest.mark.parametrize("other", ["convolution", "model output"])
def test_exp_dequantize_node_kept_for_others(other):
    opt = exp_model(extra="d" if other == "convolution" else None,
                    outputs=["c1", "d"] if other == "model output" else ["c1"])
    opt.quantize_dequant_ops_optimization()
    harness.check_consistency(opt)
    assert node(opt, "e")["x"] == "src"
    assert consumers(opt, "d") == (["extra"] if other == "convolution" else [])
    assert node(opt, "d")["x"] == "src"


@pytest.mark.parametrize("qf_typed", [True, False], ids=["float32 quantize", "untyped quantize"])
def test_every_exp_island_collapses(qf_typed):
    """Two chains; in the second a float32 quantize node (or one without `datatype`, float as
    well) leaves the exp float32 and reading another dequantize node, so it collapses once more."""
    nodes = [("s1", op("relu", **quant(I8, 0))), ("d1", op("dequant", "x", "s1")),
             ("e1", op("exp", "x", "d1")), ("q1", op("quant", "x", "e1", **EXP_OUT)),
             ("c1", op("relu", "x", "q1", **EXP_OUT)),
             ("s2", op("relu", **quant(U8, 0))), ("dd", op("dequant", "x", "s2")),
             ("d2", op("dequant", "x", "dd")), ("e2", op("exp", "x", "d2")),
             ("qf", op("quant", "x", "e2", **quant(F32, 0))),
             ("q2", op("quant", "x", "qf", **quant(U8, 7))), ("c2", op("relu", "x", "q2"))]
    opt = model(nodes, ["s1", "s2"], ["c1", "c2"])
    if not qf_typed:
        untyped(node(opt, "qf"))
    q2 = fields_of(node(opt, "q2"))
    opt.quantize_dequant_ops_optimization()
    harness.check_consistency(opt)
    assert node(opt, "e1")["x"] == "s1" and node(opt, "e1")["datatype"] == I8
    assert node(opt, "e2")["x"] == "s2" and all(node(opt, "e2")[k] is v for k, v in q2.items())
    assert consumers(opt, "e2") == ["c2"]
    assert not {"d1", "q1", "dd", "d2", "qf", "q2"} & set(opt.pj_nx_graph)


def test_exp_that_became_an_output_collapses_no_further():
    """The float32 quantize node qf is a model output: its exp takes its place in the output list,
    and the pass, asking again within the same run, must see the exp as the output it now is."""
    nodes = [("s", op("relu", **quant(U8, 0))), ("dd", op("dequant", "x", "s")),
             ("d", op("dequant", "x", "dd")), ("e", op("exp", "x", "d")),
             ("qf", op("quant", "x", "e", **quant(F32, 0))),
             ("q", op("quant", "x", "qf", **quant(U8, 7))), ("c", op("relu", "x", "q"))]
    opt = model(nodes, ["s"], ["qf"])
    opt.quantize_dequant_ops_optimization()
    harness.check_consistency(opt)
    assert opt.orig_outputs == ["e"]
    assert node(opt, "e")["x"] == "dd" and node(opt, "e")["datatype"] == F32
    assert consumers(opt, "e") == ["q"] and node(opt, "q")["x"] == "e"


# ---------------------------------------------------------------------------------------------
# adjust_input_type

INPUT_Q = {"int8": quant(I8, -5, scale=0.5, axis=0), "uint8": quant(U8, 128, scale=0.5, axis=0)}


# Inputs that hold no quantized tensor and are not float32 either: nothing to move them with.
NEVER_QUANTIZED = {"int32 index": np.dtype("int32"), "bool mask": np.dtype("bool"),
                   "float64": np.dtype("float64"), "int8 data": I8, "uint8 data": U8}


def input_model(form, requested, inputs=("in",)):
    """Forms: a float32 input (or one without `datatype`) read first by a relu and then by a
    quantize node, a float32 input without consumers, a quantized input ("int8", "uint8") read
    by a and b, or a NEVER_QUANTIZED input read by a and b."""
    if form in ("float, relu first", "untyped, relu first"):
        nodes = [("in", op("input")), ("a", op("relu", "x", "in")),
                 ("q2", op("quant", "x", "in", **quant(I8, 0))), ("b", op("relu", "x", "q2"))]
        if form.startswith("untyped"):
            untyped(nodes[0][1])
        outputs = ["a", "b"]
    elif form == "float, no consumers":
        nodes, outputs = [("in", op("input"))], []
    elif form in NEVER_QUANTIZED:
        nodes = [("in", op("input", datatype=NEVER_QUANTIZED[form])), ("a", op("gather", "x", "in")),
                 ("b", op("relu", "x", "in"))]
        outputs = ["a", "b"]
    else:
        nodes = [("in", op("input", **INPUT_Q[form])), ("a", op("relu", "x", "in")),
                 ("b", op("relu", "x", "in"))]
        outputs = ["a", "b"]
    return model(nodes, list(inputs), outputs, input_type=requested)


UNCHANGED_INPUTS = [("float, relu first", "float32"), ("float, no consumers", "float32"),
                    ("untyped, relu first", "float32"), ("int8", "int8"), ("uint8", "uint8")] + \
                   [(form, requested) for form in NEVER_QUANTIZED
                    for requested in ("float32", "int8", "uint8")]


@pytest.mark.parametrize("form, requested", UNCHANGED_INPUTS)
def test_input_of_requested_type_unchanged(form, requested):
    opt = input_model(form, requested)
    with harness.untouched(opt):
        opt.adjust_input_type()


@pytest.mark.parametrize("requested", ["int8", "uint8"])
@pytest.mark.parametrize("form", ["float, relu first", "untyped, relu first", "float, no consumers"])
def test_float_input_gets_fixed_quantization(form, requested):
    # Listed twice: the second entry finds the input done.
    opt = input_model(form, requested, inputs=("in", "in"))
    former = consumers(opt, "in")
    opt.adjust_input_type()
    harness.check_consistency(opt)

    post = "in_qn_post_dequant"
    assert node(opt, post) == dict(op="dequant", x="in", datatype=F32, output_shape=SHAPE)
    assert list(node(opt, post)) == ["op", "x", "datatype", "output_shape"]
    assert node(opt, post)["output_shape"] is not node(opt, "in")["output_shape"]
    assert consumers(opt, "in") == [post] and consumers(opt, post) == former
    assert all(node(opt, c)["x"] == post for c in former)
    assert "in_qn_post_dequant1" not in opt.pj_nx_graph

    rec = node(opt, "in")
    assert rec["datatype"] == TYPES[requested] and rec["quant_axis"] == 0
    assert_array(rec["quant_scale"], [0.0078125], F32)
    assert_array(rec["zero_point"], [0 if requested == "int8" else 128], requested)
    # Both forms cover -1 to 127/128 in steps of 1/128.
    q = np.arange(np.iinfo(requested).min, np.iinfo(requested).max + 1)
    real = rec["quant_scale"] * (q - rec["zero_point"].astype(np.int64))
    np.testing.assert_array_equal(real, np.arange(-128, 128) / 128)


@pytest.mark.parametrize("others", [True, False], ids=["with other consumers", "alone"])
@pytest.mark.parametrize("quant_type, requested, stays", [
    ("int8", "int8", False), ("uint8", "uint8", False), ("int8", "uint8", True),
    ("uint8", "int8", True)])
def test_float_input_takes_over_quantize_node(quant_type, requested, stays, others):
    q = quant(TYPES[quant_type], 3 if quant_type == "int8" else 131, axis=2)
    nodes = [("in", op("input")), ("q", op("quant", "x", "in", **q)),
             ("r1", op("relu", "x", "q", **q))]
    outputs = ["r1", "q"]
    if others:
        # r2 reads the quantized tensor and the float input; side reads the float input.
        nodes += [("r2", op("add", "x", "q", **q, y="in")), ("side", op("relu", "x", "in"))]
        outputs.append("side")
    opt = model(nodes, ["in"], outputs, input_type=requested)
    readers = ["r1"] + (["r2", "side"] if others else [])
    in_before = dict(node(opt, "in"))
    feeds = {"in": grid(q)}
    reads = real_reads(opt, feeds, readers)
    opt.adjust_input_type()
    harness.check_consistency(opt)
    # Fed the real values the quantization holds, every reader reads what it read before.
    assert_same_reads(reads, real_reads(opt, feeds, readers))

    rec = node(opt, "in")
    assert rec["datatype"] == TYPES[requested]
    assert rec["quant_scale"] is q["quant_scale"] and rec["quant_axis"] == 2
    post = "in_qn_post_dequant"
    after_q = ["q"] if stays else []
    if others:
        # The input's other consumers read floats from a dequantize node of it.
        assert node(opt, post) == dict(op="dequant", x="in", datatype=F32, output_shape=SHAPE)
        assert list(node(opt, post)) == ["op", "x", "datatype", "output_shape"]
        assert node(opt, post)["output_shape"] is not rec["output_shape"]
        assert consumers(opt, post) == ["r2", "side"]
        assert node(opt, "side") == dict(op="relu", x=post, datatype=F32, output_shape=SHAPE)
        assert node(opt, "r2")["y"] == post
        assert consumers(opt, "in") == after_q + [post] + ([] if stays else ["r1", "r2"])
    else:
        assert post not in opt.pj_nx_graph
        assert consumers(opt, "in") == (["q"] if stays else ["r1"])
    if stays:
        # The quantize node now requantizes the input to its own type.
        assert_array(rec["zero_point"], [131 if requested == "uint8" else 3], requested)
        assert_same_real_values(q, rec)
        assert node(opt, "q")["zero_point"] is q["zero_point"]
        assert consumers(opt, "q") == ["r1"] + (["r2"] if others else [])
        assert opt.orig_outputs == outputs
    else:
        assert rec["zero_point"] is q["zero_point"]
        assert "q" not in opt.pj_nx_graph
        assert node(opt, "r1")["x"] == "in" and (not others or node(opt, "r2")["x"] == "in")
        # The input now delivers what the removed quantize node did.
        assert opt.orig_outputs == ["r1", "in"] + (["side"] if others else [])
    assert {k: v for k, v in rec.items() if k not in q} == \
        {k: v for k, v in in_before.items() if k not in q}


@pytest.mark.parametrize("requested", ["int8", "uint8"])
def test_taken_over_input_dequantize_name_taken_gets_a_counter(requested):
    q = quant(I8, 0)
    nodes = [("in", op("input")), ("q", op("quant", "x", "in", **q)),
             ("r", op("relu", "x", "q", **q)), ("side", op("relu", "x", "in")),
             ("in_qn_post_dequant", op("relu"))]
    opt = model(nodes, ["in"], ["r", "side", "in_qn_post_dequant"], input_type=requested)
    taken = dict(node(opt, "in_qn_post_dequant"))
    opt.adjust_input_type()
    harness.check_consistency(opt)
    assert node(opt, "in_qn_post_dequant") == taken
    assert node(opt, "side")["x"] == "in_qn_post_dequant1"
    assert node(opt, "in_qn_post_dequant1")["x"] == "in"


@pytest.mark.parametrize("form, requested, zero", [
    ("int8", "float32", None), ("int8", "uint8", 123), ("uint8", "float32", None),
    ("uint8", "int8", 0)])
def test_quantized_input_gets_quantize_node(form, requested, zero):
    opt = input_model(form, requested)
    old = dict(node(opt, "in"))
    opt.adjust_input_type()
    harness.check_consistency(opt)

    qn = node(opt, "in_qn_quant")
    assert list(qn) == ["op", "x", "quant_scale", "zero_point", "quant_axis", "datatype",
                        "output_shape"]
    assert qn["op"] == "quant" and qn["x"] == "in"
    assert all(qn[k] is old[k] for k in ("quant_scale", "zero_point", "quant_axis", "datatype"))
    assert qn["output_shape"] == SHAPE and qn["output_shape"] is not old["output_shape"]
    assert consumers(opt, "in") == ["in_qn_quant"] and consumers(opt, "in_qn_quant") == ["a", "b"]
    assert node(opt, "a")["x"] == node(opt, "b")["x"] == "in_qn_quant"

    rec = node(opt, "in")
    assert rec["datatype"] == TYPES[requested]
    if zero is None:
        assert not {"quant_scale", "zero_point", "quant_axis"} & set(rec)
    else:
        assert_array(rec["zero_point"], [zero], requested)
        assert rec["quant_scale"] is qn["quant_scale"]
        assert_same_real_values(old, rec)


def test_input_of_no_consumers_quantized_gets_quantize_node_alone():
    opt = model([("in", op("input", **INPUT_Q["int8"]))], ["in"], [], input_type="float32")
    opt.adjust_input_type()
    harness.check_consistency(opt)
    assert consumers(opt, "in") == ["in_qn_quant"] and consumers(opt, "in_qn_quant") == []


@pytest.mark.parametrize("form, requested", [
    ("float, relu first", "int8"),       # fixed quantization, then a dequantize node
    ("float, quantize first", "uint8"),  # takes the quantization over; the relu goes behind a
                                         # dequantize node
    ("int8", "float32"),                 # a quantize node behind it
])
def test_input_shape_checked_before_the_input_changes(form, requested):
    if form == "float, quantize first":
        nodes = [("in", op("input")), ("q2", op("quant", "x", "in", **quant(I8, 0))),
                 ("a", op("relu", "x", "in")), ("b", op("relu", "x", "q2"))]
        opt = model(nodes, ["in"], ["a", "b"], input_type=requested)
    else:
        opt = input_model(form, requested)
    node(opt, "in")["output_shape"] = None
    with harness.untouched(opt):
        with pytest.raises(TypeError, match="node 'in': 'output_shape' must be a list of "
                                            "integers, not None"):
            opt.adjust_input_type()


# ---------------------------------------------------------------------------------------------
# adjust_output_type

OUT_Q = {"int8": quant(I8, -5, axis=1), "uint8": quant(U8, 128, axis=1),
         "int16": quant(np.dtype("int16"), 7, axis=1)}
# Records of outputs (and of producers of dequantize outputs) that hold no quantized tensor.
UNQUANTIZED = {"float": lambda: op("relu"), "untyped float": lambda: untyped(op("relu")),
               "float64": lambda: op("relu", datatype=np.dtype("float64")),
               "int32 index": lambda: op("arg_max", datatype=np.dtype("int32")),
               "int8 data": lambda: op("relu", datatype=I8),
               "uint8 data": lambda: op("relu", datatype=U8),
               "int8 data, zero point": lambda: op("relu", datatype=I8, zero_point=np.array([-5], I8))}


def output_model(form, requested, outputs=("src", "o"), extra=False, typed=True):
    """src (already of the requested type) -> [p ->] o, the output. Forms: "int8" or "uint8" (a
    quantized relu), an UNQUANTIZED key, or "dequant of " one of these (p, a dequantize node's
    producer). Without `typed` the output carries no `datatype`."""
    def record(kind):
        rec = UNQUANTIZED[kind]() if kind in UNQUANTIZED else op("relu", **OUT_Q[kind])
        return dict(rec, x="src")

    nodes = [("src", op("input", datatype=TYPES[requested]))]
    if form.startswith("dequant of "):
        nodes += [("p", record(form[len("dequant of "):])), ("o", op("dequant", "x", "p"))]
    else:
        nodes.append(("o", record(form)))
    if not typed:
        untyped(nodes[-1][1])
    if extra:
        nodes.append(("after", op("relu", "x", "o")))
    return model(nodes, ["src"], list(outputs), output_type=requested)


@pytest.mark.parametrize("form, requested, printed", [
    ("float", "float32", False), ("dequant of int8", "float32", False),
    ("dequant of uint8", "float32", False), ("int8", "int8", False), ("uint8", "uint8", False),
    ("float", "int8", True), ("float", "uint8", True),
    # without a datatype an output is float
    ("untyped float", "float32", False), ("untyped float", "int8", True),
    ("untyped float", "uint8", True),
    # a tensor that was never quantized has no scale to dequantize or requantize it with
    ("float64", "float32", False), ("float64", "int8", True), ("float64", "uint8", True),
    ("int32 index", "float32", False), ("int32 index", "int8", True),
    ("int32 index", "uint8", True),
    ("dequant of int32 index", "int8", True), ("dequant of float64", "uint8", True),
    # 8-bit integer data that was never quantized: no scale to move it with
    ("int8 data", "float32", False), ("int8 data", "uint8", True),
    ("uint8 data", "float32", False), ("uint8 data", "int8", True),
    ("int8 data, zero point", "float32", False),
    # its producer has the requested type but no scale: the dequantize node's would be lost
    ("dequant of int8 data", "int8", True), ("dequant of uint8 data", "uint8", True),
    ("dequant of untyped float", "int8", True)])
def test_output_left_as_it_is(form, requested, printed, capsys):
    opt = output_model(form, requested)
    with harness.untouched(opt):
        opt.adjust_output_type()
    assert capsys.readouterr().out == (WARNING.format("o") if printed else "")


def test_dequantize_output_reading_no_node_left_as_it_is(capsys):
    opt = output_model("dequant of int8", "uint8")
    node(opt, "o")["x"] = "zz"
    with harness.untouched(opt):
        opt.adjust_output_type()
    assert capsys.readouterr().out == WARNING.format("o")


@pytest.mark.parametrize("form, requested, extra", [
    ("int8", "uint8", False), ("int8", "float32", False), ("dequant of int8", "uint8", True)])
def test_output_shape_checked_before_the_output_changes(form, requested, extra):
    opt = output_model(form, requested, extra=extra)
    node(opt, "o")["output_shape"] = None
    with harness.untouched(opt):
        with pytest.raises(TypeError, match="node 'o': 'output_shape' must be a list of "
                                            "integers, not None"):
            opt.adjust_output_type()


@pytest.mark.parametrize("typed", [True, False], ids=["dequant", "untyped dequant"])
@pytest.mark.parametrize("extra", [False, True], ids=["alone", "with a consumer"])
@pytest.mark.parametrize("requested", ["int8", "uint8"])
def test_dequantize_output_bypassed(requested, extra, typed):
    opt = output_model("dequant of " + requested, requested, extra=extra, typed=typed)
    p = dict(node(opt, "p"))
    opt.adjust_output_type()
    harness.check_consistency(opt)
    assert opt.orig_outputs == ["src", "p"]
    assert node(opt, "p") == p
    assert ("o" in opt.pj_nx_graph) == extra
    if extra:
        assert consumers(opt, "o") == ["after"] and consumers(opt, "p") == ["o"]


@pytest.mark.parametrize("extra", [False, True], ids=["alone", "with a consumer"])
@pytest.mark.parametrize("producer, requested, zero", [("int8", "uint8", 123), ("uint8", "int8", 0)])
def test_dequantize_output_requantized(producer, requested, zero, extra):
    opt = output_model("dequant of " + producer, requested, extra=extra)
    p, o_before = node(opt, "p"), dict(node(opt, "o"))
    feeds = {"src": np.zeros(1), "p": grid(OUT_Q[producer])}
    reads = real_reads(opt, feeds, ["after"] if extra else [])
    opt.adjust_output_type()
    harness.check_consistency(opt)
    assert_same_reads(reads, real_reads(opt, feeds, ["after"] if extra else []))

    if extra:
        # The dequantize node goes on feeding its float consumer; a new requantizer of the
        # producer's tensor takes its place as the output.
        name = "o_qn_post_quant"
        assert node(opt, "o") == o_before and consumers(opt, "o") == ["after"]
        assert consumers(opt, "p") == ["o", name] and consumers(opt, name) == []
        requantizer = node(opt, name)
        assert list(requantizer) == ["op", "x", "quant_scale", "quant_axis", "output_shape",
                                     "zero_point", "datatype"]
        assert requantizer["output_shape"] == SHAPE
        assert requantizer["output_shape"] is not o_before["output_shape"]
    else:
        # Nothing else reads it: the dequantize node itself becomes the requantizer.
        name = "o"
        assert consumers(opt, "p") == ["o"]
        requantizer = node(opt, "o")
        assert requantizer["output_shape"] is o_before["output_shape"]
    assert requantizer["op"] == "quant" and requantizer["x"] == "p"
    assert requantizer["datatype"] == TYPES[requested]
    assert requantizer["quant_scale"] is p["quant_scale"]
    assert requantizer["quant_axis"] == p["quant_axis"]
    assert_array(requantizer["zero_point"], [zero], requested)
    assert_same_real_values(p, requantizer)
    assert opt.orig_outputs == ["src", name]


@pytest.mark.parametrize("form, requested, zero", [
    ("int8", "float32", None), ("uint8", "float32", None), ("int8", "uint8", 123),
    ("uint8", "int8", 0),
    # quantized, though not to 8 bits: it has a scale to dequantize with
    ("int16", "float32", None)])
def test_quantized_output_gets_node_appended(form, requested, zero):
    opt = output_model(form, requested, extra=True)
    old = dict(node(opt, "o"))
    opt.adjust_output_type()
    harness.check_consistency(opt)
    name = "o_qn_post_dequant" if zero is None else "o_qn_post_quant"
    added = node(opt, name)
    if zero is None:
        assert added == dict(op="dequant", x="o", datatype=F32, output_shape=SHAPE)
    else:
        assert set(added) == {"op", "x", "datatype", "quant_scale", "zero_point", "quant_axis",
                              "output_shape"}
        assert added["op"] == "quant" and added["x"] == "o" and added["datatype"] == TYPES[requested]
        assert added["quant_scale"] is old["quant_scale"] and added["quant_axis"] == 1
        assert_array(added["zero_point"], [zero], requested)
        assert_same_real_values(old, added)
    assert added["output_shape"] == SHAPE and added["output_shape"] is not old["output_shape"]
    assert node(opt, "o") == old
    assert consumers(opt, "o") == ["after", name] and consumers(opt, name) == []
    assert opt.orig_outputs == ["src", name]


@pytest.mark.parametrize("form, requested, outputs, after", [
    # the bypass leaves the producer listed twice, both entries done
    ("dequant of int8", "int8", ["p", "o"], ["p", "p"]),
    # a name listed twice is adjusted once, every entry following it
    ("dequant of int8", "int8", ["o", "src", "o"], ["p", "src", "p"]),
    ("int8", "float32", ["o", "o"], ["o_qn_post_dequant"] * 2),
    ("float", "uint8", ["o", "o"], ["o", "o"]),
])
def test_output_listed_more_than_once(form, requested, outputs, after, capsys):
    opt = output_model(form, requested, outputs=outputs)
    opt.adjust_output_type()
    harness.check_consistency(opt)
    assert opt.orig_outputs == after
    assert "o_qn_post_dequant1" not in opt.pj_nx_graph
    assert capsys.readouterr().out == (WARNING.format("o") * 2 if form == "float" else "")


# ---------------------------------------------------------------------------------------------
# both boundaries

@pytest.mark.parametrize("run, form, requested, name", [
    ("adjust_input_type", "float, relu first", "int8", "in_qn_post_dequant"),
    ("adjust_input_type", "int8", "float32", "in_qn_quant"),
    ("adjust_output_type", "int8", "float32", "o_qn_post_dequant"),
    ("adjust_output_type", "uint8", "int8", "o_qn_post_quant"),
    ("adjust_output_type", "dequant of int8", "uint8", "o_qn_post_quant")])
def test_boundary_names_taken_get_a_counter(run, form, requested, name):
    opt = input_model(form, requested) if run == "adjust_input_type" else \
        output_model(form, requested, extra=form.startswith("dequant"))
    opt.pj_nx_graph.add_node(name, **const([2.0]))
    opt.tensor_dict[name] = opt.pj_nx_graph.nodes[name].pop("np_tensor")
    taken = dict(node(opt, name))
    getattr(opt, run)()
    harness.check_consistency(opt)
    assert node(opt, name) == taken and consumers(opt, name) == []
    assert node(opt, name + "1")["x"] in ("in", "o", "p")


@pytest.mark.parametrize("run, option", [("adjust_input_type", "input_type"),
                                         ("adjust_output_type", "output_type")])
@pytest.mark.parametrize("value", ["float16", "none"])
def test_boundary_option_other_than_a_type(run, option, value):
    opt = input_model("float, relu first", "none") if option == "input_type" else \
        output_model("int8", "float32")
    setattr(opt, option, value)
    with harness.untouched(opt):
        if value == "none":
            getattr(opt, run)()
        else:
            with pytest.raises(ValueError, match=f"^{option} must be \"float32\", \"int8\", "
                                                 f"\"uint8\" or \"none\", not 'float16'$"):
                getattr(opt, run)()


def test_empty_boundary_lists(capsys):
    opt = model([("x", op("relu"))], [], [], input_type="int8", output_type="uint8")
    with harness.untouched(opt):
        opt.adjust_input_type()
        opt.adjust_output_type()
    assert capsys.readouterr().out == ""


# ---------------------------------------------------------------------------------------------
# pipeline

def pipeline_model(**options):
    """in -> d1 -> mp -> q1 -> s (sigmoid) -> d2 -> e (exp) -> q2 -> d3 (the output)."""
    q = quant(I8, 0, scale=1 / 16)
    nodes = [("in", op("input", **q)), ("d1", op("dequant", "x", "in")),
             ("mp", op("max_pool", "input", "d1")), ("q1", op("quant", "x", "mp", **q)),
             ("s", op("sigmoid", "x", "q1", **q)), ("d2", op("dequant", "x", "s")),
             ("e", op("exp", "x", "d2")), ("q2", op("quant", "x", "e", **q)),
             ("d3", op("dequant", "x", "q2"))]
    return model(nodes, ["in"], ["d3"], **options)


@pytest.mark.parametrize("skip", [None, "quant_pool", "sigmoid_expand", "quantize_dequant_ops"])
def test_pipeline_runs_the_boundary_steps(skip):
    opt = pipeline_model(skip_optimizations=[skip] if skip else [], input_type="uint8",
                         output_type="int8")
    opt.optimize()
    harness.check_consistency(opt)
    g = opt.pj_nx_graph
    assert (node(opt, "mp")["input"] == "d1") == (skip == "quant_pool")
    assert node(opt, "s")["op"] == ("sigmoid" if skip == "sigmoid_expand" else "quant")
    assert ("d2" in g) == (skip == "quantize_dequant_ops")
    assert opt.orig_outputs == (["q2"] if skip == "quantize_dequant_ops" else ["e"])
    assert node(opt, "in")["datatype"] == U8 and consumers(opt, "in") == ["in_qn_quant"]


def test_pipeline_leaves_boundaries_unasked():
    opt = pipeline_model(skip_optimizations=["quant_pool", "sigmoid_expand", "quantize_dequant_ops"])
    structure = lambda: ([(n, r["op"], r["datatype"]) for n, r in opt.pj_nx_graph.nodes(data=True)],
                         list(opt.pj_nx_graph.edges), list(opt.orig_outputs))
    before = structure()
    opt.optimize()
    assert structure() == before


def test_pipeline_on_float_nodes_without_datatype(capsys):
    """A float model whose exp and output carry no datatype, with both boundaries asked for."""
    nodes = [("in", untyped(op("input"))), ("e", untyped(op("exp", "x", "in"))),
             ("r", untyped(op("relu", "x", "e")))]
    opt = model(nodes, ["in"], ["r"], input_type="int8", output_type="uint8")
    opt.optimize()
    harness.check_consistency(opt)
    assert opt.optimized
    assert node(opt, "e") == untyped(op("exp", "x", "in_qn_post_dequant"))
    assert node(opt, "in")["datatype"] == I8 and opt.orig_outputs == ["r"]
    assert capsys.readouterr().out == WARNING.format("r")


@pytest.mark.parametrize("leading, trailing", [(True, False), (True, True), (False, True)])
def test_pipeline_pools_behind_a_bare_dequantize_node(leading, trailing):
    opt = pool_model(leading, trailing, "avg_pool", dequant_fields=False)
    src = fields_of(node(opt, "src"))
    opt.optimize()
    harness.check_consistency(opt)
    assert "d" not in opt.pj_nx_graph and "q" not in opt.pj_nx_graph
    first = "L" if leading else "P"
    assert node(opt, first)["input"] == "src"
    if leading:
        carried = node(opt, "L")
        assert carried["datatype"] == src["datatype"] and carried["quant_axis"] == src["quant_axis"]
        assert_array(carried["quant_scale"], src["quant_scale"], F32)
        assert_array(carried["zero_point"], src["zero_point"], np.int32)  # the last step's type


@pytest.mark.parametrize("requested", ["float32", "int8", "uint8"])
@pytest.mark.parametrize("form", ["float64", "int32 index", "int8 data", "uint8 data"])
def test_pipeline_keeps_outputs_never_quantized(form, requested, capsys):
    opt = output_model(form, requested)
    record = dict(node(opt, "o"))
    opt.optimize()
    harness.check_consistency(opt)
    assert opt.optimized
    assert node(opt, "o") == record and consumers(opt, "o") == []
    assert opt.orig_outputs == ["src", "o"]
    done = requested == "float32" or form.startswith(requested)
    assert capsys.readouterr().out == ("" if done else WARNING.format("o"))


@pytest.mark.parametrize("requested", ["float32", "int8", "uint8"])
@pytest.mark.parametrize("form", ["int8 data", "uint8 data"])
def test_pipeline_keeps_8bit_inputs_never_quantized(form, requested):
    opt = input_model(form, requested)
    records = {name: dict(rec) for name, rec in opt.pj_nx_graph.nodes(data=True)}
    opt.optimize()
    assert opt.optimized
    assert {name: dict(rec) for name, rec in opt.pj_nx_graph.nodes(data=True)} == records
    assert opt.orig_inputs == ["in"] and consumers(opt, "in") == ["a", "b"]
