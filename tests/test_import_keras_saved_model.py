"""The converting routes for Keras files and for SavedModel and Hub models: real conversions of tiny
models, and recording stand-ins of the converter, the loaders and the utility module for the exact
call forms, the adopted input shape, the retry and the Hub fallback."""

import os
import types

import networkx as nx
import numpy as np
import pytest

from conftest import installed_module, make_optimizer

tf = installed_module("tensorflow")
hub = installed_module("tensorflow_hub")

import quorvane.converter.plugin_api.dataset as dataset_module  # noqa: E402
import quorvane_vqz.optimizer as optimizer_module  # noqa: E402
import quorvane_vqz.tensorflow as toolkit_tf  # noqa: E402
import quorvane_vqz.tflite_importer as tflite_module  # noqa: E402
from quorvane_vqz.optimizer import QuorvaneOptimizer  # noqa: E402

SINGLE_FUNCTION = ("This converter can only convert a single ConcreteFunction. "
                   "Converting multiple functions is under development.")
FLATBUFFER = b"\x1c\x00\x00\x00TFL3 converted"


class RecordingImporter:
    built = []

    def __init__(self, model, **kwargs):
        self.model, self.kwargs = model, kwargs
        RecordingImporter.built.append(self)

    def run(self):
        return nx.DiGraph(), [], []


@pytest.fixture(autouse=True)
def recording_tflite_importer(monkeypatch):
    RecordingImporter.built = []
    monkeypatch.setattr(tflite_module, "TFLiteImporter", RecordingImporter)


@pytest.fixture
def dataset_log(monkeypatch):
    """Replaces Dataset by one that records its arguments and whose generator() is a sentinel."""
    log = types.SimpleNamespace(calls=[], generator=object())

    class Dataset:
        def __init__(self, *args):
            log.calls.append(args)

        def generator(self):
            return log.generator

    monkeypatch.setattr(dataset_module, "Dataset", Dataset)
    return log


def bare_optimizer(**options):
    opt = make_optimizer(nx.DiGraph(), **options)
    opt.importer = None
    return opt


# --- Keras: real files --------------------------------------------------------------------------

@pytest.fixture(scope="module")
def keras_files(tmp_path_factory):
    root = tmp_path_factory.mktemp("keras")
    keras = tf.keras
    inp = keras.Input(shape=(8, 8, 3))
    functional = keras.Model(inp, keras.layers.Conv2D(4, 3, activation="relu")(inp))
    sequential = keras.Sequential([keras.Input(shape=(5,)), keras.layers.Dense(2)])
    paths = {"functional": str(root / "functional.h5"), "sequential": str(root / "sequential.hdf5")}
    functional.save(paths["functional"])
    sequential.save(paths["sequential"])
    return paths


@pytest.mark.parametrize("kind, adopted", [
    ("functional", [1, 8, 8, 3]),
    ("sequential", [1, 5, 224, 3]),
])
def test_keras_file_is_converted_and_its_input_shape_adopted(keras_files, kind, adopted):
    shape = [1, 224, 224, 3]
    names = ["in"]
    opt = QuorvaneOptimizer(keras_files[kind], default_shape=shape, subgraph_names=names)
    assert opt.default_shape is shape and shape == adopted
    (importer,) = RecordingImporter.built
    assert opt.importer is importer
    assert isinstance(importer.model, bytes) and importer.model[4:8] == b"TFL3"
    assert importer.kwargs == {"subgraph_names": names} and importer.kwargs["subgraph_names"] is names


def test_quantized_keras_conversion_gets_the_requested_inference_types(keras_files):
    opt = QuorvaneOptimizer(keras_files["functional"], quantize=True, input_type="int8",
                            output_type="uint8", num_samples=2)
    interpreter = tf.lite.Interpreter(model_content=opt.importer.model)
    assert [d["dtype"] for d in interpreter.get_input_details()] == [np.int8]
    assert [d["dtype"] for d in interpreter.get_output_details()] == [np.uint8]
    assert list(interpreter.get_input_details()[0]["shape"]) == [1, 8, 8, 3]


# --- Keras: recorded call forms -----------------------------------------------------------------

