"""Moving consumers between nodes, and the fold bookkeeping the passes share: deferred removal,
output-name keeping, renames whose consumers follow, insert-after and unique names."""

import numpy as np
import pytest

import harness
from conftest import build_graph, const, graph_optimizer_class, make_optimizer
from quorvane_vqz.optimizer import QuorvaneOptimizer


def rewire_graph():
    # "relu" is moved to "n". It is also a word of the system, held by keys that name no node.
    return build_graph([
        ("a", {"op": "input"}),
        ("relu", {"op": "relu", "x": "a"}),
        ("n", {"op": "relu6", "x": "a"}),
        ("d", {"op": "exp", "x": "n"}),
        ("both", {"op": "add", "x": "n", "y": "relu"}),
        ("c1", {"op": "conv", "input": "relu", "activation": "relu", "data_format": "relu",
                "format": "relu", "alt_input": "relu", "head": [0, 0], "note": ["relu"], "k": 7}),
        ("cat", {"op": "concat", "values": ["relu", "a", "relu"], "axis": 3}),
        ("r2", {"op": "relu", "x": np.str_("relu")}),
        ("far", {"op": "exp", "x": "a", "alt_input": "relu"}),
    ])


def test_rewire_moves_every_consumer_in_order():
    g = rewire_graph()
    opt = make_optimizer(g)
    old_values = g.nodes["cat"]["values"]
    far = dict(g.nodes["far"])
    assert list(g.succ["relu"]) == ["both", "c1", "cat", "r2"]

    opt.rewire_out_edges("relu", "n")
    harness.check_consistency(opt)

    assert list(g.succ["relu"]) == []
    assert list(g.succ["n"]) == ["d", "both", "c1", "cat", "r2"]
    assert g.nodes["relu"] == {"op": "relu", "x": "a"} and list(g.pred["relu"]) == ["a"]
    assert g.nodes["both"] == {"op": "add", "x": "n", "y": "n"}
    # Only name-carrying keys follow; words, numbers and other lists stay.
    assert g.nodes["c1"] == {"op": "conv", "input": "n", "activation": "relu", "data_format": "relu",
                             "format": "relu", "alt_input": "n", "head": [0, 0], "note": ["relu"],
                             "k": 7}
    assert g.nodes["r2"] == {"op": "relu", "x": "n"}
    # `values` is a new list; whoever held the old one keeps its contents.
    assert g.nodes["cat"]["values"] == ["n", "a", "n"]
    assert g.nodes["cat"]["values"] is not old_values and old_values == ["relu", "a", "relu"]
    # A node that names the moved node only in alt_input is no consumer and stays as it was.
    assert g.nodes["far"] == far


def test_values_list_is_new_even_when_nothing_changes():
    g = build_graph([("a", {"op": "input"}), ("b", {"op": "input"}),
                     ("cat", {"op": "concat", "values": ["b", "b"], "x": "a"})])
    opt = make_optimizer(g)
    old_values = g.nodes["cat"]["values"]
    opt.rewire_out_edges(previous_node="a", new_node="b")
    assert g.nodes["cat"] == {"op": "concat", "values": ["b", "b"], "x": "b"}
    assert g.nodes["cat"]["values"] is not old_values
    assert list(g.succ["b"]) == ["cat"] and list(g.succ["a"]) == []


@pytest.mark.parametrize("held", [tuple, np.array], ids=["tuple", "array"])
def test_values_held_as_another_sequence_follow_the_rewire_and_the_rename(held, probe):
    # An importer may hand `values` over as a tuple; the edge moves, so the names must move too.
    g = build_graph([("a", {"op": "input"}), ("b", {"op": "input"}), ("c", {"op": "input"}),
                     ("cat", {"op": "concat", "values": held(["a", "c", "a"]), "axis": 3})])
    opt = make_optimizer(g)
    opt.rewire_out_edges("a", "b")
    assert g.nodes["cat"]["values"] == ["b", "c", "b"] and type(g.nodes["cat"]["values"]) is list
    assert list(g.pred["cat"]) == ["c", "b"]

    g.nodes["cat"]["values"] = held(["b", "c"])
    probe.rename_nodes(opt, {"c": "c2"})
    harness.check_consistency(opt)
    assert g.nodes["cat"]["values"] == ["b", "c2"]


