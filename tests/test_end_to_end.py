"""Whole-pipeline runs on complete float models: the optimized graph stays consistent and computes
what the imported one did."""

import sys
from pathlib import Path

import pytest

import harness
from conftest import make_optimizer

sys.path.insert(0, str(Path(__file__).resolve().parents[1]))
from benchmarks.models import chain  # noqa: E402
from examples.make_models import float_cnn, int8_net  # noqa: E402


@pytest.mark.parametrize("build, folded_ops", [
    (float_cnn, {"batch_normalization", "matmul", "relu", "relu6", "mean_reduce"}),
    (lambda: chain(400), {"batch_normalization", "relu"}),
    (lambda: chain(200, channels=6), {"batch_normalization", "relu"}),  # widened when padding runs
])
@pytest.mark.parametrize("skip", [None, []])  # default list, and with channel padding on
def test_optimize_keeps_what_a_float_model_computes(build, folded_ops, skip):
    opt = make_optimizer(*build(), skip_optimizations=skip)
    ops_before = {d["op"] for _, d in opt.pj_nx_graph.nodes(data=True)}
    with harness.keeps_outputs(opt, rtol=1e-4, atol=1e-4):
        opt.optimize()
    ops_after = {d["op"] for _, d in opt.pj_nx_graph.nodes(data=True)}
    assert folded_ops <= ops_before and not folded_ops & ops_after
    assert opt.optimized


@pytest.mark.parametrize("options", [
    {},
    dict(input_type="uint8", output_type="uint8", activation_datatype="uint8"),
    dict(input_type="float32", output_type="int8", quant_tensor=True),
    dict(quant_channel=True),
])
def test_optimize_runs_through_a_quantized_model(options):
    opt = make_optimizer(*int8_net(), **options)
    opt.optimize()
    harness.check_consistency(opt)
    for _, record in opt.pj_nx_graph.nodes(data=True):
        if "zero_point" in record:
            assert record["zero_point"].dtype == "int32"
