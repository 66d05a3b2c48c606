"""The examples a newcomer runs first: the example models and the optimizer run on a model file."""

import ast
import os
import subprocess
import sys
import warnings
import zipfile

import networkx as nx
import numpy as np
import pytest

from conftest import installed_module
from quorvane_vqz.vqz_importer import write_vqz

EXAMPLES = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "examples")
# Runs a script with the named modules made unimportable, as on a machine without them.
WITHOUT_MODULES = ("import runpy, sys; sys.modules.update(dict.fromkeys(sys.argv[1].split(',')));"
                   "sys.argv = sys.argv[2:]; runpy.run_path(sys.argv[0], run_name='__main__')")


def run_script_process(script, *args, modules=(), site=None, cwd=None):
    """Runs an example on a machine that `modules` describes: (name, None) makes the module missing,
    (name, source text) puts that small module in its place, written into the folder `site`, which
    goes first on the path."""
    path = os.path.join(EXAMPLES, script)
    command = [sys.executable, path, *args]
    env = None
    blocked = [name for name, source in modules if source is None]
    if blocked:
        command = [sys.executable, "-c", WITHOUT_MODULES, ",".join(blocked), path, *args]
    stand_ins = [(name, source) for name, source in modules if source is not None]
    if stand_ins:
        os.makedirs(site, exist_ok=True)
        for name, source in stand_ins:
            (site / f"{name}.py").write_text(source)
        path_entries = [str(site), os.environ.get("PYTHONPATH")]
        env = dict(os.environ, PYTHONPATH=os.pathsep.join(filter(None, path_entries)))
    return subprocess.run(command, capture_output=True, text=True, cwd=cwd, env=env)


def run_example_process(*args, modules=(), site=None):
    return run_script_process("run_optimizer.py", *args, modules=modules, site=site)


def run_example(*args):
    done = run_example_process(*args)
    assert done.returncode == 0, done.stderr
    return done.stdout


@pytest.fixture(scope="module")
def make_models():
    sys.path.insert(0, EXAMPLES)
    try:
        import make_models
    finally:
        sys.path.remove(EXAMPLES)
    return make_models


def test_run_optimizer_on_its_embedded_model():
    out = run_example()
    assert "inputs: image   outputs: logits" in out
    assert any(line.split()[:2] == ["batch_normalization", "3"] for line in out.splitlines())


HEADING = ("relabeled_names records a batch normalization or an add folded into the conv before it, an "
           "activation folded into the conv or matmul before it, a min folded into a relu6, and a batch "
           "normalization turned into a mul and an add:")
NO_RECORD = ("other rewrites leave no record, among them constants, a mul folded into a conv filter, a batch "
             "normalization or an add folded into a matmul, a mean_reduce turned into an avg_pool and a "
             "reshape, and the quantize and dequantize nodes dropped around a pool")


def _conv_relu_output(b):
    """A conv whose relu, the model output, folds into it."""
    b.op("image", "input", [1, 4, 4, 2], np.float32)
    b.op("conv3", "conv", [1, 4, 4, 3], np.float32, input="image", filter=b.const("w", b.uniform((1, 1, 2, 3))),
         bias=b.const("b", b.uniform((3,))), groups=1, head=[0, 0, 0, 0], tail=[0, 0, 0, 0])
    b.op("conv3_relu", "relu", [1, 4, 4, 3], np.float32, x="conv3")
    return ["image"], ["conv3_relu"]


def _batchnorm_on_input(b):
    """A batch normalization with no conv before it: it stays as a mul, an add behind it."""
    b.op("image", "input", [1, 4, 4, 2], np.float32)
    params = {key: b.const(key, np.full(2, 0.5, np.float32)) for key in ("mean", "variance", "scale", "offset")}
    b.op("bn", "batch_normalization", [1, 4, 4, 2], np.float32, input="image",
         epsilon=b.const("epsilon", np.array([1e-3], np.float32)), **params)
    b.op("act", "tanh", [1, 4, 4, 2], np.float32, x="bn")
    return ["image"], ["act"]


