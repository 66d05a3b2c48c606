"""Operations offered to callers: print_network, update_alt_inputs and convert_format."""

import builtins

import networkx as nx
import numpy as np
import pytest

import harness
from conftest import build_graph, const, make_optimizer
from quorvane_vqz.optimizer import convert_format


def printed_graph():
    # Topological (stack) order: a, w, c, k. "c" is no constant but has a table entry.
    graph = build_graph([
        ("w", const([[1.5, 2.0]])),
        ("a", {"op": "input"}),
        ("c", {"op": "conv", "input": "a", "filter": "w", "np_tensor": np.array([7, 8])}),
        ("k", {"op": "relu", "x": "c"}),
    ])
    return make_optimizer(graph)


def node_text(opt, name, with_array):
    text = f"{name}\n{opt.pj_nx_graph.nodes[name]}\n"
    if with_array:
        text += f"{opt.tensor_dict[name]}\n"
    return text + "\n\n"


@pytest.fixture
def stdin(monkeypatch, capsys):
    """Answers each read with a line and notes what had been written when the read began."""
    reads = []

    def fake_input(*prompt):
        assert prompt == ()
        reads.append(capsys.readouterr().out)
        return "any text"

    monkeypatch.setattr(builtins, "input", fake_input)
    return reads


@pytest.mark.parametrize("print_constants, print_tensors, expected", [
    (True, True, [("a", False), ("w", True), ("c", True), ("k", False)]),
    (False, True, [("a", False), ("c", True), ("k", False)]),
    (1, 0, [("a", False), ("w", False), ("c", False), ("k", False)]),
    ("", [], [("a", False), ("c", False), ("k", False)]),
])
def test_print_network_writes_one_node_per_read(stdin, capsys, print_constants, print_tensors,
                                                expected):
    opt = printed_graph()
    with harness.untouched(opt):
        opt.print_network(print_constants, print_tensors)
    assert stdin == [node_text(opt, name, with_array) for name, with_array in expected]
    assert capsys.readouterr().out == ""


def test_print_network_defaults_and_keywords(stdin):
    opt = printed_graph()
    opt.print_network()
    everything = list(stdin)
    del stdin[:]
    opt.print_network(print_tensors=True, print_constants=True)
    assert stdin == everything and len(everything) == 4


def test_print_network_of_constants_only_or_nothing_reads_nothing(stdin, capsys):
    make_optimizer(build_graph([("w", const([1.0]))])).print_network(False)
    make_optimizer(nx.DiGraph()).print_network()
    assert stdin == [] and capsys.readouterr().out == ""


def test_print_network_ends_at_the_end_of_input(monkeypatch, capsys):
    def no_more_input():
        raise EOFError

    monkeypatch.setattr(builtins, "input", no_more_input)
    opt = printed_graph()
    with pytest.raises(EOFError):
        opt.print_network()
    assert capsys.readouterr().out == node_text(opt, "a", False)


ALT_INPUT_CASES = [
    ({}, "p", "p"),
    ({"p": "q", "q": "r"}, "p", "r"),
    ({"p": "q", "q": "r"}, "q", "r"),
    ({"p": "q", "q": "r"}, "z", "z"),
    # Chains that come back to a name they have passed stop where the cycle closes.
    ({"s": "s"}, "s", "s"),
    ({"x": "y", "y": "x"}, "x", "x"),
    ({"x": "y", "y": "x"}, "y", "y"),
    ({"t": "u", "u": "v", "v": "u"}, "t", "u"),
    # The stored name is the last one on the chain that is still a node ("a" and "n" are nodes).
    ({"a": "gone"}, "a", "a"),
    ({"p": "a", "a": "gone", "gone": "gone2"}, "p", "a"),
    ({"p": "q", "q": "n"}, "p", "n"),
    ({"p": "a", "a": "q", "q": "n", "n": "r"}, "p", "n"),
    # On a cycle only the names up to where it begins count.
    ({"a": "n", "n": "a"}, "a", "a"),
    ({"p": "q", "q": "a", "a": "n", "n": "a"}, "p", "a"),
]


