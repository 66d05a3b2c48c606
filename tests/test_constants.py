"""Constant folding (const_unary_binary_optimization), private copies of shared convolution
constants (shared_filter_split_optimization, shared_bias_split_optimization) and one-dimensional
element-wise constants (squish_constants_optimization)."""

import networkx as nx
import numpy as np
import pytest

import harness
from conftest import build_graph, const, make_optimizer
from harness import consumers

F32 = np.dtype("float32")
INT8 = np.dtype("int8")


def f32(values):
    return np.asarray(values, dtype=np.float32)


def records(opt):
    return dict(opt.pj_nx_graph.nodes(data=True))


# ---------------------------------------------------------------------------------------------
# constant folding


def fold(nodes, inputs=(), outputs=(), numeric=True, check_shapes=True):
    """Runs the folding pass; the model stays consistent and, with `numeric`, computes what it did."""
    opt = make_optimizer(build_graph(nodes), inputs, outputs)
    before = harness.snapshot(opt)
    with np.errstate(divide="ignore"):
        opt.const_unary_binary_optimization()
        harness.check_consistency(opt)
        if numeric:
            harness.assert_same_outputs(before, opt, check_shapes=check_shapes)
    return opt


def folded_model(op, operands, **record):
    """Constants c0 (c1) -> node f of `op` -> out = f + in, in shaped like f's value."""
    value = {"rsqrt": lambda a: 1 / np.sqrt(a), "add": np.add, "sub": np.subtract,
             "mul": np.multiply, "reshape": lambda a: np.reshape(a, record["output_shape"])}[op]
    with np.errstate(divide="ignore"):
        shape = list(np.shape(value(*[np.asarray(a, np.float32) for a in operands])))
    nodes = [(f"c{i}", const(a)) for i, a in enumerate(operands)]
    keys = {"reshape": ["input"], "rsqrt": ["x"]}.get(op, ["x", "y"])
    f = dict(op=op, **dict(zip(keys, [f"c{i}" for i in range(len(operands))])))
    f.setdefault("output_shape", shape)
    f.update(record)
    nodes += [("f", f), ("in", dict(op="input", output_shape=shape)),
              ("out", dict(op="add", x="f", y="in"))]
    return nodes


ONES = np.ones((1, 1, 1, 64))
RANGE = np.arange(64)

# op, operands, extra record keys of f, expected value
FOLDS = [
    ("rsqrt", [[4.0, 16.0]], {}, [0.5, 0.25]),
    ("rsqrt", [[0.0, 4.0]], {}, [np.inf, 0.5]),
    # the bound is applied before the square root, as the graph does
    ("rsqrt", [[0.0, 0.01, 4.0]], {"epsilon": np.float32(0.04)}, [5.0, 5.0, 0.5]),
    ("rsqrt", [[0.0, 4.0]], {"epsilon": 1.0}, [1.0, 0.5]),
    ("sub", [[5.0], [3.0]], {}, [2.0]),
    ("add", [ONES, RANGE], {}, ONES + RANGE),
    ("add", [RANGE, ONES], {}, ONES + RANGE),
    ("mul", [[3.0, 1.0], [1.0, 4.0]], {}, [3.0, 4.0]),
    ("add", [[[1.0], [2.0], [3.0]], [[10.0, 20.0, 30.0, 40.0]]], {},
     [[11, 21, 31, 41], [12, 22, 32, 42], [13, 23, 33, 43]]),
    ("reshape", [[1, 2, 3, 4, 5, 6]], {"output_shape": [2, 3]}, [[1, 2, 3], [4, 5, 6]]),
    ("reshape", [[1, 2, 3, 4, 5, 6]], {"output_shape": [-1, 2]}, [[1, 2], [3, 4], [5, 6]]),
]


