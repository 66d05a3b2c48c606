"""Shape, layout and kernel rewrites: panel shuffle, transpose-convolution rotation, channel padding
with a slice, transpose to reshape, reshape chains, pad folding and concat fan-in split."""

import numpy as np
import pytest

import harness
from conftest import build_graph, const, make_optimizer
from harness import consumers

F32 = np.float32


def inp(shape, **record):
    return dict(op="input", output_shape=list(shape), **record)


def rng_array(shape, dtype=F32, seed=1):
    return np.random.default_rng(seed).uniform(-1, 1, size=shape).astype(dtype)


def run(opt, name):
    getattr(opt, name)()
    harness.check_consistency(opt)


def rec(opt, name):
    return opt.pj_nx_graph.nodes[name]


# ---------------------------------------------------------------------------------------------
# panel shuffle


def conv_model(filter_array, *, extra=(), outputs=("c",), **options):
    """in -> conv c over filter w (plus `extra` nodes)."""
    nodes = [("in", inp([1, 4, 4, filter_array.shape[2]])),
             ("w", const(filter_array, filter_array.dtype)),
             ("c", dict(op="conv", input="in", filter="w",
                        output_shape=[1, 4, 4, filter_array.shape[-1]]))]
    return make_optimizer(build_graph(nodes + list(extra)), ["in"], list(outputs), **options)