class FakeConverter:
    """Records every attribute write; convert() plays the given outcomes in turn."""

    def __init__(self, outcomes):
        object.__setattr__(self, "writes", [])
        object.__setattr__(self, "outcomes", list(outcomes))
        object.__setattr__(self, "converts", 0)

    def __setattr__(self, name, value):
        self.writes.append((name, value))

    def convert(self):
        object.__setattr__(self, "converts", self.converts + 1)
        outcome = self.outcomes.pop(0)
        if isinstance(outcome, BaseException):
            raise outcome
        return outcome


class FakeKeras:
    def __init__(self, monkeypatch):
        self.calls = []
        self.input_shape = (None, 8, 8, 3)
        self.outcomes = [FLATBUFFER]
        self.model = object()
        self.converter = None
        for name in ("keras_models_load_model", "tflite_converter_from_keras_model",
                     "tflite_converter_from_keras_model_file"):
            monkeypatch.setattr(toolkit_tf, name, self._recorder(name))
        monkeypatch.setattr(tf.keras.models, "load_model", self._recorder("load_model"))

    def _recorder(self, name):
        def call(*args, **kwargs):
            self.calls.append((name, args, kwargs))
            if name == "keras_models_load_model":
                return self.model
            if name == "load_model":
                return types.SimpleNamespace(input=types.SimpleNamespace(shape=self.input_shape))
            self.converter = FakeConverter(self.outcomes)
            return self.converter
        return call


@pytest.fixture
def fake_keras(monkeypatch):
    return FakeKeras(monkeypatch)


@pytest.mark.parametrize("version, converter_calls", [
    ("2.0.0", ["keras_models_load_model", "tflite_converter_from_keras_model"]),
    ("2.4.1", ["keras_models_load_model", "tflite_converter_from_keras_model"]),
    ("1.15.0", ["tflite_converter_from_keras_model_file"]),
])
def test_tensorflow_version_chooses_the_converter(fake_keras, monkeypatch, version, converter_calls):
    monkeypatch.setattr(tf, "__version__", version)
    QuorvaneOptimizer("net.h5")
    assert [c[0] for c in fake_keras.calls] == converter_calls + ["load_model"]
    if version.startswith("2"):
        load, convert, _ = fake_keras.calls
        assert load[1][0] == "net.h5" and load[1][1] is False
        assert load[1][2] == {"KerasLayer": hub.KerasLayer} and load[2] == {}
        assert convert[1] == (fake_keras.model,) and convert[1][0] is fake_keras.model
    else:
        assert fake_keras.calls[0][1:] == (("net.h5",), {})
    assert fake_keras.calls[-1][1:] == (("net.h5",), {})


@pytest.mark.parametrize("shape, input_shape, adopted", [
    ([1, 224, 224, 3], (None, 299, 299, 3), [1, 299, 299, 3]),
    ([1, 224, 224, 3], (None, 8, 112, 112, 3), [1, 8, 112, 112, 3]),
    ([1, 224, 224, 3], (None, 128), [1, 128, 224, 3]),
    ([1, 224, 224, 3], (None, -1, -1, 3), [1, 224, 224, 3]),
    ([2], (None, 7, None), [2, 7, 1]),
    ([5, 5, 5], (4, 3, 2), [4, 3, 2]),
])
def test_default_shape_is_lengthened_and_overwritten_in_place(fake_keras, shape, input_shape,
                                                              adopted):
    fake_keras.input_shape = input_shape
    opt = QuorvaneOptimizer("net.h5", default_shape=shape)
    assert opt.default_shape is shape and shape == adopted


I8, U8 = tf.int8, tf.uint8