@pytest.mark.parametrize("relabeled, alt_input, expected", ALT_INPUT_CASES)
def test_update_alt_inputs_follows_chains(relabeled, alt_input, expected):
    graph = build_graph([("a", {"op": "input"}), ("n", {"op": "exp", "x": "a", "alt_input": alt_input})])
    opt = make_optimizer(graph)
    opt.relabeled_names.update(relabeled)
    opt.update_alt_inputs()
    assert graph.nodes["n"] == {"op": "exp", "x": "a", "alt_input": expected}
    assert graph.nodes["a"] == {"op": "input"}
    opt.update_alt_inputs()
    assert graph.nodes["n"]["alt_input"] == expected
    assert opt.relabeled_names == relabeled and list(graph.edges) == [("a", "n")]


def folded_alt_input_model(case):
    """A model whose one fold writes relabeled_names, and a node `side` that refers to the folded
    node by `alt_input` alone."""
    f32 = np.float32
    side = ("side", {"op": "exp", "x": "in", "alt_input": case["alt_input"]})
    if case["fold"] == "conv_activation_folding_optimization":
        # The relu is a model output: the conv absorbs it and takes its name.
        nodes = [("in", {"op": "input", "output_shape": [1, 2, 2, 2]}),
                 ("w", const(np.ones((1, 1, 2, 3)))), ("b", const(np.zeros(3))),
                 ("conv", {"op": "conv", "input": "in", "filter": "w", "bias": "b", "groups": 1,
                           "output_shape": [1, 2, 2, 3]}),
                 ("relu", {"op": "relu", "x": "conv", "output_shape": [1, 2, 2, 3]}), side]
        outputs = ["relu", "side"]
    elif case["fold"] == "relu6_optimization":
        nodes = [("in", {"op": "input", "output_shape": [1, 4]}),
                 ("r", {"op": "relu", "x": "in", "output_shape": [1, 4]}), ("six", const([6.0])),
                 ("m", {"op": "min", "x": "r", "y": "six", "output_shape": [1, 4], "datatype": f32}),
                 ("out", {"op": "tanh", "x": "m", "output_shape": [1, 4]}), side]
        outputs = ["out", "side"]
    else:
        params = [(k, const(np.full(2, v))) for k, v in
                  (("mean", 1.0), ("variance", 3.0), ("scale", 2.0), ("offset", 0.5))]
        nodes = [("in", {"op": "input", "output_shape": [1, 2]}), *params, ("eps", const([1.0])),
                 ("bn", {"op": "batch_normalization", "input": "in", "mean": "mean",
                         "variance": "variance", "scale": "scale", "offset": "offset",
                         "epsilon": "eps", "output_shape": [1, 2]}),
                 ("out", {"op": "tanh", "x": "bn", "output_shape": [1, 2]}), side]
        outputs = ["out", "side"]
    return make_optimizer(build_graph(nodes), ["in"], outputs)


@pytest.mark.parametrize("case", [
    # The fused node took the relu's name; the entry relu -> conv names what is no longer a node.
    dict(fold="conv_activation_folding_optimization", alt_input="relu",
         relabeled={"relu": "conv"}, expected="relu"),
    dict(fold="relu6_optimization", alt_input="m", relabeled={"m": "r"}, expected="r"),
    # The batch normalization stays, as a multiply; its value is now the add's.
    dict(fold="batchnorm_removal_optimization", alt_input="bn", relabeled={"bn": "bn_add"},
         expected="bn_add"),
], ids=lambda case: case["fold"])
def test_update_alt_inputs_after_a_fold_names_a_node(case):
    opt = folded_alt_input_model(case)
    getattr(opt, case["fold"])()
    assert opt.relabeled_names == case["relabeled"]
    opt.update_alt_inputs()
    assert opt.pj_nx_graph.nodes["side"]["alt_input"] == case["expected"]
    assert case["expected"] in opt.pj_nx_graph