def test_rewire_of_a_node_without_consumers_changes_nothing():
    g = rewire_graph()
    opt = make_optimizer(g)
    with harness.untouched(opt):
        opt.rewire_out_edges("far", "n")


@pytest.mark.parametrize("previous, new, message", [
    ("relu", "zz", "new_node 'zz' is not a node of the graph"),
    ("relu", ["n"], r"new_node \['n'\] is not a node of the graph"),
    ("relu", "relu", "new_node 'relu' is previous_node itself"),
])
def test_rewire_refuses_a_target_that_is_no_other_node(previous, new, message):
    # A missing target would be created without an op; the node itself would lose its edges
    # while its consumers still name it.
    opt = make_optimizer(rewire_graph())
    with harness.untouched(opt):
        with pytest.raises(ValueError, match=message):
            opt.rewire_out_edges(previous, new)


def fold_graph():
    # a -> A (conv) -> B (relu) -> C; B is also a model output.
    return build_graph([
        ("a", {"op": "input"}),
        ("A", {"op": "conv", "input": "a"}),
        ("B", {"op": "relu", "x": "A"}),
        ("C", {"op": "add", "x": "B", "y": "a", "alt_input": "B"}),
        ("D", {"op": "concat", "values": ["B", "C", "B"]}),
    ])


class RecordingRewire(QuorvaneOptimizer):
    rewires = ()

    def rewire_out_edges(self, previous_node, new_node):
        self.rewires += ((previous_node, new_node),)
        super().rewire_out_edges(previous_node, new_node)


def fold_optimizer(graph, outputs):
    return graph_optimizer_class(graph, ["a"], outputs, base=RecordingRewire)("model.test")


def test_fold_of_an_output_renames_the_absorber_and_its_consumers_follow(probe):
    g = fold_graph()
    opt = fold_optimizer(g, ["B"])
    probe.fold(opt, [("B", "A")], True)
    harness.check_consistency(opt)

    assert opt.rewires == (("B", "A"),)  # through the object
    assert opt.relabeled_names == {"B": "A"}
    assert list(g) == ["a", "C", "D", "B"]
    assert g.nodes["B"] == {"op": "conv", "input": "a"}
    assert list(g.succ["a"]) == ["C", "B"] and list(g.succ["B"]) == ["C", "D"]
    # Its consumers name it by the name it now has, also in values and alt_input.
    assert g.nodes["C"] == {"op": "add", "x": "B", "y": "a", "alt_input": "B"}
    assert g.nodes["D"] == {"op": "concat", "values": ["B", "C", "B"]}
    assert opt.orig_outputs == ["B"]


def test_fold_of_an_inner_node_keeps_the_absorbers_name(probe):
    g = fold_graph()
    opt = fold_optimizer(g, ["D"])
    probe.fold(opt, [("B", "A")], False)
    harness.check_consistency(opt)
    assert opt.relabeled_names == {}
    assert list(g) == ["a", "A", "C", "D"]
    assert g.nodes["C"]["x"] == "A" and g.nodes["D"]["values"] == ["A", "C", "A"]
    assert list(g.succ["A"]) == ["C", "D"]


def test_several_folds_each_keep_their_output_name(probe):
    g = build_graph([
        ("a", {"op": "input"}),
        ("A1", {"op": "conv", "input": "a"}), ("B1", {"op": "relu", "x": "A1"}),
        ("A2", {"op": "conv", "input": "a"}), ("B2", {"op": "relu6", "x": "A2"}),
        ("E", {"op": "add", "x": "B1", "y": "B2"}),
    ])
    opt = fold_optimizer(g, ["B1", "B2"])
    probe.fold(opt, [("B1", "A1"), ("B2", "A2")], True)
    harness.check_consistency(opt)
    assert sorted(g) == ["B1", "B2", "E", "a"] and list(g)[:2] == ["a", "E"]
    assert g.nodes["B1"]["op"] == "conv" and g.nodes["B2"]["op"] == "conv"
    assert g.nodes["E"] == {"op": "add", "x": "B1", "y": "B2"}
    assert sorted(g.pred["E"]) == ["B1", "B2"]
    assert opt.relabeled_names == {"B1": "A1", "B2": "A2"}