@pytest.mark.parametrize("op, operands, record, expected", FOLDS)
def test_fold_computes_the_value_in_place(op, operands, record, expected):
    # an importer's -1 extent is no shape the reference evaluator can check before the fold
    opt = fold(folded_model(op, operands, **record), ["in"], ["out"],
               check_shapes=-1 not in record.get("output_shape", []))
    rec = records(opt)
    value = opt.tensor_dict["f"]
    assert rec["f"]["op"] == "constant"
    assert value.dtype == F32
    np.testing.assert_allclose(value, np.asarray(expected, np.float32))
    # the shape of the array itself, whatever the operands' records said
    assert rec["f"]["output_shape"] == list(value.shape)
    # the record keeps its former role keys; its inputs are gone, their arrays stay
    assert all(f"c{i}" not in rec and f"c{i}" in opt.tensor_dict for i in range(len(operands)))
    assert {k: rec["f"][k] for k in record if k != "output_shape"} == \
        {k: v for k, v in record.items() if k != "output_shape"}
    assert consumers(opt, "f") == ["out"] and rec["out"]["x"] == "f"


def test_a_python_number_keeps_float32_data_float32():
    nodes = [("w", const([1.5, 2.5])), ("two", const(2.0, np.float64)),
             ("m", dict(op="mul", x="w", y="two", output_shape=[2])),
             ("i", const(3, np.int64)), ("s", dict(op="sub", x="m", y="i", output_shape=[2])),
             ("d", const([1.0, 2.0], np.float64)), ("e", const([0.5, 0.5])),
             ("wide", dict(op="add", x="d", y="e", output_shape=[2]))]
    opt = fold(nodes, outputs=["s", "wide"], numeric=False)
    assert opt.tensor_dict["s"].dtype == F32
    np.testing.assert_array_equal(opt.tensor_dict["s"], [0.0, 2.0])
    # float64 data of its own stays float64
    assert opt.tensor_dict["wide"].dtype == np.float64


def test_quantized_constants_are_not_combined_as_their_stored_integers():
    q = dict(datatype=INT8, quant_scale=f32([0.5]), zero_point=np.array([0]), quant_axis=0)
    nodes = [("a", const([100, 100], np.int8, **q)), ("b", const([100, 50], np.int8, **q)),
             ("s", dict(op="add", x="a", y="b", output_shape=[2], **q)),
             ("r", dict(op="rsqrt", x="a", output_shape=[2], **q)),
             ("k", dict(op="reshape", input="b", output_shape=[2, 1], **q))]
    opt = fold(nodes, outputs=["s", "r", "k"], numeric=False)
    rec = records(opt)
    assert rec["s"]["op"] == "add" and rec["r"]["op"] == "rsqrt"
    # a reshape moves the stored values unchanged, so it folds
    assert rec["k"]["op"] == "constant" and opt.tensor_dict["k"].dtype == INT8


@pytest.mark.parametrize("op", ["div", "pow", "min", "max"])
def test_other_ops_and_partly_constant_operands_stay(op):
    nodes = [("a", const([2.0])), ("b", const([3.0])), ("in", dict(op="input", output_shape=[1])),
             ("n", dict(op=op, x="a", y="b")), ("half", dict(op="add", x="in", y="b"))]
    opt = make_optimizer(build_graph(nodes), ["in"], ["n", "half"])
    harness.check_consistency(opt)
    with harness.untouched(opt):
        opt.const_unary_binary_optimization()


def test_input_constants_go_only_when_the_fold_was_their_last_reader():
    nodes = [("shared", const([2.0, 2.0])), ("twice", const([1.0, 2.0])),
             ("pair", const([4.0, 9.0])), ("kept", const([1.0, 1.0])),
             ("in", dict(op="input", output_shape=[2])),
             # `shared` also feeds a node that stays
             ("m1", dict(op="mul", x="shared", y="kept")), ("live", dict(op="add", x="shared", y="in")),
             # one constant under both keys, its only reader
             ("sq", dict(op="mul", x="twice", y="twice")),
             # `pair` feeds two nodes that fold in the same sweep
             ("r1", dict(op="rsqrt", x="pair")), ("r2", dict(op="rsqrt", x="pair")),
             # a model output is never removed
             ("out_const", const([5.0, 5.0])), ("m2", dict(op="add", x="out_const", y="kept"))]
    opt = fold(nodes, ["in"], ["m1", "live", "sq", "r1", "r2", "m2", "out_const"])
    rec = records(opt)
    assert consumers(opt, "shared") == ["live"]
    np.testing.assert_array_equal(opt.tensor_dict["sq"], [1.0, 4.0])
    assert "twice" not in rec
    assert "pair" in rec and consumers(opt, "pair") == []
    assert "out_const" in rec and consumers(opt, "out_const") == []
    assert "kept" in rec and consumers(opt, "kept") == []


