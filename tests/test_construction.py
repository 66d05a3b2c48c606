"""Construction: parameters, stored attributes and their order, shared defaults, the type gate, the
importer hand-over and the move of constant data into the tensor table."""

import itertools
import sys
import types

import networkx as nx
import numpy as np
import pytest

import harness
from conftest import GraphImporter, build_graph, const
from quorvane_vqz.optimizer import QuorvaneOptimizer

PARAMETERS = [
    "filename", "nnef_format", "skip_optimizations", "panel_shuffle", "default_shape", "user_ops",
    "quantize", "input_type", "output_type", "samples", "num_samples", "model_input_type",
    "subgraph_names", "quant_tensor", "quant_channel", "force_quant_tensor", "quant_norm",
    "activation_datatype", "transpose_conv_filter_datatype", "onnx_input_format",
]
BEFORE_IMPORT = ["in_format", "default_shape", "quantize", "input_type", "output_type",
                 "onnx_input_format", "importer"]
ATTRIBUTES = BEFORE_IMPORT + [
    "pj_nx_graph", "orig_inputs", "orig_outputs", "labels", "tensor_dict", "optimized",
    "skip_optimizations", "panel_shuffle", "relabeled_names", "quant_tensor", "force_quant_tensor",
    "quant_channel", "activation_datatype", "transpose_conv_filter_datatype",
]
IMPORTER_ARGUMENTS = ["filename", "nnef_format", "user_ops", "subgraph_names", "quantize", "samples",
                      "num_samples", "model_input_type", "quant_norm"]
STORED = ["default_shape", "quantize", "input_type", "output_type", "onnx_input_format",
          "skip_optimizations", "panel_shuffle", "quant_tensor", "force_quant_tensor",
          "quant_channel", "activation_datatype", "transpose_conv_filter_datatype"]


def recording_class(run_result=None, graph=None):
    """A subclass whose operations record what the constructor hands them, and in which order."""
    log = []

    class Recording(QuorvaneOptimizer):
        def clean_filename(self, filename):
            log.append(("clean_filename", filename))
            return filename

        def get_importer(self, *args, **kwargs):
            log.append(("get_importer", args, kwargs))
            log.append(("self", self))
            if run_result is not None:
                self.importer = types.SimpleNamespace(
                    run=lambda: log.append(("run",)) or run_result())
            elif graph is not None:
                self.importer = GraphImporter(graph, ["a"], ["b"])

        def populate_tensors(self):
            log.append(("populate_tensors", list(vars(self)), dict(self.tensor_dict)))
            super().populate_tensors()

    return Recording, log


def entries(log, kind):
    return [entry for entry in log if entry[0] == kind]


def small_graph():
    return build_graph([("a", {"op": "input"}), ("b", {"op": "relu", "x": "a"})])


@pytest.mark.parametrize("how", ["position", "name", "mixed"])
def test_twenty_parameters_by_position_or_name(how):
    cls, log = recording_class(graph=small_graph())
    values = ["model.test"] + [object() for _ in PARAMETERS[1:]]
    given = dict(zip(PARAMETERS, values))
    if how == "position":
        opt = cls(*values)
    elif how == "name":
        opt = cls(**given)
    else:
        opt = cls(*values[:7], **dict(list(given.items())[7:]))

    assert list(vars(opt)) == ATTRIBUTES
    for name in STORED:
        assert getattr(opt, name) is given[name], name
    (_, args, kwargs), = entries(log, "get_importer")
    assert kwargs == {}
    assert [id(a) for a in args] == [id(given[name]) for name in IMPORTER_ARGUMENTS]
    assert opt.in_format == "nhwc"


@pytest.mark.parametrize("call", [
    lambda cls: cls(*range(21)),
    lambda cls: cls("model.test", colour="red"),
    lambda cls: cls("model.test", "nhwc", nnef_format="nchw"),
    lambda cls: cls(),
])
def test_bad_argument_lists_fail_before_anything_runs(call):
    cls, log = recording_class(graph=small_graph())
    with pytest.raises(TypeError):
        call(cls)
    assert log == []


