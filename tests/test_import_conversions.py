"""Import routes that convert or parse the model first: TensorFlow 1.x frozen graphs, and PyTorch,
MMdnn, MXNet and Caffe models through the MMdnn bridge."""

import subprocess
import sys
import textwrap
import types

import networkx as nx
import numpy as np
import pytest

import quorvane_vqz.optimizer as optimizer_module
import quorvane_vqz.tensorflow as tf_helpers
from conftest import installed_module, make_optimizer
from quorvane_vqz.mmdnn_importer import MMdnnImporter
from quorvane_vqz.optimizer import QuorvaneOptimizer

NAMES_MISSING = "ERROR: To convert TensorFlow 1.x graphs to TFLite, please provide the input and output names"


@pytest.fixture
def opt():
    opt = make_optimizer(nx.DiGraph(), default_shape=[1, 4])
    opt.importer = None
    return opt


def tf_route(opt, filename, quantize, subgraph_names, user_ops=()):
    return opt.import_tf_1_x_model(filename, quantize, subgraph_names, None, 3, np.float32, "unsigned",
                                   list(user_ops))


# --- frozen graphs ---------------------------------------------------------------------------------

@pytest.fixture(scope="module")
def frozen_pb(tmp_path_factory):
    """A real frozen graph: input "x" of shape [1, 4], output "out" = relu(x @ W)."""
    tf = installed_module("tensorflow")
    from tensorflow.python.framework.convert_to_constants import convert_variables_to_constants_v2

    weights = np.linspace(-1, 1, 8, dtype=np.float32).reshape(4, 2)

    @tf.function(input_signature=[tf.TensorSpec([1, 4], tf.float32, name="x")])
    def net(x):
        return tf.nn.relu(tf.matmul(x, weights), name="out")

    graph_def = convert_variables_to_constants_v2(net.get_concrete_function()).graph.as_graph_def()
    path = tmp_path_factory.mktemp("frozen") / "net.pb"
    path.write_bytes(graph_def.SerializeToString())
    return str(path)


@pytest.fixture
def converters(monkeypatch):
    """Records the arguments and the real converter of each tflite_converter_from_frozen_graph call."""
    made = []
    real = tf_helpers.tflite_converter_from_frozen_graph

    def recording(*args):
        made.append(types.SimpleNamespace(args=args, converter=real(*args)))
        return made[-1].converter

    monkeypatch.setattr(tf_helpers, "tflite_converter_from_frozen_graph", recording)
    return made


def test_frozen_graph_is_parsed_for_the_tensorflow_importer(frozen_pb, monkeypatch):
    from quorvane_vqz.tensorflow_importer import TensorflowImporter

    # Without quantizing, neither the converter helpers nor the dataset are needed.
    monkeypatch.setitem(sys.modules, "quorvane_vqz.tensorflow", None)
    monkeypatch.setitem(sys.modules, "quorvane.converter.plugin_api.dataset", None)
    graph = nx.DiGraph()
    monkeypatch.setattr(TensorflowImporter, "run", lambda self: (graph, ["x"], ["out"]))
    shape, user_ops, names = [1, 4], ["custom_op"], []

    opt = QuorvaneOptimizer(frozen_pb, default_shape=shape, user_ops=user_ops, subgraph_names=names)

    importer = opt.importer
    assert type(importer) is TensorflowImporter
    assert [node.name for node in importer.graph_def.node] == ["x", "MatMul/b", "MatMul", "out", "Identity"]
    assert importer.default_shape is shape and importer.user_ops is user_ops
    assert importer.subgraph_names is names
    assert opt.pj_nx_graph is graph


@pytest.mark.parametrize("path, error", [("missing.pb", FileNotFoundError), ("garbage.pb", Exception)])
def test_unreadable_frozen_graph_leaves_no_importer(opt, tmp_path, path, error):
    installed_module("tensorflow")
    (tmp_path / "garbage.pb").write_bytes(b"\xff\xff not a graph")
    with pytest.raises(error):
        tf_route(opt, str(tmp_path / path), False, [])
    assert opt.importer is None