CHAIN = {"P": const([4.0, 16.0]), "Q": const([3.0, 5.0]),
         "R": dict(op="rsqrt", x="P", output_shape=[2]),
         "M": dict(op="mul", x="R", y="Q", output_shape=[2])}


@pytest.mark.parametrize("order", ["PRQM", "MRPQ", "QMRP"])
def test_a_chain_collapses_into_one_constant_in_any_node_order(order):
    nodes = [(n, dict(CHAIN[n])) for n in order] + [("in", dict(op="input", output_shape=[2])),
                                                     ("out", dict(op="add", x="M", y="in"))]
    opt = fold(nodes, ["in"], ["out"])
    assert [n for n in opt.pj_nx_graph if n in CHAIN] == ["M"]
    np.testing.assert_allclose(opt.tensor_dict["M"], [1.5, 1.25])


def reference_fold(graph, tensors, outputs):
    """Whole sweeps in node order until one folds nothing; removals after each sweep."""
    keep_going = True
    while keep_going:
        keep_going, remove_nodes, remove_edges = False, [], []
        for name, rec in graph.nodes(data=True):
            keys = {"rsqrt": ["x"], "add": ["x", "y"], "sub": ["x", "y"], "mul": ["x", "y"],
                    "reshape": ["input"]}.get(rec["op"])
            if keys is None or any(graph.nodes[rec[k]]["op"] != "constant" for k in keys):
                continue
            keep_going = True
            args = [tensors[rec[k]] for k in keys]
            value = {"rsqrt": lambda a: 1 / np.sqrt(a), "add": np.add, "sub": np.subtract,
                     "mul": np.multiply, "reshape": lambda a: np.reshape(a, rec["output_shape"])
                     }[rec["op"]](*args)
            tensors[name] = value
            rec["output_shape"], rec["op"] = list(value.shape), "constant"
            for k in keys:
                if graph.out_degree(rec[k]) == 1 and rec[k] not in outputs:
                    remove_nodes.append(rec[k])
                else:
                    remove_edges.append((rec[k], name))
        graph.remove_nodes_from(remove_nodes)
        graph.remove_edges_from(remove_edges)


def random_fold_model(seed, size=40):
    """A DAG of constants, inputs and foldable or other ops, inserted in a shuffled node order."""
    rng = np.random.default_rng(seed)
    made = []  # in dependency order
    for i in range(size):
        kind = rng.choice(["const", "const", "input", "rsqrt", "add", "sub", "mul", "reshape", "max"])
        name = f"n{i}"
        if kind == "const" or not made:
            made.append((name, const(rng.uniform(0.5, 2.0, 3))))
        elif kind == "input":
            made.append((name, dict(op="input", output_shape=[3])))
        elif kind in ("rsqrt", "reshape"):
            key = "x" if kind == "rsqrt" else "input"
            made.append((name, dict(op=kind, output_shape=[-1] if kind == "reshape" else [3],
                                    **{key: made[rng.integers(len(made))][0]})))
        else:
            x, y = rng.integers(len(made), size=2)
            made.append((name, dict(op=kind, x=made[x][0], y=made[y][0])))
    order = rng.permutation(len(made))
    nodes = [made[i] for i in order]
    outputs = [made[i][0] for i in rng.choice(len(made), size=4, replace=False)]
    return nodes, outputs


