"""The VQZ model archive: what the writer stores comes back from the importer unchanged, and broken
archives are refused with an error that names the problem."""

import builtins
import collections
import contextlib
import errno
import gc
import importlib.util
import io
import json
import lzma
import math
import os
import pathlib
import random
import re
import shutil
import stat
import struct
import subprocess
import sys
import time
import tracemalloc
import types
import warnings
import zipfile
import zlib

import networkx as nx
import numpy as np
import pytest

from conftest import build_graph, const
from harness import resident_growth, time_limit
from quorvane_vqz import _vqz_writer, vqz_importer
from quorvane_vqz.optimizer import QuorvaneOptimizer
from quorvane_vqz.vqz_importer import VQZImporter, write_vqz


HUGE = "h" + "x" * 1_000_000 + "t"  # a name, key or array id a MB long
SHOWN = "'h" + "x" * 96 + "..." + "x" * 97 + "t'"  # as messages show it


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


def _put(archive, name, data):
    """Writes a member as writestr does, dated as write_vqz dates them: zipfile would date it now,
    and the bytes of an archive that messages quote would change with the clock."""
    info = zipfile.ZipInfo(name, (1980, 1, 1, 0, 0, 0))
    info.compress_type = archive.compression
    archive.writestr(info, data)


def as_version_1(path):
    """Rewrites the archive at `path` in the first version's layout: one NumPy array file per array."""
    with zipfile.ZipFile(path) as source:
        description = json.loads(source.read("model.json"))
        blobs = {name: source.read(name) for name in source.namelist() if name.startswith("data/")}
    members = {}
    for index, entry in enumerate(description.pop("data")):
        elements = np.frombuffer(blobs[f"data/{index}.bin"], np.dtype(entry["dtype"]))
        for array_id, (offset, shape) in entry["arrays"].items():
            buffer = io.BytesIO()
            np.save(buffer, elements[offset:offset + math.prod(shape)].reshape(shape))
            members[f"arrays/{array_id}.npy"] = buffer.getvalue()
    description["version"] = 1
    with zipfile.ZipFile(path, "w") as target:
        _put(target, "model.json", json.dumps(description))
        for name, data in members.items():
            _put(target, name, data)


def written_model(tmp_path, version):
    """The quantized model, written as tmp_path/m.vqz in format `version`; the path and the model."""
    graph, inputs, outputs = quantized_model()
    path = tmp_path / "m.vqz"
    write_vqz(path, graph, inputs, outputs)
    if version == 1:
        as_version_1(path)
    return path, graph, inputs, outputs


# As the writer leaves the members, and as another zip writer may store them.
COMPRESSIONS = pytest.mark.parametrize(
    "compression", [None, zipfile.ZIP_DEFLATED, zipfile.ZIP_BZIP2, zipfile.ZIP_LZMA],
    ids=["as written", "deflate", "bzip2", "lzma"])


@COMPRESSIONS
@pytest.mark.parametrize("version", [2, 1])
def test_round_trip_keeps_graph_records_and_types(tmp_path, version, compression):
    path, graph, inputs, outputs = written_model(tmp_path, version)
    if compression is not None:  # as another zip writer may store the members
        _rewrite(path, compression=compression)

    _assert_read_as_written(path, graph, inputs, outputs)


def _assert_read_as_written(path, graph, inputs, outputs):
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


# The description as other JSON writers may lay it out; the reader takes the writer's layout by a
# faster path than the others.
JSON_LAYOUTS = {
    "indented": lambda d: json.dumps(d, indent=2),
    "tabs and no spaces": lambda d: json.dumps(d, indent="\t", separators=(",", ":")),
    "not ASCII": lambda d: json.dumps(d, ensure_ascii=False),
    # Edges, inputs and outputs before the nodes they name.
    "top-level keys sorted": lambda d: json.dumps(dict(sorted(d.items()))),
    "record before name": lambda d: json.dumps(
        {**d, "nodes": [{"record": node["record"], "name": node["name"]} for node in d["nodes"]]}),
    "keys escaped": lambda d: json.dumps(d).replace('"name"', '"\\u006eame"').replace('"array"', '"arr\\u0061y"'),
    "names escaped": lambda d: json.dumps(d).replace('"w"', '"\\u0077"'),
}


@pytest.mark.parametrize("layout", JSON_LAYOUTS.values(), ids=JSON_LAYOUTS.keys())
def test_a_description_in_another_json_layout_is_read_the_same(tmp_path, layout):
    path, graph, inputs, outputs = written_model(tmp_path, 2)
    _rewrite(path, text=layout)
    _assert_read_as_written(path, graph, inputs, outputs)


def test_writer_keeps_one_data_member_per_element_type(tmp_path):
    graph, inputs, outputs = quantized_model()
    path = tmp_path / "m.vqz"
    write_vqz(path, graph, inputs, outputs)
    with zipfile.ZipFile(path) as archive:
        description = json.loads(archive.read("model.json"))
        names = archive.namelist()
    kinds = [entry["dtype"] for entry in description["data"]]
    assert description["version"] == 2 and len(kinds) == len(set(kinds))
    assert sorted(names) == sorted(["model.json"] + [f"data/{k}.bin" for k in range(len(kinds))])


def test_an_archive_depends_on_the_model_alone_not_on_the_clock(tmp_path, monkeypatch):
    written = []
    for now in (0.0, 1_800_000_000.0):  # 1970 and 2027: zipfile would date members now
        monkeypatch.setattr(time, "time", lambda: now)
        path = tmp_path / f"{len(written)}.vqz"
        write_vqz(path, *quantized_model())
        written.append(path.read_bytes())
        with zipfile.ZipFile(path) as archive:
            assert {info.date_time for info in archive.infolist()} == {(1980, 1, 1, 0, 0, 0)}
    assert written[0] == written[1]


def test_arrays_are_stored_little_endian_and_read_back_in_that_order(tmp_path):
    arrays = {"big": np.arange(3, dtype=">i4"), "bytes": np.arange(3, dtype=np.uint8),
              "flags": np.array([True, False]), "chars": np.array([b"ab", b"c"]),
              "text": np.array(["ab", "c\U0010ffff"])}  # the last code point there is
    g = nx.DiGraph()
    for name, array in arrays.items():
        g.add_node(name, op="constant", np_tensor=array)
    path = tmp_path / "m.vqz"
    write_vqz(path, g, [], [])
    with zipfile.ZipFile(path) as archive:
        kinds = [entry["dtype"] for entry in json.loads(archive.read("model.json"))["data"]]
    read = VQZImporter(str(path)).run()[0]

    assert kinds == ["<i4", "|u1", "|b1", "|S2", "<U2"]
    for name, array in arrays.items():
        back = read.nodes[name]["np_tensor"]
        assert back.dtype == array.dtype.newbyteorder("<") and back.dtype.isnative, name
        assert np.array_equal(back, array), name



def _every_element_type():
    """Values of every element type the writer stores, keyed by what they are: an array, a scalar
    and a big-endian copy of each NumPy type code but objects and records, and the odd shapes and
    layouts of arrays."""
    sizes = {"S": "S3", "U": "U2", "M": "M8[D]", "m": "m8[ns]"}
    values = {}
    for code in np.typecodes["All"]:
        if code in "OV":  # refused
            continue
        array = np.arange(6).reshape(2, 3).astype(sizes.get(code, code))
        values[code], values[f"{code} scalar"] = array, array[1, 2]
        if array.dtype.byteorder != "|":
            values[f"{code} big-endian"] = array.astype(array.dtype.newbyteorder(">"))
    with warnings.catch_warnings():
        # NumPy 2.5 deprecates times without a unit; archives may hold them as long as NumPy reads them.
        warnings.simplefilter("ignore", DeprecationWarning)
        unitless = {"not a time": np.datetime64("NaT"), "unitless durations": np.array([1, -2], "m8")}
    values.update(unitless)
    values.update({
        "empty strings": np.array(["", ""]), "empty string": np.str_(""), "empty bytes": np.bytes_(b""),
        "no strings": np.zeros((0, 3), "U5"), "years": np.array(["2020", "NaT"], "M8[Y]"),
        "column-major": np.asfortranarray(np.arange(6.0).reshape(2, 3)),
        "big-endian column-major": np.asfortranarray(np.arange(6, dtype=">i4").reshape(2, 3)),
        "strided": np.arange(12, dtype=np.int16).reshape(3, 4)[:, ::2],
        "not a number": np.array([np.nan, -np.inf], np.float16),
    })
    return values


@pytest.mark.parametrize("version", [2, 1])
def test_every_element_type_the_writer_stores_reads_back(tmp_path, version):
    values = _every_element_type()
    # Weights mapped from a file are plain elements too.
    values["memory-mapped"] = np.memmap(tmp_path / "weights", np.float32, "w+", shape=(2, 3))
    values["memory-mapped"][:] = 1.5
    path = tmp_path / "m.vqz"
    write_vqz(path, _small_graph(**values), [], [])
    if version == 1:
        as_version_1(path)
    read = VQZImporter(str(path)).run()[0].nodes["n"]

    for key, value in values.items():
        back, stored = read[key], np.asarray(value)
        # np.longlong comes back as np.int64, its equal on this machine.
        assert isinstance(back, np.ndarray) == isinstance(value, np.ndarray), key
        assert np.asarray(back).dtype == stored.dtype.newbyteorder("<") and np.shape(back) == stored.shape, key
        assert np.array_equal(back, value, equal_nan=stored.dtype.kind in "fcmM"), key

@COMPRESSIONS
@pytest.mark.parametrize("version", [2, 1])
def test_arrays_read_back_are_writable_and_their_own(tmp_path, version, compression):
    arrays = {f"c{i}": np.full((2, 3), i, np.float32) for i in range(4)}
    # Large arrays are read straight into their own, small ones out of a window read ahead; zeros
    # compress to far less than the archive holds, so that the array grows as its bytes arrive.
    arrays["large"] = np.arange(200_000, dtype=np.float32).reshape(400, 500)
    arrays["zeros"] = np.zeros((3, 1 << 20), np.int8)
    g = nx.DiGraph()
    for name, array in arrays.items():
        g.add_node(name, op="constant", np_tensor=array)
    g.add_node("shared", op="constant", np_tensor=arrays["large"])
    path = tmp_path / "m.vqz"
    write_vqz(path, g, [], [])
    if version == 1:
        as_version_1(path)
    if compression is not None:
        _rewrite(path, compression=compression)
    read = VQZImporter(str(path)).run()[0]
    back = {name: read.nodes[name]["np_tensor"] for name in arrays}

    assert read.nodes["shared"]["np_tensor"] is back["large"]
    for name, array in arrays.items():
        assert same_value(array, back[name]), name
        assert back[name].flags.writeable and back[name].flags.owndata, name
    back["c1"][...] = 99  # the arrays lie next to each other in the archive
    back["c2"].resize(7, refcheck=False)
    assert [float(back[n].max()) for n in ("c0", "c1", "c3")] == [0.0, 99.0, 3.0]
    assert list(back["c2"]) == [2, 2, 2, 2, 2, 2, 0]


@COMPRESSIONS
def test_column_major_arrays_of_version_1_are_read_as_arrays_of_their_own(tmp_path, compression):
    # np.save keeps a column-major array's layout; zeros compress to far less than the archive holds.
    arrays = {"small": np.asfortranarray(np.arange(6, dtype=np.float32).reshape(2, 3)),
              "zeros": np.asfortranarray(np.zeros((1 << 20, 3), np.int8))}
    g = nx.DiGraph()
    for name, array in arrays.items():
        g.add_node(name, op="constant", np_tensor=array)
    path = tmp_path / "m.vqz"
    write_vqz(path, g, [], [])
    as_version_1(path)
    saved = {}
    for index, array in enumerate(arrays.values()):
        buffer = io.BytesIO()
        np.save(buffer, array)
        saved[f"arrays/a{index}.npy"] = buffer.getvalue()
    _rewrite(path, add=saved, compression=compression or zipfile.ZIP_STORED)
    read = VQZImporter(str(path)).run()[0]

    for name, array in arrays.items():
        back = read.nodes[name]["np_tensor"]
        assert same_value(array, back) and back.flags.f_contiguous, name
        assert back.flags.writeable and back.flags.owndata, name


@COMPRESSIONS
@pytest.mark.parametrize("more, by_offset", [
    ({}, True),
    # An empty array shares no element with the one it lies in, whether the placements come in the
    # order of their offsets or not.
    ({"inside": [250_000, [0]]}, True),
    ({"inside": [250_000, [4, 0]], "early": [20, [5]]}, False),
], ids=["as placed", "empty inside another", "empty inside another, out of order"])
def test_arrays_placed_apart_are_read_as_placed(tmp_path, compression, more, by_offset):
    # A small array read with the window after it, a large one that starts inside that window and
    # ends past it, elements that no array holds or that only a placement no record names holds,
    # and an empty array where the next one starts.
    elements = np.arange(400_000, dtype=np.float32)
    g = nx.DiGraph()
    g.add_node("a0", np_tensor=elements)
    path = tmp_path / "m.vqz"
    write_vqz(path, g, [], [])
    places = {"a0": [0, [10]], "head": [200_000, [100_000]], "unused": [300_000, [40_000]],
              "small": [350_000, [5]], "empty": [399_990, [0, 3]], "last": [399_990, [2, 5]], **more}
    if by_offset:
        places = dict(sorted(places.items(), key=lambda item: item[1][0]))

    def edit(description):
        description["data"][0]["arrays"] = places
        description["nodes"] += [{"name": name, "record": {"np_tensor": {"array": name}}}
                                 for name in places if name not in ("a0", "unused")]
    _rewrite(path, edit=edit, compression=compression or zipfile.ZIP_STORED)
    read = VQZImporter(str(path)).run()[0]

    for name, (offset, shape) in places.items():
        if name != "unused":
            expected = elements[offset:offset + math.prod(shape)].reshape(shape)
            assert same_value(expected, read.nodes[name]["np_tensor"]), name
            assert read.nodes[name]["np_tensor"].flags.owndata, name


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


def optimizable_model():
    """A float conv whose batch normalization folds into it (the fold removes the normalization's
    constants, whose arrays tensor_dict keeps) beside an int8 conv with an int32 bias."""
    rng = np.random.default_rng(0)
    f32, i8 = np.dtype("float32"), np.dtype("int8")

    def values(*shape):
        return const(rng.uniform(0.5, 1.5, shape))

    def quant(scale, axis):
        return dict(quant_scale=np.float32([scale]), zero_point=np.array([0]), quant_axis=axis)

    nodes = [("in", dict(op="input", datatype=f32, output_shape=[1, 4, 4, 3])),
             ("w", values(2, 2, 3, 4)), ("b", values(4)),
             ("c", dict(op="conv", input="in", filter="w", bias="b", groups=1, datatype=f32,
                        output_shape=[1, 3, 3, 4])),
             *[(key, values(4)) for key in ("mean", "variance", "scale", "offset")],
             ("epsilon", const([1e-3])),
             ("bn", dict(op="batch_normalization", input="c", mean="mean", variance="variance",
                         scale="scale", offset="offset", epsilon="epsilon", output_shape=[1, 3, 3, 4])),
             ("r", dict(op="relu", x="bn", datatype=f32, output_shape=[1, 3, 3, 4])),
             ("q_in", dict(op="input", datatype=i8, output_shape=[1, 4, 4, 2], **quant(0.5, 0))),
             ("qw", const(np.arange(-8, 8).reshape(2, 2, 2, 2), np.int8, datatype=i8, **quant(0.25, 3))),
             ("qb", const([3, -4], np.int32, datatype=np.dtype("int32"), **quant(0.125, 0))),
             ("q", dict(op="conv", input="q_in", filter="qw", bias="qb", groups=1, datatype=i8,
                        output_shape=[1, 3, 3, 2], **quant(1.0, 3)))]
    return build_graph(nodes), ["in", "q_in"], ["r", "q"]


def optimized(path):
    """The optimized model, saved at `path` with its arrays."""
    graph, inputs, outputs = optimizable_model()
    write_vqz(path, graph, inputs, outputs)
    opt = QuorvaneOptimizer(str(path))
    opt.optimize()
    return opt


def test_an_optimized_model_is_saved_with_its_arrays(tmp_path):
    opt = optimized(tmp_path / "m.vqz")
    graph = opt.pj_nx_graph
    constants = [name for name, record in graph.nodes(data=True) if record["op"] == "constant"]
    assert constants == ["w", "b", "qw", "qb"]
    assert {"mean", "epsilon"} <= set(opt.tensor_dict)  # kept for removed constants
    path = tmp_path / "saved.vqz"
    write_vqz(path, graph, opt.orig_inputs, opt.orig_outputs, tensors=opt.tensor_dict)

    read = QuorvaneOptimizer(str(path))

    assert list(read.pj_nx_graph.nodes) == list(graph.nodes)
    assert list(read.pj_nx_graph.edges) == list(graph.edges)
    assert sorted(read.tensor_dict) == sorted(constants)  # and no removed constant's array
    for name in constants:
        saved, back = opt.tensor_dict[name], read.tensor_dict[name]
        assert back.dtype == saved.dtype and back.shape == saved.shape, name
        assert np.array_equal(back, saved), name
    for name, record in graph.nodes(data=True):
        assert list(read.pj_nx_graph.nodes[name]) == list(record), name


def test_a_saved_model_keeps_the_arrays_of_nodes_that_are_no_constants(tmp_path):
    # Construction moves any node's array into tensor_dict, so saving must bring it back.
    graph, inputs, outputs = quantized_model()
    graph.nodes["b1"]["op"] = "bias_source"
    write_vqz(tmp_path / "m.vqz", graph, inputs, outputs)
    opt = QuorvaneOptimizer(str(tmp_path / "m.vqz"))
    write_vqz(tmp_path / "saved.vqz", opt.pj_nx_graph, opt.orig_inputs, opt.orig_outputs,
              tensors=opt.tensor_dict)

    read = QuorvaneOptimizer(str(tmp_path / "saved.vqz"))

    assert sorted(read.tensor_dict) == ["b1", "b2", "w"]
    assert np.array_equal(read.tensor_dict["b1"], opt.tensor_dict["b1"])
    assert read.tensor_dict["b1"].dtype == opt.tensor_dict["b1"].dtype


@pytest.mark.parametrize("drop, named", [(None, "w"), ("qb", "qb")],
                         ids=["no tensors", "one array missing"])
def test_a_constant_without_an_array_is_refused_before_the_file_is_made(tmp_path, drop, named):
    opt = optimized(tmp_path / "m.vqz")
    tensors = None if drop is None else {k: v for k, v in opt.tensor_dict.items() if k != drop}
    path = tmp_path / "saved.vqz"
    with pytest.raises(ValueError) as caught:
        write_vqz(path, opt.pj_nx_graph, opt.orig_inputs, opt.orig_outputs, tensors=tensors)
    assert str(caught.value) == (f"node '{named}' is a constant without an array: its record holds "
                                 "no np_tensor, and tensors holds none under its name")
    assert not path.exists()