E = [object() for _ in range(5)]


class Layout(str):
    pass


@pytest.mark.parametrize("args, expected", [
    (([1, 224, 224, 3], "nhwc", "nchw"), [1, 3, 224, 224]),
    (([1, 3, 224, 224], "nchw", "nhwc"), [1, 224, 224, 3]),
    ((E[:5], "nhwc", "nchw"), [E[0], E[3], E[1], E[2], E[4]]),
    ((E[:4], "NHWC", "nc"), [E[0], E[3], E[1], E[2]]),
    ((E[:4], "nc", "cn"), [E[1], E[0], E[2], E[3]]),
    ((E[:4], "nhwc", "nhwc"), E[:4]),
    ((E[:4], "NhWc", "NcHw"), [E[0], E[3], E[1], E[2]]),
    ((tuple(E[:4]),), [E[0], E[3], E[1], E[2]]),
    # Positions count characters, not the bytes of their UTF-8 form.
    ((E[:4], "nhwc", "éncx"), [E[1], E[0], E[3], E[2]]),
    ((E[:4], "ÄnÖc", "nchw"), [E[1], E[3], E[0], E[2]]),
    ((E[:4], Layout("NHWC"), Layout("nchw")), [E[0], E[3], E[1], E[2]]),
    # A lone surrogate, as os.fsdecode gives for a byte that is not UTF-8, is one more character.
    ((E[:4], "n\udcffc", "nc"), [E[0], E[2], E[1], E[3]]),
])
def test_convert_format(args, expected):
    source = args[0]
    kept = list(source)
    result = convert_format(*args)
    assert type(result) is list and result is not source
    assert len(result) == len(expected) and all(r is e for r, e in zip(result, expected))
    assert list(source) == kept


def test_convert_format_by_keyword_and_default_layouts():
    assert convert_format(convert_list=[1, 2, 3, 4]) == [1, 4, 2, 3]
    assert convert_format([1, 2, 3, 4], out_format="nhwc", in_format="nchw") == [1, 3, 4, 2]


@pytest.mark.parametrize("convert_list, in_format, out_format", [
    ([], "nhwc", "nchw"),
    ([1, 2, 3], "nhwc", "nchw"),
    ([1, 2], "nc", "nhwc"),
    ([1, 2, 3], "nhc", "nhwc"),
])
def test_convert_format_positions_past_the_end(convert_list, in_format, out_format):
    kept = list(convert_list)
    with pytest.raises(IndexError):
        convert_format(convert_list, in_format, out_format)
    assert convert_list == kept


@pytest.mark.parametrize("in_format, out_format, layout", [
    ("hwc", "nchw", "hwc"), ("nhw", "nchw", "nhw"), ("nhwc", "chw", "chw"), ("NHWC", "NHW", "nhw"),
    ("x\udcffc", "nc", "x\udcffc"),
])
def test_convert_format_refuses_a_layout_without_n_or_c(in_format, out_format, layout):
    with pytest.raises(ValueError, match=layout):
        convert_format([1, 2, 3, 4], in_format, out_format)


@pytest.mark.parametrize("in_format, out_format, parameter, kind", [
    (b"NHWC", b"NCHW", "in_format", "bytes"),
    ("nhwc", bytearray(b"nchw"), "out_format", "bytearray"),
    (None, "nchw", "in_format", "NoneType"),
])
def test_convert_format_takes_layouts_as_text_only(in_format, out_format, parameter, kind):
    # Read as their repr ("b'nhwc'"), bytes would give a wrong order without an error.
    message = rf"^convert_format\(\) argument '{parameter}' must be str, not {kind}$"
    with pytest.raises(TypeError, match=message):
        convert_format([0, 1, 2, 3, 4, 5, 6, 7], in_format, out_format)
