"""Route choice of the import front-end: which route or importer a model argument reaches, in which
order the probes are asked, and the exact call forms of routes and importer constructors."""

import importlib
import sys
import types
from pathlib import Path

import networkx as nx
import numpy as np
import pytest

from conftest import installed_module
import quorvane_vqz.optimizer as optimizer_module
from quorvane_vqz.optimizer import QuorvaneOptimizer

PROBES = ("saved_model_exists", "nnef_model_exists", "mmdnn_model_exists", "mxnet_model_exists",
          "caffe_model_exists")
ROUTES = ("import_binary_model", "import_keras_model", "import_saved_model", "import_tf_1_x_model",
          "import_pytorch_model", "import_mmdnn_model", "import_mxnet_model", "import_caffe_model")
IMPORTERS = {"vqz_importer": "VQZImporter", "tflite_importer": "TFLiteImporter",
             "onnx_importer": "ONNXImporter", "nnef_importer": "NNEFImporter",
             "tensorflow_importer": "TensorflowImporter"}
NO_ROUTE = "Incorrect model format or file not found (If using SavedModel, please specify directory)"


class EmptyImporter:
    def run(self):
        return nx.DiGraph(), [], []


class Harness:
    """Records, in order, every probe asked, every route method called and every importer built."""

    def __init__(self, monkeypatch):
        self.log = []
        self.accepted = set()
        utils = types.SimpleNamespace()
        for probe in PROBES:
            setattr(utils, probe, self._probe(probe))
        monkeypatch.setattr(optimizer_module, "utils", utils)
        for module, name in IMPORTERS.items():
            monkeypatch.setattr(importlib.import_module(f"quorvane_vqz.{module}"), name,
                                self._importer(name))
        # The module's own binding is not the class the routes build.
        monkeypatch.setattr(optimizer_module, "TFLiteImporter", None)
        self.cls = type("RouteRecorder", (QuorvaneOptimizer,),
                        {route: self._route(route) for route in ROUTES})

    def _probe(self, probe):
        def answer(filename):
            self.log.append((probe, (filename,), {}))
            return probe in self.accepted
        return answer

    def _importer(self, name):
        log = self.log

        class Recording(EmptyImporter):
            def __init__(self, *args, **kwargs):
                log.append((name, args, kwargs))

        return Recording

    def _route(self, route):
        log = self.log

        def method(self, *args, **kwargs):
            log.append((route, args, kwargs))
            self.importer = EmptyImporter()

        return method

    def names(self):
        return [entry[0] for entry in self.log]

    def last(self):
        return self.log[-1]


@pytest.fixture
def harness(monkeypatch):
    return Harness(monkeypatch)


HUB = "https://tfhub.dev/google/mobilenet/1"

# (model argument, probes that accept it, probes asked in order, route or importer taken)
ROUTE_CASES = [
    ("net.h5", set(PROBES), [], "import_keras_model"),
    ("net.hdf5", set(), [], "import_keras_model"),
    ("resnet.H5", set(), list(PROBES), None),
    ("net.pb", {"saved_model_exists"}, ["saved_model_exists"], "import_saved_model"),
    (HUB, set(), ["saved_model_exists"], "import_saved_model"),
    (HUB.upper(), set(), list(PROBES), None),
    (HUB + "/model.vqz", set(), ["saved_model_exists"], "import_saved_model"),
    ("tfhub.dev/google/net", set(), list(PROBES), None),
    ("m.vqz", set(), ["saved_model_exists"], "VQZImporter"),
    ("m.VQZ", set(), list(PROBES), None),
    ("frozen.pb", set(), ["saved_model_exists"], "import_tf_1_x_model"),
    ("model.onnx.tflite", {"nnef_model_exists"}, ["saved_model_exists"], "TFLiteImporter"),
    ("m.onnx", set(), ["saved_model_exists"], "ONNXImporter"),
    ("m.pth", {"mmdnn_model_exists"}, ["saved_model_exists"], "import_pytorch_model"),
    ("m.pth.bak", set(), list(PROBES), None),
    ("model_dir", {"nnef_model_exists", "mmdnn_model_exists"}, list(PROBES[:2]), "NNEFImporter"),
    ("model_dir", {"mmdnn_model_exists", "caffe_model_exists"}, list(PROBES[:3]),
     "import_mmdnn_model"),
    ("model_dir", {"mxnet_model_exists", "caffe_model_exists"}, list(PROBES[:4]),
     "import_mxnet_model"),
    ("model_dir", {"caffe_model_exists"}, list(PROBES), "import_caffe_model"),
    ("", set(), list(PROBES), None),
    (b"", set(PROBES), [], "import_binary_model"),
    (b"TFL3 flatbuffer", set(), [], "import_binary_model"),
    (type("PathText", (str,), {})("m.vqz"), set(PROBES), [], "import_binary_model"),
    (Path("m.vqz"), set(PROBES), [], "import_binary_model"),
]