@pytest.mark.parametrize("seed", range(8))
def test_folds_and_removals_are_those_of_whole_sweeps(seed):
    nodes, outputs = random_fold_model(seed)
    opt = make_optimizer(build_graph(nodes), [], outputs)
    expected = nx.DiGraph(opt.pj_nx_graph)
    expected_tensors = dict(opt.tensor_dict)
    reference_fold(expected, expected_tensors, outputs)
    opt.const_unary_binary_optimization()
    harness.check_consistency(opt)
    assert list(opt.pj_nx_graph.nodes(data=True)) == list(expected.nodes(data=True))
    assert list(opt.pj_nx_graph.edges) == list(expected.edges)
    assert opt.tensor_dict.keys() == expected_tensors.keys()
    for name, value in expected_tensors.items():
        np.testing.assert_array_equal(opt.tensor_dict[name], value)
    # a second run finds nothing more to fold
    with harness.untouched(opt):
        opt.const_unary_binary_optimization()


def test_a_failed_fold_leaves_a_consistent_graph():
    nodes = [("a", const([1.0, 2.0])), ("b", const([3.0, 4.0])),
             ("ok", dict(op="add", x="a", y="b", output_shape=[2])),
             ("c3", const([1.0, 2.0, 3.0])), ("c4", const([1.0, 2.0, 3.0, 4.0])),
             ("bad", dict(op="add", x="c3", y="c4", output_shape=[3]))]
    opt = make_optimizer(build_graph(nodes), [], ["ok", "bad"])
    with pytest.raises(ValueError):
        opt.const_unary_binary_optimization()
    rec = records(opt)
    assert rec["ok"]["op"] == "constant" and "a" not in rec and "b" not in rec
    assert rec["bad"] == dict(op="add", x="c3", y="c4", output_shape=[3])
    harness.check_consistency(opt)


def test_a_missing_operand_name_fails_even_beside_a_non_constant():
    nodes = [("in", dict(op="input", output_shape=[1])), ("n", dict(op="add", x="in", y="nowhere"))]
    with pytest.raises(KeyError):
        make_optimizer(build_graph(nodes, edges=[("in", "n")]), ["in"], ["n"]) \
            .const_unary_binary_optimization()


# ---------------------------------------------------------------------------------------------
# shared filter and bias split


def conv_model(*convs, extra=(), constants=None):
    """Input -> convolutions (name, filter, bias or None) reading 1 x 1 x 2 x 2 filters."""
    rng = np.random.default_rng(1)
    nodes = [("in", dict(op="input", output_shape=[1, 3, 3, 2]))]
    named = {name for _, f, b in convs for name in (f, b) if name}
    for name in sorted(named):
        shape = (2,) if name.startswith("b") else (1, 1, 2, 2)
        nodes.append((name, (constants or {}).get(name) or const(rng.uniform(-1, 1, shape))))
    for name, f, b in convs:
        conv = dict(op="conv", input="in", filter=f, groups=1, output_shape=[1, 3, 3, 2])
        if b:
            conv["bias"] = b
        nodes.append((name, conv))
    nodes += list(extra)
    return nodes


def split(nodes, outputs):
    opt = make_optimizer(build_graph(nodes), ["in"], outputs)
    with harness.keeps_outputs(opt):
        opt.shared_filter_split_optimization()
        opt.shared_bias_split_optimization()
    return opt


@pytest.mark.parametrize("taken, copies", [
    ((), ["w_copy1", "w_copy2"]),
    (("w_copy1",), ["w_copy2", "w_copy3"]),
    (("w_copy2",), ["w_copy1", "w_copy3"]),
])
def test_each_further_convolution_gets_a_numbered_copy(taken, copies):
    extra = [(name, const([0.0])) for name in taken]
    opt = split(conv_model(("c1", "w", None), ("c2", "w", None), ("c3", "w", None), extra=extra),
                ["c1", "c2", "c3"])
    rec = records(opt)
    assert [rec[c]["filter"] for c in ("c1", "c2", "c3")] == ["w"] + copies
    assert consumers(opt, "w") == ["c1"]
    for name, conv in zip(copies, ("c2", "c3")):
        assert consumers(opt, name) == [conv]
        assert rec[name] == dict(op="constant", output_shape=[1, 1, 2, 2])
        copy, original = opt.tensor_dict[name], opt.tensor_dict["w"]
        assert copy is not original and copy.dtype == original.dtype
        np.testing.assert_array_equal(copy, original)
    assert all(rec[t]["op"] == "constant" for t in taken)