def nested(depth):
    value = [1]
    for _ in range(depth - 1):
        value = [value]
    return value


MANY_FIELDS = [(f"field{index}", np.float32) for index in range(1000)]


@pytest.mark.parametrize("value", [{"a": 1}, {1, 2}, np.dtype([("a", np.int8)]), object(),
                                   np.array([{"a": 1}], dtype=object), np.zeros(2, "f4,i4"),
                                   nested(65), (0, nested(64)), np.ma.masked_array([1.0, 2.0], mask=[True, False]),
                                   np.dtype(MANY_FIELDS), np.zeros(1, MANY_FIELDS)],
                         ids=["dict", "set", "record dtype", "object", "object array", "record array",
                              "deep list", "deep tuple", "masked array", "dtype of many fields",
                              "array of many fields"])
def test_writer_refuses_values_it_cannot_store(tmp_path, value):
    g = nx.DiGraph()
    g.add_node("n", op="input", odd=value)
    with pytest.raises(ValueError, match="node 'n', key 'odd'") as error:
        write_vqz(tmp_path / "m.vqz", g, [], [])
    assert len(str(error.value)) < 500


def _attributed(graph, edge=None, **attributes):
    graph.add_edge("a", "b")
    (graph.edges[edge] if edge else graph.graph).update(attributes)
    return graph


@pytest.mark.parametrize("graph, message", [
    (_attributed(nx.DiGraph(), ("a", "b"), weight=1.5),
     "edge 'a' -> 'b' carries attributes (['weight']), which the archive does not store"),
    (_attributed(nx.DiGraph(), name="net"),
     "the graph carries attributes of its own (['name']), which the archive does not store"),
    (_attributed(nx.MultiDiGraph()), "the graph is a MultiDiGraph; the archive stores a networkx DiGraph"),
    (_attributed(nx.Graph()), "the graph is a Graph; the archive stores a networkx DiGraph"),
], ids=["edge attributes", "graph attributes", "multigraph", "undirected"])
def test_writer_refuses_what_the_archive_would_lose_before_the_file_is_made(tmp_path, graph, message):
    with pytest.raises(ValueError) as caught:
        write_vqz(tmp_path / "m.vqz", graph, [], [])
    assert str(caught.value) == message
    assert not (tmp_path / "m.vqz").exists()


def test_writer_refuses_outputs_that_are_no_nodes(tmp_path):
    g = nx.DiGraph()
    g.add_node("n", op="input")
    with pytest.raises(ValueError, match="outputs names 'gone', which is not a node"):
        write_vqz(tmp_path / "m.vqz", g, ["n"], ["gone"])



def _small_graph(**record):
    g = nx.DiGraph()
    g.add_node("n", op="input", **record)
    return g


def _keyed_by(key):
    g = nx.DiGraph()
    g.add_node("n")
    g.nodes["n"][key] = 1
    return g


# What is handed to write_vqz (graph, inputs, outputs, keywords) and how it is refused.
BAD_WRITER_ARGUMENTS = [
    ("no graph", (None, [], []), {}, "graph is None, not a networkx DiGraph"),
    ("inputs one string", (_small_graph(), "image", []), {},
     "inputs is the string 'image', not a list of node names"),
    ("outputs one string", (_small_graph(), [], "n"), {}, "outputs is the string 'n', not a list of node names"),
    ("no outputs", (_small_graph(), [], None), {}, "outputs is None, not a list of node names"),
    ("tensors a list", (_small_graph(), [], []), dict(tensors=[np.zeros(2)]),
     "tensors is [array([0., 0.])], not a mapping of node names to arrays"),
    # json.dumps fails on it, and a JSON reader would refuse it.
    ("integer past JSON", (_small_graph(big=10**5000), [], []), {},
     "node 'n', key 'big': an integer of more than 4300 digits, more than JSON is read back with"),
    ("negative integer past JSON in a tuple", (_small_graph(big=(1, -10**4300)), [], []), {},
     "node 'n', key 'big': an integer of more than 4300 digits, more than JSON is read back with"),
    # Names and keys a MB long, shown cut short.
    ("huge record key", (_small_graph(**{HUGE: {1}}), [], []), {},
     f"node 'n', key {SHOWN}: cannot store a value of type set"),
    ("huge node name", (nx.DiGraph([(HUGE, "b")]), [], []), dict(tensors={HUGE: {1}}),
     f"node {SHOWN}, its array in tensors: cannot store a value of type set"),
    ("huge key not a string", (_keyed_by(tuple(range(10**5))), [], []),
     {}, "node 'n': record key (0, 1, 2, 3, 4, 5, ...) is not a string"),
    ("huge name not a string", (nx.DiGraph([(tuple(range(10**5)), "b")]), [], []), {},
     "node (0, 1, 2, 3, 4, 5, ...): node names must be strings"),
]


@pytest.mark.parametrize("args, keywords, message", [case[1:] for case in BAD_WRITER_ARGUMENTS],
                         ids=[case[0] for case in BAD_WRITER_ARGUMENTS])
def test_writer_refuses_bad_arguments_and_leaves_the_file_there(tmp_path, args, keywords, message):
    path = tmp_path / "m.vqz"
    write_vqz(path, *quantized_model())
    before = path.read_bytes()
    with pytest.raises(ValueError) as caught:
        write_vqz(path, *args, **keywords)
    assert str(caught.value) == message
    assert path.read_bytes() == before and os.listdir(tmp_path) == ["m.vqz"]


def _writer_of_a_python_without_a_digit_limit():
    """write_vqz as Pythons before 3.9.14 and 3.10.7 load it: their int_info has no
    default_max_str_digits, and their JSON reader no limit."""
    spec = importlib.util.spec_from_file_location("quorvane_vqz._vqz_writer_of_an_older_python",
                                                  _vqz_writer.__file__)
    module = importlib.util.module_from_spec(spec)
    with pytest.MonkeyPatch.context() as patch:
        patch.setattr(sys, "int_info", types.SimpleNamespace(bits_per_digit=30, sizeof_digit=4))
        spec.loader.exec_module(module)
    return module.write_vqz


# The limit stays the one of Pythons that have it, so that any Python reads the archive back.
@pytest.mark.parametrize("writer", [lambda: write_vqz, _writer_of_a_python_without_a_digit_limit],
                         ids=["this Python", "a Python without a digit limit"])
def test_the_largest_integer_json_reads_is_written(tmp_path, writer):
    write = writer()
    path = tmp_path / "m.vqz"
    write(path, _small_graph(big=10**4300 - 1, small=-(10**4300 - 1)), [], [])
    assert dict(VQZImporter(str(path)).run()[0].nodes["n"]) == {"op": "input", "big": 10**4300 - 1,
                                                                "small": -(10**4300 - 1)}
    with pytest.raises(ValueError, match="an integer of more than 4300 digits"):
        write(path, _small_graph(big=10**4300), [], [])


def _fresh(error):
    """A new exception like `error`: one raised again would keep, in its traceback, what the last
    write left behind."""
    return type(error)(*error.args)


class _FailingFile:
    """A file whose writes (or, for the step "flush", flushes) fail with `error` on the call that
    due() picks. For the step "write, then a full disk", every write and the close fail after that,
    with ENOSPC."""

    def __init__(self, file, step, due, error):
        self._file, self._step, self._due, self._error = file, step, due, error
        self._full = False

    def write(self, data):
        if self._full:
            raise OSError(errno.ENOSPC, "No space left on device")
        if self._step != "flush" and self._due():
            self._full = self._step == "write, then a full disk"
            raise _fresh(self._error)
        return self._file.write(data)

    def flush(self):
        if self._step == "flush" and self._due():
            raise _fresh(self._error)
        return self._file.flush()

    def close(self):
        self._file.close()
        if self._full:
            raise OSError(errno.ENOSPC, "No space left on device")

    def __getattr__(self, name):
        return getattr(self._file, name)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def _failing(monkeypatch, step, fail_at, error):
    """Makes the writer's `step` fail with `error` on its `fail_at`-th call (never when fail_at is 0):
    its file writes or flushes, the sync, the rename; or the interrupt just after open() made the
    temporary file ("create") or opened a member of the archive ("member"). _failing.calls counts
    the step's calls."""
    _failing.calls = 0

    def due():
        _failing.calls += 1
        return _failing.calls == fail_at

    if step in ("write", "write, then a full disk", "flush"):
        def opened(*args, **kwargs):
            return _FailingFile(builtins.open(*args, **kwargs), step, due, error)
        monkeypatch.setattr(_vqz_writer, "open", opened, raising=False)
    elif step == "create":
        def opened(*args, **kwargs):
            file = builtins.open(*args, **kwargs)
            if due():
                file.close()
                raise _fresh(error)
            return file
        monkeypatch.setattr(_vqz_writer, "open", opened, raising=False)
    elif step == "member":
        member = zipfile.ZipFile.open

        def opened(*args, **kwargs):
            handle = member(*args, **kwargs)
            if due():
                raise _fresh(error)
            return handle
        monkeypatch.setattr(zipfile.ZipFile, "open", opened)
    else:
        name = {"sync": "fsync", "rename": "replace"}[step]
        function = getattr(os, name)

        def fail(*args):
            if due():
                raise _fresh(error)
            return function(*args)
        monkeypatch.setattr(os, name, fail)


@pytest.mark.parametrize("existing", [True, False], ids=["over a file", "new file"])
@pytest.mark.parametrize("step, error", [
    ("write", OSError(errno.ENOSPC, "No space left on device")),
    ("write", OSError(errno.EFBIG, "File too large")),
    ("write", KeyboardInterrupt()),
    # What is still open then fails to close: the interrupt stays what is raised.
    ("write, then a full disk", KeyboardInterrupt()),
    ("flush", OSError(errno.EIO, "Input/output error")),
    ("sync", OSError(errno.EIO, "Input/output error")),
    ("rename", OSError(errno.EXDEV, "Invalid cross-device link")),
    ("create", KeyboardInterrupt()),
    ("member", KeyboardInterrupt()),
], ids=["disk full", "file too large", "interrupt", "interrupt, then a full disk", "flush fails", "sync fails",
        "rename fails", "interrupt as the file is made", "interrupt as a member is opened"])
def test_a_failing_write_leaves_the_file_as_it_was_and_nothing_behind(tmp_path, monkeypatch, existing, step,
                                                                       error):
    path = tmp_path / "m.vqz"
    if existing:
        write_vqz(path, *quantized_model())
    before = path.read_bytes() if existing else None
    graph, inputs, outputs = optimizable_model()
    with monkeypatch.context() as patch:
        _failing(patch, step, 0, None)
        write_vqz(tmp_path / "count.vqz", graph, inputs, outputs)
    calls = _failing.calls
    assert calls >= 1
    (tmp_path / "count.vqz").unlink()
    # What zipfile left open is let go of without a word, not printed as ignored in a finalizer.
    unraisable = []
    monkeypatch.setattr(sys, "unraisablehook", unraisable.append)
    # Each call in turn where there are several (the header, the members and the directory go out
    # in several writes), or the one step (the second sync is the directory's, after the rename).
    # The collections look only at what each write left, not at the heap the process held before
    # (TensorFlow's, where other tests loaded it), which would take a good part of a second each.
    several = step in ("write", "write, then a full disk", "flush", "member")
    gc.freeze()
    try:
        for fail_at in range(1, calls + 1) if several else [1]:
            with monkeypatch.context() as patch:
                _failing(patch, step, fail_at, error)
                with pytest.raises(type(error)) as caught:
                    write_vqz(path, graph, inputs, outputs)
            # The same error, naming the path given, not the temporary file.
            if isinstance(error, OSError):
                assert (caught.value.errno, caught.value.filename) == (error.errno, str(path)), fail_at
            del caught
            gc.collect()
            assert unraisable == [], fail_at
            assert (path.read_bytes() if path.exists() else None) == before, fail_at
            assert os.listdir(tmp_path) == (["m.vqz"] if existing else []), fail_at
    finally:
        gc.unfreeze()


# Writes the archive named first, interrupted just as zipfile has opened its first member.
_INTERRUPTED_AS_A_MEMBER_IS_OPENED = """
import gc, sys, zipfile
import networkx as nx
import numpy as np
from quorvane_vqz.vqz_importer import write_vqz
open_member = zipfile.ZipFile.open
def interrupted(*args, **kwargs):
    handle = open_member(*args, **kwargs)
    raise KeyboardInterrupt
zipfile.ZipFile.open = interrupted
graph = nx.DiGraph()
graph.add_node("w", op="constant", np_tensor=np.zeros(3))
try:
    write_vqz(sys.argv[1], graph, [], [])
except KeyboardInterrupt:
    pass
gc.collect()
"""


def test_an_interrupted_write_prints_nothing_in_development_mode(tmp_path):
    # Development mode also prints what a file's finalizer fails at: the member left open writes
    # into the archive when it is collected, which must go nowhere once the write has failed.
    # Only what the libraries warn of as they are imported is let pass.
    result = subprocess.run([sys.executable, "-X", "dev", "-W", "ignore::DeprecationWarning", "-W",
                             "ignore::ImportWarning", "-c", _INTERRUPTED_AS_A_MEMBER_IS_OPENED,
                             str(tmp_path / "m.vqz")], capture_output=True, text=True, timeout=60)
    assert (result.returncode, result.stderr, os.listdir(tmp_path)) == (0, "", [])


def test_a_temporary_file_that_cannot_be_removed_is_named_in_a_warning(tmp_path, monkeypatch):
    def failing(code):
        def fail(*args):
            raise OSError(code, os.strerror(code))
        return fail
    monkeypatch.setattr(os, "replace", failing(errno.EXDEV))
    monkeypatch.setattr(os, "unlink", failing(errno.EIO))
    with pytest.warns(UserWarning) as warned, pytest.raises(OSError) as caught:
        write_vqz(tmp_path / "m.vqz", *quantized_model())
    monkeypatch.undo()
    (left,) = os.listdir(tmp_path)
    assert (caught.value.errno, caught.value.filename) == (errno.EXDEV, str(tmp_path / "m.vqz"))
    assert [str(w.message) for w in warned] == [f"{tmp_path / left} is left behind: it cannot be removed "
                                                "(Input/output error)"]


# Paths no file can be written at (relative to the working directory), and the error that names them.
@pytest.mark.parametrize("path, error", [
    ("folder", IsADirectoryError),
    ("link to folder", IsADirectoryError),
    ("new.vqz/", IsADirectoryError),
    ("", FileNotFoundError),
    ("missing/m.vqz", FileNotFoundError),
    ("link to missing/m.vqz", FileNotFoundError),
    ("pipe", OSError),
    # As the reader takes paths: named as given.
    (b"missing/m.vqz", FileNotFoundError),
    (b"link to folder", IsADirectoryError),
    (pathlib.PurePath("missing/m.vqz"), FileNotFoundError),
], ids=["directory", "link to a directory", "trailing slash", "empty", "missing directory",
        "link into a missing directory", "pipe", "bytes", "bytes of a link to a directory", "path object"])
def test_a_path_no_file_can_be_written_at_is_refused_by_its_name(tmp_path, monkeypatch, path, error):
    monkeypatch.chdir(tmp_path)
    (tmp_path / "folder").mkdir()
    (tmp_path / "link to folder").symlink_to("folder")
    (tmp_path / "link to missing").symlink_to("missing")
    os.mkfifo(tmp_path / "pipe")
    before = sorted(os.listdir(tmp_path))
    with pytest.raises(error) as caught:
        write_vqz(path, *quantized_model())
    assert caught.value.filename == os.fspath(path)
    assert sorted(os.listdir(tmp_path)) == before and os.listdir(tmp_path / "folder") == []
    assert stat.S_ISFIFO(os.lstat(tmp_path / "pipe").st_mode)


class _PathOfBytes:
    def __init__(self, path):
        self._path = path

    def __fspath__(self):
        return self._path


@pytest.mark.parametrize("given", [
    str, os.fsencode, pathlib.Path, lambda path: _PathOfBytes(os.fsencode(path)),
    lambda path: os.fsencode(path.parent) + b"/m\xff.vqz",  # a name that is no UTF-8
], ids=["str", "bytes", "Path", "path object of bytes", "bytes not UTF-8"])
def test_the_writer_takes_the_paths_the_reader_takes(tmp_path, given):
    path = given(tmp_path / "m.vqz")
    graph, inputs, outputs = quantized_model()
    write_vqz(path, nx.DiGraph(), [], [])
    write_vqz(path, graph, inputs, outputs)  # over the file
    read, read_inputs, read_outputs = VQZImporter(path).run()
    assert list(read.nodes) == list(graph.nodes) and (read_inputs, read_outputs) == (inputs, outputs)
    assert os.listdir(os.fsencode(tmp_path)) == [os.path.basename(os.fsencode(path))]


def _entries(directory):
    """What `directory` holds, to any depth: the names of its entries and, for a link, where it leads."""
    return sorted((str(entry.relative_to(directory)), os.readlink(entry) if entry.is_symlink() else None)
                  for entry in directory.rglob("*"))


# Links at the end of the path, each relative to the directory it lies in, never to the working
# directory (tmp_path), where a file of the name a link gives must not appear.
@pytest.mark.parametrize("links, given, existing", [
    ({"d/link": "target.vqz"}, "d/link", True),
    ({"d/link": "target.vqz"}, b"d/link", True),
    ({"d/link": "target.vqz"}, "absolute d/link", True),
    ({"d/link": "target.vqz"}, "d/link", False),
    # The second link lies in another directory than the first, and is followed from there.
    ({"e/link": "../d/link", "d/link": "target.vqz"}, "e/link", True),
], ids=["over a file", "bytes", "absolute path", "new file", "link to a link in another directory"])
def test_a_relative_link_is_followed_from_the_directory_it_lies_in(tmp_path, monkeypatch, links, given,
                                                                    existing):
    (tmp_path / "d").mkdir()
    (tmp_path / "e").mkdir()
    target = tmp_path / "d" / "target.vqz"
    if existing:
        write_vqz(target, nx.DiGraph(), [], [])
    for name, leads_to in links.items():
        (tmp_path / name).symlink_to(leads_to)
    monkeypatch.chdir(tmp_path)
    path = str(tmp_path / "d" / "link") if given == "absolute d/link" else given
    before = _entries(tmp_path)
    graph, inputs, outputs = quantized_model()
    write_vqz(path, graph, inputs, outputs)
    assert len(VQZImporter(str(target)).run()[0]) == len(graph)
    assert _entries(tmp_path) == sorted(before + ([] if existing else [("d/target.vqz", None)]))


