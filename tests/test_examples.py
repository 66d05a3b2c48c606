"""The examples a newcomer runs first: the example models and the optimizer run on a model file."""

import os
import subprocess
import sys

import pytest

EXAMPLES = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "examples")


def run_example(*args):
    return subprocess.run([sys.executable, os.path.join(EXAMPLES, "run_optimizer.py"), *args],
                          check=True, capture_output=True, text=True).stdout


def test_run_optimizer_on_its_embedded_model():
    out = run_example()
    assert "inputs: image   outputs: logits" in out
    assert any(line.split()[:2] == ["batch_normalization", "3"] for line in out.splitlines())


@pytest.mark.parametrize("model, inputs", [("float_cnn.vqz", "image"), ("int8_net.vqz", "input")])
def test_example_models_run_through_the_optimizer(tmp_path, model, inputs):
    subprocess.run([sys.executable, os.path.join(EXAMPLES, "make_models.py"), str(tmp_path)], check=True,
                   capture_output=True)
    out = run_example(str(tmp_path / model))
    assert f"inputs: {inputs}" in out and out.splitlines()[-1].startswith("nodes")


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