@pytest.mark.parametrize("quantize, input_type, output_type, inference_writes", [
    (False, "int8", "uint8", None),
    (True, "int8", "uint8", [("inference_input_type", I8), ("inference_output_type", U8)]),
    (True, "uint8", "int8", [("inference_input_type", U8), ("inference_output_type", I8)]),
    (True, "float32", "none", []),
    (True, "INT8", "uint8", [("inference_output_type", U8)]),
])
def test_quantization_settings_on_the_converter(fake_keras, dataset_log, quantize, input_type,
                                                output_type, inference_writes):
    fake_keras.input_shape = (None, 16, 16, 3)
    shape = [1, 224, 224, 3]
    samples, model_input_type = object(), np.uint8
    QuorvaneOptimizer("net.h5", default_shape=shape, quantize=quantize, input_type=input_type,
                      output_type=output_type, samples=samples, num_samples=3,
                      model_input_type=model_input_type, quant_norm="signed")
    writes = fake_keras.converter.writes
    if inference_writes is None:
        assert writes == [] and dataset_log.calls == []
        return
    (args,) = dataset_log.calls
    assert args == (samples, [1, 16, 16, 3], "signed", 3, model_input_type)
    assert args[0] is samples and args[1] is shape
    assert writes[0] == ("optimizations", [tf.lite.Optimize.DEFAULT, tf.lite.OpsSet.SELECT_TF_OPS])
    assert writes[1][0] == "representative_dataset" and writes[1][1] is dataset_log.generator
    assert writes[2:] == inference_writes


@pytest.mark.parametrize("quantize, outcomes, flag, error", [
    (False, [RuntimeError("first"), FLATBUFFER], "experimental_new_converter", None),
    (True, [ValueError("first"), FLATBUFFER], "experimental_new_quantizer", None),
    (True, [RuntimeError("first"), OSError("second")], "experimental_new_quantizer", OSError),
    (False, [KeyboardInterrupt()], None, KeyboardInterrupt),
])
def test_failed_conversion_is_retried_once_with_one_flag_off(fake_keras, dataset_log, quantize,
                                                             outcomes, flag, error):
    fake_keras.outcomes = outcomes
    fake_keras.input_shape = (None, 32)
    shape = [1, 224, 224, 3]
    first = outcomes[0]
    if error is None:
        opt = QuorvaneOptimizer("net.h5", default_shape=shape, quantize=quantize)
        assert opt.importer.model is FLATBUFFER
    else:
        with pytest.raises(error) as raised:
            QuorvaneOptimizer("net.h5", default_shape=shape, quantize=quantize)
        assert RecordingImporter.built == []
        if len(outcomes) == 2:
            assert raised.value is outcomes[1] and raised.value.__context__ is first
    converter = fake_keras.converter
    assert converter.converts == len(outcomes)
    flag_writes = [w for w in converter.writes if w[0].startswith("experimental_")]
    assert flag_writes == ([(flag, False)] if flag else [])
    # The shape is adopted before the conversion, and stays when it fails.
    assert shape == [1, 32, 224, 3]


# --- SavedModel and Hub -------------------------------------------------------------------------

def test_saved_model_directory_is_converted(tmp_path):
    class Module(tf.Module):
        def __init__(self):
            self.w = tf.Variable(tf.ones([3, 2]))

        @tf.function(input_signature=[tf.TensorSpec([1, 3], tf.float32)])
        def __call__(self, x):
            return tf.matmul(x, self.w)

    module = Module()
    tf.saved_model.save(module, str(tmp_path), signatures=module.__call__)
    names = []
    opt = QuorvaneOptimizer(str(tmp_path), default_shape=[1, 3], subgraph_names=names)
    assert opt.importer.model[4:8] == b"TFL3" and opt.importer.kwargs["subgraph_names"] is names
    assert opt.default_shape == [1, 3]


class FakeUtils:
    """The two conversions of the utility module, recording their calls; an outcome that is an
    exception is raised."""

    def __init__(self, saved, hub_outcome):
        self.calls = []
        self.graph_def_from_saved_model = self._conversion("saved", saved)
        self.graph_def_from_tfhub_model = self._conversion("hub", hub_outcome)

    def _conversion(self, name, outcome):
        def convert(*args, **kwargs):
            self.calls.append((name, args, kwargs))
            if isinstance(outcome, BaseException):
                raise outcome
            return outcome
        return convert


HUB_HANDLE = "https://tfhub.dev/google/imagenet/mobilenet_v2_100_224/feature_vector/5"
SAVED, HUB = b"saved model converted", b"hub model converted"
FULL_KEYS = ["quantize", "model_input_type", "input_type", "output_type", "dataset_gen"]
FALLBACK_KEYS = ["quantize", "input_type", "output_type", "dataset_gen"]


