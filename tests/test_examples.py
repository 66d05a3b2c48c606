"""The examples a newcomer runs first: the example models and the optimizer run on a model file."""

import os
import subprocess
import sys

import pytest

EXAMPLES = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "examples")


def run_example_process(*args):
    return subprocess.run([sys.executable, os.path.join(EXAMPLES, "run_optimizer.py"), *args],
                          capture_output=True, text=True)


def run_example(*args):
    done = run_example_process(*args)
    assert done.returncode == 0, done.stderr
    return done.stdout


def test_run_optimizer_on_its_embedded_model():
    out = run_example()
    assert "inputs: image   outputs: logits" in out
    assert any(line.split()[:2] == ["batch_normalization", "3"] for line in out.splitlines())


def test_run_optimizer_says_what_was_folded_into_what():
    lines = run_example().splitlines()
    start = lines.index("relabeled_names records each node whose consumers a pass moved to another node:")
    folds = [line for line in lines[start + 1:] if line.startswith("  ")]
    assert sorted(folds) == sorted([
        "  conv1_bn (batch_normalization) folded into conv1", "  conv1_relu (relu) folded into conv1",
        "  conv2_bn (batch_normalization) folded into conv2", "  conv2_relu6 (relu6) folded into conv2",
        "  conv3_bn (batch_normalization) folded into conv3", "  conv3_relu (relu) folded into conv3"])
    assert lines[start + 1 + len(folds)].endswith("leave no record")


def test_run_optimizer_help():
    done = run_example_process("--help")
    assert done.returncode == 0 and done.stderr == ""
    assert done.stdout.startswith("usage: run_optimizer.py [-h] [model]")


def _not_an_archive(path):
    path.write_text("not a model")


@pytest.mark.parametrize("name, make, reason", [
    ("missing.vqz", None, "No such file or directory"),
    ("notes.vqz", _not_an_archive, "not a VQZ archive (not a zip file)"),
    ("folder.vqz", os.mkdir, "Is a directory"),
    ("notes.txt", _not_an_archive,
     "Incorrect model format or file not found (If using SavedModel, please specify directory)"),
], ids=["missing", "not-an-archive", "directory", "unknown-suffix"])
def test_run_optimizer_names_a_model_it_cannot_read(tmp_path, name, make, reason):
    path = tmp_path / name
    if make:
        make(path)
    done = run_example_process(str(path))
    assert done.returncode == 2 and done.stdout == ""
    assert done.stderr == f"run_optimizer.py: error: cannot read model {str(path)!r}: {reason}\n"


@pytest.mark.parametrize("model, inputs", [("float_cnn.vqz", "image"), ("int8_net.vqz", "input")])
def test_example_models_run_through_the_optimizer(tmp_path, model, inputs):
    subprocess.run([sys.executable, os.path.join(EXAMPLES, "make_models.py"), str(tmp_path)], check=True,
                   capture_output=True)
    out = run_example(str(tmp_path / model))
    table = out.split("\n\n")[0]  # the fold lines follow the table after a blank line
    assert f"inputs: {inputs}" in table and table.splitlines()[-1].startswith("nodes")


def test_example_models_hold_what_an_importer_hands_over():
    sys.path.insert(0, EXAMPLES)
    try:
        import make_models
    finally:
        sys.path.remove(EXAMPLES)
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