def _lone_relu(b):
    b.op("image", "input", [1, 4, 4, 2], np.float32)
    b.op("act", "relu", [1, 4, 4, 2], np.float32, x="image")
    return ["image"], ["act"]


@pytest.mark.parametrize("build, lines", [
    (None, [HEADING, "  conv1_bn (batch_normalization) folded into conv1",
            "  conv2_bn (batch_normalization) folded into conv2",
            "  conv3_bn (batch_normalization) folded into conv3",
            "  conv1_relu (relu) folded into conv1", "  conv2_relu6 (relu6) folded into conv2",
            "  conv3_relu (relu) folded into conv3", NO_RECORD]),
    (_conv_relu_output, [HEADING, "  conv3_relu (relu) folded into conv3, which took over the name conv3_relu",
                         NO_RECORD]),
    (_batchnorm_on_input, [HEADING, "  bn (batch_normalization) stays as mul; its consumers now read bn_add",
                           NO_RECORD]),
    (_lone_relu, ["no fold was recorded (relabeled_names is empty)"]),
], ids=["embedded", "folded-output", "batchnorm-kept", "none"])
def test_run_optimizer_says_what_was_folded_into_what(tmp_path, make_models, build, lines):
    args = ()
    if build:
        b = make_models.ModelBuilder()
        inputs, outputs = build(b)
        write_vqz(tmp_path / "model.vqz", b.graph, inputs, outputs)
        args = (str(tmp_path / "model.vqz"),)
    # The fold lines follow the table after a blank line.
    assert run_example(*args).split("\n\n")[1].splitlines() == lines


def test_run_optimizer_on_a_model_without_nodes(tmp_path):
    path = tmp_path / "empty.vqz"
    write_vqz(path, nx.DiGraph(), [], [])
    assert run_example(str(path)) == (f"model: {path}\ninputs: (none)   outputs: (none)\n"
                                      "op     before  after\nnodes       0      0\n\n"
                                      "no fold was recorded (relabeled_names is empty)\n")


def test_run_optimizer_help():
    done = run_example_process("--help")
    assert done.returncode == 0 and done.stderr == ""
    assert done.stdout.startswith("usage: run_optimizer.py [-h] [model]")


def _not_an_archive(path):
    path.write_text("not a model")


def _saved_model_dir(path):
    path.mkdir()
    (path / "saved_model.pb").write_bytes(b"")


def _member_with_a_line_break(path):
    """An archive that stores twice a member whose name holds a line break; the reader's message
    gives member names as they are. Members are dated as write_vqz dates them: a zip cannot hold a date before
    1980, which writestr would take from a clock set back."""
    def dated(name):
        return zipfile.ZipInfo(name, (1980, 1, 1, 0, 0, 0))

    with warnings.catch_warnings(), zipfile.ZipFile(path, "w") as archive:
        warnings.simplefilter("ignore")  # zipfile's own warning on the duplicate name
        archive.writestr(dated("model.json"), '{"format": "vqz", "version": 2, "nodes": [], "edges": [], '
                                              '"inputs": [], "outputs": [], "data": []}')
        for _ in range(2):
            archive.writestr(dated("lost\nmember"), b"")


TORCH_MISSING = ("torch module not found, please install PyTorch 0.4 by running pip install torch===0.4.0 "
                 "torchvision===0.2.1 -f https://download.pytorch.org/whl/torch_stable.html if that does not "
                 "work consult PyTorch's instructions: https://pytorch.org/get-started/previous-versions/")
NEEDS_TF = "it needs TensorFlow, which is not installed (pip install '.[tf]')"
WRONG_TORCH = ("MMdnn only supports PyTorch 0.4.0. Please downgrade pytorch to version 0.4.0 and torchvision to "
               "0.2.1")
