"""The benchmark models are consistent, and the float ones compute the shapes their records state."""

import sys
from pathlib import Path

import pytest

import harness

sys.path.insert(0, str(Path(__file__).resolve().parents[1]))
from benchmarks import models, run  # noqa: E402


@pytest.mark.parametrize("make, evaluable", [
    (models.resnet50_float, True),
    (models.mobilenet_int8, False),
    (lambda: models.chain(300), True),
    (lambda: models.fold_chain(50), True),
], ids=["resnet50-float", "mobilenet-int8", "chain", "fold-chain"])
def test_benchmark_model_is_consistent(make, evaluable, tmp_path):
    graph, inputs, outputs = make()
    opt = run.optimizer_factory("model", graph, inputs, outputs, str(tmp_path))()
    harness.check_consistency(opt)
    if evaluable:
        for value in harness.evaluate(opt).values():
            assert value.dtype == "float32" and bool(abs(value).max() < 1e6)


@pytest.mark.parametrize("make, folded", [
    (models.resnet50_float, 53),  # every convolution feeds a batch normalization
    (models.mobilenet_int8, 0),  # int8 filters are never folded as float
    (lambda: models.chain(300), 29),
], ids=["resnet50-float", "mobilenet-int8", "chain"])
def test_filter_floor_counts_the_folded_filters(make, folded, tmp_path):
    opt = run.optimizer_factory("model", *make(), str(tmp_path))()
    filters = run.folded_filters(opt)
    assert len(filters) == folded
    assert all(f.dtype == "float32" and f.ndim == 4 for f in filters)


def test_runner_prints_its_figures(capsys, monkeypatch, tmp_path):
    monkeypatch.setattr(run, "OUT_DIR", str(tmp_path))
    assert run.main(["--repeats", "1", "chain-10k"]) == 0
    out = capsys.readouterr().out
    assert "passes built:" in out and "chain-10k" in out and "optimize failed" not in out
    assert "filter floor" in out and "construct/optimize" in out and "C++ graph facade" in out
    assert "read/floor" in out and "peak/arrays" in out
