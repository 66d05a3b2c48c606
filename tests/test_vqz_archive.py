"""The VQZ model archive: what the writer stores comes back from the importer unchanged, and broken
archives are refused with an error that names the problem."""

import json
import zipfile

import networkx as nx
import numpy as np
import pytest

from quorvane_vqz.optimizer import QuorvaneOptimizer
from quorvane_vqz.vqz_importer import VQZImporter, write_vqz


def quantized_model():
    shared = np.arange(6, dtype=np.int32)
    g = nx.DiGraph()
    g.add_node("in", op="input", datatype=np.int8, output_shape=[1, 4, 4, 2],
               quant_scale=np.float32(0.25), zero_point=np.int64(-3), quant_axis=0)
    g.add_node("w", op="constant", np_tensor=np.arange(-8, 10, dtype=np.int8).reshape(3, 3, 2, 1),
               output_shape=[3, 3, 2, 1], datatype=np.dtype("int8"),
               quant_scale=np.array([0.5], np.float32), zero_point=np.array([0], np.int64), quant_axis=3)
    g.add_node("b1", op="constant", np_tensor=shared, datatype=np.dtype("int32"))
    g.add_node("b2", op="constant", np_tensor=shared, datatype=np.int32)
    g.add_node("conv", op="conv", input="in", filter="w", bias=0.0, groups=1, head=[0, 1, 1, 0],
               tail=(0, 1, 1, 0), activation=None, transposeB=False, epsilon=1e-3,
               scales=[np.float16(1.5), [2, "x"]], datatype=np.dtype("uint8"))
    g.add_node("cat", op="concat", values=["conv", "in", "conv"], axis=3)
    g.nodes["cat"]["node_for_adding"] = "a key that add_node could not take"
    g.add_node("empty")
    for u, v in [("in", "conv"), ("w", "conv"), ("conv", "cat"), ("in", "cat"), ("b2", "cat"),
                 ("b1", "cat")]:
        g.add_edge(u, v)
    return g, ["in"], ["cat", "empty"]


def same_value(a, b):
    if isinstance(a, np.ndarray):
        return (type(b) is np.ndarray and a.dtype == b.dtype and a.shape == b.shape
                and np.array_equal(a, b))
    if isinstance(a, (list, tuple)):
        return type(a) is type(b) and len(a) == len(b) and all(map(same_value, a, b))
    return type(a) is type(b) and (a == b or (a is None and b is None))


def test_round_trip_keeps_graph_records_and_types(tmp_path):
    graph, inputs, outputs = quantized_model()
    path = tmp_path / "m.vqz"
    write_vqz(path, graph, inputs, outputs)

    read, read_inputs, read_outputs = VQZImporter(str(path)).run()

    assert list(read.nodes) == list(graph.nodes)
    assert list(read.edges) == list(graph.edges)
    assert (read_inputs, read_outputs) == (inputs, outputs)
    for name, record in graph.nodes(data=True):
        assert list(read.nodes[name]) == list(record)
        for key, value in record.items():
            assert same_value(value, read.nodes[name][key]), (name, key)
    # one array held by two records stays one object
    assert read.nodes["b1"]["np_tensor"] is read.nodes["b2"]["np_tensor"]
    # element types come back as element types, compared as the passes compare them
    assert read.nodes["in"]["datatype"] is np.int8
    assert read.nodes["w"]["datatype"] == np.int8 and isinstance(read.nodes["w"]["datatype"], np.dtype)


def test_constructor_imports_an_archive(tmp_path):
    graph, inputs, outputs = quantized_model()
    path = str(tmp_path / "m.vqz")
    write_vqz(path, graph, inputs, outputs)

    opt = QuorvaneOptimizer(path)

    assert isinstance(opt.importer, VQZImporter)
    assert sorted(opt.tensor_dict) == ["b1", "b2", "w"]
    assert opt.tensor_dict["w"].dtype == np.int8
    assert "np_tensor" not in opt.pj_nx_graph.nodes["w"]
    assert (opt.orig_inputs, opt.orig_outputs) == (inputs, outputs)