# Machines the example runs on: a module named with None is missing, one named with source text is
# that small module standing in for the real one.
NO_TORCH = [("torch", None)]
TORCH_2 = [("torch", "__version__ = '2.3.0'\n")]
TORCH_0_4 = [("torch", "__version__ = '0.4.0'\n")]
NO_TF = [("tensorflow", None)]
# TensorFlow and TensorFlow Hub, without the tf_keras that TensorFlow Hub imports.
NO_TF_KERAS = [("tensorflow", "__version__ = '2.16.1'\n"), ("tensorflow_hub", "import tf_keras\n"),
               ("tf_keras", None)]


@pytest.mark.parametrize("name, make, modules, reason", [
    ("missing.vqz", None, (), "No such file or directory"),
    ("notes.vqz", _not_an_archive, (), "not a VQZ archive (not a zip file)"),
    ("folder.vqz", os.mkdir, (), "Is a directory"),
    ("notes.txt", _not_an_archive, (),
     "Incorrect model format or file not found (If using SavedModel, please specify directory)"),
    ("lost.vqz", _member_with_a_line_break, (), "member lost member is stored more than once"),
    ("model.tflite", _not_an_archive, (),
     "TFLiteImporter is a stand-in: reading TensorFlow Lite models is not part of this package"),
    ("model.onnx", _not_an_archive, (),
     "ONNXImporter is a stand-in: reading ONNX models is not part of this package"),
    ("model.pth", _not_an_archive, NO_TORCH, TORCH_MISSING),
    ("model.pth", _not_an_archive, TORCH_2, WRONG_TORCH),
    ("missing.pth", None, TORCH_2, WRONG_TORCH),
    ("model.pth", _not_an_archive, TORCH_0_4, "converting pytorch models needs MMdnn, which is not part of this "
                                              "package"),
    ("saved", _saved_model_dir, NO_TF, NEEDS_TF),
    ("graph.pb", _not_an_archive, NO_TF, NEEDS_TF),
    ("model.h5", _not_an_archive, NO_TF, NEEDS_TF),
    ("model.h5", _not_an_archive, NO_TF_KERAS, NEEDS_TF),
], ids=["missing", "not-an-archive", "directory", "unknown-suffix", "multi-line-reason", "tflite", "onnx",
        "pytorch", "other-pytorch-version", "other-pytorch-version-missing-file", "pytorch-0.4",
        "saved-model-without-tf", "frozen-graph-without-tf", "keras-without-tf", "keras-without-tf-keras"])
def test_run_optimizer_names_a_model_it_cannot_read(tmp_path, name, make, modules, reason):
    path = tmp_path / name
    if make:
        make(path)
    done = run_example_process(str(path), modules=modules, site=tmp_path / "site")
    assert done.returncode == 2 and done.stdout == ""
    assert done.stderr == f"run_optimizer.py: error: cannot read model {str(path)!r}: {reason}\n"


def test_run_optimizer_names_a_frozen_graph_that_does_not_parse(tmp_path):
    installed_module("tensorflow")
    path = tmp_path / "graph.pb"
    path.write_bytes(b"\xff\xff\xff")
    done = run_example_process(str(path))
    assert done.returncode == 2 and done.stdout == ""
    # TensorFlow's own logging comes first, when it loads.
    assert "Traceback" not in done.stderr
    assert done.stderr.endswith(
        f"\nrun_optimizer.py: error: cannot read model {str(path)!r}: Error parsing message with type "
        "'tensorflow.GraphDef': Wire format was corrupt\n")


@pytest.mark.parametrize("model, inputs", [("float_cnn.vqz", "image"), ("int8_net.vqz", "input")])
def test_example_models_run_through_the_optimizer(tmp_path, model, inputs):
    done = run_script_process("make_models.py", str(tmp_path / "models"))
    assert (done.returncode, done.stderr) == (0, "")
    assert done.stdout == "".join(f"{tmp_path / 'models' / name}\n" for name in ("float_cnn.vqz", "int8_net.vqz"))
    out = run_example(str(tmp_path / "models" / model))
    table = out.split("\n\n")[0]  # the fold lines follow the table after a blank line
    assert f"inputs: {inputs}" in table and table.splitlines()[-1].startswith("nodes")


