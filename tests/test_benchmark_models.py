"""The benchmark models are consistent, and the float ones compute the shapes their records state."""

import gc
import json
import os
import subprocess
import sys
import time
import timeit
import types
from pathlib import Path

import numpy as np
import pytest

import harness
from conftest import PROBE_INSTALL, facade_probe

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT))
from benchmarks import fusion_steps_scaling, models, run, unpack_memory  # noqa: E402


@pytest.mark.parametrize("make, evaluable", [
    (models.resnet50_float, True),
    (models.mobilenet_int8, False),
    (lambda: models.chain(300), True),
    (lambda: models.fold_chain(50), True),
    (lambda: models.island_chain(90, every_block_an_output=True), False),
], ids=["resnet50-float", "mobilenet-int8", "chain", "fold-chain", "island-chain"])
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


@pytest.mark.parametrize("test_module", ["installed", "missing"])
def test_runner_prints_its_figures(test_module, capsys, monkeypatch, tmp_path):
    if test_module == "installed":
        facade_probe()
    else:
        monkeypatch.setitem(sys.modules, "quorvane_vqz._facade_probe", None)
    monkeypatch.setattr(run, "OUT_DIR", str(tmp_path))
    assert run.main(["--repeats", "1", "chain-10k"]) == 0
    out = capsys.readouterr().out
    assert "passes built:" in out and "chain-10k" in out and "optimize failed" not in out
    assert "filter floor" in out and "construct/optimize" in out
    assert "read/floor" in out and "peak/arrays" in out
    # Without the test module, one line says what the facade scan needs, in place of its figures.
    assert ("facade / networkx" in out) == (test_module == "installed")
    assert (run.FACADE_PROBE_MISSING in out.splitlines()) == (test_module == "missing")
    assert PROBE_INSTALL in run.FACADE_PROBE_MISSING


@pytest.mark.parametrize("every_block_an_output", [False, True], ids=["one output", "many outputs"])
def test_island_chain_collapses_in_both_boundary_passes(every_block_an_output, tmp_path):
    """Every block gives quantize_pool and quantize_dequant_ops_optimization a match, and each
    listed output moves to the exp that takes its quantize node's place."""
    graph, inputs, outputs = models.island_chain(90, every_block_an_output)
    blocks = (90 - 1) // models.NODES_PER_ISLAND_BLOCK
    assert len(outputs) == (blocks if every_block_an_output else 1)
    opt = run.optimizer_factory("model", graph, inputs, outputs, str(tmp_path))()
    opt.optimize()
    harness.check_consistency(opt)
    ops = [record["op"] for _, record in opt.pj_nx_graph.nodes(data=True)]
    assert "quant" not in ops and "dequant" not in ops
    assert opt.orig_outputs == [name.replace("exp_q", "exp") for name in outputs]


def small_models(monkeypatch):
    monkeypatch.setattr(run, "MODELS", {
        "chain-10k": lambda: models.chain(300),
        "chain-100k": lambda: models.chain(600),
        "islands-20k": lambda: models.island_chain(200),
        "outputs-20k": lambda: models.island_chain(200, every_block_an_output=True),
    })


@pytest.mark.parametrize("args, shown", [
    (["chain-10k", "chain-10k"], ["measured chain-10k"]),
    (["outputs-20k", "islands-20k"],
     ["outputs: outputs-20k (22 outputs) against islands-20k (1 output)",
      "quantize_pool", "quantize_dequant_ops_optimization", "many/few"]),
], ids=["model named twice", "outputs pair"])
def test_runner_measures_each_model_once(args, shown, capsys, monkeypatch, tmp_path):
    monkeypatch.setattr(run, "OUT_DIR", str(tmp_path))
    small_models(monkeypatch)
    assert run.main(["--repeats", "1"] + args) == 0
    out = capsys.readouterr().out
    assert "optimize failed" not in out
    for text in shown:
        assert out.count(text) == 1, text


def test_runner_shows_a_dash_where_a_stopped_clock_gives_no_ratio(probe, capsys, monkeypatch, tmp_path):
    # Under a clock that does not move, every time is zero; a ratio of two is then "-", not a crash.
    def no_time(stmt, number):
        stmt()
        return 0.0

    monkeypatch.setattr(run, "OUT_DIR", str(tmp_path))
    small_models(monkeypatch)
    monkeypatch.setattr(time, "perf_counter", lambda: 0.0)
    monkeypatch.setattr(timeit, "timeit", no_time)
    assert run.main(["--repeats", "1", "chain-10k", "chain-100k", "islands-20k", "outputs-20k"]) == 0
    out = capsys.readouterr().out
    assert "optimize failed" not in out
    # Every section is there, with zero times and "-" for their ratios.
    assert "chain-100k / chain-10k (2.0x the nodes): construct -, optimize -, scan -" in out
    assert "outputs: outputs-20k (22 outputs) against islands-20k (1 output)" in out
    assert out.rstrip().endswith("facade / networkx -")