# Linux follows at most 40 links in a row at the end of a path, and so does the writer.
@pytest.mark.parametrize("count", [1, 40, 41])
def test_a_chain_of_links_is_followed_as_far_as_the_system_follows_one(tmp_path, count):
    write_vqz(tmp_path / "m.vqz", nx.DiGraph(), [], [])
    before = (tmp_path / "m.vqz").read_bytes()
    for index in range(count):  # link 0 -> link 1 -> ... -> m.vqz
        (tmp_path / f"link {index}").symlink_to(f"link {index + 1}" if index + 1 < count else "m.vqz")
    entries = _entries(tmp_path)
    path = str(tmp_path / "link 0")
    if sys.platform.startswith("linux"):  # as the system itself goes by the same chain
        try:
            open(path, "rb").close()
        except OSError as error:
            assert (count, error.errno) == (41, errno.ELOOP)
        else:
            assert count <= 40
    graph, inputs, outputs = quantized_model()
    if count <= 40:
        write_vqz(path, graph, inputs, outputs)
        assert len(VQZImporter(str(tmp_path / "m.vqz")).run()[0]) == len(graph)
    else:
        with pytest.raises(OSError) as caught:
            write_vqz(path, graph, inputs, outputs)
        assert (caught.value.errno, caught.value.filename) == (errno.ELOOP, path)
        assert (tmp_path / "m.vqz").read_bytes() == before
    assert _entries(tmp_path) == entries


@pytest.mark.parametrize("entry, error", [
    # os.path.realpath took it for no link, and the file replaced the link.
    ("link", errno.EIO),
    # os.path.isdir took it for no directory.
    ("folder", errno.EIO),
    ("m.vqz", errno.EACCES),
], ids=["link", "directory", "file"])
def test_a_question_to_the_file_system_that_fails_is_an_error_naming_the_path(tmp_path, monkeypatch, entry,
                                                                               error):
    write_vqz(tmp_path / "m.vqz", *quantized_model())
    before = (tmp_path / "m.vqz").read_bytes()
    (tmp_path / "link").symlink_to("m.vqz")
    (tmp_path / "folder").mkdir()
    path = str(tmp_path / entry)
    failed = []

    def once(function):
        def call(name, *args, **kwargs):
            if os.fspath(name) == path and not failed:
                failed.append(name)
                raise OSError(error, os.strerror(error), name)
            return function(name, *args, **kwargs)
        return call
    monkeypatch.setattr(os, "stat", once(os.stat))
    monkeypatch.setattr(os, "lstat", once(os.lstat))
    with pytest.raises(OSError) as caught:
        write_vqz(path, nx.DiGraph(), [], [])
    monkeypatch.undo()
    assert (caught.value.errno, caught.value.filename) == (error, path)
    assert (tmp_path / "link").is_symlink() and (tmp_path / "m.vqz").read_bytes() == before
    assert sorted(os.listdir(tmp_path)) == ["folder", "link", "m.vqz"] and os.listdir(tmp_path / "folder") == []


@pytest.mark.parametrize("relative, refusal", [(False, None), (True, None), (False, errno.EINVAL)],
                         ids=["synced", "synced, a relative path", "refused"])
def test_the_directory_is_synced_after_the_rename_and_a_refusal_fails_nothing(tmp_path, monkeypatch, relative,
                                                                               refusal):
    # Some file systems refuse to sync a directory; by then the new file is in place.
    monkeypatch.chdir(tmp_path)
    sync, replace = os.fsync, os.replace
    done = []

    def fsync(fd):
        if stat.S_ISDIR(os.fstat(fd).st_mode):
            done.append(("directory synced", os.path.samestat(os.fstat(fd), os.stat(tmp_path))))
            if refusal:
                raise OSError(refusal, os.strerror(refusal))
        else:
            done.append("file synced")
        sync(fd)

    def renamed(*args):
        replace(*args)
        done.append("renamed")
    monkeypatch.setattr(os, "fsync", fsync)
    monkeypatch.setattr(os, "replace", renamed)
    write_vqz("m.vqz" if relative else tmp_path / "m.vqz", *quantized_model())
    monkeypatch.undo()
    assert done == ["file synced", "renamed", ("directory synced", True)]
    assert len(VQZImporter(str(tmp_path / "m.vqz")).run()[0]) == len(quantized_model()[0])
    assert os.listdir(tmp_path) == ["m.vqz"]


@pytest.mark.skipif(not hasattr(os, "geteuid") or os.geteuid() != 0, reason="only root may give a file to "
                    "another user")
def test_a_written_file_keeps_the_owner_and_group_of_the_one_it_replaces(tmp_path):
    path = tmp_path / "m.vqz"
    path.write_bytes(b"")
    os.chown(path, 4321, 4322)
    path.chmod(0o2750)  # the set-group bit is dropped, the rest kept
    write_vqz(path, *quantized_model())
    status = path.stat()
    assert (status.st_uid, status.st_gid, stat.S_IMODE(status.st_mode)) == (4321, 4322, 0o750)


@pytest.mark.parametrize("permitted, refusal, given", [
    ("owner and group", errno.EPERM, (4321, 4322)),
    # A process that belongs to the file's group gives the new file that group, and keeps it as its
    # own; one that may do neither writes the file all the same.
    ("group", errno.EPERM, (-1, 4322)),
    ("nothing", errno.EPERM, None),
    # In a user namespace that maps no user (or group) of that number, as unshare -r leaves another
    # user's file, chown refuses it with EINVAL.
    ("group", errno.EINVAL, (-1, 4322)),
    ("nothing", errno.EINVAL, None),
], ids=["owner and group", "group alone", "neither", "group alone, the owner unmapped",
        "neither, owner and group unmapped"])
def test_owner_and_group_are_kept_as_far_as_the_process_may(tmp_path, monkeypatch, permitted, refusal, given):
    # The file is made another user's (4321, of group 4322) as the writer sees it; chown does what
    # `permitted` lets a process do, and refuses the rest with `refusal` as the system does.
    path = tmp_path / "m.vqz"
    path.write_bytes(b"")
    path.chmod(0o604)
    lstat = os.lstat

    def owned_by_another(name, *args, **kwargs):
        status = lstat(name, *args, **kwargs)
        if os.fspath(name) != str(path):
            return status
        return os.stat_result(tuple(status)[:4] + (4321, 4322) + tuple(status)[6:10])
    gave = []

    def chown(name, uid, gid):
        if uid != -1 and permitted != "owner and group" or permitted == "nothing":
            raise OSError(refusal, os.strerror(refusal), name)
        gave.append((uid, gid))
    monkeypatch.setattr(os, "lstat", owned_by_another)
    monkeypatch.setattr(os, "chown", chown)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        write_vqz(path, *quantized_model())
    monkeypatch.undo()
    assert gave == ([given] if given else [])
    assert stat.S_IMODE(path.stat().st_mode) == 0o604
    assert len(VQZImporter(str(path)).run()[0]) == len(quantized_model()[0])


# Replaces the archive named first with one of a single node "n", after printing the owner and group
# it sees the old one have.
_WRITTEN_OVER_ANOTHERS_FILE = """
import os, sys
import networkx as nx
from quorvane_vqz.vqz_importer import write_vqz
status = os.lstat(sys.argv[1])
print(status.st_uid, status.st_gid)
graph = nx.DiGraph()
graph.add_node("n", op="input")
write_vqz(sys.argv[1], graph, ["n"], ["n"])
"""


def test_a_file_whose_owner_a_user_namespace_leaves_unmapped_is_replaced(tmp_path):
    # unshare -r maps the process's own user and group alone, to root: another's show as the overflow
    # ids, and chown refuses them with EINVAL. Root makes the file another user's; another user
    # gives it one of its groups that is not the one unshare maps, where it belongs to one.
    path = tmp_path / "m.vqz"
    write_vqz(path, nx.DiGraph(), [], [])
    path.chmod(0o640)
    root = os.geteuid() == 0
    if root:
        os.chown(path, 12345, 12346)
    else:
        others = sorted(set(os.getgroups()) - {os.getegid()})
        if not others:
            pytest.skip("the process is not root and belongs to no group but its own: no file it may "
                        "make can have an owner or group that unshare -r leaves unmapped")
        os.chown(path, -1, others[0])
    if not shutil.which("unshare"):
        pytest.skip("unshare is missing")
    probe = subprocess.run(["unshare", "-r", "true"], capture_output=True)
    if probe.returncode:
        pytest.skip(f"no user namespace here: {probe.stderr.decode().strip()}")
    result = subprocess.run(["unshare", "-r", sys.executable, "-c", _WRITTEN_OVER_ANOTHERS_FILE, str(path)],
                            capture_output=True, text=True, timeout=120)
    assert result.returncode == 0, result.stderr
    overflow = [int(pathlib.Path(f"/proc/sys/kernel/overflow{kind}").read_text()) for kind in ("uid", "gid")]
    assert list(map(int, result.stdout.split())) == [overflow[0] if root else 0, overflow[1]]
    # The new file is the process's own, as a copy would be, with the old one's permissions.
    status = path.stat()
    assert (status.st_uid, status.st_gid, stat.S_IMODE(status.st_mode)) == (os.geteuid(), os.getegid(), 0o640)
    assert list(VQZImporter(str(path)).run()[0].nodes) == ["n"]
    assert os.listdir(tmp_path) == ["m.vqz"]


def test_a_written_file_keeps_the_mode_of_the_one_it_replaces_or_takes_the_umask(tmp_path):
    graph, inputs, outputs = quantized_model()
    umask = os.umask(0o027)
    try:
        write_vqz(tmp_path / "new.vqz", graph, inputs, outputs)
    finally:
        os.umask(umask)
    kept = tmp_path / "kept.vqz"
    kept.write_bytes(b"")
    kept.chmod(0o604)
    write_vqz(kept, graph, inputs, outputs)
    # A data file is never made one that runs as its owner or group.
    program = tmp_path / "program.vqz"
    program.write_bytes(b"")
    program.chmod(0o6755)
    write_vqz(program, graph, inputs, outputs)
    # Through a link, the file it leads to is replaced and the link stays.
    (tmp_path / "link.vqz").symlink_to(kept)
    write_vqz(tmp_path / "link.vqz", nx.DiGraph(), [], [])
    # A name at the file system's limit still leaves room for the temporary file's.
    longest = "m" * 251 + ".vqz"
    write_vqz(tmp_path / longest, graph, inputs, outputs)

    assert stat.S_IMODE((tmp_path / "new.vqz").stat().st_mode) == 0o640
    assert stat.S_IMODE(kept.stat().st_mode) == 0o604
    assert stat.S_IMODE(program.stat().st_mode) == 0o755
    assert (tmp_path / "link.vqz").is_symlink() and len(VQZImporter(str(kept)).run()[0]) == 0
    assert sorted(os.listdir(tmp_path)) == ["kept.vqz", "link.vqz", longest, "new.vqz", "program.vqz"]


def _rewrite(path, edit=None, drop=(), add=None, again=(), compression=zipfile.ZIP_STORED, text=json.dumps):
    """Copies the archive at `path` with its description edited and written out by `text`, members
    dropped, added or stored a second time under the same name, all members compressed with
    `compression`."""
    with zipfile.ZipFile(path) as source:
        members = {name: source.read(name) for name in source.namelist()}
    description = json.loads(members["model.json"])
    if edit:
        edit(description)
    written = text(description)
    members["model.json"] = written if isinstance(written, bytes) else written.encode()
    members.update(add or {})
    for name in drop:
        del members[name]
    with zipfile.ZipFile(path, "w", compression) as target:
        for name, data in members.items():
            _put(target, name, data)
        for name in again:
            with pytest.warns(UserWarning, match="Duplicate name"):
                _put(target, name, members[name])


def _pickled_array():
    buffer = io.BytesIO()
    np.save(buffer, np.array([{"a": 1}], dtype=object), allow_pickle=True)
    return buffer.getvalue()


def _npy_claiming(shape, data=bytes(16), descr="<f4"):
    """A NumPy file header that declares `shape` of `descr`, float32, followed by `data` (16 bytes)."""
    buffer = io.BytesIO()
    np.lib.format.write_array_header_1_0(buffer, {"descr": descr, "fortran_order": False, "shape": shape})
    return buffer.getvalue() + data


def _npy_of_header(text, length=None, data=b""):
    """A version 1 NumPy file whose header is `text`, padded as NumPy pads it or to `length` bytes,
    then `data`."""
    pad = -(len(text) + 11) % 64 if length is None else length - len(text) - 1
    header = text.encode("latin1") + b" " * pad + b"\n"
    assert length is None or len(header) == length
    return b"\x93NUMPY\x01\x00" + struct.pack("<H", len(header)) + header + data


def _entry_of(description, array_id):
    return next(e for e in description["data"] if array_id in e["arrays"])


def _placements(**places):
    def edit(description):
        for array_id, place in places.items():
            _entry_of(description, array_id)["arrays"][array_id] = place
    return edit


def _place(array_id, place):
    return _placements(**{array_id: place})


def _retype(array_id, dtype):
    return lambda d: _entry_of(d, array_id).update(dtype=dtype)


def _place_twice(d):
    d["data"][1]["arrays"]["a0"] = d["data"][0]["arrays"]["a0"]


# "a0" is the float32 scalar quant_scale of node 'in'; float32 arrays come first (data 0), 2 elements.
BAD_ARCHIVES = [
    ("missing description", dict(drop=["model.json"]), r"missing member 'model\.json'"),
    ("unknown top-level key", dict(edit=lambda d: d.update(extra=1)), r"model\.json: unknown key 'extra'"),
    ("missing top-level key", dict(edit=lambda d: d.pop("edges")), r"missing key 'edges'"),
    ("missing data key", dict(edit=lambda d: d.pop("data")), r"missing key 'data'"),
    ("unknown node key", dict(edit=lambda d: d["nodes"][0].update(attrs={})), r"node 0: unknown key 'attrs'"),
    ("unknown value tag", dict(edit=lambda d: d["nodes"][1]["record"].update(np_tensor={"blob": "a0"})),
     r"node 'w', key 'np_tensor': unknown key 'blob'"),
    ("missing array", dict(edit=lambda d: d["data"][0]["arrays"].pop("a0")),
     r"node 'in', key 'quant_scale': missing array 'a0'"),
    ("missing data member", dict(drop=["data/0.bin"]), r"data 0: missing member data/0\.bin"),
    ("array past its member", dict(edit=_place("a0", [2, []])),
     r"array 'a0' of shape \[\] at element 2 reaches past the 2 elements of member data/0\.bin"),
    ("huge declared shape", dict(edit=_place("a0", [0, [100_000, 1_000_000]])),
     r"array 'a0' of shape \[100000, 1000000\] at element 0 reaches past"),
    ("negative size", dict(edit=_place("a0", [0, [-1]])), r"array 'a0' has no valid offset and shape"),
    # No elements, yet NumPy cannot make arrays of these shapes.
    ("empty array of huge shape", dict(edit=_place("a0", [0, [0, 2**62]])),
     r"data 0: array 'a0' of shape \[0, 4611686018427387904\] is too big for NumPy to make"),
    ("empty array of huge sizes", dict(edit=_place("a0", [0, [2**40, 2**40, 0]])),
     r"array 'a0' of shape \[1099511627776, 1099511627776, 0\] is too big for NumPy to make"),
    ("no shape", dict(edit=_place("a0", 0)), r"array 'a0' is not an \[offset, shape\] pair"),
    ("placed twice", dict(edit=_place_twice), r"array 'a0' is placed twice"),
    ("overlapping arrays", dict(edit=_place("a0", [1, []])), r"data 0: arrays 'a0' and 'a3' overlap, sharing elements"),
    ("partial elements", dict(add={"data/0.bin": bytes(5)}), r"member data/0\.bin holds 5 bytes, not whole"),
    ("elements past its arrays", dict(add={"data/0.bin": bytes(12)}),
     r"member data/0\.bin holds 12 bytes, more than the 8 its arrays use"),
    ("scalar of two elements", dict(edit=_placements(a0=[0, [2]], a3=[2, [0]])),
     r"node 'in', key 'quant_scale': scalar 'a0' is stored with shape \(2,\)"),
    ("big-endian element type", dict(edit=_retype("a0", ">f4")),
     r"data 0: element type '>f4' is not little-endian, the byte order data is stored in"),
    ("object element type", dict(edit=_retype("a0", "|O")), r"data 0: element type '\|O' is not stored as plain"),
    ("record element type", dict(edit=_retype("a0", "f2,f2")), r"element type 'f2,f2' is not stored as plain"),
    ("unknown data element type", dict(edit=_retype("a0", "float7")), r"data 0: unknown element type 'float7'"),
    ("unknown element type", dict(edit=lambda d: d["nodes"][1]["record"].update(datatype={"dtype": "int7"})),
     r"unknown element type 'int7'"),
    ("element type not a name", dict(edit=lambda d: d["nodes"][1]["record"].update(
        datatype={"dtype": [["a", "O"]]})), r"unknown element type \[\['a', 'O'\]\]"),
    ("deep record value", dict(edit=lambda d: d["nodes"][0]["record"].update(shape=nested(65))),
     r"node 'in', key 'shape': lists nest deeper than 64 levels"),
    ("node listed twice", dict(edit=lambda d: d["nodes"].append(d["nodes"][0])), r"node 'in' is listed twice"),
    # Two members of one name: one reader would take the first, another the last.
    ("description stored twice", dict(again=["model.json"]), r"member model\.json is stored more than once"),
    ("data member stored twice", dict(again=["data/0.bin"]), r"member data/0\.bin is stored more than once"),
    ("edge to no node", dict(edit=lambda d: d["edges"].append(["w", "ghost"])), r"'ghost', which is not a node"),
    ("output no node", dict(edit=lambda d: d.update(outputs=["ghost"])), r"outputs names 'ghost'"),
    ("other format", dict(edit=lambda d: d.update(format="onnx")), r"format is 'onnx'"),
    ("newer version", dict(edit=lambda d: d.update(version=3)), r"unsupported version 3"),
]

