"""Quantization parameters: their normal form at the start and end of the pipeline, and the int8 to
uint8 switches of fused-activation outputs and transpose-convolution filters."""

import numpy as np
import pytest

from conftest import build_graph, const, make_optimizer
import harness

I8, U8 = np.dtype("int8"), np.dtype("uint8")


def single(record, **options):
    opt = make_optimizer(build_graph([("n", record)]), **options)
    return opt, opt.pj_nx_graph.nodes["n"]


def real(scale, stored, zero):
    return np.asarray(scale, np.float64) * (np.asarray(stored, np.int64) - np.asarray(zero, np.int64))


# ---- scale_zero_to_list / clean_zero_point

@pytest.mark.parametrize("scale, zero, want_scale, want_zero", [
    (0.5, 3, [0.5], [3]),
    (0.5, 2.7, [0.5], [2]),                       # truncated toward zero
    ([0.1, 0.2], [1, -2], [0.1, 0.2], [1, -2]),   # a sequence of n gives n entries, one axis
    ((0.25,), (7,), [0.25], [7]),
    (0.5, [np.uint8(128)], [0.5], [128]),         # a uint8 scalar in a list: int64, no wrap-around
])
def test_plain_values_become_one_dimensional_arrays(scale, zero, want_scale, want_zero):
    opt, rec = single(dict(op="quant", quant_scale=scale, zero_point=zero, quant_axis=0))
    opt.scale_zero_to_list()
    assert rec["quant_scale"].dtype == np.float32 and rec["quant_scale"].ndim == 1
    np.testing.assert_allclose(rec["quant_scale"], np.float32(want_scale))
    assert rec["zero_point"].dtype == np.int64 and rec["zero_point"].tolist() == want_zero
    opt.clean_zero_point()
    assert rec["zero_point"].dtype == np.int32 and rec["zero_point"].tolist() == want_zero
    assert rec["quant_axis"] == 0


def test_numpy_values_are_left_as_they_are_and_end_int32():
    scale = np.float32(0.5)
    zeros = {"a": np.array([-3, 4], np.int8), "b": np.array([128], np.uint8),
             "c": np.array([1, 2, 3], np.int16), "d": np.int64(9)}
    g = build_graph([(n, dict(op="quant", quant_scale=scale, zero_point=z)) for n, z in zeros.items()]
                    + [("e", dict(op="quant", zero_point=[5]))])
    opt = make_optimizer(g)
    opt.scale_zero_to_list()
    for n, z in zeros.items():
        assert g.nodes[n]["zero_point"] is z and g.nodes[n]["quant_scale"] is scale
    assert g.nodes["e"]["zero_point"].tolist() == [5] and "quant_scale" not in g.nodes["e"]
    opt.clean_zero_point()
    for n, z in zeros.items():
        out = g.nodes[n]["zero_point"]
        assert out.dtype == np.int32 and np.shape(out) == np.shape(z) and np.array_equal(out, z)
    assert isinstance(g.nodes["d"]["zero_point"], np.int32)  # a scalar stays a scalar
    before = {n: g.nodes[n]["zero_point"] for n in g}
    opt.clean_zero_point()
    opt.scale_zero_to_list()
    assert all(np.array_equal(g.nodes[n]["zero_point"], before[n]) for n in g)


def test_a_value_that_cannot_convert_changes_nothing_on_its_node():
    opt, _ = single(dict(op="quant", quant_scale=0.5, zero_point=None))
    with harness.untouched(opt):
        with pytest.raises(TypeError):
            opt.scale_zero_to_list()


@pytest.mark.parametrize("key, value", [
    ("quant_scale", "float32"),
    ("quant_scale", ["0.5"]),          # text would convert, but is never a scale
    ("quant_scale", [0.5, None]),
    ("quant_scale", [[0.5], [0.5, 0.25]]),  # ragged: no array
    ("quant_scale", [0.5 + 1j]),            # complex: an array, but no scale
    ("zero_point", "3"),
    ("zero_point", [b"3"]),
])
def test_non_numeric_values_name_node_key_and_value_before_any_change(key, value):
    # "a" is converted first, so a pass that wrote as it went would have changed it already.
    g = build_graph([("a", dict(op="quant", quant_scale=0.5, zero_point=[1])),
                     ("n", {**dict(op="quant", quant_scale=0.25, zero_point=[0]), key: value})])
    opt = make_optimizer(g)
    with harness.untouched(opt):
        with pytest.raises(TypeError) as caught:
            opt.scale_zero_to_list()
    assert str(caught.value) == f"node 'n': '{key}' must be a number or a sequence of numbers, not {value!r}"