@pytest.mark.parametrize("value", [{"a": 1}, {1, 2}, np.dtype([("a", np.int8)]), object()])
def test_writer_refuses_values_it_cannot_store(tmp_path, value):
    g = nx.DiGraph()
    g.add_node("n", op="input", odd=value)
    with pytest.raises(ValueError, match="node 'n', key 'odd'"):
        write_vqz(tmp_path / "m.vqz", g, [], [])


def test_writer_refuses_outputs_that_are_no_nodes(tmp_path):
    g = nx.DiGraph()
    g.add_node("n", op="input")
    with pytest.raises(ValueError, match="outputs names 'gone', which is not a node"):
        write_vqz(tmp_path / "m.vqz", g, ["n"], ["gone"])


def _rewrite(path, edit=None, drop=(), add=None):
    """Copies the archive at `path` with its description edited, members dropped or added."""
    with zipfile.ZipFile(path) as source:
        members = {name: source.read(name) for name in source.namelist()}
    description = json.loads(members["model.json"])
    if edit:
        edit(description)
    members["model.json"] = json.dumps(description).encode()
    members.update(add or {})
    for name in drop:
        del members[name]
    with zipfile.ZipFile(path, "w") as target:
        for name, data in members.items():
            target.writestr(name, data)


def _pickled_array():
    import io
    buffer = io.BytesIO()
    np.save(buffer, np.array([{"a": 1}], dtype=object), allow_pickle=True)
    return buffer.getvalue()


BAD_ARCHIVES = [
    ("missing description", dict(drop=["model.json"]), r"missing member 'model\.json'"),
    ("unknown top-level key", dict(edit=lambda d: d.update(extra=1)), r"model\.json: unknown key 'extra'"),
    ("missing top-level key", dict(edit=lambda d: d.pop("edges")), r"missing key 'edges'"),
    ("unknown node key", dict(edit=lambda d: d["nodes"][0].update(attrs={})), r"node 0: unknown key 'attrs'"),
    ("unknown value tag", dict(edit=lambda d: d["nodes"][1]["record"].update(np_tensor={"blob": "a0"})),
     r"node 'w', key 'np_tensor': unknown key 'blob'"),
    ("missing array", dict(drop=["arrays/a0.npy"]), r"missing array 'a0' \(member arrays/a0\.npy\)"),
    ("pickled array", dict(add={"arrays/a0.npy": _pickled_array()}), r"arrays/a0\.npy"),
    ("unknown element type", dict(edit=lambda d: d["nodes"][1]["record"].update(datatype={"dtype": "int7"})),
     r"unknown element type 'int7'"),
    ("edge to no node", dict(edit=lambda d: d["edges"].append(["w", "ghost"])), r"'ghost', which is not a node"),
    ("output no node", dict(edit=lambda d: d.update(outputs=["ghost"])), r"outputs names 'ghost'"),
    ("other format", dict(edit=lambda d: d.update(format="onnx")), r"format is 'onnx'"),
    ("newer version", dict(edit=lambda d: d.update(version=2)), r"unsupported version 2"),
]


@pytest.mark.parametrize("change, message", [case[1:] for case in BAD_ARCHIVES],
                         ids=[case[0] for case in BAD_ARCHIVES])
def test_bad_archives_are_refused_by_name(tmp_path, change, message):
    graph, inputs, outputs = quantized_model()
    path = tmp_path / "m.vqz"
    write_vqz(path, graph, inputs, outputs)
    _rewrite(path, **change)
    with pytest.raises(ValueError, match=message) as error:
        VQZImporter(str(path)).run()
    assert str(path) in str(error.value)


@pytest.mark.parametrize("content, message", [(b"not a zip", "not a zip file"),
                                              (None, r"model\.json is not valid JSON")])
def test_unreadable_archives(tmp_path, content, message):
    path = tmp_path / "m.vqz"
    if content is None:
        with zipfile.ZipFile(path, "w") as archive:
            archive.writestr("model.json", "{nodes: ")
    else:
        path.write_bytes(content)
    with pytest.raises(ValueError, match=message):
        QuorvaneOptimizer(str(path))