# The same archive in the first version's layout; "a0" is then arrays/a0.npy.
BAD_VERSION_1_ARCHIVES = [
    ("missing array", dict(drop=["arrays/a0.npy"]), r"missing array 'a0' \(member arrays/a0\.npy\)"),
    ("pickled array", dict(add={"arrays/a0.npy": _pickled_array()}), r"arrays/a0\.npy"),
    ("huge declared shape", dict(add={"arrays/a0.npy": _npy_claiming((100_000_000_000,))}),
     r"member arrays/a0\.npy is not a NumPy array file: its header declares shape \(100000000000,\) of "
     r"float32 \(400000000000 bytes\), but 16 bytes of data follow"),
    ("short data", dict(add={"arrays/a0.npy": _npy_claiming((5,))}), r"20 bytes\), but 16 bytes"),
    ("scalar of two elements", dict(add={"arrays/a0.npy": _npy_claiming((2,), bytes(8))}),
     r"node 'in', key 'quant_scale': scalar 'a0' is stored with shape \(2,\)"),
    ("array file stored twice", dict(again=["arrays/a0.npy"]), r"member arrays/a0\.npy is stored more than once"),
    ("empty array of huge shape", dict(add={"arrays/a0.npy": _npy_claiming((0, 2**62), b"")}),
     r"arrays/a0\.npy is not a NumPy array file: its header declares shape \(0, 4611686018427387904\) of "
     r"float32, too big for NumPy to make"),
    ("record element type", dict(add={"arrays/a0.npy": _npy_claiming((1,), b"\xff" * 4, [("a", "<U1")])}),
     r"member arrays/a0\.npy is not a NumPy array file: its element type \[\('a', '<U1'\)\] is not stored as "
     r"plain data"),
    ("version 1 with data", dict(edit=lambda d: d.update(data=[])), r"model\.json: unknown key 'data'"),
    # Damaged headers that NumPy's parser fails on with errors other than ValueError.
    ("header cut short", dict(add={"arrays/a0.npy": _npy_of_header("{'descr': '<f4', 'shape': (1,")}),
     r"member arrays/a0\.npy is not a NumPy array file: \('(unexpected )?EOF in multi-line statement'"),
    ("list as a header key", dict(add={"arrays/a0.npy": _npy_of_header("{[1]: 2}")}),
     r"member arrays/a0\.npy is not a NumPy array file: unhashable type: 'list'"),
    ("negative size", dict(add={"arrays/a0.npy": _npy_claiming((-1,))}),
     r"member arrays/a0\.npy is not a NumPy array file: its header declares shape \(-1,\), with a negative size"),
]


@pytest.mark.parametrize("version, change, message",
                         [(2, *case[1:]) for case in BAD_ARCHIVES] + [(1, *case[1:]) for case in BAD_VERSION_1_ARCHIVES],
                         ids=[case[0] for case in BAD_ARCHIVES] + [f"v1 {case[0]}" for case in BAD_VERSION_1_ARCHIVES])
def test_bad_archives_are_refused_by_name(tmp_path, version, change, message):
    path, graph, inputs, outputs = written_model(tmp_path, version)
    _rewrite(path, **change)
    with pytest.raises(ValueError, match=message) as error:
        VQZImporter(str(path)).run()
    assert str(path) in str(error.value)


def _patch_member(path, member, method=None, encrypted=False, size=None, crc=None, compressed=None,
                  version=None, utf8_name=None):
    """Marks `member` in both its local header and the central directory as compressed with `method`,
    as encrypted, as holding `size` bytes of CRC-32 `crc` in `compressed` bytes, as needing zip
    `version` (in tenths) to be extracted, or as named `utf8_name` (bytes as long as its name) under
    the UTF-8 flag, as another zip writer might."""
    raw = bytearray(path.read_bytes())
    at = raw.index(b"PK\x01\x02")
    while raw[at:at + 4] == b"PK\x01\x02":
        name_len, extra_len, comment_len = struct.unpack_from("<HHH", raw, at + 28)
        if raw[at + 46:at + 46 + name_len] == member.encode():
            local = struct.unpack_from("<I", raw, at + 42)[0]
            # Both headers hold flags, method, time, date, CRC-32, compressed and uncompressed size.
            for flags in (at + 8, local + 6):
                if version is not None:
                    struct.pack_into("<H", raw, flags - 2, version)
                if utf8_name is not None:
                    raw[flags + 1] |= 0x08
                if method is not None:
                    struct.pack_into("<H", raw, flags + 2, method)
                if encrypted:
                    raw[flags] |= 1
                if crc is not None:
                    struct.pack_into("<I", raw, flags + 8, crc)
                if compressed is not None:
                    struct.pack_into("<I", raw, flags + 12, compressed)
                if size is not None:
                    struct.pack_into("<I", raw, flags + 16, size)
            if utf8_name is not None:
                raw[at + 46:at + 46 + name_len] = raw[local + 30:local + 30 + name_len] = utf8_name
        at += 46 + name_len + extra_len + comment_len
    path.write_bytes(bytes(raw))


@contextlib.contextmanager
def _recursion_limit(limit=1000):
    """Python's own recursion limit, which TensorFlow raises once imported."""
    before = sys.getrecursionlimit()
    sys.setrecursionlimit(limit)
    try:
        yield
    finally:
        sys.setrecursionlimit(before)


def _refused(path, message, limit=math.inf):
    """Reads the archive at `path`: it must be refused with `message`, naming the archive, within a
    deadline and while the memory in use stays under `limit` bytes."""
    tracemalloc.start()
    try:
        with time_limit(60), pytest.raises(ValueError, match=message) as error:
            VQZImporter(str(path)).run()
        peak = tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()
    assert str(path) in str(error.value)
    assert peak < limit, peak


@pytest.mark.parametrize("version, member, data, places, message", [
    (1, "arrays/a0.npy", _npy_claiming((250_000_000,)), None,
     r"member arrays/a0\.npy is not a NumPy array file: its header declares 1000000000 bytes of data, but the "
     r"member does not hold them"),
    (2, "data/0.bin", bytes(16), dict(a0=[0, [250_000_000]], a3=[250_000_000, [0]]),
     r"member data/0\.bin holds 16 bytes, not the 1000000000 it states"),
    # A gap up to the one element used, which the reader reads past until the member runs out.
    (2, "data/0.bin", bytes(16), dict(a0=[249_999_999, []], a3=[0, [0]]),
     r"member data/0\.bin holds 16 bytes, not the 1000000000 it states"),
], ids=["v1", "v2", "v2 gap"])
def test_member_stating_more_than_it_holds_allocates_nothing(tmp_path, version, member, data, places, message):
    # The sizes in the archive's directory are no more to be trusted than the description.
    path, graph, inputs, outputs = written_model(tmp_path, version)
    if version == 1:
        stated = 1_000_000_000 + len(data) - 16
    else:
        _rewrite(path, edit=_placements(**places))
        stated = 1_000_000_000
    _rewrite(path, add={member: data}, compression=zipfile.ZIP_DEFLATED)
    _patch_member(path, member, size=stated)
    _refused(path, message, 50_000_000)


@pytest.mark.parametrize("compression, message", [
    (None, r"member data/0\.bin is stored uncompressed, yet states 4294967295 bytes stored for 8"),
    # The stored bytes are read no further than the file reaches, and the stream ends where the
    # member does: the model reads back.
    (zipfile.ZIP_DEFLATED, None),
    (zipfile.ZIP_BZIP2, None),
    (zipfile.ZIP_LZMA, None),
], ids=["stored", "deflate", "bzip2", "lzma"])
def test_member_stating_a_huge_compressed_size_allocates_nothing(tmp_path, compression, message):
    path, graph, inputs, outputs = written_model(tmp_path, 2)
    if compression is not None:
        _rewrite(path, compression=compression)
    _patch_member(path, "data/0.bin", compressed=0xFFFFFFFF)
    if message is not None:
        _refused(path, message, 1_000_000)
        return
    def read():
        try:
            return VQZImporter(str(path)).run()[0]
        except ValueError as error:
            # zipfile's own check of where members end, in Python 3.13 and the fixes of earlier ones
            assert "cannot be read: Overlapped entries: 'data/0.bin' (possible zip bomb)" in str(error)
            return None

    read, peak = _peak_of(read)
    assert read is None or list(read.nodes) == list(graph.nodes) and same_value(graph.nodes["w"]["np_tensor"],
                                                                                read.nodes["w"]["np_tensor"])
    assert peak < 1_000_000, peak


def _peak_of(call):
    """What call() returns, and the tracemalloc peak while it runs."""
    tracemalloc.start()
    try:
        return call(), tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()


def _placed_archive(path, places, used, size):
    """An archive at `path` of one float32 member of `size` zero bytes, deflated to far less, in
    which `places` places arrays, with one node for each array id of `used`."""
    description = {"format": "vqz", "version": 2, "edges": [], "inputs": [], "outputs": [],
                   "nodes": [{"name": f"n{i}", "record": {"np_tensor": {"array": array_id}}}
                             for i, array_id in enumerate(used)],
                   "data": [{"dtype": "<f4", "arrays": places}]}
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as archive:
        _put(archive, "model.json", json.dumps(description))
        _put(archive, "data/0.bin", bytes(size))
    return path


@pytest.mark.parametrize("places, message", [
    ({f"p{i}": [0, [4 << 20]] for i in range(200)}, "data 0: arrays 'p0' and 'p1' overlap, sharing elements"),
    ({f"p{i}": [(199 - i) * 1000, [(4 << 20) - (199 - i) * 1000]] for i in range(200)},
     "data 0: arrays 'p199' and 'p198' overlap, sharing elements"),
], ids=["in order", "out of order"])
def test_overlapping_placements_are_refused_before_anything_is_allocated(tmp_path, places, message):
    # 200 placements over one member of 16 MiB of zeros, a 17 kB archive, and one node that uses
    # one of them.
    path = _placed_archive(tmp_path / "m.vqz", places, ["p7"], 16 << 20)
    assert path.stat().st_size < 20_000
    _refused(path, message, 4 << 20)


def test_only_the_arrays_that_records_name_are_allocated(tmp_path):
    # 200 arrays of 256 kB side by side (50 MiB of zeros, a 50 kB archive), of which one is used.
    places = {f"p{i}": [i << 16, [1 << 16]] for i in range(200)}
    path = _placed_archive(tmp_path / "m.vqz", places, ["p100"], 200 << 18)
    with time_limit(60):
        (graph, _, _), peak = _peak_of(VQZImporter(str(path)).run)
    assert same_value(np.zeros(1 << 16, np.float32), graph.nodes["n0"]["np_tensor"])
    assert peak < 8 << 20, peak


def test_placements_that_no_record_names_cost_little_beyond_the_description(tmp_path):
    count = 100_000
    places = {"used": [0, [4]], **{f"unused{i}": [4, [0]] for i in range(count)}}
    path = _placed_archive(tmp_path / "m.vqz", places, ["used"], 16)
    with zipfile.ZipFile(path) as archive:
        text = archive.read("model.json")
    parsed = _peak_of(lambda: json.loads(text))[1]
    peak = _peak_of(VQZImporter(str(path)).run)[1]
    assert peak - parsed < 100 * count, (peak, parsed)


EXPANSION = 32 << 20  # zeros after a member's own bytes; they compress to a few kB or less


@pytest.mark.parametrize("compression", [zipfile.ZIP_DEFLATED, zipfile.ZIP_BZIP2, zipfile.ZIP_LZMA],
                         ids=["deflate", "bzip2", "lzma"])
@pytest.mark.parametrize("member, stated, message", [
    ("model.json", "its own", r"member model\.json holds more than the \d+ bytes it states"),
    ("data/0.bin", "its own", r"member data/0\.bin holds more than the 8 bytes it states"),
    ("data/0.bin", "all", rf"member data/0\.bin holds {EXPANSION + 8} bytes, more than the 8 its arrays use"),
], ids=["description", "data", "data stating all"])
def test_member_expanding_past_what_it_states_or_uses(tmp_path, compression, member, stated, message):
    # A small archive whose member expands to tens of MB: reading it stays within a few MB, the
    # model's own size being a few kB. Stating the member's own size and checksum is the hardest
    # case: a reader that stops at the stated size without looking further finds nothing wrong.
    path, graph, inputs, outputs = written_model(tmp_path, 2)
    with zipfile.ZipFile(path) as archive:
        own = archive.read(member)
    _rewrite(path, add={member: own + bytes(EXPANSION)}, compression=compression)
    if stated == "its own":
        _patch_member(path, member, size=len(own), crc=zlib.crc32(own))
    assert path.stat().st_size < 40_000
    _refused(path, message, 5_000_000)


# What a decompressor holds besides its output: LZMA's dictionary (8 MiB as zipfile writes the
# stream), and bzip2's 100 kB and 4 bytes for each byte of its 900 kB blocks, as its manual states.
WORKING_MEMORY = {zipfile.ZIP_DEFLATED: 0, zipfile.ZIP_BZIP2: 100_000 + 4 * 900_000, zipfile.ZIP_LZMA: 8 << 20}


@pytest.mark.parametrize("compression", [zipfile.ZIP_DEFLATED, zipfile.ZIP_BZIP2, zipfile.ZIP_LZMA],
                         ids=["deflate", "bzip2", "lzma"])
@pytest.mark.parametrize("record, copies", [
    (dict(np_tensor=np.zeros(16 << 20, np.uint8)), 1),
    # Its text is decoded and parsed, which holds it once more.
    (dict(text="x" * (16 << 20)), 2),
], ids=["array", "description"])
def test_a_compressed_member_is_read_in_about_the_memory_it_states(tmp_path, compression, record, copies):
    # 16 MiB that compress to a few kB: decompressed a chunk at a time into what holds them, not
    # into a piece as large as the member, which would then be copied or joined. Beyond that, the
    # decompressor's working memory and a few chunks: the decompressor gathers a chunk of output
    # in blocks and joins them, and the chunk is copied into place.
    size = 16 << 20
    path = tmp_path / "m.vqz"
    write_vqz(path, _small_graph(**record), [], [])
    _rewrite(path, compression=compression)
    if "np_tensor" in record:
        # The array grows as its bytes arrive, in place where the system can (NumPy's resize); from
        # NumPy 2.5 on tracemalloc counts such a resize as a new block beside the old one, so the
        # memory the process really takes is measured.
        peak = _resident_growth_of_reading(path)
    else:
        peak = _peak_of(VQZImporter(str(path)).run)[1]
    # What is read is held at least once: less would be a measure that missed it.
    assert size <= peak < copies * size + WORKING_MEMORY[compression] + (4 << 20), peak / size


JUNK = 1 << 21  # items of a list that a description holds where the format allows none
MANY = 1 << 20  # nodes of a description that lists many
NAME_BYTES = 12  # what a node costs a refusal, at most: the hash of its name the check keeps, and room around it


def _deep(depth, inner):
    for _ in range(depth):
        inner = [inner]
    return inner


def _record_of_in(**values):
    return lambda d: d["nodes"][0]["record"].update(values)


def _then_edges(edit):
    """`edit`, with many edges after the nodes: a fault in a node that the check lets through costs
    their parse."""
    return lambda d: edit(d) or d.update(edges=[["in", "w"]] * JUNK)


def _with_many_nodes(edit=lambda d: None, then="", end=b""):
    """The description edited by `edit`, as text whose nodes end in MANY more of short names (each
    name kept by the check) and `then`, with `end` (bytes) before the object's end."""
    def text(d):
        edit(d)
        nodes = "".join(f', {{"name": "n{index}", "record": {{}}}}' for index in range(MANY)) + then
        written = json.dumps(d)
        assert '}], "edges"' in written
        return written.replace('}], "edges"', "}" + nodes + '], "edges"', 1).encode()[:-1] + end + b"}"
    return text


def _edited_text(old, new, **values):
    """The description with `values` at the top level, as text whose first `old` is made `new`."""
    def edit(d):
        text = json.dumps({**d, **values})
        assert old in text
        return text.replace(old, new, 1)
    return edit