def test_defaults():
    cls, log = recording_class(graph=small_graph())
    first, second = cls("model.test"), cls("model.test", default_shape=None, skip_optimizations=None)

    for opt in (first, second):
        assert {name: getattr(opt, name) for name in ATTRIBUTES if name not in
                ("importer", "pj_nx_graph", "orig_inputs", "orig_outputs")} == {
            "in_format": "nhwc", "default_shape": [1, 224, 224, 3], "quantize": False,
            "input_type": "none", "output_type": "none", "onnx_input_format": "none",
            "labels": {}, "tensor_dict": {}, "optimized": False, "skip_optimizations": ["conv_mul4"],
            "panel_shuffle": None, "relabeled_names": {}, "quant_tensor": False,
            "force_quant_tensor": False, "quant_channel": False, "activation_datatype": "none",
            "transpose_conv_filter_datatype": "none"}
    # The two lists are made per construction ...
    assert first.default_shape is not second.default_shape
    assert first.skip_optimizations is not second.skip_optimizations
    assert first.labels is not first.tensor_dict is not first.relabeled_names
    # ... the importer's defaults once, with the class.
    (_, args1, _), (_, args2, _) = entries(log, "get_importer")
    assert args1 == args2 == ("model.test", "nhwc", [], [], False, None, 10, np.float32, "unsigned")
    user_ops, subgraph_names = args1[2], args1[3]
    assert args2[2] is user_ops and args2[3] is subgraph_names and user_ops is not subgraph_names
    assert args1[7] is np.float32


def test_stored_options_are_the_callers_objects():
    shape, skip = [1, 8], []
    cls, _ = recording_class(graph=small_graph())
    opt = cls("model.test", nnef_format="nchw", default_shape=shape, skip_optimizations=skip,
              activation_datatype="int8")
    assert opt.default_shape is shape and opt.skip_optimizations is skip
    assert opt.in_format == "nhwc"
    assert opt.activation_datatype == "int8"


def test_operations_are_called_through_the_object_in_order():
    graph = build_graph([("w", const([1.0, 2.0])), ("a", {"op": "input"})])
    cls, log = recording_class(run_result=lambda: (graph, ["a"], ["w"]))

    class Renaming(cls):
        def clean_filename(self, filename):
            super().clean_filename(filename)
            return "cleaned"

    opt = Renaming("model.test")
    assert [entry[0] for entry in log] == [
        "clean_filename", "get_importer", "self", "run", "populate_tensors"]
    assert log[0][1] == "model.test" and log[1][1][0] == "cleaned"
    # populate_tensors runs with the graph stored and an empty table, before the later options.
    _, attributes, table = log[-1]
    assert attributes == ATTRIBUTES[:ATTRIBUTES.index("tensor_dict") + 1] and table == {}
    assert opt.pj_nx_graph is graph and opt.orig_inputs == ["a"] and opt.orig_outputs == ["w"]


class BlockTensorFlow:
    """A meta path finder for which TensorFlow is not installed."""

    def find_spec(self, name, path=None, target=None):
        if name.split(".")[0] == "tensorflow":
            raise ModuleNotFoundError(f"No module named {name!r}", name=name)


@pytest.fixture
def without_tensorflow(monkeypatch):
    for name in list(sys.modules):
        if name.split(".")[0] == "tensorflow":
            monkeypatch.delitem(sys.modules, name)
    monkeypatch.setattr(sys, "meta_path", [BlockTensorFlow()] + sys.meta_path)


@pytest.fixture
def fake_graph_pb2(monkeypatch):
    """A stand-in for TensorFlow's graph_pb2, so the gate can be tested without TensorFlow."""
    graph_pb2 = types.ModuleType("tensorflow.core.framework.graph_pb2")
    graph_pb2.GraphDef = type("GraphDef", (), {})
    package = None
    for name in ["tensorflow", "tensorflow.core", "tensorflow.core.framework"]:
        module = types.ModuleType(name)
        monkeypatch.setitem(sys.modules, name, module)
        if package is not None:
            setattr(package, name.rsplit(".", 1)[1], module)
        package = module
    package.graph_pb2 = graph_pb2
    monkeypatch.setitem(sys.modules, graph_pb2.__name__, graph_pb2)
    return graph_pb2


def test_a_string_needs_no_tensorflow_but_anything_else_does(without_tensorflow):
    cls, log = recording_class(graph=small_graph())
    cls("model.test")
    log.clear()
    with pytest.raises(ModuleNotFoundError) as error:
        cls(b"flatbuffer")
    assert error.value.name == "tensorflow"
    assert [entry[0] for entry in log] == ["clean_filename"]

    # The gate sees what clean_filename returned.
    class Unpacking(cls):
        def clean_filename(self, filename):
            return "unpacked/dir"

    Unpacking(7)


class StrSub(str):
    pass


class BytesSub(bytes):
    pass