@pytest.mark.parametrize("filename, accepted, probes, route", ROUTE_CASES)
def test_route_choice(harness, filename, accepted, probes, route):
    opt = harness.cls("built.vqz")
    harness.log.clear()
    opt.importer = None
    harness.accepted |= accepted

    assert opt.get_importer(filename, "nhwc", [], [], False, None, 10, np.float32, "unsigned") is None

    assert harness.names() == probes + ([route] if route else [])
    for _, args, _ in harness.log[: len(probes)]:
        assert args[0] is filename
    assert (opt.importer is None) == (route is None)


def test_unaccepted_model_ends_construction_after_every_probe(harness):
    with pytest.raises(ValueError, match=r"^Incorrect model format or file not found \(If using"):
        harness.cls("resnet.H5")
    assert harness.names() == list(PROBES)


def test_probe_errors_end_construction(harness, monkeypatch):
    def broken(filename):
        raise OSError("probe failed")

    monkeypatch.setattr(optimizer_module.utils, "nnef_model_exists", broken)
    with pytest.raises(OSError, match="probe failed"):
        harness.cls("model_dir")


def test_missing_importer_ends_construction_with_the_import_error(harness, monkeypatch):
    import quorvane_vqz.vqz_importer as vqz_module

    monkeypatch.delattr(vqz_module, "VQZImporter")
    with pytest.raises(ImportError, match=r"^cannot import name 'VQZImporter' from 'quorvane_vqz\.vqz_importer'"):
        harness.cls("m.vqz")
    monkeypatch.setitem(sys.modules, "quorvane_vqz.onnx_importer", None)
    with pytest.raises(ImportError, match="quorvane_vqz.onnx_importer"):
        harness.cls("m.onnx")


@pytest.fixture
def options():
    return dict(nnef_format="nchw", default_shape=[1, 64, 64, 3], user_ops=["custom_op"], quantize=True,
                samples=object(), num_samples=7, model_input_type=np.int8, subgraph_names=["in", "out"],
                quant_norm="signed", onnx_input_format="nchw")


def _route_args(o, filename):
    data = (o["quantize"], o["subgraph_names"], o["samples"], o["num_samples"], o["model_input_type"],
            o["quant_norm"])
    return {
        "import_keras_model": (filename,) + data,
        "import_saved_model": (filename,) + data,
        "import_tf_1_x_model": (filename,) + data + (o["user_ops"],),
        "import_pytorch_model": (filename, o["user_ops"]),
        "import_mmdnn_model": (filename, o["user_ops"]),
        "import_mxnet_model": (filename, o["user_ops"]),
        "import_caffe_model": (filename, o["user_ops"]),
    }


@pytest.mark.parametrize("filename, accepted, route", [
    ("net.h5", set(), "import_keras_model"),
    ("saved_dir", {"saved_model_exists"}, "import_saved_model"),
    ("frozen.pb", set(), "import_tf_1_x_model"),
    ("net.pth", set(), "import_pytorch_model"),
    ("ir_dir", {"mmdnn_model_exists"}, "import_mmdnn_model"),
    ("mx_dir", {"mxnet_model_exists"}, "import_mxnet_model"),
    ("caffe_dir", {"caffe_model_exists"}, "import_caffe_model"),
])
def test_routes_receive_the_constructor_options_by_position(harness, options, filename, accepted, route):
    harness.accepted |= accepted
    harness.cls(filename, **options)
    name, args, kwargs = harness.last()
    expected = _route_args(options, filename)[route]
    assert name == route and kwargs == {}
    assert len(args) == len(expected) and all(a is b for a, b in zip(args, expected))


def test_importer_constructor_forms(harness, options):
    expected = {
        "m.vqz": ("VQZImporter", ("m.vqz",), {}),
        "m.tflite": ("TFLiteImporter", ("m.tflite",), {"subgraph_names": options["subgraph_names"]}),
        "m.onnx": ("ONNXImporter", ("m.onnx",), {
            "input_format": options["onnx_input_format"], "default_shape": options["default_shape"],
            "subgraph_names": options["subgraph_names"], "model_input_type": options["model_input_type"]}),
        "nnef_dir": ("NNEFImporter", ("nnef_dir", options["nnef_format"]),
                     {"user_ops": options["user_ops"]}),
    }
    harness.accepted.add("nnef_model_exists")
    for filename, (name, args, kwargs) in expected.items():
        opt = harness.cls(filename, **options)
        got_name, got_args, got_kwargs = harness.last()
        assert (got_name, got_args) == (name, args)
        assert list(got_kwargs) == list(kwargs)  # keyword order too
        assert all(got_kwargs[k] is v for k, v in kwargs.items())
        assert type(opt.importer).__name__ == "Recording"


