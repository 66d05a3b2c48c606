"""The C++ graph facade against networkx: every operation gives what networkx's own methods give on
the same graph, and the topological order is the documented stack order."""

import random

import networkx as nx
import numpy as np
import pytest

from conftest import facade_probe

probe = facade_probe()


def sample_graph():
    g = nx.DiGraph()
    g.add_node("a", op="input")
    g.add_node("w", op="constant")
    g.add_node("c", op="conv", input="a", filter="w")
    g.add_node("r", op="relu", x="c")
    g.add_node("o", op="add", x="r", y="a")
    g.add_edges_from([("a", "c"), ("w", "c"), ("c", "r"), ("r", "o"), ("a", "o")])
    return g


def state(g):
    """Node order with records, and every node's consumers in out-edge order."""
    return list(g.nodes(data=True)), {n: list(g.succ[n]) for n in g}


def with_networkx(g, op, *args):
    if op == "add_node":
        g.add_node(args[0], **args[1])
    elif op == "relabel":
        nx.relabel_nodes(g, args[0], copy=False)
    else:
        getattr(g, op)(*args)


# Each script runs through the facade and through networkx; both must end in the expected state.
SCRIPTS = {
    "add_node merges into an existing node": (
        [("add_node", "c", {"op": "conv2", "groups": 2})],
        ["a", "w", "c", "r", "o"],
        {"c": ["r"]},
        {"c": {"op": "conv2", "input": "a", "filter": "w", "groups": 2}},
    ),
    "add_node appends a new node": (
        [("add_node", "n", {"op": "relu"})],
        ["a", "w", "c", "r", "o", "n"],
        {"n": []},
        {"n": {"op": "relu"}},
    ),
    "add_edge creates missing ends u then v, keeps existing edges in place": (
        [("add_edge", "p", "q"), ("add_edge", "a", "c"), ("add_edge", "w", "o")],
        ["a", "w", "c", "r", "o", "p", "q"],
        {"a": ["c", "o"], "w": ["c", "o"], "p": ["q"]},
        {"p": {}, "q": {}},
    ),
    "a removed and re-added edge goes last": (
        [("remove_edge", "a", "c"), ("add_edge", "a", "c")],
        ["a", "w", "c", "r", "o"],
        {"a": ["o", "c"]},
        {},
    ),
    "remove_node takes its edges": (
        [("remove_node", "c")],
        ["a", "w", "r", "o"],
        {"a": ["o"], "w": []},
        {},
    ),
    "remove_nodes_from skips absent and repeated names": (
        [("remove_nodes_from", ["r", "zz", "r", "w"])],
        ["a", "c", "o"],
        {"a": ["c", "o"], "c": []},
        {},
    ),
    "remove_edges_from skips missing edges": (
        [("remove_edges_from", [("a", "c"), ("zz", "c"), ("c", "o"), ("a", "c")])],
        ["a", "w", "c", "r", "o"],
        {"a": ["o"], "c": ["r"]},
        {},
    ),
    "a renamed node goes last and last among its producers' consumers": (
        [("relabel", {"c": "c2"})],
        ["a", "w", "r", "o", "c2"],
        {"a": ["o", "c2"], "w": ["c2"], "c2": ["r"]},
        {"c2": {"op": "conv", "input": "a", "filter": "w"}},
    ),
    "a rename to the same name changes nothing": (
        [("relabel", {"r": "r"})],
        ["a", "w", "c", "r", "o"],
        {"c": ["r"], "r": ["o"]},
        {},
    ),
}


@pytest.mark.parametrize("script, order, consumers, records", SCRIPTS.values(), ids=list(SCRIPTS))
def test_writes_match_networkx(script, order, consumers, records):
    ours, theirs = sample_graph(), sample_graph()
    for op, *args in script:
        getattr(probe, op)(ours, *args)
        with_networkx(theirs, op, *args)
    assert state(ours) == state(theirs)
    assert list(ours) == order
    for name, expected in consumers.items():
        assert probe.consumers(ours, name) == expected
    for name, expected in records.items():
        assert ours.nodes[name] == expected


def test_reads_match_networkx():
    g = sample_graph()
    scanned = probe.nodes(g)
    assert scanned == list(g.nodes(data=True))
    # The scan and the lookup hand out the graph's own records, not copies.
    assert all(record is g.nodes[name] for name, record in scanned)
    assert probe.record(g, "c") is g.nodes["c"]
    for name in g:
        assert probe.consumers(g, name) == [v for _, v in g.out_edges(name)]
    for name in ["a", "o", "zz", "", ["a"]]:
        assert probe.has(g, name) == (name in g)
    assert probe.consumers(g, "zz") == []
    assert probe.scan_ops(g) == len(g)


@pytest.mark.parametrize("op, args, error, networkx", [
    ("record", ("zz",), KeyError, lambda g: g.nodes["zz"]),
    ("remove_edge", ("a", "r"), nx.NetworkXError, lambda g: g.remove_edge("a", "r")),
    ("remove_node", ("zz",), nx.NetworkXError, lambda g: g.remove_node("zz")),
])
def test_misuse_raises_as_networkx_does(op, args, error, networkx):
    g = sample_graph()
    with pytest.raises(error):
        getattr(probe, op)(g, *args)
    with pytest.raises(error):
        networkx(g)
    assert state(g) == state(sample_graph())