# ---- force_activations_to_uint8

@pytest.mark.parametrize("zero, want", [
    (np.array([0], np.int8), [128]),
    (np.array([-128], np.int8), [0]),
    (np.array([127], np.int8), [255]),
    (np.array([-3, 0, 5], np.int8), [125, 128, 133]),
    (np.array([-5], np.int64), [123]),
    (np.array([200, -200], np.int64), [72, 184]),   # out of range: low eight bits, no error
])
def test_activation_output_moves_to_uint8(zero, want):
    scale = np.array([0.1] * len(want), np.float32)
    opt, rec = single(dict(op="conv", activation="relu", datatype=I8, quant_scale=scale,
                           zero_point=zero, quant_axis=3))
    opt.force_activations_to_uint8()
    assert rec["datatype"] == U8 and isinstance(rec["datatype"], np.dtype)
    assert rec["data_format"] == "UINT8"
    assert rec["zero_point"].dtype == np.uint8 and rec["zero_point"].tolist() == want
    assert rec["quant_scale"] is scale and rec["quant_axis"] == 3
    if zero.dtype == np.int8:
        stored = np.array([-128, -1, 0, 127])[:, None]
        np.testing.assert_array_equal(real(scale, stored + 128, rec["zero_point"]), real(scale, stored, zero))


def test_only_int8_nodes_with_an_activation_switch():
    shared = np.array([-3], np.int8)
    g = build_graph([
        ("s", dict(op="dense", activation="linear", datatype=np.int8, zero_point=np.int8(-5))),
        ("u", dict(op="conv", activation="relu", datatype=U8, zero_point=np.array([3], np.uint8))),
        ("f", dict(op="conv", activation="relu", datatype=np.dtype("float32"), zero_point=np.array([0]))),
        ("q", dict(op="quant", datatype=I8, zero_point=shared)),
        ("c", dict(op="conv", activation="relu", datatype=I8, zero_point=shared)),
        ("n", dict(op="conv", activation="relu", zero_point=np.array([0]))),  # no datatype: float
    ])
    opt = make_optimizer(g)
    opt.force_activations_to_uint8()
    assert isinstance(g.nodes["s"]["zero_point"], np.uint8) and g.nodes["s"]["zero_point"] == 123
    for n in "ufqn":
        assert "data_format" not in g.nodes[n]
    assert g.nodes["q"]["zero_point"] is shared and shared.tolist() == [-3]
    assert g.nodes["c"]["zero_point"].tolist() == [125]
    with harness.untouched(opt):
        opt.force_activations_to_uint8()


def test_node_without_zero_point_is_not_half_switched():
    opt, _ = single(dict(op="conv", activation="relu", datatype=I8))
    with harness.untouched(opt):
        with pytest.raises(KeyError):
            opt.force_activations_to_uint8()


@pytest.mark.parametrize("option, runs", [("uint8", True), ("none", False), ("UINT8", False)])
def test_pipeline_switches_activations_only_for_uint8(option, runs):
    g = build_graph([("b", const([0], np.int32, datatype=np.int32)),
                     ("w", const([[[[1]]]], np.int8, datatype=I8)),
                     ("n", dict(op="conv", activation="relu", datatype=I8, bias="b", filter="w",
                                zero_point=np.array([0], np.int8)))])
    opt = make_optimizer(g, activation_datatype=option)
    rec = g.nodes["n"]
    opt.optimize()
    assert (rec["datatype"] == U8) is runs
    assert rec["zero_point"].dtype == np.int32 and rec["zero_point"].tolist() == ([128] if runs else [0])


# ---- adjust_transpose_conv_filter_datatype

def transpose_conv_graph(zero=np.array([0], np.int8), filter_dtype=np.int8, extra=()):
    values = np.array([-128, -1, 0, 127]).reshape(1, 1, 2, 2)
    nodes = [
        ("in", dict(op="input")),
        ("f", const(values, filter_dtype, datatype=np.dtype(filter_dtype),
                    quant_scale=np.array([0.5], np.float32), zero_point=zero, quant_axis=0)),
        ("bz", const([0, 0], np.int32, datatype=np.int32)),
        ("t", dict(op="transpose_conv", input="in", filter="f", bias="bz")),
        *extra,
    ]
    return build_graph(nodes)