def test_rename_nodes_updates_consumers_and_refuses_missing_nodes(probe):
    g = fold_graph()
    opt = make_optimizer(g)
    probe.rename_nodes(opt, {"B": "B2"})
    harness.check_consistency(opt)
    assert list(g) == ["a", "A", "C", "D", "B2"]
    assert g.nodes["C"] == {"op": "add", "x": "B2", "y": "a", "alt_input": "B2"}
    assert g.nodes["D"]["values"] == ["B2", "C", "B2"]

    with harness.untouched(opt):
        with pytest.raises(KeyError):
            probe.rename_nodes(opt, {"A": "A2", "missing": "m"})


def test_insert_after_puts_the_new_node_between_producer_and_consumers(probe):
    g = fold_graph()
    opt = make_optimizer(g)
    probe.insert_after(opt, "A", "R", {"op": "reshape", "input": "A"})
    harness.check_consistency(opt)
    assert list(g)[-1] == "R"
    assert list(g.succ["A"]) == ["R"]
    assert list(g.succ["R"]) == ["B"]
    assert g.nodes["R"] == {"op": "reshape", "input": "A"}
    assert g.nodes["B"]["x"] == "R"


@pytest.mark.parametrize("existing, queued, expected", [
    ([], [], "w_copy"),
    (["w_copy"], [], "w_copy1"),
    (["w_copy"], ["w_copy1"], "w_copy2"),
    (["w_copy", "w_copy2"], ["w_copy1"], "w_copy3"),
])
def test_unique_names_never_merge_with_nodes_or_queued_nodes(existing, queued, expected, probe):
    g = build_graph([(name, {"op": "constant"}) for name in existing])
    assert probe.unique_name(g, "w_copy", queued) == expected


# A node name may hold a lone surrogate (a VQZ description's JSON "\ud800", or os.fsdecode of a
# name that is not UTF-8); a formed name is the original text plus the suffix all the same.
S = "c\ud800"
SHAPE4 = [1, 2, 2, 4]


def surrogate_case(kind):
    x = dict(op="input", output_shape=SHAPE4)
    w = ("w", const(np.ones((1, 1, 4, 4))))
    bn_params = [(k, const(np.full(4, v))) for k, v in (("m", 1), ("v", 3), ("s", 2), ("o", 0.5))]
    bn = dict(op="batch_normalization", input="in", mean="m", variance="v", scale="s", offset="o",
              epsilon="e", output_shape=SHAPE4)
    if kind == "zero bias":
        return [("in", x), w, (S, dict(op="conv", input="in", filter="w", groups=1, output_shape=SHAPE4)),
                ("r", dict(op="relu", x=S, output_shape=SHAPE4))], ["in"], ["r"], {}
    if kind == "shared filter":
        return [("in", x), (S, const(np.ones((1, 1, 4, 4)))),
                ("c1", dict(op="conv", input="in", filter=S, groups=1, output_shape=SHAPE4)),
                ("c2", dict(op="conv", input="in", filter=S, groups=1, output_shape=SHAPE4))], \
            ["in"], ["c1", "c2"], {}
    if kind in ("bn add", "bn mul"):
        nodes = [("in", x), *bn_params, ("e", const([1])), (S, bn),
                 ("r", dict(op="relu", x=S, output_shape=SHAPE4))]
        return nodes, ["in"], ["r"] if kind == "bn add" else ["r", S], {}
    # "_qn_ boundary": a float input asked for as uint8 gets a dequantize node behind it
    return [(S, dict(x, datatype=np.dtype("float32"))), ("r", dict(op="relu", x=S, output_shape=SHAPE4))], \
        [S], ["r"], dict(input_type="uint8")