def test_rename_of_a_missing_node_is_an_error_before_any_change():
    g = sample_graph()
    with pytest.raises(KeyError, match="zz"):
        probe.relabel(g, {"c": "c2", "zz": "z2"})
    assert state(g) == state(sample_graph())


def test_scan_refuses_nodes_added_or_removed_midway():
    g = sample_graph()
    seen = []

    def edit_records(name, record):
        seen.append(name)
        record["seen"] = True
        g.add_edge("w", "o")  # edges may change during a scan

    probe.scan_calling(g, edit_records)
    assert seen == list(g) and all(r["seen"] for _, r in g.nodes(data=True))

    for change in (lambda: g.add_node("new"), lambda: g.remove_node("o")):
        with pytest.raises(RuntimeError):
            probe.scan_calling(g, lambda name, record, change=change: change())


def diamond():
    # a and b are sources; c waits for both; a also feeds d; e waits for c and d.
    g = nx.DiGraph()
    g.add_nodes_from("abcde")
    g.add_edges_from([("a", "c"), ("b", "c"), ("a", "d"), ("c", "e"), ("d", "e")])
    return g


def fan_out():
    # s's consumers in out-edge order are y, then x.
    g = nx.DiGraph()
    g.add_nodes_from("sxy")
    g.add_edges_from([("s", "y"), ("s", "x")])
    return g


@pytest.mark.parametrize("graph, stack_order, networkx_order", [
    (diamond, list("badce"), list("abdce")),
    (fan_out, list("sxy"), list("syx")),
    (sample_graph, ["w", "a", "c", "r", "o"], ["a", "w", "c", "r", "o"]),
    (nx.DiGraph, [], []),
])
def test_topological_order_is_the_stack_order(graph, stack_order, networkx_order):
    g = graph()
    assert probe.topological_order(g) == stack_order
    assert list(nx.topological_sort(g)) == networkx_order


def test_topological_order_of_a_random_dag_is_valid():
    rng = random.Random(7)
    g = nx.DiGraph()
    names = [f"n{i}" for i in range(300)]
    rng.shuffle(names)
    g.add_nodes_from(names)
    for _ in range(900):
        i, j = sorted(rng.sample(range(300), 2))
        g.add_edge(f"n{i}", f"n{j}")  # edges only go up in number, so the graph is acyclic
    order = probe.topological_order(g)
    assert sorted(order) == sorted(g)
    place = {n: k for k, n in enumerate(order)}
    assert all(place[u] < place[v] for u, v in g.edges)


def test_topological_order_of_a_cycle_is_unfeasible():
    g = nx.DiGraph([("s", "a"), ("a", "b"), ("b", "a")])
    with pytest.raises(nx.NetworkXUnfeasible):
        probe.topological_order(g)
    with pytest.raises(nx.NetworkXUnfeasible):
        list(nx.topological_sort(g))


@pytest.mark.parametrize("kind, key, value, expected", [
    ("ints", "output_shape", [1, 2, 3], [1, 2, 3]),
    ("ints", "axes", (0, np.int64(3)), [0, 3]),
    ("ints", "output_shape", np.array([4, 5]), [4, 5]),
    ("int_list", "output_shape", [1, np.int32(2)], [1, 2]),
    ("str", "activation", "relu6", "relu6"),
    ("op", "op", "conv", "conv"),
])
@pytest.mark.parametrize("by_scan", [False, True])
def test_typed_reads(kind, key, value, expected, by_scan):
    g = sample_graph()
    g.nodes["c"][key] = value
    assert probe.read(g, "c", key, kind, by_scan) == expected


@pytest.mark.parametrize("kind, key, value, wanted", [
    ("ints", "output_shape", "3", "a list of integers"),
    ("ints", "output_shape", 3, "a list of integers"),
    ("ints", "output_shape", ["3"], "a list of integers"),
    ("ints", "axes", [1, 2.0], "a list of integers"),
    ("ints", "axes", [2 ** 70], "a list of 64-bit integers"),
    ("int_list", "output_shape", b"\x03", "a list of integers"),
    ("str", "activation", 6, "a string"),
    ("op", "op", None, "a string"),
])
@pytest.mark.parametrize("by_scan", [False, True])
def test_a_typed_read_of_the_wrong_kind_names_node_key_and_value(kind, key, value, wanted, by_scan):
    g = sample_graph()
    g.nodes["c"][key] = value
    with pytest.raises(TypeError) as caught:
        probe.read(g, "c", key, kind, by_scan)
    assert str(caught.value) == f"node 'c': '{key}' must be {wanted}, not {value!r}"


def test_a_typed_read_of_a_missing_key_is_a_key_error():
    with pytest.raises(KeyError):
        probe.read(sample_graph(), "c", "output_shape", "ints", False)


@pytest.mark.parametrize("value, expected", [
    ("w", "w"), (np.str_("w"), "w"), (0.0, None), (None, None), (b"w", None), (["w"], None),
])
def test_a_name_read_takes_only_a_string(value, expected):
    g = sample_graph()
    g.nodes["c"]["bias"] = value
    assert probe.read(g, "c", "bias", "find_str", False) == expected
    assert probe.read(g, "c", "absent", "find_str", True) is None


def test_a_record_copy_is_a_new_dict_of_the_same_items():
    g = sample_graph()
    copy = probe.read(g, "c", "", "copy", False)
    assert copy == g.nodes["c"] and copy is not g.nodes["c"]
    copy["op"] = "relu"
    assert g.nodes["c"]["op"] == "conv"