def test_example_models_hold_what_an_importer_hands_over(make_models):
    for build in make_models.MODELS.values():
        graph, inputs, outputs = build()
        assert set(inputs) | set(outputs) <= set(graph)
        for name, record in graph.nodes(data=True):
            for key in make_models.ROLE_KEYS:
                if key in record:
                    assert graph.has_edge(record[key], name), (name, key)
            if record["op"] == "constant":
                assert record["output_shape"] == list(record["np_tensor"].shape)
                assert graph.out_degree(name) >= 1


def test_make_models_help_writes_nothing(tmp_path):
    done = run_script_process("make_models.py", "--help", cwd=tmp_path)
    assert done.returncode == 0 and done.stderr == ""
    assert done.stdout.startswith("usage: make_models.py [-h] [directory]\n")
    assert os.listdir(tmp_path) == []


def test_make_models_command_line_errors(tmp_path):
    done = run_script_process("make_models.py", "--bogus", cwd=tmp_path)
    assert (done.returncode, done.stdout) == (2, "")
    assert done.stderr == ("usage: make_models.py [-h] [directory]\n"
                           "make_models.py: error: unrecognized arguments: --bogus\n")
    assert os.listdir(tmp_path) == []


@pytest.mark.parametrize("directory, reason", [
    ("taken", "File exists"),
    (os.path.join("taken", "models"), "Not a directory"),
], ids=["a-file", "below-a-file"])
def test_make_models_names_a_folder_it_cannot_make(tmp_path, directory, reason):
    (tmp_path / "taken").write_text("")
    target = str(tmp_path / directory)
    done = run_script_process("make_models.py", target)
    assert (done.returncode, done.stdout) == (2, "")
    assert done.stderr == f"make_models.py: error: cannot write the models into {target!r}: {reason}\n"
    assert os.listdir(tmp_path) == ["taken"]


def test_readme_first_snippet_does_what_its_text_says(tmp_path, monkeypatch, make_models):
    with open(os.path.join(os.path.dirname(EXAMPLES), "README.md"), encoding="utf-8") as readme:
        snippet = readme.read().split("```python\n")[1].split("```")[0]
    tree = ast.parse(snippet)
    imported = {alias.asname or alias.name for node in ast.walk(tree) if isinstance(node, ast.ImportFrom)
                for alias in node.names}
    assert imported <= {node.id for node in ast.walk(tree) if isinstance(node, ast.Name)}
    monkeypatch.chdir(tmp_path)
    make_models.write_models("models")
    scope = {}
    exec(compile(tree, "README.md", "exec"), scope)
    graph = scope["opt"].pj_nx_graph
    image = graph.nodes["image"]
    assert (image["datatype"], image["quant_scale"].tolist(), image["zero_point"].tolist()) == (
        np.uint8, [1 / 128], [128])
    assert [(name, graph.nodes[name]["op"]) for name in graph.successors("image")] == [
        ("image_qn_post_dequant", "dequant")]
    removed = set(scope["opt"].tensor_dict) - set(graph)
    assert removed == {f"conv{i}_bn_{key}" for i in (1, 2, 3)
                       for key in ("mean", "variance", "scale", "offset", "epsilon")}
    assert os.path.exists("models/float_cnn_optimized.vqz")


def test_benchmark_help_describes_the_run_in_whole_sentences():
    done = subprocess.run([sys.executable, "-m", "benchmarks.run", "--help"], capture_output=True, text=True,
                          cwd=os.path.dirname(EXAMPLES))
    assert done.returncode == 0 and done.stderr == ""
    description = " ".join(done.stdout.split("\n\n")[1].split())
    assert description.startswith("Times construction") and description.endswith("per folded filter.")