def test_counters_start_again_for_each_shared_constant_and_biases_split_too():
    opt = split(conv_model(("c1", "w", "b"), ("c2", "w", "b"), ("c3", "v", "b"), ("c4", "v", None)),
                ["c1", "c2", "c3", "c4"])
    rec = records(opt)
    assert [rec[c]["filter"] for c in ("c1", "c2", "c3", "c4")] == ["w", "w_copy1", "v", "v_copy1"]
    assert [rec[c]["bias"] for c in ("c1", "c2", "c3")] == ["b", "b_copy1", "b_copy2"]


def test_a_shared_constant_that_also_feeds_another_kind_ends_the_pass():
    extra = [("t", dict(op="relu", x="w2"))]
    opt = make_optimizer(build_graph(conv_model(
        ("a1", "w1", "b"), ("a2", "w1", "b"), ("c", "w2", None), ("d1", "w3", None),
        ("d2", "w3", None), extra=extra)), ["in"], ["a1", "a2", "c", "d1", "d2", "t"])
    opt.optimize()  # the bias split runs after the filter split ended early
    harness.check_consistency(opt)
    rec = records(opt)
    assert rec["a2"]["filter"] == "w1_copy1" and rec["a2"]["bias"] == "b_copy1"
    assert consumers(opt, "w2") == ["c", "t"]
    assert consumers(opt, "w3") == ["d1", "d2"] and "w3_copy1" not in rec
    # a second run ends at the same constant and changes nothing
    with harness.untouched(opt):
        opt.shared_filter_split_optimization()
        opt.shared_bias_split_optimization()


def test_quantized_copies_take_independent_parameters_and_their_own_bias_scale():
    w = const(np.ones((1, 1, 2, 2)), np.int8, datatype=INT8, quant_scale=f32([0.1, 0.2]),
              zero_point=np.array([0, 0], np.int8), quant_axis=3, shape=[1, 1, 2, 2])
    v = const(np.ones((1, 1, 2, 2)), np.int8, datatype=INT8, quant_scale=f32([0.3]))
    b = const([7, 9], np.int32, datatype=np.dtype("int32"), quant_scale=f32([0.9, 0.9]),
              zero_point=np.array([0, 0], np.int32), quant_axis=0)
    nodes = conv_model(("x", "w", "b"), ("y", "w", "b"), ("z", "v", None), ("u", "v", None),
                       constants={"w": w, "v": v, "b": b})
    nodes[0][1].update(quant_scale=f32([0.5]), zero_point=np.array([0]), quant_axis=0)
    opt = make_optimizer(build_graph(nodes), ["in"], ["x", "y", "z", "u"])
    opt.shared_filter_split_optimization()
    opt.shared_bias_split_optimization()
    harness.check_consistency(opt)
    rec = records(opt)
    w1 = rec["w_copy1"]
    assert list(w1) == ["op", "output_shape", "datatype", "quant_scale", "zero_point", "quant_axis"]
    assert w1["quant_scale"] is not rec["w"]["quant_scale"]
    assert w1["zero_point"] is not rec["w"]["zero_point"] and w1["zero_point"].dtype == INT8
    np.testing.assert_array_equal(w1["quant_scale"], rec["w"]["quant_scale"])
    assert w1["quant_axis"] == 3
    # a scale without a zero point hands over no quantization keys
    assert list(rec["v_copy1"]) == ["op", "output_shape", "datatype"]
    b1 = rec["b_copy1"]
    assert b1["quant_scale"].dtype == F32
    np.testing.assert_allclose(b1["quant_scale"], [0.05, 0.1])
    np.testing.assert_array_equal(b1["zero_point"], [0, 0])
    assert b1["quant_axis"] == 0 and b1["datatype"] == np.dtype("int32")
    np.testing.assert_array_equal(opt.tensor_dict["b_copy1"], [7, 9])
    np.testing.assert_allclose(rec["b"]["quant_scale"], [0.9, 0.9])