@pytest.mark.parametrize("input_type, output_type, in_dtype, out_dtype", [
    ("int8", "uint8", np.int8, np.uint8),
    ("none", "float32", np.float32, np.float32),
])
def test_quantized_frozen_graph_is_converted(frozen_pb, converters, opt, input_type, output_type,
                                             in_dtype, out_dtype):
    tf = installed_module("tensorflow")
    from quorvane_vqz.tflite_importer import TFLiteImporter

    opt.input_type, opt.output_type = input_type, output_type
    names = (["x"], ["out"])  # a tuple of two name lists is taken like a list

    tf_route(opt, frozen_pb, True, names)

    (call,) = converters
    filename, inputs, outputs, shapes = call.args
    assert (filename, inputs, outputs) == (frozen_pb, names[0], names[1])
    assert list(shapes) == ["x"] and shapes["x"] is opt.default_shape
    converter = call.converter
    assert converter.optimizations == [tf.lite.Optimize.DEFAULT]
    assert converter.experimental_new_converter is True

    assert type(opt.importer) is TFLiteImporter and opt.importer.subgraph_names is names
    interpreter = tf.lite.Interpreter(model_content=opt.importer.model)
    assert interpreter.get_input_details()[0]["dtype"] == in_dtype
    assert interpreter.get_output_details()[0]["dtype"] == out_dtype


@pytest.mark.parametrize("subgraph_names, error", [
    ([], ValueError),
    ([[], ["out"]], ValueError),
    ([["x"], []], ValueError),
    (([], []), ValueError),
    ([["x"]], IndexError),
    ((), IndexError),  # an empty tuple is not equal to an empty list
])
def test_quantizing_needs_input_and_output_names(opt, monkeypatch, subgraph_names, error):
    # Refused before TensorFlow would be imported.
    monkeypatch.setitem(sys.modules, "tensorflow", None)
    with pytest.raises(error) as raised:
        tf_route(opt, "never_opened.pb", True, subgraph_names)
    if error is ValueError:
        assert str(raised.value) == NAMES_MISSING
    assert opt.importer is None


class ConvertFailure(Exception):
    pass


@pytest.mark.parametrize("failures, outcome, calls", [
    ([ConvertFailure("new converter")], None, [True, False]),
    ([ConvertFailure("new converter"), ConvertFailure("old converter")], "old converter", [True, False]),
    ([KeyboardInterrupt()], KeyboardInterrupt, [True]),
])
def test_failed_conversion_is_retried_once_with_the_older_converter(frozen_pb, converters, opt,
                                                                   monkeypatch, failures, outcome, calls):
    tf = installed_module("tensorflow")
    seen = []
    real = tf_helpers.tflite_converter_from_frozen_graph

    def failing_first(*args):
        converter = real(*args)
        convert = converter.convert

        def flaky():
            seen.append((converter.experimental_new_converter, converter.representative_dataset,
                         list(converter.optimizations), converter.inference_input_type))
            if len(seen) <= len(failures):
                raise failures[len(seen) - 1]
            return convert()

        converter.convert = flaky
        return converter

    monkeypatch.setattr(tf_helpers, "tflite_converter_from_frozen_graph", failing_first)
    opt.input_type = "int8"

    if outcome is None:
        tf_route(opt, frozen_pb, True, [["x"], ["out"]])
        interpreter = tf.lite.Interpreter(model_content=opt.importer.model)
        assert interpreter.get_input_details()[0]["dtype"] == np.int8
    else:
        with pytest.raises(Exception if isinstance(outcome, str) else outcome) as raised:
            tf_route(opt, frozen_pb, True, [["x"], ["out"]])
        if isinstance(outcome, str):
            assert str(raised.value) == outcome and raised.value.__context__ is failures[0]
        assert opt.importer is None
    assert [flag for flag, *_ in seen] == calls
    # Only the converter flag changes between the tries.
    assert all(settings[1:] == seen[0][1:] for settings in seen)
    assert seen[0][3] == tf.int8


# --- the MMdnn bridge ------------------------------------------------------------------------------