def test_fusion_scaling_shows_a_dash_where_a_stopped_clock_gives_no_ratio(capsys, monkeypatch, tmp_path):
    monkeypatch.setattr(run, "OUT_DIR", str(tmp_path))
    chain = models.chain
    monkeypatch.setattr(models, "chain", lambda nodes: chain(300))
    monkeypatch.setattr(fusion_steps_scaling, "fusion_chain",
                        lambda nodes, make=fusion_steps_scaling.fusion_chain: make(100))
    monkeypatch.setattr(time, "perf_counter", lambda: 0.0)
    assert fusion_steps_scaling.main(["1"]) == 0
    lines = capsys.readouterr().out.splitlines()
    assert len(lines) == 4 and all(line.rsplit("ratio", 1)[1].strip() == "-" for line in lines), lines


def test_the_reading_floor_is_timed_as_the_reader_parses(monkeypatch, tmp_path):
    # The importer parses the description and reads the arrays with the cyclic collector off; the floor it is
    # set against does the same work timed so too, and the collector is on again after.
    run.optimizer_factory("model", *models.chain(300), str(tmp_path))
    collecting, parsing = [], []
    frombuffer = np.frombuffer
    monkeypatch.setattr(np, "frombuffer", lambda *args: collecting.append(gc.isenabled()) or frombuffer(*args))
    monkeypatch.setattr(run, "json", types.SimpleNamespace(
        loads=lambda text: parsing.append(gc.isenabled()) or json.loads(text)))
    run.reading(run.archive_path("model", str(tmp_path)), 2)
    assert collecting and not any(collecting)
    assert parsing[1:] == [False, False]  # after the look at its element types, once per floor
    assert gc.isenabled()


@pytest.mark.parametrize("script, argv, status, usage", [
    (run, ["--help"], 0, "usage: python benchmarks/run.py "),
    (run, ["--repeats", "x"], 2, "usage: python benchmarks/run.py "),
    (run, ["no-such-model"], 2, "usage: python benchmarks/run.py "),
    (fusion_steps_scaling, ["--help"], 0, "usage: python benchmarks/fusion_steps_scaling.py "),
    (fusion_steps_scaling, ["three"], 2, "usage: python benchmarks/fusion_steps_scaling.py "),
    (fusion_steps_scaling, ["0"], 2, "usage: python benchmarks/fusion_steps_scaling.py "),
    (fusion_steps_scaling, ["1", "2"], 2, "usage: python benchmarks/fusion_steps_scaling.py "),
    (unpack_memory, ["--help"], 0, "usage: python benchmarks/unpack_memory.py "),
    (unpack_memory, ["no-such-shape"], 2, "usage: python benchmarks/unpack_memory.py "),
])
def test_benchmark_scripts_answer_their_command_line(script, argv, status, usage, capsys):
    with pytest.raises(SystemExit) as exit_:
        script.main(argv)
    assert exit_.value.code == status
    captured = capsys.readouterr()
    assert (captured.out if status == 0 else captured.err).startswith(usage)


@pytest.mark.parametrize("script", ["run", "fusion_steps_scaling", "unpack_memory"])
@pytest.mark.parametrize("form", ["by path", "by path from elsewhere", "as a module"])
def test_benchmark_scripts_run_by_path_and_as_modules(script, form, tmp_path):
    command = {"by path": [f"benchmarks/{script}.py"],
               "by path from elsewhere": [str(ROOT / "benchmarks" / f"{script}.py")],
               "as a module": ["-m", f"benchmarks.{script}"]}[form]
    env = {key: value for key, value in os.environ.items() if key != "PYTHONPATH"}
    done = subprocess.run([sys.executable, *command, "--help"], capture_output=True, text=True, env=env,
                          cwd=tmp_path if form == "by path from elsewhere" else ROOT)
    assert (done.returncode, done.stderr) == (0, "")
    # The usage names the command as it was run; a long path makes argparse wrap the line.
    assert " ".join(done.stdout.split()).startswith(f"usage: python {' '.join(command)} [-h]")