def _model_path(tmp_path, layout):
    if layout == "handle":
        return HUB_HANDLE
    if layout == "hub file":
        (tmp_path / "tfhub_module.pb").write_bytes(b"")
    elif layout == "hub dir":
        (tmp_path / "tfhub_module.pb").mkdir()
    return str(tmp_path)


@pytest.mark.parametrize("layout, saved, hub_outcome, conversions, result", [
    ("handle", SAVED, HUB, [("hub", FULL_KEYS)], HUB),
    ("hub file", SAVED, HUB, [("hub", FULL_KEYS)], HUB),
    ("hub dir", SAVED, HUB, [("saved", FULL_KEYS)], SAVED),
    ("plain", ValueError(SINGLE_FUNCTION), HUB, [("saved", FULL_KEYS), ("hub", FALLBACK_KEYS)], HUB),
    ("plain", ValueError(SINGLE_FUNCTION + " "), HUB, [("saved", FULL_KEYS)], ValueError),
    ("plain", ValueError(), HUB, [("saved", FULL_KEYS)], IndexError),
    ("plain", RuntimeError(SINGLE_FUNCTION), HUB, [("saved", FULL_KEYS)], RuntimeError),
    ("plain", ValueError(SINGLE_FUNCTION), OSError("hub failed"),
     [("saved", FULL_KEYS), ("hub", FALLBACK_KEYS)], OSError),
])
def test_saved_model_route_chooses_and_falls_back(tmp_path, monkeypatch, dataset_log, layout, saved,
                                                  hub_outcome, conversions, result):
    shape, names, samples = [1, 4, 4, 3], ["in", "out"], object()
    opt = bare_optimizer(default_shape=shape, input_type="int8", output_type="uint8")
    utils = FakeUtils(saved, hub_outcome)
    monkeypatch.setattr(optimizer_module, "utils", utils)
    isfile_calls = []

    def isfile(path):
        isfile_calls.append(path)
        return os.path.isfile(path)

    monkeypatch.setattr(optimizer_module, "os",
                        types.SimpleNamespace(path=types.SimpleNamespace(isfile=isfile)))
    filename = _model_path(tmp_path, layout)
    args = (filename, True, names, samples, 5, np.int8, "signed")

    if isinstance(result, bytes):
        opt.import_saved_model(*args)
        assert opt.importer.model is result and opt.importer.kwargs == {"subgraph_names": names}
    else:
        with pytest.raises(result) as raised:
            opt.import_saved_model(*args)
        assert opt.importer is None
        if result is ValueError or result is RuntimeError:
            assert raised.value is saved
        if result is IndexError or result is OSError:
            assert raised.value.__context__ is saved
        if result is OSError:
            assert raised.value is hub_outcome

    assert dataset_log.calls == [(samples, shape, "signed", 5, np.int8)]
    assert dataset_log.calls[0][1] is shape
    assert isfile_calls == ([] if layout == "handle" else [filename + "/tfhub_module.pb"])
    assert [(name, list(kwargs)) for name, _, kwargs in utils.calls] == conversions
    expected = {"quantize": True, "model_input_type": np.int8, "input_type": "int8",
                "output_type": "uint8", "dataset_gen": dataset_log.generator}
    for _, call_args, kwargs in utils.calls:
        assert call_args == (shape, filename) and call_args[0] is shape
        assert kwargs == {key: expected[key] for key in kwargs}
        assert kwargs["dataset_gen"] is dataset_log.generator


def test_saved_model_route_without_quantization_makes_no_dataset(monkeypatch, dataset_log):
    utils = FakeUtils(SAVED, HUB)
    monkeypatch.setattr(optimizer_module, "utils", utils)
    opt = bare_optimizer()
    opt.import_saved_model(HUB_HANDLE, False, [], None, 10, np.float32, "unsigned")
    assert dataset_log.calls == []
    ((_, _, kwargs),) = utils.calls
    assert kwargs["quantize"] is False and kwargs["dataset_gen"] is None
    assert opt.importer.model is HUB