def test_get_importer_defaults_of_its_last_three_parameters(harness):
    opt = harness.cls("built.vqz")
    samples = object()
    opt.get_importer("net.h5", "nhwc", [], ["sg"], True, samples)
    assert harness.last()[1][3:] == (samples, 10, np.float32, "unsigned")


def test_get_importer_arity_is_checked(harness):
    opt = harness.cls("built.vqz")
    with pytest.raises(TypeError):
        opt.get_importer("net.h5", "nhwc", [], [], False)


# --- clean_filename, for everything that is not a tar archive -------------------------------------

def test_clean_filename_returns_non_archives_themselves(tmp_path, harness):
    from quorvane_vqz.vqz_importer import write_vqz

    vqz = str(tmp_path / "m.vqz")
    write_vqz(vqz, nx.DiGraph(), [], [])
    plain = tmp_path / "m.tflite"
    plain.write_bytes(b"TFL3")
    tar_dir = tmp_path / "net.tar"  # a directory, however it is named
    tar_dir.mkdir()
    opt = harness.cls("built.vqz")
    for value in (vqz, str(plain), str(tar_dir), str(tmp_path / "missing.tar.gz"), b"bytes", 5):
        assert opt.clean_filename(value) is value


# --- the in-memory routes, with real TensorFlow objects -------------------------------------------

@pytest.fixture(scope="module")
def tf_models():
    tf = installed_module("tensorflow")

    @tf.function(input_signature=[tf.TensorSpec([1, 4], tf.float32)])
    def tiny(x):
        return tf.nn.relu(tf.matmul(x, tf.ones([4, 2])))

    concrete = tiny.get_concrete_function()
    flatbuffer = tf.lite.TFLiteConverter.from_concrete_functions([concrete], tiny).convert()
    return types.SimpleNamespace(graph_def=concrete.graph.as_graph_def(), flatbuffer=flatbuffer)


@pytest.fixture
def graph_from_run(monkeypatch):
    """Lets the real importer stand-ins yield a graph, so that construction completes."""
    graph = nx.DiGraph()
    graph.add_node("x", op="input")
    for module, name in (("tensorflow_importer", "TensorflowImporter"), ("tflite_importer", "TFLiteImporter")):
        cls = getattr(importlib.import_module(f"quorvane_vqz.{module}"), name)
        monkeypatch.setattr(cls, "run", lambda self: (graph, ["x"], ["x"]))
    return graph


def test_graph_def_reaches_the_tensorflow_importer(tf_models, graph_from_run):
    from quorvane_vqz.tensorflow_importer import TensorflowImporter

    shape, user_ops, names = [1, 4], ["custom_op"], ["x", "Identity"]
    opt = QuorvaneOptimizer(tf_models.graph_def, default_shape=shape, user_ops=user_ops,
                            subgraph_names=names)
    importer = opt.importer
    assert type(importer) is TensorflowImporter
    assert importer.graph_def is tf_models.graph_def
    assert importer.default_shape is shape is opt.default_shape
    assert importer.user_ops is user_ops and importer.subgraph_names is names
    assert opt.pj_nx_graph is graph_from_run


def test_flatbuffer_reaches_the_tflite_importer(tf_models, graph_from_run):
    from quorvane_vqz.tflite_importer import TFLiteImporter

    names = ["serving_default_x:0"]
    opt = QuorvaneOptimizer(tf_models.flatbuffer, subgraph_names=names)
    assert type(opt.importer) is TFLiteImporter
    assert opt.importer.model is tf_models.flatbuffer and opt.importer.subgraph_names is names


def test_binary_route_takes_only_the_exact_types(tf_models, harness):
    opt = harness.cls("built.vqz")
    opt.importer = None
    for value in (type("Flat", (bytes,), {})(tf_models.flatbuffer), bytearray(b"x"), "m.tflite"):
        QuorvaneOptimizer.import_binary_model(opt, value, [], [])
        assert opt.importer is None


@pytest.mark.parametrize("value", [
    5,
    [b"TFL3"],
    bytearray(b"TFL3"),
    type("PathText", (str,), {})("m.vqz"),
    Path("m.vqz"),
    type("Flat", (bytes,), {})(b"TFL3"),
])
def test_type_gate_refuses_other_model_arguments(tf_models, harness, value):
    with pytest.raises(ValueError) as error:
        harness.cls(value)
    assert str(error.value) == ("filename parameter must be a string, GraphDef, or TFLite flatbuffer: "
                                + str(type(value)))
    assert harness.log == []