def test_a_convolution_reading_the_constant_under_another_key_keeps_it():
    # c2 reads b1 as its bias while c1 and c3 read it as their filter
    opt = make_optimizer(build_graph(conv_model(
        ("c1", "b1", None), ("c2", "w", "b1"), ("c3", "b1", None),
        constants={"b1": const(np.ones((1, 1, 2, 2)))})), ["in"], ["c1", "c2", "c3"])
    opt.shared_filter_split_optimization()
    harness.check_consistency(opt)
    rec = records(opt)
    assert rec["c3"]["filter"] == "b1_copy1" and rec["c2"]["bias"] == "b1"


def test_a_computed_shared_filter_stays_shared():
    opt = split(conv_model(("c1", "w", None), ("c2", "w", None), ("c3", "v", None), ("c4", "v", None),
                           extra=[("raw", const(np.ones((1, 1, 2, 2))))],
                           constants={"w": dict(op="relu", x="raw")}),
                ["c1", "c2", "c3", "c4"])
    assert consumers(opt, "w") == ["c1", "c2"] and records(opt)["c4"]["filter"] == "v_copy1"


# ---------------------------------------------------------------------------------------------
# constant squishing


def squish_model(shape, consumer_ops, **record):
    nodes = [("k", const(np.arange(np.prod(shape, dtype=int)).reshape(shape), **record)),
             ("in", dict(op="input", output_shape=[1, 2, 2, 64]))]
    for i, op in enumerate(consumer_ops):
        keys = {"conv": dict(input="in", filter="k", groups=1),
                "transpose_conv": dict(input="in", filter="k")}.get(op, dict(x="in", y="k"))
        nodes.append((f"u{i}", dict(op=op, **keys)))
    return nodes


@pytest.mark.parametrize("shape, consumer_ops, after", [
    ([1, 1, 1, 64], ["add", "mul"], [64]),
    ([1, 64, 1, 1], ["sub"], [64]),
    ([64, 1], ["div"], [64]),
    ([1, 1, 1, 1], ["mul"], [1]),
    ([], ["add"], [1]),
    ([1, 1, 1, 64], [], [64]),
    ([64], ["add"], None),
    ([1], ["mul"], None),
    ([2, 1, 64], ["add"], None),
    ([1, 1, 1, 64], ["add", "max"], None),
    ([1, 1, 64, 1], ["transpose_conv"], None),
])
def test_squish_outcomes(shape, consumer_ops, after):
    opt = make_optimizer(build_graph(squish_model(shape, consumer_ops)), ["in"], [])
    before, frozen = opt.tensor_dict["k"], harness.freeze(opt)
    opt.squish_constants_optimization()
    harness.check_consistency(opt)
    if after is None:
        harness.assert_untouched(opt, frozen)
        return
    value = opt.tensor_dict["k"]
    assert records(opt)["k"]["output_shape"] == after
    assert value.dtype == before.dtype and before.shape == tuple(shape)
    np.testing.assert_array_equal(value, before.reshape(after))


def test_squished_constants_compute_what_they_did():
    nodes = squish_model([1, 1, 1, 64], ["add"]) + [("s", const(2.0, np.float32)),
                                                     ("m", dict(op="mul", x="u0", y="s"))]
    opt = make_optimizer(build_graph(nodes), ["in"], ["m"])
    with harness.keeps_outputs(opt):
        opt.squish_constants_optimization()
    assert records(opt)["s"]["output_shape"] == [1]