FRAMEWORK_MISSING = {
    "torch": ("torch module not found, please install PyTorch 0.4 by running pip install torch===0.4.0 "
              "torchvision===0.2.1 -f https://download.pytorch.org/whl/torch_stable.html if that does "
              "not work consult PyTorch's instructions: https://pytorch.org/get-started/previous-versions/"),
    "mxnet": "mxnet module not found, please install mxnet by using 'pip install mxnet'",
    "caffe": ("caffe module not found, please install caffe. Consult "
              "http://caffe.berkeleyvision.org/installation.html for help."),
}
ROUTE_FRAMEWORK = {"import_pytorch_model": "torch", "import_mxnet_model": "mxnet",
                   "import_caffe_model": "caffe"}
WRONG_TORCH = ("MMdnn only supports PyTorch 0.4.0. Please downgrade pytorch to version 0.4.0 and "
               "torchvision to 0.2.1")
NO_WEIGHTS = "Warning! No weights were found. Converting without weights.\n"


class Bridge:
    """The toolkit's MMdnn functions, recording their calls; getters answer with `files`."""

    def __init__(self, files):
        self.calls = []
        self.files = files

    def _record(self, name, *args):
        self.calls.append((name, args))

    def get_mmdnn_model(self, filename):
        self._record("get_mmdnn_model", filename)
        return self.files

    def get_mxnet_model(self, filename):
        self._record("get_mxnet_model", filename)
        return self.files

    def get_caffe_model(self, filename):
        self._record("get_caffe_model", filename)
        return self.files

    def convert_to_mmdnn(self, *args):
        self._record("convert_to_mmdnn", *args)
        return "converted/ir"


@pytest.fixture
def frameworks(monkeypatch):
    """Installed stand-ins of the three frameworks, PyTorch at the version MMdnn reads."""
    modules = {name: types.ModuleType(name) for name in FRAMEWORK_MISSING}
    modules["torch"].__version__ = "0.4.0"
    for name, module in modules.items():
        monkeypatch.setitem(sys.modules, name, module)
    return modules


def bridge(monkeypatch, files=None):
    b = Bridge(files)
    monkeypatch.setattr(optimizer_module, "utils", b)
    return b


@pytest.mark.parametrize("route, filename, files, calls", [
    ("import_pytorch_model", "net.pth", None,
     [("convert_to_mmdnn", ("pytorch", "net.pth", ""))]),
    ("import_mxnet_model", "mx_dir", ("w.params", "net-symbol.json"),
     [("get_mxnet_model", ("mx_dir",)), ("convert_to_mmdnn", ("mxnet", "net-symbol.json", "w.params"))]),
    ("import_caffe_model", "caffe_dir", ("net.prototxt", "w.caffemodel"),
     [("get_caffe_model", ("caffe_dir",)), ("convert_to_mmdnn", ("caffe", "net.prototxt", "w.caffemodel"))]),
])
def test_framework_models_are_converted_through_mmdnn(opt, frameworks, monkeypatch, route, filename,
                                                      files, calls):
    b = bridge(monkeypatch, files)
    user_ops = ["custom_op"]

    assert getattr(opt, route)(filename, user_ops) is None

    assert [(name, args[1:] if name == "convert_to_mmdnn" else args) for name, args in b.calls] == calls
    assert b.calls[-1][1][0] is opt.default_shape
    importer = opt.importer
    assert type(importer) is MMdnnImporter and importer.graph_prefix == "converted/ir"
    assert importer.default_shape is opt.default_shape and importer.user_ops is user_ops


@pytest.mark.parametrize("weights_present", [False, True])
def test_mmdnn_model_is_used_unconverted_warning_without_weights(opt, monkeypatch, capsys, tmp_path,
                                                                 weights_present):
    prefix = str(tmp_path / "ir")
    if weights_present:
        (tmp_path / "ir.npy").write_bytes(b"")
    (tmp_path / "ir.npy.d").mkdir()  # a directory is no weights file
    b = bridge(monkeypatch, prefix)
    # No framework is asked for.
    monkeypatch.setitem(sys.modules, "torch", None)

    opt.import_mmdnn_model("ir_dir", [])

    assert b.calls == [("get_mmdnn_model", ("ir_dir",))]
    assert capsys.readouterr().out == ("" if weights_present else NO_WEIGHTS)
    assert type(opt.importer) is MMdnnImporter and opt.importer.graph_prefix == prefix