@pytest.mark.parametrize("zero, want_type", [
    (np.array([0], np.int8), np.int16),    # 8 bits cannot hold the sum: widened
    (np.array([0], np.int64), np.int64),   # otherwise the zero point keeps its own type
    (np.array([0], np.int32), np.int32),
])
def test_transpose_conv_filter_moves_to_uint8(zero, want_type):
    g = transpose_conv_graph(zero)
    opt = make_optimizer(g, transpose_conv_filter_datatype="uint8")
    old = opt.tensor_dict["f"]
    scale = g.nodes["f"]["quant_scale"]
    opt.adjust_transpose_conv_filter_datatype()
    f = g.nodes["f"]
    new = opt.tensor_dict["f"]
    assert new.dtype == np.uint8 and new.ravel().tolist() == [0, 127, 128, 255]
    assert old.ravel().tolist() == [-128, -1, 0, 127]   # the old array is not written
    assert f["datatype"] == U8 and f["quant_scale"] is scale
    assert f["zero_point"].dtype == want_type and f["zero_point"].tolist() == [128]
    np.testing.assert_array_equal(real(scale, new, f["zero_point"]), real(scale, old, zero))
    harness.check_consistency(opt)


def test_shared_transpose_conv_filter_moves_once():
    g = transpose_conv_graph(extra=[("t2", dict(op="transpose_conv", input="in", filter="f"))])
    opt = make_optimizer(g, transpose_conv_filter_datatype="uint8")
    opt.adjust_transpose_conv_filter_datatype()
    assert opt.tensor_dict["f"].ravel().tolist() == [0, 127, 128, 255]
    assert g.nodes["f"]["zero_point"].tolist() == [128]


@pytest.mark.parametrize("case", ["read by a conv", "uint8", "float32", "not a constant", "conv only",
                                  "without datatype", "naming no node"])
def test_filters_left_alone(case):
    extra = ()
    dtype = {"uint8": np.uint8, "float32": np.float32}.get(case, np.int8)
    if case == "read by a conv":
        extra = [("c", dict(op="conv", input="in", filter="f"))]
    g = transpose_conv_graph(filter_dtype=dtype, extra=extra)
    if case == "not a constant":
        g.nodes["f"]["op"] = "dequant"
    if case == "conv only":
        g.nodes["t"]["op"] = "conv"
    if case == "without datatype":
        del g.nodes["f"]["datatype"]  # a float node, whatever its array holds
    if case == "naming no node":
        g.nodes["t"]["filter"] = "zz"
    opt = make_optimizer(g, transpose_conv_filter_datatype="uint8")
    with harness.untouched(opt):
        opt.adjust_transpose_conv_filter_datatype()


@pytest.mark.parametrize("option", ["int8", "float32", "UINT8"])
def test_other_filter_types_print_and_change_nothing(option, capsys):
    g = transpose_conv_graph()
    # Kernel rotation would replace the filter's array for its own reasons.
    opt = make_optimizer(g, transpose_conv_filter_datatype=option,
                         skip_optimizations=["conv_mul4", "transpose_conv_rotate"])
    old = opt.tensor_dict["f"]
    opt.optimize()
    assert capsys.readouterr().out == f"Cannot adjust transpose convolution filter to {option} currently.\n"
    assert opt.tensor_dict["f"] is old and g.nodes["f"]["datatype"] == I8


def test_filter_without_zero_point_is_not_half_switched():
    g = transpose_conv_graph()
    del g.nodes["f"]["zero_point"]
    opt = make_optimizer(g, transpose_conv_filter_datatype="uint8")
    with harness.untouched(opt):
        with pytest.raises(KeyError):
            opt.adjust_transpose_conv_filter_datatype()


def test_pipeline_leaves_the_shifted_filter_zero_point_int32(capsys):
    g = transpose_conv_graph()
    opt = make_optimizer(g, transpose_conv_filter_datatype="uint8")
    opt.optimize()
    assert g.nodes["f"]["zero_point"].dtype == np.int32 and g.nodes["f"]["zero_point"].tolist() == [128]
    assert capsys.readouterr().out == ""