@pytest.mark.parametrize("outputs, conv", [([], True), (["k"], False)])
def test_filters_and_outputs_keep_their_shape(outputs, conv):
    nodes = squish_model([1, 1, 1, 64], [])
    if conv:  # the filter of a conv, even one the graph has no edge for
        nodes.append(("c", dict(op="conv", input="in", filter="k", groups=1)))
    opt = make_optimizer(build_graph(nodes, edges=[]), ["in"], outputs)
    with harness.untouched(opt):
        opt.squish_constants_optimization()


@pytest.mark.parametrize("shape, axis, after", [
    ([1, 1, 1, 64], 3, 0),
    ([1, 64, 1, 1], 1, 0),     # the first axis past the single one left
    ([1, 1, 64, 1], -2, 0),    # past it, counted from the end
    ([1, 1, 1, 64], -1, -1),   # the last axis is still the channel axis
])
def test_a_per_channel_constant_keeps_its_parameters_on_its_one_axis(shape, axis, after):
    scale = f32(np.linspace(0.1, 0.2, 64))
    zero_point = np.zeros(64, np.int8)
    opt = make_optimizer(build_graph(squish_model(
        shape, ["mul"], datatype=INT8, quant_scale=scale, zero_point=zero_point,
        quant_axis=axis)), ["in"], [])
    opt.squish_constants_optimization()
    rec = records(opt)["k"]
    assert rec["output_shape"] == [64] and rec["quant_axis"] == after
    assert rec["quant_scale"] is scale and rec["zero_point"] is zero_point


def test_a_per_channel_axis_beyond_64_bits_is_reset_with_the_squish():
    # Read before the array is written: an axis no integer type holds lies beyond the one axis
    # left, like any other too large.
    opt = make_optimizer(build_graph(squish_model(
        [1, 1, 1, 64], ["mul"], datatype=INT8, quant_scale=f32(np.ones(64)),
        zero_point=np.zeros(64, np.int8), quant_axis=2 ** 70)), ["in"], [])
    opt.squish_constants_optimization()
    rec = records(opt)["k"]
    assert rec["output_shape"] == [64] and rec["quant_axis"] == 0
    assert opt.tensor_dict["k"].shape == (64,)


def test_squish_needs_output_shape_only_on_constants_and_checks_before_it_writes():
    nodes = squish_model([1, 1, 1, 64], ["add"]) + [("r", dict(op="relu", x="u0"))]
    opt = make_optimizer(build_graph(nodes), ["in"], ["r"])
    opt.squish_constants_optimization()
    assert records(opt)["k"]["output_shape"] == [64]

    nodes = squish_model([1, 1, 1, 32], ["add"])
    nodes[0][1]["output_shape"] = [1, 1, 1, 64]
    opt = make_optimizer(build_graph(nodes), ["in"], [])
    with harness.untouched(opt):
        with pytest.raises(ValueError):
            opt.squish_constants_optimization()


def test_squish_twice_is_squish_once():
    opt = make_optimizer(build_graph(squish_model([1, 1, 1, 64], ["add"])), ["in"], [])
    opt.squish_constants_optimization()
    with harness.untouched(opt):
        opt.squish_constants_optimization()


# ---------------------------------------------------------------------------------------------
# the three steps in one pipeline run


def test_optimize_folds_splits_and_squishes_and_keeps_the_outputs():
    nodes = conv_model(("c1", "w", None), ("c2", "w", None)) + [
        ("var", const(np.full((1, 1, 1, 2), 4.0))), ("rs", dict(op="rsqrt", x="var")),
        ("g", const(np.full((1, 1, 1, 2), 3.0))), ("scale", dict(op="mul", x="rs", y="g")),
        ("m1", dict(op="div", x="c1", y="scale")), ("m2", dict(op="sub", x="c2", y="scale")),
    ]
    opt = make_optimizer(build_graph(nodes), ["in"], ["m1", "m2"])
    with harness.keeps_outputs(opt):
        opt.optimize()
    rec = records(opt)
    assert rec["c2"]["filter"] == "w_copy1"
    assert rec["scale"]["op"] == "constant" and rec["scale"]["output_shape"] == [2]
    assert "var" not in rec and "rs" not in rec and "g" not in rec