@pytest.mark.parametrize("make", [
    lambda pb2: 7, lambda pb2: ["model.test"], lambda pb2: bytearray(b"x"), lambda pb2: None,
    lambda pb2: StrSub("model.test"), lambda pb2: BytesSub(b"x"),
    lambda pb2: type("GraphDefSub", (pb2.GraphDef,), {})(),
])
def test_type_gate_refuses_other_types(fake_graph_pb2, make):
    value = make(fake_graph_pb2)
    cls, log = recording_class(graph=small_graph())
    with pytest.raises(ValueError) as error:
        cls(value)
    assert str(error.value) == (
        f"filename parameter must be a string, GraphDef, or TFLite flatbuffer: {type(value)}")
    assert [entry[0] for entry in log] == ["clean_filename"]


@pytest.mark.parametrize("make", [lambda pb2: b"flatbuffer", lambda pb2: pb2.GraphDef()])
def test_type_gate_passes_bytes_and_graphdef_unchanged(fake_graph_pb2, make):
    value = make(fake_graph_pb2)
    cls, log = recording_class(graph=small_graph())
    cls(value)
    assert entries(log, "get_importer")[0][1][0] is value


def test_no_importer_is_an_error():
    cls, log = recording_class()
    with pytest.raises(ValueError) as error:
        cls("model.test")
    assert str(error.value) == (
        "Incorrect model format or file not found (If using SavedModel, please specify directory)")
    assert [entry[0] for entry in log] == ["clean_filename", "get_importer", "self"]


@pytest.mark.parametrize("result, error", [
    (lambda: (nx.DiGraph(), []), ValueError),
    (lambda: (nx.DiGraph(), [], [], []), ValueError),
    (lambda: itertools.repeat(nx.DiGraph()), ValueError),
    (lambda: None, TypeError),
    (lambda: 3, TypeError),
])
def test_run_must_yield_exactly_three_values(result, error):
    cls, log = recording_class(run_result=result)
    with pytest.raises(error, match="unpack"):
        cls("model.test")
    (_, opt), = entries(log, "self")
    assert list(vars(opt)) == BEFORE_IMPORT
    assert entries(log, "populate_tensors") == []


def test_three_values_may_come_from_any_iterable():
    graph = small_graph()
    cls, _ = recording_class(run_result=lambda: iter([graph, ["a"], ["b"]]))
    opt = cls("model.test")
    assert opt.pj_nx_graph is graph and opt.orig_outputs == ["b"]


def test_populate_tensors_moves_constant_data_into_the_table():
    weights = np.arange(6, dtype=np.float32).reshape(2, 3)
    graph = build_graph([
        ("w", const(weights)),
        ("table", {"op": "gather", "np_tensor": [[1, 2], [3, 4]]}),
        ("s", {"op": "constant", "np_tensor": 2.5}),
        ("a", {"op": "input", "output_shape": [1, 3]}),
    ])
    graph.nodes["w"]["np_tensor"] = weights
    cls, _ = recording_class(graph=graph)
    opt = cls("model.test")

    assert list(opt.tensor_dict) == ["w", "table", "s"]
    assert opt.tensor_dict["w"] is weights  # no copy of an array
    np.testing.assert_array_equal(opt.tensor_dict["table"], [[1, 2], [3, 4]])
    assert opt.tensor_dict["table"].dtype == np.asarray([[1, 2]]).dtype
    assert opt.tensor_dict["s"].shape == () and opt.tensor_dict["s"].dtype == np.float64
    assert all("np_tensor" not in record for _, record in graph.nodes(data=True))
    assert graph.nodes["a"] == {"op": "input", "output_shape": [1, 3]}
    assert graph.nodes["table"] == {"op": "gather"}

    # A later call finds nothing to move.
    with harness.untouched(opt):
        opt.populate_tensors()



def test_populate_tensors_leaves_an_importer_graph_consistent():
    import harness
    from conftest import make_optimizer

    graph = build_graph([("in", {"op": "input", "output_shape": [1, 3]}),
                         ("w", const(np.ones((3, 2)))),
                         ("m", {"op": "matmul", "A": "in", "B": "w", "output_shape": [1, 2]})])
    harness.check_consistency(make_optimizer(graph, ["in"], ["m"]))

def test_populate_tensors_error_keeps_what_was_moved():
    graph = build_graph([
        ("w", const([1.0])),
        ("bad", {"op": "constant", "np_tensor": [[1], [1, 2]]}),
        ("later", const([2.0])),
    ])
    cls, log = recording_class(graph=graph)
    with pytest.raises(ValueError):
        cls("model.test")
    (_, opt), = entries(log, "self")
    assert list(opt.tensor_dict) == ["w"]
    assert "np_tensor" in graph.nodes["bad"] and "np_tensor" in graph.nodes["later"]
    assert "optimized" not in vars(opt)