@pytest.mark.parametrize("kind, run, formed, edge", [
    ("zero bias", "conv_add_zero_bias", S + "_zero_bias", "formed -> c\ud800"),
    ("shared filter", "shared_filter_split_optimization", S + "_copy1", "formed -> c2"),
    ("bn add", "batchnorm_removal_optimization", S + "_add", "c\ud800 -> formed"),
    ("bn mul", "batchnorm_removal_optimization", S + "_mul", "formed -> c\ud800"),
    ("_qn_ boundary", "adjust_input_type", S + "_qn_post_dequant", "c\ud800 -> formed"),
])
def test_names_holding_a_lone_surrogate_form_new_names(kind, run, formed, edge):
    nodes, inputs, outputs, options = surrogate_case(kind)
    opt = make_optimizer(build_graph(nodes), inputs, outputs, **options)
    getattr(opt, run)()
    harness.check_consistency(opt)
    g = opt.pj_nx_graph
    u, v = (formed if end == "formed" else end for end in edge.split(" -> "))
    assert S in g and g.has_edge(u, v)


def test_unique_name_counts_on_from_a_surrogate_base(probe):
    g = build_graph([(S, {"op": "constant"})])
    assert probe.unique_name(g, S, [S + "1"]) == S + "2"


def test_the_output_query_answers_a_whole_pass_run(probe):
    """One wrapper, as one pass run holds it: the list is gathered once, replace_output keeps the
    answers current, a newly assigned list is read again, an in-place change is heard once
    announced, and an unhashable name is no output."""
    opt = make_optimizer(build_graph([("a", {"op": "input"})]), ["a"], ["o1", "o2", "o1"])
    steps = [("ask", "o1"), ("ask", "a"), ("ask", ["o1"]),
             ("replace", "o1", "n"), ("ask", "o1"), ("ask", "n"), ("ask", "o2"),
             ("replace", "zz", "q"), ("ask", "q")]
    assert probe.output_answers(opt, steps) == [True, False, False, True, False, True, True,
                                                False, False]
    assert opt.orig_outputs == ["n", "o2", "n"]

    steps = [("ask", "n"), ("append", "x"), ("changed",), ("ask", "x"),
             ("assign", ["z"]), ("ask", "z"), ("ask", "n")]
    assert probe.output_answers(opt, steps) == [True, True, True, False]


@pytest.mark.parametrize("outputs, steps, answers, after", [
    # a replacement already listed takes over the replaced entries; both move on together
    (["a", "b", "a"], [("replace", "a", "b"), ("ask", "a"), ("replace", "b", "c"), ("ask", "b")],
     [True, False, True, False], ["c", "c", "c"]),
    # an entry added in place is heard at once, whether or not announced
    (["a"], [("ask", "a"), ("append", "x"), ("ask", "x"), ("replace", "x", "y")],
     [True, True, True], ["a", "y"]),
    # entries moved in place, the length kept: the positions found no longer hold the name
    (["o1", "o2", "o1"], [("ask", "o1"), ("set", 0, "o2"), ("set", 1, "o1"),
                          ("replace", "o1", "n"), ("ask", "n"), ("ask", "o1")],
     [True, True, True, False], ["o2", "n", "n"]),
    # an unhashable entry is no output, and the name is still found around it
    (["o1", ["o1"], "o1"], [("ask", ["o1"]), ("replace", "o1", "n"), ("ask", "n"), ("ask", "o1")],
     [False, True, True, False], ["n", ["o1"], "n"]),
    # an unhashable replacement: the name is gone, and later answers come from the list
    (["a", "b"], [("replace", "a", ["u"]), ("ask", "a"), ("replace", "b", "c"), ("ask", "c")],
     [True, False, True, True], [["u"], "c"]),
], ids=["replacement listed", "appended", "moved in place", "unhashable entry",
        "unhashable replacement"])
def test_replace_output_keeps_order_and_duplicates(outputs, steps, answers, after, probe):
    opt = make_optimizer(build_graph([("a", {"op": "input"})]), ["a"], list(outputs))
    assert probe.output_answers(opt, steps) == answers
    assert opt.orig_outputs == after
