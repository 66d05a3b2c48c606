"""Times construction and optimize() of the benchmark models against a floor measured in the same run:
one plain Python scan of all node records per pipeline step.

    python -m benchmarks.run            # every model
    python -m benchmarks.run chain-10k  # the named ones
"""

import argparse
import contextlib
import gc
import io
import os
import sys
import time

import networkx as nx

from quorvane_vqz.optimizer import QuorvaneOptimizer

from benchmarks import models

PIPELINE_STEPS = 37

# The passes of the pipeline, to report which of them this build has.
PASSES = [
    "const_unary_binary_optimization", "scale_zero_to_list", "shared_filter_split_optimization",
    "shared_bias_split_optimization", "conv_add_zero_bias", "prelu_to_relu_optimization",
    "relu6_optimization", "rsqrt_eps_optimization", "matmul_batchnorm_folding_optimization",
    "conv_mul_fold_optimization", "conv_add_bias_optimization", "conv_batchnorm_folding_optimization",
    "panel_shuffle_optimization", "conv_activation_folding_optimization",
    "transpose_conv_rotation_optimization", "batchnorm_removal_optimization",
    "conv_padding_slice_optimization", "matmul_add_optimization", "matmul_add_zero_bias",
    "matmul_activation_folding_optimization", "pow_to_mult_optimization", "squish_constants_optimization",
    "linear_to_dense_optimization", "mean_reduce_to_avg_pool_optimization",
    "concat_to_resize_optimization_form1", "concat_to_resize_optimization_form2",
    "replace_transpose_reshape_optimization", "remove_additional_reshape_optimization", "quantize_pool",
    "fold_padding_optimization", "concat_n_split_optimization", "force_activations_to_uint8",
    "sigmoid_expansion_optimization", "quantize_dequant_ops_optimization",
    "adjust_transpose_conv_filter_datatype", "adjust_input_type", "adjust_output_type", "to_tensor_quant",
    "to_channel_quant", "clean_zero_point",
]

MODELS = {
    "resnet50-float": models.resnet50_float,
    "mobilenet-int8": models.mobilenet_int8,
    "chain-10k": lambda: models.chain(10_000),
    "chain-100k": lambda: models.chain(100_000),
    "fold-chain-5k": lambda: models.fold_chain(5_000),
}

OUT_DIR = os.path.join(os.path.dirname(os.path.abspath(__file__)), "out")


class _GraphImporter:
    def __init__(self, graph, inputs, outputs):
        self.result = (graph, inputs, outputs)

    def run(self):
        return self.result


def optimizer_factory(name, graph, inputs, outputs, directory=None):
    """The one place that decides how a generated model reaches the constructor: written as a model
    archive and read back by the constructor when the toolkit's archive writer exists, else handed
    over in memory through a stand-in importer. Returns a callable that constructs the optimizer."""
    try:
        from quorvane_vqz.vqz_importer import write_vqz
    except ImportError:
        write_vqz = None
    if write_vqz is not None:
        directory = directory or OUT_DIR
        os.makedirs(directory, exist_ok=True)
        path = os.path.join(directory, name + ".vqz")
        write_vqz(path, graph, inputs, outputs)
        return lambda: QuorvaneOptimizer(path)

    class InMemoryOptimizer(QuorvaneOptimizer):
        def get_importer(self, *args):
            self.importer = _GraphImporter(graph, list(inputs), list(outputs))

    return lambda: InMemoryOptimizer(name + ".vqz")


def built_passes():
    """Passes of this build: an unbuilt pass refuses even an empty model."""
    built = []
    for name in PASSES:
        factory = optimizer_factory("probe", nx.DiGraph(), [], [])
        with contextlib.redirect_stdout(io.StringIO()):
            try:
                getattr(factory(), name)()
            except NotImplementedError:
                continue
            except Exception:  # noqa: BLE001 - built, but has something to say about an empty model
                pass
        built.append(name)
    return built


def timed(fn):
    gc.collect()
    start = time.perf_counter()
    result = fn()
    return time.perf_counter() - start, result


def floor(graph, repeats=3):
    """Best of `repeats` runs of one plain scan of all node records per pipeline step."""
    def scans():
        for _ in range(PIPELINE_STEPS):
            for _name, record in graph.nodes(data=True):
                if record["op"] == "conv":
                    pass
    return min(timed(scans)[0] for _ in range(repeats))


def measure(name):
    graph, inputs, outputs = MODELS[name]()
    nodes = graph.number_of_nodes()
    construct = optimizer_factory(name, graph, inputs, outputs)
    del graph
    t_construct, opt = timed(construct)
    t_floor = floor(opt.pj_nx_graph)
    error = None
    try:
        with contextlib.redirect_stdout(io.StringIO()):
            t_optimize, _ = timed(opt.optimize)
    except Exception as exc:  # noqa: BLE001 - a failing model is reported, the others still run
        t_optimize, error = None, f"{type(exc).__name__}: {exc}"
    return dict(name=name, nodes=nodes, after=opt.pj_nx_graph.number_of_nodes(), construct=t_construct,
                optimize=t_optimize, floor=t_floor, error=error)


def _fig(seconds, floor_seconds):
    if seconds is None:
        return f"{'failed':>10} {'':>8}"
    return f"{seconds * 1e3:10.2f} {seconds / floor_seconds:7.2f}x"


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("models", nargs="*", help=f"models to run, of {', '.join(MODELS)} (default: all)")
    names = parser.parse_args(argv).models or list(MODELS)
    unknown = [n for n in names if n not in MODELS]
    if unknown:
        parser.error(f"unknown models {unknown}; choose from {list(MODELS)}")

    built = built_passes()
    print(f"passes built: {len(built)} of {len(PASSES)}; floor = {PIPELINE_STEPS} plain Python scans of "
          "all node records; times in ms, ratios to the floor")
    print(f"{'model':<16} {'nodes':>7} {'after':>7} {'construct':>10} {'/floor':>8} "
          f"{'optimize':>10} {'/floor':>8} {'floor':>10}")
    results = {}
    for name in names:
        r = results[name] = measure(name)
        print(f"{name:<16} {r['nodes']:>7} {r['after']:>7} {_fig(r['construct'], r['floor'])} "
              f"{_fig(r['optimize'], r['floor'])} {r['floor'] * 1e3:10.2f}", flush=True)
        if r["error"]:
            print(f"  optimize failed: {r['error']}")
        gc.collect()

    small, large = results.get("chain-10k"), results.get("chain-100k")
    if small and large:
        ratios = []
        for key in ("construct", "optimize", "floor"):
            if small[key] and large[key]:
                ratios.append(f"{key} {large[key] / small[key]:.1f}x")
        print(f"chain-100k / chain-10k ({large['nodes'] / small['nodes']:.1f}x the nodes): " + ", ".join(ratios))
    return 0


if __name__ == "__main__":
    sys.exit(main())