@pytest.mark.parametrize("route", ROUTE_FRAMEWORK)
def test_missing_framework_is_reported_before_any_conversion(opt, monkeypatch, route):
    b = bridge(monkeypatch, ("a", "b"))
    monkeypatch.setitem(sys.modules, ROUTE_FRAMEWORK[route], None)
    with pytest.raises(ImportError) as raised:
        getattr(opt, route)("model", [])
    assert str(raised.value) == FRAMEWORK_MISSING[ROUTE_FRAMEWORK[route]]
    assert isinstance(raised.value.__context__, ImportError)
    assert raised.value.__cause__ is None and not raised.value.__suppress_context__
    assert b.calls == [] and opt.importer is None


@pytest.mark.parametrize("body, error", [
    ("raise ImportError('libcaffe.so: cannot open shared object file')", ImportError),
    ("raise RuntimeError('broken build')", RuntimeError),
])
def test_failure_inside_an_installed_framework(opt, monkeypatch, tmp_path, body, error):
    (tmp_path / "caffe").mkdir()
    (tmp_path / "caffe" / "__init__.py").write_text(body + "\n")
    monkeypatch.syspath_prepend(str(tmp_path))
    monkeypatch.delitem(sys.modules, "caffe", raising=False)
    b = bridge(monkeypatch, ("a", "b"))
    with pytest.raises(error) as raised:
        opt.import_caffe_model("caffe_dir", [])
    if error is ImportError:
        assert str(raised.value) == FRAMEWORK_MISSING["caffe"]
        assert "libcaffe.so" in str(raised.value.__context__)
    else:
        assert str(raised.value) == "broken build"
    assert b.calls == []


@pytest.mark.parametrize("route", [*ROUTE_FRAMEWORK, "import_mmdnn_model"])
def test_missing_importer_module_comes_first(opt, monkeypatch, route):
    monkeypatch.setitem(sys.modules, "quorvane_vqz.mmdnn_importer", None)
    for framework in FRAMEWORK_MISSING:
        monkeypatch.setitem(sys.modules, framework, None)
    with pytest.raises(ImportError, match=r"quorvane_vqz\.mmdnn_importer"):
        getattr(opt, route)("model", [])


@pytest.mark.parametrize("version", ["0.4.1", "0.4.0a0", "1.13.1"])
def test_pytorch_other_than_0_4_0_is_refused(opt, frameworks, monkeypatch, version):
    frameworks["torch"].__version__ = version
    b = bridge(monkeypatch)
    with pytest.raises(AssertionError) as raised:
        opt.import_pytorch_model("net.pth", [])
    assert str(raised.value) == WRONG_TORCH
    assert b.calls == [] and opt.importer is None


def test_pytorch_version_is_not_read_when_running_optimised():
    script = textwrap.dedent("""
        import sys, types
        import networkx as nx
        import quorvane_vqz.optimizer as m
        torch = types.ModuleType("torch")
        torch.__version__ = "2.3.0"
        sys.modules["torch"] = torch
        m.utils = types.SimpleNamespace(convert_to_mmdnn=lambda *args: "ir")
        class Opt(m.QuorvaneOptimizer):
            def get_importer(self, *args):
                self.importer = types.SimpleNamespace(run=lambda: (nx.DiGraph(), [], []))
        opt = Opt("x")
        opt.import_pytorch_model("net.pth", [])
        print(type(opt.importer).__name__, opt.importer.graph_prefix)
    """)
    done = subprocess.run([sys.executable, "-O", "-c", script], capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
    assert done.stdout == "MMdnnImporter ir\n"


@pytest.mark.parametrize("route", ["import_mxnet_model", "import_caffe_model"])
@pytest.mark.parametrize("files", [("only",), ("a", "b", "c"), 5])
def test_getter_result_must_be_exactly_two_files(opt, frameworks, monkeypatch, route, files):
    with pytest.raises(Exception) as host:
        first, second = files  # the host's own unpacking error
    b = bridge(monkeypatch, files)
    with pytest.raises(type(host.value)) as raised:
        getattr(opt, route)("model", [])
    assert str(raised.value) == str(host.value)
    assert [name for name, _ in b.calls] == [route.replace("import_", "get_")]
    assert opt.importer is None