def panel_order(a, p):
    """The panel layout by its definition: A[h, w, i, o] at position (q * K + k) * P + p."""
    h, w, cin, cout = a.shape
    k_count = h * w * cin
    out = np.empty(a.size, a.dtype)
    for (hh, ww, i, o), value in np.ndenumerate(a):
        k = (hh * w + ww) * cin + i
        out[((o // p) * k_count + k) * p + o % p] = value
    return out.reshape(a.shape)


@pytest.mark.parametrize("target, shape, dtype, panel", [
    ("armv7", [1, 1, 2, 12], F32, 4),
    ("avx2", [3, 3, 16, 64], F32, 32),
    ("avx2", [1, 1, 3, 40], F32, 8),
    ("armv8", [2, 1, 2, 24], F32, 8),
    ("armv8", [1, 1, 2, 32], np.int8, 16),
    ("armv7", [1, 2, 3, 8], F32, 8),      # one panel: the sequence stays, the array is still new
    ("x86", [1, 1, 2, 12], F32, 4),
    (True, [1, 1, 2, 16], F32, 4),
    ("avx2", [1, 1, 3, 6], F32, None),
    ("armv7", [1, 1, 3, 3], F32, None),
    ("avx2", [3, 3, 8, 1], F32, None),    # depthwise multiplier 1
])
def test_panel_shuffle_orders_filters_by_target(target, shape, dtype, panel):
    weights = (np.arange(np.prod(shape)) % 100).astype(dtype).reshape(shape)
    opt = conv_model(weights, panel_shuffle=target)
    w_rec = rec(opt, "w")
    w_rec.update(datatype=np.dtype(dtype), quant_scale=np.ones(shape[-1], F32), quant_axis=3)
    kept = {k: w_rec[k] for k in ("output_shape", "datatype", "quant_scale", "quant_axis")}
    before, frozen = opt.tensor_dict["w"], harness.freeze(opt)
    run(opt, "panel_shuffle_optimization")
    after = opt.tensor_dict["w"]
    np.testing.assert_array_equal(before, weights)  # the old array is never written
    if panel is None:
        harness.assert_untouched(opt, frozen)
        return
    assert w_rec["panel"] == panel
    assert after is not before and after.dtype == np.dtype(dtype) and list(after.shape) == shape
    np.testing.assert_array_equal(after, panel_order(weights, panel))
    assert all(w_rec[k] is v for k, v in kept.items())


def test_panel_shuffle_worked_example():
    a = np.arange(24, dtype=F32).reshape(1, 1, 2, 12)  # a(i, o) = 12 * i + o
    opt = conv_model(a, panel_shuffle="armv7")
    run(opt, "panel_shuffle_optimization")
    out = opt.tensor_dict["w"][0, 0]
    np.testing.assert_array_equal(out[0], np.r_[a[0, 0, 0, 0:4], a[0, 0, 1, 0:4], a[0, 0, 0, 4:8]])
    np.testing.assert_array_equal(out[1], np.r_[a[0, 0, 1, 4:8], a[0, 0, 0, 8:12], a[0, 0, 1, 8:12]])


def test_panel_shuffle_warns_for_filter_not_4d(capsys):
    weights = np.zeros([1, 1, 1, 2, 4], F32)
    opt = conv_model(np.zeros([1, 1, 2, 4], F32), panel_shuffle="avx2")
    opt.tensor_dict["w"] = weights
    rec(opt, "w")["output_shape"] = [1, 1, 1, 2, 4]
    with harness.untouched(opt):
        run(opt, "panel_shuffle_optimization")
    layer = str(rec(opt, "c"))
    assert capsys.readouterr().out == (
        f"Cannot panel optimize constant w for layer {layer} which has shape [1, 1, 1, 2, 4]\n")


@pytest.mark.parametrize("case", ["transpose_conv", "mul_first", "also_mul", "output", "no_consumer"])
def test_panel_shuffle_leaves_other_constants(case, capsys):
    w = rng_array([1, 1, 4, 8])
    outputs = ["c"]
    nodes = [("in", inp([1, 4, 4, 4])), ("b", const(np.zeros(8)))]
    conv = dict(op="conv", input="in", filter="w", bias="b", output_shape=[1, 4, 4, 8])
    if case == "transpose_conv":
        conv["op"] = "transpose_conv"
    if case == "mul_first":  # the mul's edge from w comes before the conv's
        nodes.append(("m", dict(op="mul", x="w", y="w")))
        outputs.append("m")
    nodes += [("w", const(w)), ("c", conv)]
    if case == "also_mul":
        # the conv reads w first, but a mul reads its values too
        nodes.append(("m", dict(op="mul", x="w", y="w")))
        outputs.append("m")
    if case == "output":
        outputs.append("w")
    if case == "no_consumer":
        nodes.append(("lone", const(w)))
    opt = make_optimizer(build_graph(nodes), ["in"], outputs, panel_shuffle="avx2")
    before = harness.freeze(opt)
    run(opt, "panel_shuffle_optimization")
    # The conv's bias never changes; with a lone constant beside it, the conv's filter does.
    harness.assert_untouched(opt, before, names=["lone", "b"] if case == "no_consumer" else None)
    assert capsys.readouterr().out == ""


def test_panel_shuffle_filter_shared_by_convs_and_gated_in_pipeline():
    w = rng_array([1, 1, 4, 8])
    nodes = [("in", inp([1, 4, 4, 4])), ("w", const(w)),
             ("c1", dict(op="conv", input="in", filter="w", output_shape=[1, 4, 4, 8])),
             ("c2", dict(op="conv", input="in", filter="w", output_shape=[1, 4, 4, 8]))]
    off = make_optimizer(build_graph(nodes), ["in"], ["c1", "c2"])
    off.optimize()
    np.testing.assert_array_equal(off.tensor_dict["w"], w)
    opt = make_optimizer(build_graph(nodes), ["in"], ["c1", "c2"], panel_shuffle="armv8")
    opt.optimize()
    harness.check_consistency(opt)
    assert rec(opt, "w")["panel"] == 8
    np.testing.assert_array_equal(opt.tensor_dict["w"], panel_order(w, 8))
    # A second call finds the filter in panel order already and does not shuffle it again.
    opt.panel_shuffle_optimization()
    np.testing.assert_array_equal(opt.tensor_dict["w"], panel_order(w, 8))


# ---------------------------------------------------------------------------------------------
# transpose-convolution rotation


def tconv_model(w, count=1, *, extra=(), outputs=None):
    nodes = [("in", inp([1, 3, 3, w.shape[3]])), ("w", const(w))]
    for i in range(count):
        nodes.append((f"t{i}", dict(op="transpose_conv", input="in", filter="w")))
    nodes += list(extra)
    names = outputs or [f"t{i}" for i in range(count)]
    return make_optimizer(build_graph(nodes), ["in"], names)


@pytest.mark.parametrize("shape", [[3, 2, 2, 3], [1, 1, 2, 2], [3, 3, 0, 2], [2, 2, 1, 1]])
def test_rotation_reverses_both_spatial_axes(shape):
    w = rng_array(shape)
    opt = tconv_model(w)
    before = opt.tensor_dict["w"]
    run(opt, "transpose_conv_rotation_optimization")
    after = opt.tensor_dict["w"]
    assert after is not before and after.dtype == F32 and after.shape == tuple(shape)
    np.testing.assert_array_equal(after, w[::-1, ::-1])
    np.testing.assert_array_equal(before, w)
    assert rec(opt, "w")["output_shape"] == shape


def test_rotation_turns_a_shared_filter_once_and_skips_no_filters():
    w = rng_array([3, 2, 1, 1])
    extra = [("t_nofilter", dict(op="transpose_conv", input="in")),
             ("t_runtime", dict(op="transpose_conv", input="in", filter="in"))]
    opt = tconv_model(w, count=2, extra=extra, outputs=["t0", "t1", "t_nofilter", "t_runtime"])
    run(opt, "transpose_conv_rotation_optimization")
    np.testing.assert_array_equal(opt.tensor_dict["w"], w[::-1, ::-1])


@pytest.mark.parametrize("reader", ["mul", "output"])
def test_rotation_gives_transpose_convs_a_private_copy_of_a_filter_others_read(reader):
    w = rng_array([2, 2, 1, 1])
    extra = [("w_rotated", const(np.ones(3)))]
    outputs = ["t0", "t1", "w_rotated"]
    if reader == "mul":
        extra.append(("m", dict(op="mul", x="w", y="w")))
        outputs.append("m")
    else:
        outputs.append("w")
    opt = tconv_model(w, count=2, extra=extra, outputs=outputs)
    run(opt, "transpose_conv_rotation_optimization")
    # The other reader keeps the filter's values; both transpose convolutions read one turned copy,
    # named without merging into the existing w_rotated.
    np.testing.assert_array_equal(opt.tensor_dict["w"], w)
    assert rec(opt, "t0")["filter"] == rec(opt, "t1")["filter"] == "w_rotated1"
    np.testing.assert_array_equal(opt.tensor_dict["w_rotated1"], w[::-1, ::-1])
    assert rec(opt, "w_rotated1") == dict(op="constant", output_shape=[2, 2, 1, 1])
    np.testing.assert_array_equal(opt.tensor_dict["w_rotated"], np.ones(3))
    assert consumers(opt, "w") == (["m"] if reader == "mul" else [])
    assert consumers(opt, "w_rotated1") == ["t0", "t1"]


# ---------------------------------------------------------------------------------------------
# channel padding to a multiple of four


def padded_conv(cout, *, cin=3, spatial=4, kernel=1, consumers_of_x=(("r", "relu"),), pool=False,
                bias=True, outputs=None, extra=(), **conv_keys):
    """in -> conv X (cout channels) -> consumers; with `pool`, X -> max_pool P -> relu Q."""
    out = spatial - kernel + 1
    nodes = [("in", inp([1, spatial, spatial, cin])),
             ("w", const(rng_array([kernel, kernel, cin, cout])))]
    conv = dict(op="conv", input="in", filter="w", output_shape=[1, out, out, cout], **conv_keys)
    if bias:
        nodes.append(("b", const(rng_array([cout], seed=2))))
        conv["bias"] = "b"
    nodes.append(("X", conv))
    if pool:
        nodes += [("P", dict(op="max_pool", input="X", size=[1, 2, 2, 1], stride=[1, 2, 2, 1],
                             output_shape=[1, out // 2, out // 2, cout])),
                  ("Q", dict(op="relu", x="P", output_shape=[1, out // 2, out // 2, cout]))]
        names = ["Q"]
    else:
        for name, op in consumers_of_x:
            nodes.append((name, dict(op=op, x="X", output_shape=[1, out, out, cout])))
        names = [name for name, _ in consumers_of_x]
    nodes += list(extra)
    return make_optimizer(build_graph(nodes), ["in"], outputs or names, skip_optimizations=[])


@pytest.mark.parametrize("cout, cpad", [(1, None), (2, None), (3, None), (4, None), (8, None),
                                        (5, 8), (6, 8), (7, 8), (9, 12), (30, 32), (255, 256)])
def test_channel_padding_widens_to_next_multiple_of_four(cout, cpad):
    opt = padded_conv(cout)
    with harness.keeps_outputs(opt):
        opt.conv_padding_slice_optimization()
    if cpad is None:
        assert "X_slice" not in opt.pj_nx_graph and rec(opt, "X")["output_shape"][3] == cout
        return
    assert rec(opt, "X")["output_shape"] == [1, 4, 4, cpad]
    assert rec(opt, "X_slice")["end"] == [0, 0, 0, cout]
    for name, shape in (("w", [1, 1, 3, cpad]), ("b", [cpad])):
        array = opt.tensor_dict[name]
        assert array.dtype == F32 and rec(opt, name)["output_shape"] == shape == list(array.shape)
        assert not array[..., cout:].any()


def test_channel_padding_worked_example():
    opt = padded_conv(6, cin=16, spatial=58, kernel=3, consumers_of_x=())
    g = opt.pj_nx_graph
    g.add_node("A", op="relu", input="X", output_shape=[1, 56, 56, 6])
    g.add_node("B", op="mul", x="X", y="X", output_shape=[1, 56, 56, 6])
    g.add_edge("X", "A")
    g.add_edge("X", "B")
    opt.orig_outputs[:] = ["A", "B"]
    w, b = opt.tensor_dict["w"], opt.tensor_dict["b"]
    with harness.keeps_outputs(opt):
        opt.conv_padding_slice_optimization()
    np.testing.assert_array_equal(opt.tensor_dict["w"],
                                  np.concatenate([w, np.zeros([3, 3, 16, 2], F32)], 3))
    np.testing.assert_array_equal(opt.tensor_dict["b"], np.r_[b, 0, 0].astype(F32))
    assert rec(opt, "w")["output_shape"] == [3, 3, 16, 8] and rec(opt, "b")["output_shape"] == [8]
    assert rec(opt, "X")["output_shape"] == [1, 56, 56, 8]
    assert list(rec(opt, "X_slice").items()) == [
        ("op", "slice"), ("input", "X"), ("axes", [0, 1, 2, 3]), ("begin", [0, 0, 0, 0]),
        ("end", [0, 0, 0, 6]), ("output_shape", [1, 56, 56, 6])]
    assert rec(opt, "A")["input"] == "X_slice"
    assert rec(opt, "B")["x"] == rec(opt, "B")["y"] == "X_slice"
    assert consumers(opt, "X") == ["X_slice"] and consumers(opt, "X_slice") == ["A", "B"]
    assert list(g)[-1] == "X_slice"


def test_channel_padding_pool_case():
    opt = padded_conv(6, spatial=8, pool=True)
    with harness.keeps_outputs(opt):
        opt.conv_padding_slice_optimization()
    assert rec(opt, "P")["output_shape"] == [1, 4, 4, 8]
    s = rec(opt, "X_slice")
    assert (s["input"], s["end"], s["output_shape"]) == ("P", [0, 0, 0, 6], [1, 4, 4, 6])
    assert consumers(opt, "X") == ["P"] and consumers(opt, "P") == ["X_slice"]
    assert consumers(opt, "X_slice") == ["Q"] and rec(opt, "Q")["x"] == "X_slice"


@pytest.mark.parametrize("case", ["pool_and_other", "pool_is_output"])
def test_channel_padding_pool_that_must_keep_its_channels_reads_the_slice(case):
    opt = padded_conv(6, spatial=8, pool=True)
    if case == "pool_and_other":
        opt.pj_nx_graph.add_node("R", op="relu", x="X", output_shape=[1, 8, 8, 6])
        opt.pj_nx_graph.add_edge("X", "R")
        opt.orig_outputs.append("R")
    else:
        opt.orig_outputs.append("P")
    with harness.keeps_outputs(opt):
        opt.conv_padding_slice_optimization()
    assert rec(opt, "P")["output_shape"] == [1, 4, 4, 6] and rec(opt, "P")["input"] == "X_slice"
    assert rec(opt, "X_slice")["output_shape"] == [1, 8, 8, 6]


def test_channel_padding_concat_consumers_chains_and_order():
    # X (6) -> concat [X, Y, X]; X -> conv Z (5 channels) -> relu; Y is an input.
    opt = padded_conv(6, consumers_of_x=(), extra=[
        ("Y", inp([1, 4, 4, 2])),
        ("cat", dict(op="concat", values=["X", "Y", "X"], axis=3, output_shape=[1, 4, 4, 14])),
        ("wz", const(rng_array([1, 1, 6, 5], seed=3))), ("bz", const(rng_array([5], seed=4))),
        ("Z", dict(op="conv", input="X", filter="wz", bias="bz", output_shape=[1, 4, 4, 5])),
        ("rz", dict(op="relu", x="Z", output_shape=[1, 4, 4, 5]))], outputs=["cat", "rz"])
    opt.orig_inputs.append("Y")
    with harness.keeps_outputs(opt):
        opt.conv_padding_slice_optimization()
    assert rec(opt, "cat")["values"] == ["X_slice", "Y", "X_slice"]
    assert rec(opt, "Z")["input"] == "X_slice" and rec(opt, "wz")["output_shape"] == [1, 1, 6, 8]
    assert list(opt.pj_nx_graph)[-2:] == ["X_slice", "Z_slice"]
    # A second run finds nothing left to widen.
    with harness.untouched(opt):
        run(opt, "conv_padding_slice_optimization")


@pytest.mark.parametrize("case, widened", [
    ("no_bias", True), ("slice_name_taken", True), ("conv_is_output", False),
    ("shared_filter", False), ("shared_bias", False), ("grouped", False), ("int8_filter", False),
    ("quantized_filter", False)])
def test_channel_padding_guards(case, widened):
    keys = dict(groups=2) if case == "grouped" else {}
    opt = padded_conv(6, bias=case != "no_bias",
                      outputs=["r", "X"] if case == "conv_is_output" else None,
                      extra=[("X_slice", const(np.ones(2)))] if case == "slice_name_taken" else (),
                      **keys)
    g = opt.pj_nx_graph
    if case in ("shared_filter", "shared_bias"):
        shared = "w" if case == "shared_filter" else "b"
        g.add_node("m", op="mul", x=shared, y=shared)
        g.add_edge(shared, "m")
        opt.orig_outputs.append("m")
    if case == "int8_filter":
        opt.tensor_dict["w"] = opt.tensor_dict["w"].astype(np.int8)
    if case == "quantized_filter":
        rec(opt, "w")["quant_scale"] = np.ones(6, F32)
    arrays = dict(opt.tensor_dict)
    if case == "grouped":
        run(opt, "conv_padding_slice_optimization")
    else:
        with harness.keeps_outputs(opt):
            opt.conv_padding_slice_optimization()
    assert (rec(opt, "X")["output_shape"][3] == 8) is widened
    if not widened:
        assert opt.tensor_dict["w"] is arrays["w"] and "X_slice" not in g
        return
    slice_name = "X_slice1" if case == "slice_name_taken" else "X_slice"
    assert rec(opt, "r")["x"] == slice_name and rec(opt, slice_name)["input"] == "X"
    if case == "slice_name_taken":
        assert rec(opt, "X_slice") == dict(op="constant", output_shape=[2])


def layout_state(opt):
    g = opt.pj_nx_graph
    return ([(n, dict(r)) for n, r in g.nodes(data=True)], list(g.edges),
            dict(opt.tensor_dict))


@pytest.mark.parametrize("run_pass, model", [
    # X is found and checked; "odd", after it in node order, has no `op`.
    ("conv_padding_slice_optimization",
     lambda: padded_conv(6, extra=[("odd", dict(x="r"))])),
    # t0 shares w with a multiply, so it would read a turned copy; "odd" comes after it.
    ("transpose_conv_rotation_optimization",
     lambda: tconv_model(rng_array([2, 2, 1, 1]), extra=[("m", dict(op="mul", x="w", y="w")),
                                                        ("odd", dict(x="t0"))],
                         outputs=["t0", "m", "odd"])),
])
def test_layout_error_on_a_later_node_leaves_the_graph_as_it_was(run_pass, model):
    opt = model()
    before = layout_state(opt)
    with pytest.raises(KeyError):
        getattr(opt, run_pass)()
    after = layout_state(opt)
    assert after[:2] == before[:2]
    assert after[2].keys() == before[2].keys()
    assert all(after[2][k] is v for k, v in before[2].items())


# ---------------------------------------------------------------------------------------------
# transpose to reshape


@pytest.mark.parametrize("axes, shape, reshape", [
    ([0, 1, 2, 3], [1, 2, 3, 4], True),
    ([0, 3, 1, 2], [1, 512, 1, 1], True),
    ([0, 3, 1, 2], [1, 64, 7, 7], False),
    ([0, 2, 1, 3], [1, 4, 4, 3], False),
    ([1, 0], [1, 10], True),
    ([0, 3, 2, 1], [1, 1, 5, 6], False),  # one long axis moves, but past the unmoved 5
    ([1, 0, 2], [4, 1, 5], True),         # the moved 4 keeps its place before the 5
    ([0, 2, 1], [-1, 1, 8], True),
    ([1, 0], [-1, 8], False),
    ([], [1, 4], True),
    ([1, 0], [1, 1, 5], True),            # positions past the end of axes stay put
])
def test_transpose_to_reshape(axes, shape, reshape):
    extra = dict(datatype=F32, quant_scale=np.ones(1, F32), zero_point=np.zeros(1), quant_axis=0)
    numeric = all(d > 0 for d in shape) and len(axes) == len(shape)
    in_shape = [shape[axes.index(i)] for i in range(len(shape))] if numeric else shape
    nodes = [("in", inp(in_shape)),
             ("t", dict(op="transpose", input="in", axes=axes, output_shape=shape, **extra)),
             ("r", dict(op="relu", x="t"))]
    opt = make_optimizer(build_graph(nodes), ["in"], ["r"])
    before, frozen = harness.snapshot(opt), harness.freeze(opt)
    run(opt, "replace_transpose_reshape_optimization")
    if not reshape:
        harness.assert_untouched(opt, frozen)
        return
    t = rec(opt, "t")
    assert t["op"] == "reshape" and "axes" not in t
    assert {k: v for k, v in t.items() if k != "op"} == \
        {k: v for k, v in before.graph.nodes["t"].items() if k not in ("op", "axes")}
    assert consumers(opt, "in") == ["t"] and consumers(opt, "t") == ["r"]
    if numeric:
        harness.assert_same_outputs(before, opt)


def test_transpose_without_axes_is_an_error():
    nodes = [("in", inp([1, 2])), ("t", dict(op="transpose", input="in", output_shape=[2, 1]))]
    opt = make_optimizer(build_graph(nodes), ["in"], ["t"])
    with pytest.raises(KeyError):
        opt.replace_transpose_reshape_optimization()
    assert rec(opt, "t")["op"] == "transpose"


# ---------------------------------------------------------------------------------------------
# reshape chains


def reshape(source, shape, **record):
    return dict(op="reshape", input=source, output_shape=shape, **record)


def test_reshape_pair_merges_into_the_second():
    quant = dict(datatype=F32, zero_point=np.zeros(1), quant_axis=0)
    nodes = [("x", inp([1, 2, 3, 4])), ("other", dict(op="relu", x="x")),
             ("R1", reshape("x", [24], quant_scale=np.ones(1, F32), **quant)),
             ("R2", reshape("R1", [2, 12], **quant)),
             ("u", dict(op="relu", x="R2")), ("v", dict(op="tanh", x="R2"))]
    opt = make_optimizer(build_graph(nodes), ["x"], ["other", "u", "v"])
    r2 = dict(rec(opt, "R2"))
    with harness.keeps_outputs(opt):
        opt.remove_additional_reshape_optimization()
    assert "R1" not in opt.pj_nx_graph
    assert rec(opt, "R2") == dict(r2, input="x")  # keeps its own shape and fields, gains none
    assert consumers(opt, "x") == ["other", "R2"] and consumers(opt, "R2") == ["u", "v"]


@pytest.mark.parametrize("order", [["R1", "R2", "R3"], ["R3", "R2", "R1"], ["R2", "R1", "R3"]])
def test_reshape_chain_collapses_into_its_last(order):
    records = {"R1": reshape("c", [6]), "R2": reshape("R1", [3, 2]), "R3": reshape("R2", [2, 3]),
               "out": dict(op="relu", x="R3")}
    nodes = [("c", const(rng_array([1, 6])))] + [(n, records[n]) for n in order + ["out"]]
    opt = make_optimizer(build_graph(nodes), [], ["out"])
    with harness.keeps_outputs(opt):
        opt.remove_additional_reshape_optimization()
    assert [n for n in opt.pj_nx_graph if n.startswith("R")] == ["R3"]
    assert rec(opt, "R3")["input"] == "c" and rec(opt, "c")["op"] == "constant"


def test_reshape_pairs_merge_in_node_order():
    # Two chains on one input: the earlier first reshape in node order merges first, so its
    # consumer comes first among x's new consumers.
    nodes = [("x", inp([2, 6])), ("B1", reshape("x", [12])), ("A1", reshape("x", [12])),
             ("A2", reshape("A1", [3, 4])), ("B2", reshape("B1", [4, 3]))]
    opt = make_optimizer(build_graph(nodes), ["x"], ["A2", "B2"])
    run(opt, "remove_additional_reshape_optimization")
    assert consumers(opt, "x") == ["B2", "A2"]


@pytest.mark.parametrize("case", ["two_reshape_consumers", "no_consumer", "conv_consumer",
                                  "first_is_output"])
def test_reshape_pairs_that_stay(case):
    nodes = [("x", inp([1, 2, 2, 3])), ("R1", reshape("x", [1, 12]))]
    outputs = ["R2"]
    if case in ("two_reshape_consumers", "first_is_output"):
        nodes.append(("R2", reshape("R1", [12])))
    if case == "two_reshape_consumers":
        nodes.append(("R3", reshape("R1", [12, 1])))
        outputs.append("R3")
    if case == "no_consumer":
        outputs = ["R1"]
    if case == "conv_consumer":
        nodes += [("w", const(rng_array([1, 1, 3, 4]))),
                  ("R2", dict(op="conv", input="R1", filter="w"))]
    if case == "first_is_output":
        outputs.append("R1")
    opt = make_optimizer(build_graph(nodes), ["x"], outputs)
    with harness.untouched(opt):
        run(opt, "remove_additional_reshape_optimization")


# ---------------------------------------------------------------------------------------------
# pad folding


def pad_model(pads, conv_head=(0, 0, 0, 0), conv_tail=(0, 0, 0, 0), outputs=("c",)):
    """in -> pads in a row -> conv c with its own head and tail; `pads` are (name, head, tail)."""
    chain = ["in"] + [p[0] for p in pads]
    nodes = [("in", inp([1, 4, 4, 2])), ("w", const(rng_array([3, 3, 2, 2])))]
    pad_nodes = [(name, dict(op="pad", input=chain[i], head=list(head), tail=list(tail)))
                 for i, (name, head, tail) in enumerate(pads)]
    nodes += pad_nodes
    nodes.append(("c", dict(op="conv", input=chain[-1], filter="w", head=list(conv_head),
                            tail=list(conv_tail))))
    return make_optimizer(build_graph(nodes), ["in"], list(outputs))


def test_pad_folds_into_its_consumer():
    opt = pad_model([("p", [0, 1, 1, 0], [0, 2, 2, 0])], conv_head=[0, 1, 1, 0])
    pad_head = rec(opt, "p")["head"]
    with harness.keeps_outputs(opt):
        opt.fold_padding_optimization()
    c = rec(opt, "c")
    assert "p" not in opt.pj_nx_graph
    assert (c["head"], c["tail"], c["input"]) == ([0, 2, 2, 0], [0, 2, 2, 0], "in")
    assert consumers(opt, "in") == ["c"] and pad_head == [0, 1, 1, 0]


def test_pad_amounts_that_do_not_add_leave_the_consumer_as_it_was():
    # The head sums; the tail holds an amount that is no number, so nothing is written.
    opt = pad_model([("p", [0, 1, 1, 0], [0, 2, 2, 0])], conv_tail=[0, "x", 0, 0])
    before = (dict(rec(opt, "c")), list(opt.pj_nx_graph.edges))
    with pytest.raises(TypeError):
        opt.fold_padding_optimization()
    assert (dict(rec(opt, "c")), list(opt.pj_nx_graph.edges)) == before


@pytest.mark.parametrize("reverse, folded", [(False, ["p1", "p2"]), (True, ["p2"])])
def test_two_pads_in_a_row(reverse, folded):
    opt = pad_model([("p1", [0, 1, 0, 0], [0, 0, 1, 0]), ("p2", [0, 0, 2, 0], [0, 1, 0, 0])])
    if reverse:  # p2 before p1 in node order
        g = opt.pj_nx_graph
        record, edges = dict(g.nodes["p1"]), list(g.in_edges("p1")) + list(g.out_edges("p1"))
        g.remove_node("p1")
        g.add_node("p1", **record)
        g.add_edges_from(edges)
    with harness.keeps_outputs(opt):
        opt.fold_padding_optimization()
    assert [n for n in ("p1", "p2") if n not in opt.pj_nx_graph] == folded
    c = rec(opt, "c")
    if not reverse:
        assert (c["input"], c["head"], c["tail"]) == ("in", [0, 1, 2, 0], [0, 1, 1, 0])
    else:
        assert (c["input"], c["head"], c["tail"]) == ("p1", [0, 0, 2, 0], [0, 1, 0, 0])


@pytest.mark.parametrize("case", ["no_consumer", "two_consumers", "consumer_without_padding",
                                  "pad_is_output", "shorter_lists", "pads_the_filter",
                                  "longer_than_the_layout", "read_as_input_and_filter"])
def test_pads_that_stay(case):
    nodes = [("in", inp([1, 4, 4, 2])), ("w", const(rng_array([1, 1, 2, 2])))]
    pad = dict(op="pad", input="in", head=[0, 1, 1, 0], tail=[0, 1, 1, 0])
    conv = dict(op="conv", input="p", filter="w", head=[0, 0, 0, 0], tail=[0, 0, 0, 0])
    outputs = ["c"]
    if case == "no_consumer":
        outputs, conv = ["p"], None
    if case == "two_consumers":
        nodes.append(("c2", dict(conv)))
        outputs.append("c2")
    if case == "consumer_without_padding":
        conv = dict(op="relu", x="p")
    if case == "pad_is_output":
        outputs.append("p")
    if case == "shorter_lists":
        pad.update(head=[1, 1], tail=[1, 1])
    if case == "pads_the_filter":
        pad["input"] = "w"
        conv.update(input="in", filter="p")
    if case == "longer_than_the_layout":
        # one entry more than "nhwc" has axes, on pad and conv alike
        pad.update(head=[0, 1, 1, 0, 1], tail=[0, 1, 1, 0, 1])
        conv.update(head=[0, 0, 0, 0, 0], tail=[0, 0, 0, 0, 0])
    if case == "read_as_input_and_filter":
        conv["filter"] = "p"
    nodes.append(("p", pad))
    if conv:
        nodes.append(("c", conv))
    opt = make_optimizer(build_graph(nodes), ["in"], outputs)
    with harness.untouched(opt):
        run(opt, "fold_padding_optimization")


def pad_in_front_of(consumer, head, tail, *, channels=2, out_shape=None):
    """in [1, 4, 4, 2] - 2 (all negative) -> pad p -> `consumer` c (a record reading "p")."""
    nodes = [("in", inp([1, 4, 4, 2])), ("two", const([2.0])),
             ("neg", dict(op="sub", x="in", y="two", output_shape=[1, 4, 4, 2])),
             ("p", dict(op="pad", input="neg", head=list(head), tail=list(tail))),
             ("w", const(rng_array([3, 3, channels, 3]))), ("c", consumer)]
    return make_optimizer(build_graph(nodes), ["in"], ["c"])


POOL = dict(input="p", size=[1, 3, 3, 1], head=[0, 0, 0, 0], tail=[0, 0, 0, 0])
PADS_THAT_STAY_NUMERIC = {
    # a pool's own padding takes no part in its max or average: zeros padded first do
    "max_pool": (dict(op="max_pool", **POOL), [0, 1, 1, 0], [0, 1, 1, 0], 2),
    "avg_pool": (dict(op="avg_pool", **POOL), [0, 1, 0, 0], [0, 1, 2, 0], 2),
    # a conv has no padding on these axes: the pad changes the data's shape
    "conv, channel axis": (dict(op="conv", input="p", filter="w", head=[0, 0, 0, 0],
                                tail=[0, 0, 0, 0]), [0, 1, 1, 1], [0, 1, 1, 0], 3),
    "conv, batch axis": (dict(op="conv", input="p", filter="w", head=[0, 0, 0, 0],
                              tail=[0, 0, 0, 0]), [1, 1, 1, 0], [0, 1, 1, 0], 2),
}


@pytest.mark.parametrize("consumer, head, tail, channels", PADS_THAT_STAY_NUMERIC.values(),
                         ids=PADS_THAT_STAY_NUMERIC.keys())
def test_pad_stays_where_its_consumer_pads_otherwise(consumer, head, tail, channels):
    opt = pad_in_front_of(dict(consumer), head, tail, channels=channels)
    with harness.untouched(opt), harness.keeps_outputs(opt):
        opt.fold_padding_optimization()


def test_pad_folds_into_a_pad_on_any_axis():
    """Zeros padded twice are zeros padded once by the sum, channels included; the sum then pads
    the channel axis, so it stays in front of the conv."""
    opt = pad_model([("p1", [0, 0, 0, 1], [0, 1, 0, 0]), ("p2", [0, 1, 1, 0], [0, 0, 1, 0])])
    opt.tensor_dict["w"] = rng_array([3, 3, 3, 2])
    rec(opt, "w")["output_shape"] = [3, 3, 3, 2]
    with harness.keeps_outputs(opt):
        opt.fold_padding_optimization()
    assert "p1" not in opt.pj_nx_graph and rec(opt, "c")["input"] == "p2"
    p2 = rec(opt, "p2")
    assert (p2["input"], p2["head"], p2["tail"]) == ("in", [0, 1, 1, 1], [0, 1, 1, 0])


def test_pad_stays_in_front_of_a_transpose_conv():
    """A transpose_conv's padding crops its output: a pad of its input is no such thing."""
    opt = pad_in_front_of(dict(op="transpose_conv", input="p", filter="w", head=[0, 0, 0, 0],
                               tail=[0, 0, 0, 0]), [0, 1, 1, 0], [0, 1, 1, 0])
    with harness.untouched(opt):
        run(opt, "fold_padding_optimization")


@pytest.mark.parametrize("layout, head, folded", [("nhwc", [0, 1, 1, 0], True),
                                                   ("nhwc", [0, 0, 0, 1], False),
                                                   ("nchw", [0, 0, 1, 1], True),
                                                   ("NCHW", [0, 1, 0, 0], False),
                                                   ("nchw", [0, 1, 1, 0], False),
                                                   # axes counted in characters, not UTF-8 bytes
                                                   ("nĥwc", [0, 1, 1, 0], True),
                                                   ("nĥwc", [0, 0, 0, 1], False),
                                                   ("nh\udcffc", [0, 1, 1, 0], True)])
def test_pad_fold_reads_batch_and_channel_axes_from_the_layout(layout, head, folded):
    opt = pad_model([("p", head, [0, 0, 0, 0])])
    opt.in_format = layout
    run(opt, "fold_padding_optimization")
    assert ("p" not in opt.pj_nx_graph) == folded
    assert rec(opt, "c")["head"] == (head if folded else [0, 0, 0, 0])


def test_pad_fold_writes_new_lists():
    # Two convolutions hold one head list object; folding into one leaves the other's padding.
    opt = pad_model([("p", [0, 1, 1, 0], [0, 1, 1, 0])], outputs=("c", "d"))
    g = opt.pj_nx_graph
    g.add_node("d", op="conv", input="in", filter="w", head=rec(opt, "c")["head"],
               tail=rec(opt, "c")["tail"])
    g.add_edges_from([("in", "d"), ("w", "d")])
    with harness.keeps_outputs(opt):
        opt.fold_padding_optimization()
    assert rec(opt, "c")["head"] == [0, 1, 1, 0] and rec(opt, "d")["head"] == [0, 0, 0, 0]


# ---------------------------------------------------------------------------------------------
# concat fan-in split


def concat_model(count, *, shapes=None, axis=3, extra=(), **record):
    shapes = shapes or [[1, 2, 2, 1]] * count
    nodes = [(f"i{k}", inp(shape)) for k, shape in enumerate(shapes)] + list(extra)
    total = sum(s[axis] for s in shapes)
    out_shape = list(shapes[0])
    out_shape[axis] = total
    nodes.append(("A", dict(op="concat", values=[f"i{k}" for k in range(count)], axis=axis,
                            output_shape=out_shape, **record)))
    nodes.append(("out", dict(op="relu", x="A")))
    return make_optimizer(build_graph(nodes), [f"i{k}" for k in range(count)], ["out", "A"])


def group_of(opt, name):
    return rec(opt, name)["values"]


@pytest.mark.parametrize("count, values, groups", [
    (16, [f"i{k}" for k in range(16)], {}),
    (17, ["A_split_0", "i16"], {"A_split_0": 16}),
    (32, ["A_split_0", "A_split_1"], {"A_split_0": 16, "A_split_1": 16}),
    (34, ["A_split_0", "A_split_1", "A_split_2"], {"A_split_0": 16, "A_split_1": 16, "A_split_2": 2}),
    (300, ["A_split_0_split_0", "A_split_1_split_1"],
     {"A_split_0_split_0": 16, "A_split_1_split_1": 3, **{f"A_split_{k}": 16 for k in range(18)},
      "A_split_18": 12}),
])
def test_concat_split_groups(count, values, groups):
    opt = concat_model(count)
    with harness.keeps_outputs(opt):
        opt.concat_n_split_optimization()
    assert rec(opt, "A")["values"] == values
    assert consumers(opt, "A") == ["out"] and rec(opt, "A")["output_shape"] == [1, 2, 2, count]
    for name, size in groups.items():
        assert len(group_of(opt, name)) == size
    if count == 300:
        assert group_of(opt, "A_split_1_split_1") == ["A_split_16", "A_split_17", "A_split_18"]
        assert group_of(opt, "A_split_18") == [f"i{k}" for k in range(288, 300)]
    if count == 17:
        assert consumers(opt, "i16") == ["A"] and consumers(opt, "i0") == ["A_split_0"]
        assert list(rec(opt, "A_split_0")) == ["op", "values", "axis", "output_shape"]


def test_concat_split_name_taken_and_shapes():
    shapes = [[1, 8, 8, 4], [1, 4, 4, 6]] + [[1, 8, 8, 4]] * 15
    extra = [("A_split_0", const(np.ones(1)))]
    opt = concat_model(17, shapes=shapes, axis=-1, extra=extra)
    run(opt, "concat_n_split_optimization")
    assert rec(opt, "A")["values"] == ["A_split_0_split_0", "i16"]
    assert rec(opt, "A_split_0_split_0")["output_shape"] == [1, 8, 8, 66]
    assert rec(opt, "A_split_0_split_0")["axis"] == -1
    assert rec(opt, "A_split_0") == dict(op="constant", output_shape=[1])


@pytest.mark.parametrize("keys", [(), ("datatype", "quant_scale", "zero_point", "quant_axis"),
                                  ("quant_scale", "datatype")])
def test_concat_split_copies_quantization_fields(keys):
    fields = dict(datatype=np.dtype("int8"), quant_scale=np.ones(1, F32), zero_point=np.zeros(1),
                  quant_axis=3)
    opt = concat_model(17, **{k: fields[k] for k in keys})
    run(opt, "concat_n_split_optimization")
    group = rec(opt, "A_split_0")
    order = [k for k in fields if k in keys]
    assert list(group) == ["op", "values", "axis", "output_shape"] + order
    assert all(group[k] is rec(opt, "A")[k] for k in keys)


def test_concat_split_repeated_inputs_and_missing_axis():
    # i0 is in the first group and the direct last input as well; i1 is in both groups.
    opt = concat_model(17)
    rec(opt, "A")["values"] = [f"i{k}" for k in range(16)] + ["i1"] * 16 + ["i0"]
    opt.pj_nx_graph.remove_edge("i16", "A")
    rec(opt, "A")["output_shape"] = [1, 2, 2, 33]
    with harness.keeps_outputs(opt):
        opt.concat_n_split_optimization()
    assert rec(opt, "A")["values"] == ["A_split_0", "A_split_1", "i0"]
    assert consumers(opt, "i0") == ["A", "A_split_0"]
    assert consumers(opt, "i1") == ["A_split_0", "A_split_1"]
    # A concat without an axis stays as it is.
    missing = concat_model(17)
    del rec(missing, "A")["axis"]
    run(missing, "concat_n_split_optimization")
    assert len(rec(missing, "A")["values"]) == 17 and "A_split_0" not in missing.pj_nx_graph


# ---------------------------------------------------------------------------------------------
# the pipeline


@pytest.mark.parametrize("options", [{}, dict(skip_optimizations=[], panel_shuffle="avx2")])
def test_layout_steps_in_the_pipeline(options):
    """optimize() runs the layout steps by default; channel padding runs once "conv_mul4" is not
    skipped (a filter of 5 output channels has no panel width)."""
    nodes = [("in", inp([1, 36, 1, 2])),
             ("t", dict(op="transpose", input="in", axes=[0, 2, 1, 3], output_shape=[1, 1, 36, 2])),
             ("r1", reshape("t", [1, 72])), ("r2", reshape("r1", [1, 6, 6, 2])),
             ("p", dict(op="pad", input="r2", head=[0, 1, 1, 0], tail=[0, 1, 1, 0])),
             ("w", const(rng_array([3, 3, 2, 5]))), ("b", const(rng_array([5]))),
             ("c", dict(op="conv", input="p", filter="w", bias="b", head=[0, 0, 0, 0],
                        tail=[0, 0, 0, 0], output_shape=[1, 6, 6, 5])),
             ("cat", dict(op="concat", values=["c"] * 17, axis=3, output_shape=[1, 6, 6, 85]))]
    opt = make_optimizer(build_graph(nodes), ["in"], ["cat"], **options)
    with harness.keeps_outputs(opt):
        opt.optimize()
    assert "t" not in opt.pj_nx_graph and "r1" not in opt.pj_nx_graph and "p" not in opt.pj_nx_graph
    assert rec(opt, "r2")["input"] == "in" and rec(opt, "c")["input"] == "r2"
    widened = bool(options)
    last = "c_slice" if widened else "c"
    assert rec(opt, "cat")["values"] == ["cat_split_0", last]
    assert "panel" not in rec(opt, "w") and rec(opt, "c")["output_shape"][3] == (8 if widened else 5)