# Descriptions of a few MiB of text whose parsed values would take 20 times as much, and how each
# is refused. The edit of the description, or its text made from the edited description's text.
REFUSED_DESCRIPTIONS = [
    ("unknown top-level key", lambda d: d.update(x=[{}] * JUNK), r"model\.json: unknown key 'x'"),
    # Of the keys the format does not know, the first is kept.
    ("many unknown top-level keys", lambda d: d.update({f"x{index}": 0 for index in range(JUNK // 4)}),
     r"model\.json: unknown key 'x0'$"),
    ("list for an object", lambda d: [d] + [[]] * JUNK, r"model\.json must be a JSON object"),
    ("string for an object", lambda d: json.dumps("x" * (4 * JUNK)), r"model\.json must be a JSON object"),
    ("unknown node key", lambda d: d["nodes"][0].update(x=[[]] * JUNK), r"node 0: unknown key 'x'"),
    ("nodes of no name", lambda d: d.update(nodes=[{}] * JUNK), r"node 0: missing key 'name'"),
    ("unknown value tag", _record_of_in(k={"blob": [[]] * JUNK}), r"node 'in', key 'k': unknown key 'blob'"),
    ("two value tags", _record_of_in(k={"array": "a0", "tuple": [[]] * JUNK}),
     r"node 'in', key 'k': a tagged value needs exactly one key, not \['array', 'tuple'\]"),
    ("array id not a string", _record_of_in(k={"array": [[]] * JUNK}),
     r"node 'in', key 'k': array id \[\[\], \[\], \[\], \[\], \[\], \[\], \[\], \[\], \.\.\.\] is not a string"),
    ("lists too deep", _record_of_in(k=_deep(64, [[]] * JUNK)), r"node 'in', key 'k': lists nest deeper than 64"),
    # Many lists at the 64th level, each holding one level more.
    ("lists one level too deep", _record_of_in(k=_deep(63, [[]] * JUNK)),
     r"node 'in', key 'k': lists nest deeper than 64 levels"),
    # Faults a tagged value shows by its key and its value's kind, whatever that value holds.
    ("unknown value tag of a string", _then_edges(_record_of_in(k={"blob": "a0"})),
     r"node 'in', key 'k': unknown key 'blob'$"),
    ("tuple of a string", _then_edges(_record_of_in(k={"tuple": "a0"})), r"node 'in', key 'k': a tuple must hold a list"),
    ("array id a number", _then_edges(_record_of_in(k={"scalar": 0})), r"node 'in', key 'k': array id 0 is not a string"),
    ("element type a number", _then_edges(_record_of_in(k={"type": 8})), r"node 'in', key 'k': unknown element type 8"),
    ("value tag given twice", _edited_text('{"scalar": "a0"}', '{"scalar": "a0", "scalar": "a0"}',
                                           edges=[["in", "w"]] * JUNK),
     r"node 'in', key 'quant_scale': a tagged value needs exactly one key, not \['scalar', 'scalar'\]"),
    # A list too long for an expression to match whole, which would keep a record of every item.
    ("long flat list", _record_of_in(k=[0.5] * JUNK, z={"blob": "a0"}), r"node 'in', key 'z': unknown key 'blob'"),
    # Integers past the digits Python reads, whose parse fails only after what comes before them (in Python's
    # words, which name no unit on 3.9).
    ("integer of many digits", _edited_text('"op"', '"k": [' + "[], " * JUNK + "1" + "0" * 5000 + '], "op"'),
     r"member model\.json cannot be read: Exceeds the limit \(4300( digits)?\)"),
    ("nodes an object", lambda d: d.update(nodes={"x": [[]] * JUNK}), r"nodes must be a list"),
    ("name of lists", lambda d: d["nodes"][0].update(name=[[]] * JUNK), r"node 0: name \[\[\], .*\] is not a string"),
    ("record of lists", lambda d: d["nodes"][0].update(record=[[]] * JUNK), r"node 'in': record must be a JSON object"),
    # The node listed again is walked token by token (its record first); the edges after it are many.
    ("node listed twice", lambda d: {**d, "nodes": d["nodes"] + [{"record": {}, "name": "in"}],
                                     "edges": [["in", "w"]] * JUNK}, r"node 'in' is listed twice"),
    # Matched whole by the expression, as the writer lays a node out.
    ("node listed twice, matched whole", lambda d: {**d, "nodes": d["nodes"] + [{"name": "in", "record": {}}],
                                                    "edges": [["in", "w"]] * JUNK}, r"node 'in' is listed twice"),
    ("node key given twice", _edited_text('"name": "in"', '"name": "in", "name": "in"', edges=[["in", "w"]] * JUNK),
     r"node 0: key 'name' is given twice"),
    ("top-level key given twice", lambda d: '{"format": "vqz", ' + json.dumps({**d, "edges": [["in", "w"]] * JUNK})[1:],
     r"model\.json: key 'format' is given twice"),
    ("tagged values of no key", _record_of_in(k=[{}] * JUNK),
     r"node 'in', key 'k': a tagged value needs exactly one key, not \[\]"),
    ("tuple of an object", _record_of_in(k={"tuple": {"x": [[]] * JUNK}}),
     r"node 'in', key 'k': a tuple must hold a list"),
    ("edges of no pairs", lambda d: d.update(edges=[[]] * JUNK), r"edge \[\] is not a \[producer, consumer\] pair"),
    ("edges to no node", lambda d: d.update(edges=[["in", "ghost"]] * JUNK),
     r"edge \['in', 'ghost'\] names 'ghost', which is not a node"),
    # After a batch of sound ones: every batch is looked up, the last and the others.
    ("edge to no node after a batch of sound ones",
     lambda d: d.update(edges=[["in", "w"]] * 2048 + [["in", "ghost"]] + [["in", "w"]] * JUNK),
     r"edge \['in', 'ghost'\] names 'ghost', which is not a node$"),
    ("edges to no node, met first", lambda d: {"edges": [["in", "ghost"]] * JUNK,
                                               **{key: d[key] for key in d if key != "edges"}},
     r"edge \['in', 'ghost'\] names 'ghost', which is not a node"),
    ("inputs of no names", lambda d: d.update(inputs=[[]] * JUNK), r"inputs holds \[\], which is not a node name"),
    # Escaped names are walked a token at a time, and read as the parse reads them.
    ("edges to no node, walked",
     lambda d: json.dumps({**d, "edges": [["in", "ghost"]] * JUNK}).replace('"ghost"', '"\\u0067host"'),
     r"edge \['in', 'ghost'\] names 'ghost', which is not a node"),
    ("inputs to no node", lambda d: d.update(inputs=["ghost"] * JUNK), r"inputs names 'ghost', which is not a node"),
    ("outputs to no node, met first", lambda d: {"outputs": ["ghost"] * JUNK,
                                                 **{key: d[key] for key in d if key != "outputs"}},
     r"outputs names 'ghost', which is not a node"),
    ("unknown data key", lambda d: d["data"][0].update(x=[[]] * JUNK), r"data 0: unknown key 'x'"),
    ("data of lists", lambda d: d["data"].insert(0, [[]] * JUNK), r"data 0 must be a JSON object"),
    ("element type null", _then_edges(lambda d: d["data"][0].update(dtype=None)),
     r"data 0: element type None is not a string$"),
    ("element type of lists", lambda d: d["data"][0].update(dtype=[[]] * JUNK),
     r"data 0: element type \[\[\], .*\] is not a string"),
    ("arrays of lists", lambda d: d["data"][0].update(arrays=[[]] * JUNK), r"data 0: arrays must be a JSON object"),
    # Shown to eight items, and what follows them passed over.
    ("shape of many sizes", lambda d: d["data"][0]["arrays"].update(a0=[0, list(range(20)) + ["x"]]),
     r"data 0: array 'a0' has no valid offset and shape: \[0, \[0, 1, 2, 3, 4, 5, 6, 7, \.\.\.\]\]"),
    # Shown four levels deep, where the message ends it.
    ("placement nested deeply", lambda d: d["data"][0]["arrays"].update(a0=[1, _deep(6, [1])] + [[]] * JUNK),
     r"data 0: array 'a0' is not an \[offset, shape\] pair"),
    ("other version", lambda d: d.update(version=[[]] * JUNK), r"unsupported version \[\[\], .*\]$"),
    ("other format", lambda d: d.update(format=[[]] * JUNK), r"format is \[\[\], \[\], .*\], not 'vqz'"),
    # Rules that depend on the version, given before the data or after it, and keys that are missing.
    ("version of no data given data", _then_edges(lambda d: d.update(version=1)), r"model\.json: unknown key 'data'$"),
    ("version of no data given last", _then_edges(lambda d: d.update(version=d.pop("version") - 1)),
     r"model\.json: unknown key 'data'$"),
    ("version a number unknown", _then_edges(lambda d: d.update(version=3)), r"unsupported version 3$"),
    ("format a string unknown", _then_edges(lambda d: d.update(format="zip")), r"format is 'zip', not 'vqz'$"),
    ("key missing", _then_edges(lambda d: d.__delitem__("inputs")), r"model\.json: missing key 'inputs'$"),
    ("data key missing", _then_edges(lambda d: d["data"][0].__delitem__("arrays")), r"data 0: missing key 'arrays'$"),
    # Every value where the format allows it, but no JSON: the text ends too soon.
    ("cut short", lambda d: json.dumps({**d, "edges": [["in", "w"]] * JUNK})[:-1],
     r"model\.json is not valid JSON: Expecting ',' delimiter"),
    ("text after the object", lambda d: json.dumps({**d, "edges": [["in", "w"]] * JUNK}) + " x",
     r"model\.json is not valid JSON: Extra data"),
    # Nesting far deeper than the parser can recurse.
    ("nested deeply", lambda d: "[" * 200_000 + "]" * 200_000, r"model\.json must be a JSON object"),
    ("value nested deeply",
     lambda d: json.dumps(d).replace('"op"', '"k": ' + "[" * 200_000 + "]" * 200_000 + ', "op"', 1),
     r"node 'in', key 'k': lists nest deeper than 64 levels"),
    ("version nested deeply", _edited_text('"version": 2', '"version": ' + "[" * 200_000 + "]" * 200_000),
     r"unsupported version \[\[\[\[\[\.\.\.\]\]\]\]\]$"),
    # A value refused unread, holding text that is no JSON at its end: every byte is walked, nothing kept.
    ("no JSON at the end of a value refused",
     _edited_text('"format"', '"x": [' + "[], " * JUNK + '{"a" b": 1}], "format"'),
     r"model\.json is not valid JSON: Expecting ':' delimiter"),
    # One size past what NumPy takes, and an integer past Python's digits, after the edges.
    ("shape of 65 sizes",
     lambda d: d["data"][0]["arrays"].update(a0=[0, [1] * 65]) or d.update(edges=[["in", "w"]] * JUNK),
     r"data 0: array 'a0' has no valid offset and shape: \[0, \[1, 1, 1, 1, 1, 1, 1, 1, \.\.\.\]\]"),
    ("integer of 4,500 digits", _edited_text('"a0": [0,', '"a0": [1' + "0" * 4499 + ",", edges=[["in", "w"]] * JUNK),
     r"member model\.json cannot be read: Exceeds the limit \(4300( digits)?\)"),
    # What the reader refuses after many nodes, whose names the check keeps to check the names given later.
    ("version unknown after many nodes", _with_many_nodes(lambda d: d.update(version=d.pop("version") + 1)),
     r"unsupported version 3$"),
    ("unknown key after many nodes", _with_many_nodes(end=b', "x": 1'), r"model\.json: unknown key 'x'$"),
    ("bytes no UTF-8 after many nodes", _with_many_nodes(end=b', "x": "\xff"'),
     r"model\.json is not valid JSON: 'utf-8' codec can't decode byte 0xff"),
    ("node listed twice after many nodes", _with_many_nodes(then=', {"name": "n7", "record": {}}'),
     r"node 'n7' is listed twice$"),
    ("edge to no node after many nodes", _with_many_nodes(lambda d: d["edges"].append(["n0", "ghost"])),
     r"edge \['n0', 'ghost'\] names 'ghost', which is not a node$"),
]


@pytest.mark.parametrize("edit, message", [case[1:] for case in REFUSED_DESCRIPTIONS],
                         ids=[case[0] for case in REFUSED_DESCRIPTIONS])
def test_a_description_the_reader_refuses_costs_about_its_text(tmp_path, edit, message):
    # Compressed to a few kB; refused on its bytes, before they are decoded: about its size.
    path, graph, inputs, outputs = written_model(tmp_path, 2)

    def text(description):
        edited = edit(description)
        return edited if isinstance(edited, (str, bytes)) else json.dumps(description if edited is None else edited)
    _rewrite(path, text=text, compression=zipfile.ZIP_BZIP2)
    with zipfile.ZipFile(path) as archive:
        data = archive.read("model.json")
    with pytest.raises(ValueError) as error:
        VQZImporter(str(path)).run()
    assert re.match(f"{re.escape(str(path))}: {message}", str(error.value)), str(error.value)
    assert "\n" not in str(error.value)
    # Resident memory, since tracemalloc counts the member's bytes twice where NumPy grows them in place.
    growth = _resident_growth_of_reading(path)
    size, names = len(data), data.count(b'"name"')
    del data
    assert growth < size + NAME_BYTES * names + WORKING_MEMORY[zipfile.ZIP_BZIP2] + (4 << 20), growth / size


def _resident_growth_of_reading(path):
    """How far a fresh process grows reading the archive at `path`, refused or not."""
    read = "try:\n    VQZImporter(sys.argv[1]).run()\nexcept ValueError:\n    pass  # a refusal: what it took counts too\n"
    return resident_growth("import sys\nfrom quorvane_vqz.vqz_importer import VQZImporter\n", read, path)[0]


# Reads the archive named first with the address space limited to what the process holds plus
# the MiB named second, and prints the refusal.
_READ_IN_LITTLE_MEMORY = """
import resource, sys
from quorvane_vqz.vqz_importer import VQZImporter
with open("/proc/self/status") as status:
    held = next(int(line.split()[1]) << 10 for line in status if line.startswith("VmSize:"))
resource.setrlimit(resource.RLIMIT_AS, (held + (int(sys.argv[2]) << 20), resource.RLIM_INFINITY))
try:
    VQZImporter(sys.argv[1]).run()
except ValueError as error:
    print(error)
"""


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="limits the memory of a Linux process")
@pytest.mark.parametrize("record, compression, message", [
    # Allocated whole, the file holding all its bytes; or grown as its bytes arrive.
    (dict(np_tensor=np.zeros(64 << 20, np.uint8)), None,
     r"member data/0\.bin cannot be read: 67108864 bytes of memory cannot be allocated"),
    (dict(np_tensor=np.zeros(64 << 20, np.uint8)), zipfile.ZIP_DEFLATED,
     r"member data/0\.bin cannot be read: 67108864 bytes of memory cannot be allocated"),
    # Wider elements: the size is counted in bytes, not elements (8 Mi of int64, 16 Mi of float32).
    (dict(np_tensor=np.zeros((2048, 4096), np.int64)), None,
     r"member data/0\.bin cannot be read: 67108864 bytes of memory cannot be allocated"),
    (dict(np_tensor=np.zeros(16 << 20, np.float32)), zipfile.ZIP_DEFLATED,
     r"member data/0\.bin cannot be read: 67108864 bytes of memory cannot be allocated"),
    # A description of a few MiB whose values take tens.
    (dict(lists=[[]] * (1 << 20)), None,
     r"member model\.json cannot be read: its \d+ bytes of JSON take more memory than can be allocated"),
], ids=["stored array", "compressed array", "stored int64 array", "compressed float32 array",
        "description"])
def test_reading_more_than_the_process_may_allocate_is_refused_by_size(tmp_path, record, compression, message):
    path = tmp_path / "m.vqz"
    write_vqz(path, _small_graph(**record), [], [])
    if compression is not None:
        _rewrite(path, compression=compression)
    result = subprocess.run([sys.executable, "-c", _READ_IN_LITTLE_MEMORY, str(path), "32"],
                            capture_output=True, text=True, timeout=120,
                            env=dict(os.environ, OPENBLAS_NUM_THREADS="1"))
    path.unlink()
    assert re.fullmatch(f"{re.escape(str(path))}: {message}\n", result.stdout), result.stdout + result.stderr


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="limits the memory of a Linux process")
def test_memory_running_out_while_the_graph_is_built_is_a_refusal(tmp_path):
    # A chain of 20,000 nodes, each with a small array of its own: stepped from no room to read the description to
    # room for the whole graph, every limit ends in the graph read or in one line naming the archive.
    g = nx.DiGraph()
    g.add_node("n0", op="input", output_shape=[1, 8])
    for i in range(1, 20_000):
        g.add_node(f"n{i}", op="relu", x=f"n{i - 1}", output_shape=[1, 8], np_tensor=np.full(8, i, np.float32))
        g.add_edge(f"n{i - 1}", f"n{i}")
    path = tmp_path / "chain.vqz"
    write_vqz(path, g, ["n0"], [f"n{len(g) - 1}"])
    outcomes = set()
    for headroom in range(4, 100, 4):
        result = subprocess.run([sys.executable, "-c", _READ_IN_LITTLE_MEMORY + "else:\n    print('read')\n",
                                 str(path), str(headroom)], capture_output=True, text=True, timeout=120,
                                env=dict(os.environ, OPENBLAS_NUM_THREADS="1"))
        assert (result.returncode, result.stderr) == (0, ""), (headroom, result.stderr)
        assert re.fullmatch(rf"(read|{re.escape(str(path))}: [^\n]+)\n", result.stdout), (headroom, result.stdout)
        outcomes.add(result.stdout.split(": ", 1)[-1])
        if result.stdout == "read\n":
            break
    assert "read\n" in outcomes and "the model it holds takes more memory than can be allocated\n" in outcomes, outcomes


@pytest.mark.parametrize("version, member, message", [
    (2, "model.json", r"member model\.json cannot be read: Bad CRC-32"),
    (2, "data/0.bin", r"member data/0\.bin cannot be read: Bad CRC-32"),
    (1, "arrays/a0.npy", r"member arrays/a0\.npy is not a NumPy array file: Bad CRC-32"),
])
def test_member_failing_its_checksum_is_refused(tmp_path, version, member, message):
    path, graph, inputs, outputs = written_model(tmp_path, version)
    _patch_member(path, member, crc=0)
    _refused(path, message)


def _stored_bytes(path, member):
    """The bytes of `member` as the archive file holds them, compressed."""
    with zipfile.ZipFile(path) as archive:
        info = archive.getinfo(member)
    raw = path.read_bytes()
    name_len, extra_len = struct.unpack_from("<HH", raw, info.header_offset + 26)
    start = info.header_offset + 30 + name_len + extra_len
    return raw[start:start + info.compress_size], start


def _cut_in_half(path):
    stream, start = _stored_bytes(path, "model.json")  # deflated, as the writer leaves it
    _patch_member(path, "model.json", compressed=len(stream) // 2)


def _corrupt_lzma(path):
    _rewrite(path, compression=zipfile.ZIP_LZMA)
    stream, start = _stored_bytes(path, "model.json")
    raw = bytearray(path.read_bytes())
    raw[start + len(stream) // 2] ^= 0xFF
    path.write_bytes(bytes(raw))


def _lzma_surplus_where_first_chunk_ends(path):
    """Stores arrays/a0.npy compressed with LZMA, holding 280 bytes more than it states, and its
    stated end just where the first chunk of compressed input that the reader takes runs out."""
    noise = np.random.default_rng(0).integers(0, 256, 1_100_000, np.uint8).tobytes()  # it does not compress
    count = 1_040_000
    for _ in range(20):  # a few rounds find the count whose stream ends its first chunk there
        content = _npy_claiming((count,), noise[:count], "|u1")
        _rewrite(path, add={"arrays/a0.npy": content + noise[count:count + 280]}, compression=zipfile.ZIP_LZMA)
        stream = _stored_bytes(path, "arrays/a0.npy")[0]
        # Version and length of the properties (4 bytes), the properties (5), then the stream.
        decoder = lzma.LZMADecompressor(lzma.FORMAT_RAW, filters=[{
            "id": lzma.FILTER_LZMA1, "lc": stream[4] % 9, "lp": stream[4] // 9 % 5, "pb": stream[4] // 45,
            "dict_size": int.from_bytes(stream[5:9], "little")}])
        reach = len(decoder.decompress(stream[9:9 + vqz_importer._CHUNK]))
        if reach == len(content):
            break
        count += reach - len(content)
    else:
        pytest.fail("no count found whose stream ends its first chunk where its content ends")
    _patch_member(path, "arrays/a0.npy", size=len(content), crc=zlib.crc32(content))


def _lzma_properties(lc, lp, pb):
    """A damage that stores the members with LZMA and states `lc`, `lp` and `pb` in the properties
    of model.json."""
    def damage(path):
        _rewrite(path, compression=zipfile.ZIP_LZMA)
        stream, start = _stored_bytes(path, "model.json")
        raw = bytearray(path.read_bytes())
        raw[start + 4] = (pb * 5 + lp) * 9 + lc  # after the version and the length of the properties
        path.write_bytes(bytes(raw))
    return damage


@pytest.mark.parametrize("version, damage, message", [
    (2, _cut_in_half, r"member model\.json holds \d+ bytes, not the \d+ it states"),
    (2, _corrupt_lzma, r"member model\.json cannot be read: Corrupt input data"),
    # Each within its range, but more literal bits together than LZMA decodes with.
    (2, _lzma_properties(4, 1, 0), r"member model\.json cannot be read: its LZMA properties are invalid"),
    # pb 5, the first properties byte past the range of lc, lp and pb: (pb * 5 + lp) * 9 + lc = 225.
    (2, _lzma_properties(0, 0, 5), r"member model\.json cannot be read: its LZMA properties are invalid"),
    # The decompressor has given all it can from the input it was handed, which tells nothing of
    # the input still to come.
    (1, _lzma_surplus_where_first_chunk_ends, r"member arrays/a0\.npy holds more than the \d+ bytes it states"),
], ids=["deflate cut to half", "corrupt lzma", "lzma literal bits past 4", "lzma properties byte 225",
        "lzma surplus where the first chunk ends"])
def test_damaged_compressed_member_is_refused_in_time(tmp_path, version, damage, message):
    path, graph, inputs, outputs = written_model(tmp_path, version)
    damage(path)
    _refused(path, message)


class _LzmaCompressor:
    """zipfile's compressor of LZMA members, with literal context bits `lc`, literal position bits
    `lp` and position bits `pb` of one's choosing: the stream follows zipfile's header, a version
    (2 bytes), the length of the properties (2 bytes, 5) and the properties, one byte for lc, lp
    and pb and four for the dictionary size."""

    DICTIONARY = 1 << 20

    def __init__(self, lc, lp, pb):
        self._stream = lzma.LZMACompressor(lzma.FORMAT_RAW, filters=[{
            "id": lzma.FILTER_LZMA1, "lc": lc, "lp": lp, "pb": pb, "dict_size": self.DICTIONARY}])
        self._header = struct.pack("<BBHBI", 9, 4, 5, (pb * 5 + lp) * 9 + lc, self.DICTIONARY)

    def compress(self, data):
        header, self._header = self._header, b""
        return header + self._stream.compress(data)

    def flush(self):
        header, self._header = self._header, b""
        return header + self._stream.flush()


# liblzma decodes with at most 4 literal bits, lc and lp together, and pb up to 4.
@pytest.mark.parametrize("version", [2, 1])
@pytest.mark.parametrize("lc, lp, pb", [(3, 0, 2), (4, 0, 0), (0, 4, 4)],
                         ids=["as zipfile writes", "lc 4", "lp 4, pb 4 (properties byte 216)"])
def test_lzma_members_of_any_properties_liblzma_decodes_are_read(tmp_path, monkeypatch, version, lc, lp, pb):
    path, graph, inputs, outputs = written_model(tmp_path, version)
    with monkeypatch.context() as patch:
        patch.setattr(zipfile, "LZMACompressor", lambda: _LzmaCompressor(lc, lp, pb))
        _rewrite(path, compression=zipfile.ZIP_LZMA)
    with zipfile.ZipFile(path) as archive:
        members = archive.namelist()
    for member in members:
        assert _stored_bytes(path, member)[0][4] == (pb * 5 + lp) * 9 + lc, member

    _assert_read_as_written(path, graph, inputs, outputs)


def _assert_read_as_written(path, graph, inputs, outputs):
    read, read_inputs, read_outputs = VQZImporter(str(path)).run()

    assert list(read.nodes) == list(graph.nodes) and (read_inputs, read_outputs) == (inputs, outputs)
    for name, record in graph.nodes(data=True):
        assert list(read.nodes[name]) == list(record), name
        for key, value in record.items():
            assert same_value(value, read.nodes[name][key]), (name, key)


def _text_array(code, version, byteorder="<"):
    """A damage that adds to node 'w' a value `text`: a string array of one character, `code`, kept
    in `byteorder` (version 1 only; version 2 stores little-endian)."""
    def damage(path):
        with zipfile.ZipFile(path) as archive:
            index = len(json.loads(archive.read("model.json")).get("data", ()))

        def edit(description):
            if version == 2:
                description["data"].append({"dtype": "<U1", "arrays": {"u": [0, []]}})
            description["nodes"][1]["record"]["text"] = {"scalar" if version == 1 else "array": "u"}
        if version == 1:
            member = {"arrays/u.npy": _npy_claiming((), struct.pack(byteorder + "I", code), byteorder + "U1")}
        else:
            member = {f"data/{index}.bin": struct.pack("<I", code)}
        _rewrite(path, edit=edit, add=member)
    return damage


def _record_of_w(**values):
    return lambda path: _rewrite(path, edit=lambda d: d["nodes"][1]["record"].update(values))


def _huge_node_twice(path):
    _rewrite(path, edit=lambda d: d["nodes"].extend([{"name": HUGE, "record": {}}] * 2))


def _local_header_naming(member, other):
    """A damage that names `other` in the local header of `member`, a name as long."""
    def damage(path):
        with zipfile.ZipFile(path) as archive:
            at = archive.getinfo(member).header_offset + 30
        raw = bytearray(path.read_bytes())
        assert raw[at:at + len(member)] == member.encode()
        raw[at:at + len(member)] = other.encode()
        path.write_bytes(bytes(raw))
    return damage


LONG_MEMBER = "data/" + "x" * 2000 + ".bin"


def _long_member_twice(path):
    _rewrite(path, add={LONG_MEMBER: b""}, again=[LONG_MEMBER])


def _huge_placed_id(path):
    _rewrite(path, edit=lambda d: d["data"][0]["arrays"].update({HUGE: 0}))


def _a0_header(text):
    """A damage that makes arrays/a0.npy a NumPy file of header `text` and no data."""
    return lambda path: _rewrite(path, add={"arrays/a0.npy": _npy_of_header(text)})


@pytest.mark.parametrize("version, damage, message", [
    # The zip directory, as zipfile reads it whole.
    (2, lambda path: _patch_member(path, "data/0.bin", version=64),
     "not a VQZ archive (its zip directory cannot be read: zip file version 6.4)"),
    (2, lambda path: _patch_member(path, "data/0.bin", utf8_name=b"data/\xff.bin"),
     "not a VQZ archive (its zip directory cannot be read: 'utf-8' codec can't decode byte 0xff in "
     "position 5: invalid start byte)"),
    (1, lambda path: _rewrite(path, add={"arrays/a0.npy": _npy_of_header(
        "{'descr': '<f4', 'fortran_order': False, 'shape': (" + "-" * 5000 + "1,), }")}),
     "member arrays/a0.npy is not a NumPy array file: its header nests too deeply to be read"),
    (1, lambda path: _rewrite(path, add={"arrays/a0.npy": _npy_of_header(
        "{'descr': '<f4', 'fortran_order': False, 'shape': " + "(" * 65 + "1," + ")" * 65 + ", }")}),
     "member arrays/a0.npy is not a NumPy array file: its header nests too deeply to be read"),
    # One level past MAX_DEPTH as the reader counts them, the header's dict being the first; parentheses
    # around an empty tuple, which NumPy would take for shape ().
    (1, _a0_header("{'descr': '<f4', 'fortran_order': False, 'shape': " + "(" * 64 + ")" * 64 + ", }"),
     "member arrays/a0.npy is not a NumPy array file: its header nests too deeply to be read"),
    # Runs of unary signs, each a level to Python's parser, spaces between them or not: unchecked, runs
    # of thousands overflow the parser's stack, a bare MemoryError on 3.9, 3.11 and 3.13 alike.
    *[(1, _a0_header(header), "member arrays/a0.npy is not a NumPy array file: its header nests too deeply to be "
       "read") for header in [
           "{'descr': '<f4', 'fortran_order': False, 'shape': (" + "-" * 8000 + "1,), }",
           "{'descr': '<f4', 'fortran_order': False, 'shape': (" + "+" * 8000 + "1,), }",
           "{'descr': '<f4', 'fortran_order': False, 'shape': (" + "~" * 8000 + "1,), }",
           "{'descr': '<f4', 'fortran_order': False, 'shape': (" + "-+~" * 2667 + "1,), }",
           "{'descr': '<f4', 'fortran_order': " + "-" * 8000 + "1, 'shape': (1,), }",
           "{'descr': '<f4', 'fortran_order': False, 'shape': (" + "--- " * 2400 + "1,), }"]],
    # Strings past the last code point, which NumPy holds but cannot give back.
    (2, _text_array(0xFFFFFFFF, 2),
     "node 'w', key 'text': array 'u' holds code point 0xffffffff, beyond the last one, 0x10ffff"),
    (2, _text_array(0x110000, 2),
     "node 'w', key 'text': array 'u' holds code point 0x110000, beyond the last one, 0x10ffff"),
    (1, _text_array(0xFFFFFFFF, 1),
     "node 'w', key 'text': array 'u' holds code point 0xffffffff, beyond the last one, 0x10ffff"),
    (1, _text_array(0x110000, 1, ">"),
     "node 'w', key 'text': array 'u' holds code point 0x110000, beyond the last one, 0x10ffff"),
    # Members whose names differ from what the zip directory states, or come twice.
    (2, _local_header_naming("data/0.bin", "data/1.bin"),
     "member data/0.bin cannot be read: File name in directory 'data/0.bin' and header b'data/1.bin' differ."),
    (2, _long_member_twice, f"member data/{'x' * 93}...{'x' * 95}.bin is stored more than once"),
    # Names and ids a MB long, shown cut short.
    (2, _huge_node_twice, f"node {SHOWN} is listed twice"),
    (2, _record_of_w(np_tensor={"array": HUGE}),
     f"node 'w', key 'np_tensor': missing array {SHOWN} (not placed in data)"),
    (1, _record_of_w(np_tensor={"array": HUGE}),
     f"node 'w', key 'np_tensor': missing array {SHOWN} (member arrays/h{'x' * 90}...{'x' * 94}t.npy)"),
    (2, _record_of_w(**{HUGE: {"blob": 1}}), f"node 'w', key {SHOWN}: unknown key 'blob'"),
    (2, _huge_placed_id, f"data 0: array {SHOWN} is not an [offset, shape] pair"),
], ids=["zip version 6.4", "utf-8 flag on another encoding", "npy header nesting deeply",
        "npy header nesting brackets deeply", "npy header nesting 65 deep", "npy header of 8000 minus signs",
        "npy header of 8000 plus signs", "npy header of 8000 tildes", "npy header of 8000 mixed signs",
        "npy header value of 8000 signs", "npy header of signs spaced apart", "code point 2**32-1",
        "code point 0x110000", "v1 code point 2**32-1", "v1 big-endian code point 0x110000",
        "local header naming another member", "long member name stored twice", "huge node name listed twice",
        "huge array id", "v1 huge array id", "huge record key", "huge array id placed"])
def test_hostile_archive_is_refused_in_a_short_message(tmp_path, version, damage, message):
    path, graph, inputs, outputs = written_model(tmp_path, version)
    damage(path)
    with time_limit(60), _recursion_limit(), pytest.raises(ValueError) as error:
        VQZImporter(str(path)).run()
    assert str(error.value) == f"{path}: {message}"
    assert len(message) < 500


# The longest header NumPy reads, and one nesting MAX_DEPTH deep as the reader counts it: the header's
# dict, then parentheses around an empty tuple, shape ().
@pytest.mark.parametrize("header, length", [
    ("{'descr': '<f4', 'fortran_order': False, 'shape': (), }", 10_000),
    ("{'descr': '<f4', 'fortran_order': False, 'shape': " + "(" * 63 + ")" * 63 + ", }", None),
], ids=["header of 10000 bytes", "header nesting 64 deep"])
def test_version_1_array_headers_at_the_readers_bounds_are_read(tmp_path, header, length):
    path, graph, inputs, outputs = written_model(tmp_path, 1)
    _rewrite(path, add={"arrays/a0.npy": _npy_of_header(header, length, struct.pack("<f", 1.5))})
    read = VQZImporter(str(path)).run()[0]
    assert same_value(np.float32(1.5), read.nodes["in"]["quant_scale"])


def _local_name_length(member, length):
    """A damage that makes the local header of `member` state a name of `length` bytes, so that the
    name read runs on into the member's data."""
    def damage(path):
        with zipfile.ZipFile(path) as archive:
            at = archive.getinfo(member).header_offset + 26
        raw = bytearray(path.read_bytes())
        struct.pack_into("<H", raw, at, length)
        path.write_bytes(bytes(raw))
    return damage


# zipfile and NumPy quote what they stumble on, as much of it as a hostile archive makes them read.
@pytest.mark.parametrize("version, damage, start", [
    (2, _local_name_length("data/0.bin", 0xFFFF),
     "member data/0.bin cannot be read: File name in directory 'data/0.bin' and header b'data/0.bin"),
    (1, _local_name_length("arrays/a0.npy", 0xFFFF),
     "member arrays/a0.npy is not a NumPy array file: File name in directory 'arrays/a0.npy' and header "
     'b"arrays/a0.npy\\x93NUMPY'),
    (1, lambda path: _rewrite(path, add={"arrays/a0.npy": _npy_of_header(
        "{'descr': '<f4', 'fortran_order': False, 'shape': (1" + "0" * 5_000 + ",), }")}),
     "member arrays/a0.npy is not a NumPy array file: Cannot parse header: \"{'descr': '<f4', "),
], ids=["local header name running on", "v1 local header name running on", "v1 header of a huge number"])
def test_what_a_library_quotes_from_a_hostile_archive_is_cut_short(tmp_path, version, damage, start):
    path, graph, inputs, outputs = written_model(tmp_path, version)
    damage(path)
    with pytest.raises(ValueError) as error:
        VQZImporter(str(path)).run()
    assert str(error.value).startswith(f"{path}: {start}")
    assert len(str(error.value)) < len(str(path)) + 500


# Each decompressor of the current layout, and the first version's array files.
@pytest.mark.parametrize("version, compression", [
    (2, None), (2, zipfile.ZIP_DEFLATED), (2, zipfile.ZIP_BZIP2), (2, zipfile.ZIP_LZMA), (1, None),
], ids=["as written", "deflate", "bzip2", "lzma", "v1"])
def test_an_archive_cut_anywhere_or_with_any_byte_spoilt_is_refused_by_name(tmp_path, version, compression):
    path, graph, inputs, outputs = written_model(tmp_path, version)
    if compression is not None:
        _rewrite(path, compression=compression)
    whole = path.read_bytes()
    damaged = tmp_path / "damaged.vqz"
    # Every cut loses the end of the zip directory; a spoilt byte may fall where nothing checks it.
    damages = [(whole[:cut], False) for cut in range(len(whole))]
    damages += [(whole[:at] + bytes([whole[at] ^ 0xA5]) + whole[at + 1:], True) for at in range(len(whole))]
    with time_limit(120):
        for data, may_pass in damages:
            damaged.write_bytes(data)
            try:
                VQZImporter(str(damaged)).run()
            except ValueError as error:
                message = str(error)
                assert message.startswith(f"{damaged}: ") and len(message) < len(str(damaged)) + 500, message
            else:
                assert may_pass, len(data)


@pytest.mark.parametrize("version, member", [(2, "model.json"), (2, "data/0.bin"), (1, "arrays/a0.npy")])
@pytest.mark.parametrize("patch, problem", [
    (dict(method=99), "uses compression method 99, which is not read"),
    (dict(encrypted=True), "is encrypted, which is not read"),
], ids=["unknown compression", "encrypted"])
def test_member_that_zipfile_cannot_read_is_refused_by_name(tmp_path, version, member, patch, problem):
    path, graph, inputs, outputs = written_model(tmp_path, version)
    _patch_member(path, member, **patch)
    with pytest.raises(ValueError) as error:
        VQZImporter(str(path)).run()
    assert str(error.value) == f"{path}: member {member} {problem}"


# The file, or the text of its model.json; where JSON is broken, the message is the one Python's
# parser gives, at the same line, column and character (not byte).
@pytest.mark.parametrize("content, message", [
    (b"not a zip", "not a zip file"),
    ("{nodes: ", r"model\.json is not valid JSON: Expecting property name enclosed in double quotes: line 1 "
                 r"column 2 \(char 1\)$"),
    ("x", r"model\.json is not valid JSON: Expecting value: line 1 column 1 \(char 0\)$"),
    # Python 3.13 names the comma itself, in words of its own.
    ('{"nodes": [{"name": "a", "record": {}},]}',
     r"model\.json is not valid JSON: (Expecting value: line 1 column 40 \(char 39\)|Illegal trailing comma before "
     r"end of array: line 1 column 39 \(char 38\))$"),
    ('{"format": "vqz",\n "nodes": [{"name": "\u00e9", "record": {"k": 1 2}}]}',
     r"model\.json is not valid JSON: Expecting ',' delimiter: line 2 column 44 \(char 61\)$"),
    # An escaped quote inside, an escaped backslash at the end.
    ('{"nodes": [], "format": "a\\"b\\\\" x}',
     r"model\.json is not valid JSON: Expecting ',' delimiter: line 1 column 34 \(char 33\)$"),
    # As a device such as /dev/zero, which zipfile reads without end.
    ("fifo", r"not a VQZ archive \(not a regular file\)"),
], ids=["not a zip", "not JSON", "no value", "comma before the end", "second line, not ASCII", "escapes", "pipe"])
def test_unreadable_archives(tmp_path, content, message):
    path = tmp_path / "m.vqz"
    if content == "fifo":
        os.mkfifo(path)
    elif isinstance(content, str):
        with zipfile.ZipFile(path, "w") as archive:
            _put(archive, "model.json", content.encode())
    else:
        path.write_bytes(content)
    with time_limit(10), pytest.raises(ValueError, match=message):
        QuorvaneOptimizer(str(path))


@pytest.mark.parametrize("value", [nested(64), (0, nested(63)), [("k", nested(62))]],
                         ids=["list", "tuple", "list of a tuple"])
def test_values_nesting_as_deep_as_the_format_allows_are_read(tmp_path, value):
    # 64 levels of lists and tuples, each walked by the check a token at a time.
    path = tmp_path / "m.vqz"
    write_vqz(path, _small_graph(deep=value), [], [])
    assert same_value(value, VQZImporter(str(path)).run()[0].nodes["n"]["deep"])


# -- The check of model.json's bytes against the reader --------------------------------------------
#
# Whatever the check refuses the reader must refuse in the same words, and what the reader reads the
# check must let through: each description is read with the check and with the check left out.


def _outcome(path):
    try:
        return VQZImporter(str(path)).run()
    except ValueError as error:
        return str(error)


def _identical(a, b):
    if type(a) is not type(b):
        return False
    if isinstance(a, np.ndarray):
        return a.dtype == b.dtype and a.shape == b.shape and a.tobytes() == b.tobytes()
    if isinstance(a, (list, tuple)):
        return len(a) == len(b) and all(map(_identical, a, b))
    return repr(a) == repr(b)


def _read_with_and_without_the_check(path, monkeypatch):
    """The graph or the refusal of the archive at `path`, read with the check of its description and
    without it; both must be the same."""
    checked = _outcome(path)
    with monkeypatch.context() as patch:
        patch.setattr(vqz_importer, "_check_layout", lambda data, error: None)
        unchecked = _outcome(path)
    if isinstance(checked, str) or isinstance(unchecked, str):
        return checked, unchecked
    (graph, inputs, outputs), (other, other_inputs, other_outputs) = checked, unchecked
    assert (list(graph.nodes), list(graph.edges), inputs, outputs) == (
        list(other.nodes), list(other.edges), other_inputs, other_outputs)
    for name, record in graph.nodes(data=True):
        assert list(record) == list(other.nodes[name])
        for key, value in record.items():
            assert _identical(value, other.nodes[name][key]), (name, key)
    return checked, unchecked


def _without(d, key):
    return {other: value for other, value in d.items() if other != key}


def _escaped_id(text):
    return text.replace('"a0": [', '"\\u0061\\u0030": [', 1)


def _renamed_id(d):
    d["data"][0]["arrays"]["\u00e90"] = d["data"][0]["arrays"].pop("a0")
    d["nodes"][0]["record"]["quant_scale"] = {"scalar": "\u00e90"}


# The issue's examples: what the reader reads the check lets through; what the reader refuses only
# once it is parsed, the check refuses in its words. None: read as written.
DESCRIPTIONS_READ_AND_REFUSED = [
    ("escaped array id", None, lambda d: _escaped_id(json.dumps(d)), None),
    ("array id not ASCII", _renamed_id, json.dumps, None),
    ("array id not ASCII, written as it is", _renamed_id, lambda d: json.dumps(d, ensure_ascii=False), None),
    ("unknown value tag of a string", _record_of_in(k={"blob": "a0"}), json.dumps,
     "node 'in', key 'k': unknown key 'blob'"),
    ("value tag given twice", None, lambda d: json.dumps(d).replace('{"scalar": "a0"}', '{"scalar": "a0", "scalar": "a0"}'),
     "node 'in', key 'quant_scale': a tagged value needs exactly one key, not ['scalar', 'scalar']"),
    ("data given twice", None, lambda d: json.dumps(d)[:-1] + ', "data": ' + json.dumps(d["data"]) + "}",
     "model.json: key 'data' is given twice"),
    ("data key given twice", None, lambda d: json.dumps(d).replace('"dtype": "<f4"', '"dtype": "<f4", "dtype": "<f4"'),
     "data 0: key 'dtype' is given twice"),
    ("record key given twice, the last counts", None,
     lambda d: json.dumps(d).replace('"op": "input"', '"op": {"array": "a0"}, "op": "input"'), None),
    ("record key given twice, the first no value", None,
     lambda d: json.dumps(d).replace('"op": "input"', '"op": {"blob": 1}, "op": "input"'),
     "node 'in', key 'op': unknown key 'blob'"),
    ("array placed twice, the last counts", None, lambda d: json.dumps(d).replace('"a0": [', '"a0": [7, []], "a0": [', 1),
     None),
    ("array placed twice, the first no placement", None,
     lambda d: json.dumps(d).replace('"a0": [', '"a0": [-1, []], "a0": [', 1),
     "data 0: array 'a0' has no valid offset and shape: [-1, []]"),
    # Keys past the first eight are shown as "..." in the order sorted.
    ("value of ten tags", _record_of_in(k={key: 1 for key in "jihgfedcba"}), json.dumps,
     "node 'in', key 'k': a tagged value needs exactly one key, not ['a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', ...]"),
    # Placements walked a token at a time (an escaped id), of as many sizes as NumPy takes and one more.
    ("shape of 64 sizes", None, lambda d: json.dumps(d).replace('"a0": [', '"\\u007a": [2, [' + "0, " * 63 + '0]], "a0": [', 1),
     None),
    ("shape of 65 sizes", None, lambda d: json.dumps(d).replace('"a0": [', '"\\u007a": [2, [' + "0, " * 64 + '0]], "a0": [', 1),
     "data 0: array 'z' has no valid offset and shape: [2, [0, 0, 0, 0, 0, 0, 0, 0, ...]]"),
    ("tuple beside another tag", _record_of_in(k={"array": "a0", "tuple": nested(65)}), json.dumps,
     "node 'in', key 'k': a tagged value needs exactly one key, not ['array', 'tuple']"),
    ("unknown key given twice", None, lambda d: json.dumps(d).replace('"format"', '"extra": 1, "extra": 1, "format"', 1),
     "model.json: unknown key 'extra'"),
    ("record key given twice, the first nesting too deep", None,
     lambda d: json.dumps(d).replace('"op": "input"', '"op": {"tuple": ' + json.dumps(nested(65)) + '}, "op": "input"'),
     "node 'in', key 'op': lists nest deeper than 64 levels"),
    # A value of a kind the format does not allow there, and no comma after it: parsing fails first.
    ("misplaced value and no comma", None, lambda d: json.dumps(d).replace('"data": [', '"data": ["x": ', 1),
     "model.json is not valid JSON: Expecting ',' delimiter"),
    ("no placement and no comma", None, lambda d: json.dumps(d).replace('"a0": [', '"a0": [0] [', 1),
     "model.json is not valid JSON: Expecting ',' delimiter"),
    ("no placement, and no key after the comma", None, lambda d: json.dumps(d).replace('"a0": [', '"a0": [0], [', 1),
     "model.json is not valid JSON: Expecting property name enclosed in double quotes"),
    ("misplaced value, and no value after the comma", None,
     lambda d: json.dumps(d).replace('"data": [', '"data": ["x", :', 1), "model.json is not valid JSON: Expecting value"),
    ("unknown tag, and no comma after it", None,
     lambda d: json.dumps(d).replace('"op": "input"', '"k": {"blob": 1} "op": "input"'),
     "model.json is not valid JSON: Expecting ',' delimiter"),
    ("unknown key of no value", None, lambda d: json.dumps(d).replace('"format"', '"extra": ], "format"', 1),
     "model.json is not valid JSON: Expecting value"),
    ("node of no record, and no comma after it", None,
     lambda d: json.dumps(d).replace('{"name": "w", ', '{"name": "w"} ', 1), "model.json is not valid JSON: Expecting ',' delimiter"),
    ("record before name, refused", lambda d: d["nodes"].__setitem__(1, {"record": {"k": {"tuple": 1}}, "name": "w"}),
     json.dumps, "node 'w', key 'k': a tuple must hold a list"),
    ("version of no data given data", lambda d: d.update(version=1), json.dumps, "model.json: unknown key 'data'"),
    ("version of no data given last", lambda d: d.update(version=d.pop("version") - 1), json.dumps,
     "model.json: unknown key 'data'"),
    ("version of no data given data the second does not allow", lambda d: d.update(version=1, data=[[]]), json.dumps,
     "model.json: unknown key 'data'"),
    ("version unknown, and no comma", None, lambda d: json.dumps(d).replace('"version": 2,', '"version": 3', 1),
     "model.json is not valid JSON: Expecting ',' delimiter"),
    ("version missing", lambda d: d.pop("version"), json.dumps, "model.json: missing key 'version'"),
    ("version a string", lambda d: d.update(version="2"), json.dumps, "unsupported version '2'"),
    # Shown as far as a message shows values: four levels, and four keys of an object.
    ("version nested deeply", lambda d: d.update(version=nested(6)), json.dumps, "unsupported version [[[[[...]]]]]"),
    ("version an object of five keys", lambda d: d.update(version=dict.fromkeys("abcde", 1)), json.dumps,
     "unsupported version {'a': 1, 'b': 1, 'c': 1, 'd': 1, ...}"),
    ("version a float", None, lambda d: json.dumps(d).replace('"version": 2', '"version": 2.0'),
     "unsupported version 2.0"),
    ("version true", None, lambda d: json.dumps(d).replace('"version": 2', '"version": true'),
     "unsupported version True"),
    ("format escaped", None, lambda d: json.dumps(d).replace('"vqz"', '"\\u0076qz"'), None),
    ("format another", lambda d: d.update(format="zip"), json.dumps, "format is 'zip', not 'vqz'"),
    ("data missing", lambda d: d.pop("data"), json.dumps, "model.json: missing key 'data'"),
    ("data entry missing its element type", lambda d: d["data"][0].pop("dtype"), json.dumps,
     "data 0: missing key 'dtype'"),
    ("data entry missing its arrays, and no comma", lambda d: d["data"][0].__delitem__("arrays"),
     lambda d: json.dumps(d).replace('"dtype": "<f4"}', '"dtype": "<f4"} 1', 1),
     "model.json is not valid JSON: Expecting ',' delimiter"),
    # A comma before the end, which Python 3.13 names in words and at a place of its own.
    ("trailing comma after edges matched whole", None,
     lambda d: json.dumps(d).replace('"]], "inputs"', '"] , ], "inputs"', 1), "model.json is not valid JSON"),
    ("trailing comma after a node walked", None, lambda d: json.dumps(d).replace(
        '{"name": "empty", "record": {}}]', '{"name": "empty", "record": {"\\u006b": 1}}, ]', 1),
     "model.json is not valid JSON"),
    ("trailing comma in a record", None,
     lambda d: json.dumps(d).replace('"quant_axis": 0}}', '"quant_axis": 0 ,}}', 1), "model.json is not valid JSON"),
    ("trailing comma in a placement's object", None,
     lambda d: json.dumps(d).replace('"a3": [1, [1]]}', '"a3": [1, [1]], }', 1), "model.json is not valid JSON"),
    ("trailing comma after a value refused", None,
     lambda d: json.dumps(d).replace('"op": "input"', '"op": "input", "k": {"blob": 1},}', 1),
     "model.json is not valid JSON"),
    # The reader parses before it judges: a byte order mark, and text that is no JSON but starts as
    # JSON of another kind, are refused as parsing refuses them.
    ("byte order mark", None, lambda d: "\ufeff" + json.dumps(d),
     "model.json is not valid JSON: Unexpected UTF-8 BOM (decode using utf-8-sig): line 1 column 1 (char 0)"),
    ("character of the byte order mark's first bytes", None, lambda d: "\ufefe" + json.dumps(d),
     "model.json is not valid JSON: Expecting value: line 1 column 1 (char 0)"),
    ("list cut short", None, lambda d: "[1,", "model.json is not valid JSON: Expecting value"),
    ("string cut short", None, lambda d: '"abc', "model.json is not valid JSON: Unterminated string"),
    ("list and more", None, lambda d: "[1] x", "model.json is not valid JSON: Extra data"),
    ("two numbers", None, lambda d: "12 13", "model.json is not valid JSON: Extra data"),
    ("list whole", None, lambda d: "[1, {}]", "model.json must be a JSON object"),
    # Text that is no JSON in a value refused without being read, at its last item: parsing names it.
    ("unknown node key whose tenth item is no JSON", None,
     lambda d: json.dumps(d).replace('"name": "w"', '"x": [1, 2, 3, 4, 5, 6, 7, 8, 9, {"a" b": 1}], "name": "w"'),
     "model.json is not valid JSON: Expecting ':' delimiter"),
    ("unknown top-level key whose first item is no JSON, after the nodes", None,
     lambda d: json.dumps(d).replace('"edges"', '"x": [[1 2], 3], "edges"'),
     "model.json is not valid JSON: Expecting ','"),
    ("control character in a value passed over", None,
     lambda d: json.dumps(d).replace('"format"', '"x": ["a\x1f\\u0061"], "format"', 1),
     "model.json is not valid JSON: Invalid control character at"),
    ("version refused, and no JSON after it", lambda d: d.update(version=3),
     lambda d: json.dumps(d).replace('"edges": [', '"edges": [[01], ', 1),
     "model.json is not valid JSON: Expecting ','"),
    # The reader judges a node's keys, then its name, then its record, whatever order they come in; the
    # nodes one after another; the description's own keys and values before its parts.
    ("node refused for its record, an unknown key before its name",
     lambda d: d["nodes"].__setitem__(1, {"record": {"k": {"blob": 1}}, "x": 1, "name": "w"}), json.dumps,
     "node 1: unknown key 'x'"),
    ("node refused for its record, given twice before its name", None,
     lambda d: json.dumps(d).replace('{"name": "w", "record": {',
                                     '{"record": {"k": {"blob": 1}}, "name": "w", "record": {', 1),
     "node 1: key 'record' is given twice"),
    ("node refused for its record, its name no string", lambda d: d["nodes"].__setitem__(1, {"record": [], "name": 5}),
     json.dumps, "node 1: name 5 is not a string"),
    ("node refused for its record, a later one for its name",
     lambda d: d["nodes"][0]["record"].update(k={"blob": 1}) or d["nodes"][1].update(name=5), json.dumps,
     "node 'in', key 'k': unknown key 'blob'"),
    ("node refused for its record, an earlier one listed again after it",
     lambda d: d["nodes"][2]["record"].update(k={"blob": 1}) or d["nodes"][1].update(name="in"), json.dumps,
     "node 'in' is listed twice"),
    ("tuple too deep, then a second tag", _record_of_in(k={"tuple": nested(65), "array": "a0"}), json.dumps,
     "node 'in', key 'k': a tagged value needs exactly one key, not ['array', 'tuple']"),
    ("record value refused, a later one of the same key read", None,
     lambda d: json.dumps(d).replace('"op": "input"', '"op": "input", "k": {"blob": 1}, "j": 1, "k": 1', 1),
     "node 'in', key 'k': unknown key 'blob'"),
    ("data entry refused for a placement, an unknown key after",
     lambda d: d["data"][0].update(arrays={"a0": [-1, []]}, x=1), json.dumps, "data 0: unknown key 'x'"),
    ("data entry refused for a placement, its element type no string",
     lambda d: d["data"][0].update(arrays={"a0": [-1, []]}, dtype=4), json.dumps,
     "data 0: element type 4 is not a string"),
    ("version unknown after an unknown key", None, lambda d: json.dumps({"x": 1, **d, "version": 3}),
     "unsupported version 3"),
    ("format refused, a key missing", lambda d: d.update(format="zip") or d.pop("inputs"), json.dumps,
     "model.json: missing key 'inputs'"),
    ("nodes no list, data no list", lambda d: d.update(nodes=5, data=5), json.dumps, "data must be a list"),
    ("inputs no list, outputs no list", lambda d: d.update(outputs=5, inputs=5), json.dumps, "inputs must be a list"),
    ("node refused, the data given before it refused", None,
     lambda d: json.dumps({"data": [5], **_without(d, "data"), "nodes": [{"name": 5, "record": {}}]}),
     "node 0: name 5 is not a string"),
    ("edges refused before the nodes, inputs refused after them", None,
     lambda d: json.dumps({"edges": [["in", "ghost"], 5], **_without(d, "edges"), "inputs": ["ghost"]}),
     "edge ['in', 'ghost'] names 'ghost', which is not a node"),
    ("element type unknown, an edge to no node",
     lambda d: d["data"][0].update(dtype="float7") or d["edges"].append(["in", "x"]), json.dumps,
     "edge ['in', 'x'] names 'x', which is not a node"),
    ("edge to no node, inputs no list", lambda d: d["edges"].append(["in", "ghost"]) or d.update(inputs=5),
     json.dumps, "edge ['in', 'ghost'] names 'ghost', which is not a node"),
    # Edges given before the nodes, of a kind that is no list.
    *[(f"edges {kind} before the nodes", None,
       lambda d, value=value: json.dumps({"edges": value, **_without(d, "edges")}), "edges must be a list")
      for kind, value in [("a number", 5), ("an object", {"in": "w"}), ("null", None)]],
    # A node's name is judged before its record, and whether it was listed before it.
    ("node named null, refused for its record",
     lambda d: d["nodes"][0].update(name=None, record={"k": {"blob": 1}}), json.dumps,
     "node 0: name None is not a string"),
    ("node listed twice, refused for its record",
     lambda d: d["nodes"].append({"name": "in", "record": {"k": {"blob": 1}}}), json.dumps,
     "node 'in' is listed twice"),
    # An end of an edge shown alone as deep as the edge shows it from one level up.
    ("edge to a list nested five levels", lambda d: d["edges"].append(["in", _deep(5, "in")]), json.dumps,
     "edge ['in', [[[[...]]]]] names [[[[[...]]]]], which is not a node"),
    ("edge to an object nested five levels", lambda d: d["edges"].append([_deep(4, {"in": 1}), "in"]), json.dumps,
     "edge [[[[[...]]]], 'in'] names [[[[{...}]]]], which is not a node"),
    # More edges than are looked up at a time: read, in well under the test's time limit.
    ("edges of more than a batch", lambda d: d["edges"].extend([["in", "w"]] * 3000), json.dumps, None),
    # An item right after the end of a list (or a pair after the end of an object) whose items are
    # matched whole: no JSON, though the item alone would match.
    ("node after the end of the nodes", lambda d: d.update(version=3),
     lambda d: json.dumps(d).replace('}], "edges"', '}]{"name": "x", "record": {}}], "edges"', 1),
     "model.json is not valid JSON: Expecting ',' delimiter"),
    ("edge after the end of the edges", lambda d: d.update(version=3),
     lambda d: json.dumps(d).replace('"]], "inputs"', '"]]["in", "w"]], "inputs"', 1),
     "model.json is not valid JSON: Expecting ',' delimiter"),
    ("placement after the end of the arrays", lambda d: d.update(version=3),
     lambda d: json.dumps(d).replace('"a3": [1, [1]]}', '"a3": [1, [1]]}"a9": [0, []]}', 1),
     "model.json is not valid JSON: Expecting ',' delimiter"),
    ("value after the end of a list", lambda d: d.update(version=3),
     lambda d: json.dumps(d).replace('"op": "input"', '"op": "input", "k": [[], 1]2, 3]', 1),
     "model.json is not valid JSON: Expecting ',' delimiter"),
    # A format named in capitals is another format; an offset of true is none, though Python takes
    # True for 1.
    ("format in capitals", lambda d: d.update(format="VQZ"), json.dumps, "format is 'VQZ', not 'vqz'"),
    ("offset true", None, lambda d: json.dumps(d).replace('"a0": [0,', '"a0": [true,', 1),
     "data 0: array 'a0' has no valid offset and shape: [True, []]"),
    # A fault the reader meets first, followed by one it meets later, which the check must not name
    # instead: an edge to no node after edges to every node, the second of two.
    ("edges to no node, then outputs of no name",
     lambda d: d.update(edges=d["edges"] + [["in", "empty"], ["in", "ghost"], ["w", "ghost2"]], outputs=[1]),
     json.dumps, "edge ['in', 'ghost'] names 'ghost', which is not a node"),
    ("inputs to no node, then outputs of no name", lambda d: d.update(inputs=["ghost"], outputs=[1]), json.dumps,
     "inputs names 'ghost', which is not a node"),
    # The names are looked up a few thousand at a time: the first batch holds the fault.
    ("edge to no node in a first batch of many",
     lambda d: d.update(edges=[["in", "ghost"]] + [["in", "w"]] * 5000, outputs=[1]), json.dumps,
     "edge ['in', 'ghost'] names 'ghost', which is not a node"),
    # The first edge walked a token at a time, and sound.
    ("edge to no node after an escaped one", lambda d: d.update(edges=d["edges"] + [["in", "ghost"]], outputs=[1]),
     lambda d: json.dumps(d).replace('["in", "conv"]', '["\\u0069n", "conv"]', 1),
     "edge ['in', 'ghost'] names 'ghost', which is not a node"),
    # The 65th size is no size: the shape is read as far as its 65th size to tell it.
    ("shape of 65 sizes, the last no size",
     lambda d: d["data"][0]["arrays"].update(a0=[0, [1] * 64 + ["x"]]) or d.update(outputs=[1]), json.dumps,
     "data 0: array 'a0' has no valid offset and shape: [0, [1, 1, 1, 1, 1, 1, 1, 1, ...]]"),
]


@pytest.mark.parametrize("edit, text, message", [case[1:] for case in DESCRIPTIONS_READ_AND_REFUSED],
                         ids=[case[0] for case in DESCRIPTIONS_READ_AND_REFUSED])
def test_the_check_refuses_what_the_reader_refuses_and_nothing_more(tmp_path, monkeypatch, edit, text, message):
    path, graph, inputs, outputs = written_model(tmp_path, 2)
    _rewrite(path, edit=edit, text=text)
    with time_limit(60):  # each row takes well under a second; a walk that does not end fails here
        checked, unchecked = _read_with_and_without_the_check(path, monkeypatch)
    if message is None:
        assert not isinstance(checked, str), checked
    else:
        assert checked == unchecked and checked.startswith(f"{path}: {message}"), (checked, unchecked)


@pytest.mark.parametrize("text", [
    b'{"format": "\xff"}', b'{"format": 1, \xff}', b'{"format": "vqz", "nodes": [\xe2\x82]}', b'{"format": "ab\xc3',
    # Characters across the chunks the check decodes apart, and a byte that is none after them.
    b'{"format":"' + "\u00e9".encode() * (1 << 19) + b'", "nodes": [\xff]}',
    # After a value the format refuses, and after a key it does not know.
    b'{"format": "x", "version": 2, "nodes": [\xff]}', b'{"extra": 1, "nodes": [\xff]}',
], ids=["in a string", "after a value", "in a list", "at the end", "after a MB", "after a refused value",
        "after an unknown key"])
def test_bytes_that_are_no_utf8_are_refused_as_decoding_the_text_refuses_them(tmp_path, monkeypatch, text):
    path = tmp_path / "m.vqz"
    with zipfile.ZipFile(path, "w") as archive:
        _put(archive, "model.json", text)
    checked, unchecked = _read_with_and_without_the_check(path, monkeypatch)
    assert checked == unchecked and "codec can't decode" in checked, (checked, unchecked)


class _Pairs(list):
    """An object of a generated description, as its pairs: a key may be given twice."""


class _Raw(str):
    """A number, as its text."""


_NAME_CHARS = 'abz_/0 \u00e9\u4e2d\U0001f600"\\\n'
_NUMBERS = ["-0", "1e2", "1E+2", "0.5", "-0.0", "1e-2", "12.5E-1", "NaN", "Infinity", "-Infinity", "7" * 3999,
            "7" * 4000, "-" + "7" * 4001, "7" * 4300, str(2 ** 64), "-12"]
_SPACES = ["", " ", "\n", "\t", "\r\n  "]
_SHORT_ESCAPES = {'"': '\\"', "\\": "\\\\", "/": "\\/", "\b": "\\b", "\f": "\\f", "\n": "\\n", "\r": "\\r",
                  "\t": "\\t"}


def _nest(levels, inner):
    for _ in range(levels):
        inner = [inner]
    return inner


class _Description:
    """A description of a few nodes and arrays, generated from `rng`, as pairs; its text laid out as
    the writer lays it out (`wild` false) or with escapes, spaces and key orders of every kind."""

    def __init__(self, rng):
        self.rng = rng
        self.wild = rng.random() < 0.6
        self.names, count = [], rng.randint(1, 5)
        while len(self.names) < count:
            name = self.name()
            if name not in self.names:
                self.names.append(name)
        self.data, self.members, self.scalars, self.tensors = [], {}, [], []
        for index, dtype in enumerate(rng.sample(["<f4", "<i8", "|u1"], rng.randint(1, 2))):
            places, offset = [], 0
            for _ in range(rng.randint(1, 4)):
                array_id = self.name() + str(len(self.scalars) + len(self.tensors))
                shape = rng.choice([[], [], [3], [2, 2], [0]])
                (self.scalars if shape == [] else self.tensors).append(array_id)
                places.append((array_id, [offset, shape]))
                offset += math.prod(shape)
            rng.shuffle(places)
            if rng.random() < 0.2:  # an id given twice: the last counts
                places.insert(0, (places[-1][0], [rng.randint(0, 9), [rng.randint(0, 3)]]))
            self.members[f"data/{index}.bin"] = np.arange(offset).astype(dtype).tobytes()
            self.data.append(self.shuffled([("dtype", dtype), ("arrays", _Pairs(places))]))
        self.nodes = [self.shuffled([("name", name), ("record", self.record())]) for name in self.names]
        self.top = self.shuffled([
            ("format", "vqz"), ("version", 2), ("nodes", self.nodes),
            ("edges", [[rng.choice(self.names), rng.choice(self.names)] for _ in range(rng.randint(0, 4))]),
            ("inputs", rng.sample(self.names, rng.randint(0, len(self.names)))),
            ("outputs", rng.sample(self.names, rng.randint(0, len(self.names)))), ("data", self.data)])

    def name(self):
        return "".join(self.rng.choice(_NAME_CHARS) for _ in range(self.rng.randint(1, 4)))

    def shuffled(self, pairs):
        if self.wild:
            self.rng.shuffle(pairs)
        return _Pairs(pairs)

    def record(self):
        pairs = [(self.name(), self.value()) for _ in range(self.rng.randint(0, 4))]
        if pairs and self.rng.random() < 0.2:  # a key given twice: the last counts
            pairs.insert(0, (pairs[-1][0], self.value()))
        return _Pairs(pairs)

    def plain(self):
        rng = self.rng
        return rng.choice([self.name(), rng.randint(-5, 5), rng.random(), True, False, None,
                           _Raw(rng.choice(_NUMBERS))])

    def tagged(self, depth):
        rng = self.rng
        tags = ["dtype", "type", "tuple"] + ["array"] * bool(self.tensors + self.scalars) + ["scalar"] * bool(self.scalars)
        tag = rng.choice(tags)
        if tag == "array":
            return _Pairs([(tag, rng.choice(self.tensors + self.scalars))])
        if tag == "scalar":
            return _Pairs([(tag, rng.choice(self.scalars))])
        if tag == "tuple":
            return _Pairs([(tag, self.list(depth))])
        return _Pairs([(tag, rng.choice(["float32", "int8", "uint8", "bool"]))])

    def list(self, depth):
        rng = self.rng
        if depth < 60 and rng.random() < 0.05:
            return _nest(63 - depth, self.plain())  # as deep as the format allows
        count = rng.choice([0, 1, 2, 3, 64, 65, 70]) if rng.random() < 0.2 else rng.randint(0, 3)
        return [self.value(depth + 1) for _ in range(count)]

    def value(self, depth=0):
        r = self.rng.random()
        if depth < 3 and r < 0.2:
            return self.list(depth)
        if depth < 3 and r < 0.35:
            return self.tagged(depth)
        return self.plain()

    # Text

    def space(self):
        return self.rng.choice(_SPACES) if self.wild else ""

    def string(self, string):
        rng = self.rng
        if not self.wild:
            return json.dumps(string, ensure_ascii=rng.random() < 0.5)
        text = ['"']
        for char in string:
            code = ord(char)
            if not (char in '"\\' or code < 0x20 or rng.random() < 0.3):
                text.append(char)
            elif char in _SHORT_ESCAPES and rng.random() < 0.5:
                text.append(_SHORT_ESCAPES[char])
            elif code > 0xFFFF:
                high, low = divmod(code - 0x10000, 0x400)
                text.append(f"\\u{0xD800 + high:04x}\\u{0xDC00 + low:04X}")
            else:
                text.append(f"\\u{code:04x}" if rng.random() < 0.5 else f"\\u{code:04X}")
        return "".join(text) + '"'

    def text(self):
        return self.render(self.top)

    def render(self, value):
        if isinstance(value, _Raw):
            return str(value)
        if isinstance(value, str):
            return self.string(value)
        if isinstance(value, float):
            return repr(value)
        if isinstance(value, _Pairs):
            return "{" + self.space() + ("," + self.space()).join(
                self.string(key) + self.space() + ":" + (self.space() or " ") + self.render(item) + self.space()
                if self.wild else self.string(key) + ": " + self.render(item) for key, item in value) + "}"
        if isinstance(value, list):
            separator = "," + self.space() if self.wild else ", "
            return "[" + self.space() + separator.join(self.render(item) for item in value) + self.space() + "]"
        return json.dumps(value)


def _in_a_record(value):
    """`value` (or what it makes) in a record, under a key of its own."""
    def fault(d):
        record = dict(d.rng.choice(d.nodes))["record"]
        record.insert(d.rng.randint(0, len(record)), ("k", value(d) if callable(value) else value))
    return fault


def _a_pair_again(what):
    """A pair of an object of the format's own given again."""
    def fault(d):
        pairs = what(d)
        if pairs:
            pairs.insert(d.rng.randint(0, len(pairs)), d.rng.choice(pairs))
    return fault


def _placed(place):
    """`place` for the placement of an array."""
    def fault(d):
        places = dict(d.rng.choice(d.data))["arrays"]
        index = d.rng.randrange(len(places))
        places[index] = (places[index][0], place)
    return fault


def _before(pairs_of, value):
    """A pair given before one of an object's, of the same key and `value`."""
    def fault(d):
        pairs = pairs_of(d)
        if pairs:
            pairs.insert(0, (d.rng.choice(pairs)[0], value(d) if callable(value) else value))
    return fault


def _record_of(d):
    return dict(d.rng.choice(d.nodes))["record"]


def _arrays_of(d):
    return dict(d.rng.choice(d.data))["arrays"]


def _top_list(key, value):
    """`value` (or what it makes) among the edges, inputs or outputs, as `key` names them."""
    def fault(d):
        items = dict(d.top)[key]
        items.insert(d.rng.randint(0, len(items)), value(d) if callable(value) else value)
    return fault


# Pieces of text that are no JSON, and where parsing refuses each.
_NO_JSON = ['{"a" b": 1}', "[1 2]", "[1,]", '{"a": 1,}', "tru", "01", "-", "1.", '"\\q"', '"a\x01"', "nul", "{1: 2}",
            "[", "}", '"abc', "1" + "0" * 4500]


def _broken(d):
    """A list of a few values, one of them (the first, one in the middle or the last) no JSON."""
    items = [d.plain() for _ in range(d.rng.randint(0, 10))]
    items.insert(d.rng.choice([0, len(items) // 2, len(items)]), _Raw(d.rng.choice(_NO_JSON)))
    return items


def _shuffled(rng, pairs):
    rng.shuffle(pairs)
    return _Pairs(pairs)


# One fault each, that the reader refuses in words of its own (or parsing refuses).
_FAULTS = [
    lambda d: d.top.insert(d.rng.randint(0, len(d.top)), ("extra", d.value())),
    lambda d: d.rng.choice(d.nodes).insert(d.rng.randint(0, 2), ("attrs", d.value())),
    lambda d: d.rng.choice(d.data).insert(d.rng.randint(0, 2), ("order", d.plain())),
    _in_a_record(lambda d: _Pairs([("blob", d.rng.choice([d.plain(), [], _Pairs()]))])),
    _in_a_record(lambda d: _Pairs([("tuple", d.rng.choice([d.plain(), _Pairs([("array", "x")])]))])),
    _in_a_record(lambda d: _Pairs([(d.rng.choice(["array", "scalar", "dtype", "type"]),
                                    d.rng.choice([0, -1.5, None, True, ["x"], [], _Pairs([("array", "x")])]))])),
    _in_a_record(lambda d: _Pairs([("array", "x"), (d.rng.choice(["dtype", "tuple", "x"]), d.value())])),
    _in_a_record(lambda d: _Pairs(d.rng.sample([("array", "x"), ("dtype", "int8"), ("tuple", []), ("c", 1)], 3))),
    _in_a_record(_Pairs()),
    _in_a_record(lambda d: _nest(65, d.plain())),
    _in_a_record(lambda d: [d.plain(), _nest(64, [])]),
    _in_a_record(lambda d: _Pairs([("tuple", _nest(65, []))])),
    _in_a_record(_Raw("7" * 4301)),
    _a_pair_again(lambda d: d.top),
    _a_pair_again(lambda d: d.rng.choice(d.nodes)),
    _a_pair_again(lambda d: d.rng.choice(d.data)),
    _in_a_record(lambda d: _Pairs([("dtype", "int8")] * 2)),
    _before(_record_of, lambda d: _Pairs([("blob", d.plain())])),
    _before(_record_of, lambda d: _nest(65, 1)),
    _before(_arrays_of, lambda d: d.rng.choice([[-1, []], [0, [-1]], [0.0, []], [0, "x"], 3])),
    _placed([-1, []]), _placed([_Raw("1e2"), []]), _placed([0, [_Raw("-1")]]), _placed([0, [0] * 65]),
    _placed([0, [], 0]), _placed("x"), _placed([0, [[1]]]),
    _top_list("edges", lambda d: [d.rng.choice(d.names), "ghost"]),
    _top_list("edges", lambda d: d.rng.choice([[d.rng.choice(d.names)], [], 3, [d.names[0]] * 3])),
    _top_list("inputs", "ghost"),
    _top_list("outputs", lambda d: d.rng.choice([1, [], None])),
    lambda d: d.nodes.append(_Pairs([("record", _Pairs()), ("name", d.rng.choice(d.names))])),
    lambda d: _spoil_node(d.rng.choice(d.nodes), d.rng.choice([("name", 5), ("record", [])])),
    # Values of the version and the format the reader does not read; the first version has no "data".
    lambda d: _spoil_node(d.top, ("version", d.rng.choice([1, 3, 0, "2", 2.0, True, None, [2], _Pairs(), _Raw("2e0"),
                                                           _Raw("-0"), _Raw("7" * 4301)]))),
    lambda d: _spoil_node(d.top, ("format", d.rng.choice(["VQZ", "", 1, None, ["vqz"], _Pairs([("vqz", 1)])]))),
    # A key missing from the description, a node or an entry of the data.
    lambda d: _without_a_key(d.rng, d.rng.choice([d.top, d.rng.choice(d.nodes), d.rng.choice(d.data)])),
    # Text that is no JSON where the reader refuses a value for its kind or its key, or passes it over:
    # parsing refuses it first, at its place.
    lambda d: d.top.insert(d.rng.randint(0, len(d.top)), ("extra", _broken(d))),
    lambda d: d.rng.choice(d.nodes).insert(d.rng.randint(0, 2), ("attrs", _broken(d))),
    lambda d: d.rng.choice(d.data).insert(d.rng.randint(0, 2), ("order", _broken(d))),
    _in_a_record(lambda d: _Pairs([(d.rng.choice(["blob", "array", "tuple"]), _broken(d))])),
    _in_a_record(lambda d: _Pairs([("array", "x"), ("tuple", _broken(d))])),
    _in_a_record(lambda d: _nest(d.rng.choice([1, 64]), _broken(d))),
    lambda d: _spoil_node(d.top, (d.rng.choice(["version", "format", "nodes", "data", "inputs"]), _broken(d))),
    lambda d: d.nodes.insert(d.rng.randint(0, len(d.nodes)), _broken(d)),
    _top_list("edges", _broken),
    _placed(_Raw("[0, [1, 2] 3]")),
    # A node refused for its record (or its record's kind) whose name and other keys come in any order:
    # the reader judges its keys first, its name, then the record.
    lambda d: d.nodes.insert(d.rng.randint(0, len(d.nodes)), _shuffled(d.rng, [
        ("record", d.rng.choice([[], _Pairs([("k", _Pairs([("blob", 1)]))]), _Pairs([("k", _nest(65, 1))])])),
        ("name", d.rng.choice([d.name() + "!", d.rng.choice(d.names), 5])),
        *d.rng.choice([[], [("x", 1)], [("record", _Pairs())], [("name", "n")]])])),
    # An entry of the data refused for its placements whose keys come in any order.
    lambda d: d.data.append(_shuffled(d.rng, [
        ("arrays", d.rng.choice([[], _Pairs([("q", [-1, []])]), _Pairs([("q", [0, [0] * 65])])])),
        ("dtype", d.rng.choice(["<f4", 4])), *d.rng.choice([[], [("x", 1)], [("arrays", _Pairs())]])])),
]

def _without_a_key(rng, pairs):
    pairs.pop(rng.randrange(len(pairs)))


def _spoil_node(pairs, pair):
    pairs[[key for key, _ in pairs].index(pair[0])] = pair


def _text_faults(text, rng):
    """The text cut short or one character of it spoilt; a byte order mark before it; or the text
    made part of text of another kind, itself JSON or not."""
    at = rng.randrange(len(text))
    spoilt = rng.choice([text[:at], text[:at] + rng.choice(',]}:"x\\') + text[at:], text])
    return rng.choice([
        spoilt, "\ufeff" + spoilt, " \ufeff" + spoilt, "[" + spoilt + "]", "[" + spoilt, "[" + spoilt + "] x",
        "[1, " + spoilt + ", 2]", '"' + spoilt, json.dumps(spoilt), "12 " + spoilt, spoilt + " 13",
    ])


def _apply(fault, d):
    """Applies `fault` to `d`, where an earlier fault left what it changes."""
    with contextlib.suppress(LookupError, ValueError):
        fault(d)


def _differential_case(tmp_path, monkeypatch, seed):
    """Reads a generated description with one fault or none, with and without the check; the
    fault, if any, must be refused by both in the same words, and a sound one read the same."""
    rng = random.Random(seed)
    d = _Description(rng)
    # One fault, or several: the check must refuse the one the reader meets first.
    faults = rng.choice([0, 0, 0, 0, 1, 1, 1, 1, 2, 3])
    for _ in range(faults):
        _apply(rng.choice(_FAULTS), d)
    text = d.text()
    in_text = rng.random() < 0.15
    if in_text:
        text = _text_faults(text, rng)
    fault = bool(faults) or in_text
    path = tmp_path / "m.vqz"
    with zipfile.ZipFile(path, "w") as archive:
        _put(archive, "model.json", text.encode("utf-8", "surrogatepass"))
        for name, data in d.members.items():
            _put(archive, name, data)
    checked, unchecked = _read_with_and_without_the_check(path, monkeypatch)
    assert type(checked) is type(unchecked), (seed, checked, unchecked)
    if isinstance(checked, str):
        assert checked == unchecked, seed
    return fault, isinstance(checked, str)


@pytest.mark.parametrize("block", range(4))
def test_generated_descriptions_are_read_or_refused_alike_with_and_without_the_check(tmp_path, monkeypatch, block):
    outcomes = collections.Counter(_differential_case(tmp_path, monkeypatch, seed)
                                   for seed in range(block * 100, block * 100 + 100))
    # Sound descriptions are read; most of those with a fault are refused.
    assert outcomes[(False, True)] == 0, outcomes
