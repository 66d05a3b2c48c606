"""Times construction (reading the model archive) and optimize() of the benchmark models against two
floors measured in the same run on the same graph:

- scan floor: one plain Python scan of all node records per pipeline step, the least any pipeline of
  Python-level passes can cost per node;
- filter floor: one NumPy multiply per folded filter (each convolution filter that a batch
  normalization or multiply folds into, multiplied whole by a per-channel vector), the least the
  folds can cost in new filter memory, which dominates weight-heavy models.

Each model is constructed and optimized once cold (the first time in this process), then `--repeats`
more times, each on a fresh optimizer object; the best of those is reported beside the cold run.

Reading the model archive is also measured on its own against zip floor: zipfile.read of every member,
np.frombuffer of each data member and json.loads of the description, the least any reader of the
archive costs, timed as the reader parses (with the cyclic garbage collector off), warm (in this process)
and cold (the first read of a fresh process, which pays for importing the reader too); and the
tracemalloc peak of one read against the bytes of the model's arrays, which reading needs at the least.

    python benchmarks/run.py                 # every model
    python benchmarks/run.py chain-10k       # the named ones
    python benchmarks/run.py --repeats 5     # more fresh runs per model

or, from the repository root, as `python -m benchmarks.run`.

A model named twice runs once.
"""

import argparse
import contextlib
import gc
import importlib
import io
import json
import os
import subprocess
import sys
import time
import timeit
import tracemalloc
import zipfile

import networkx as nx
import numpy as np

if not __package__:
    # Run by path, the script's folder is on the path, not the repository root that holds benchmarks/.
    sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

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
    "chain-200k": lambda: models.chain(200_000),
    "fold-chain-5k": lambda: models.fold_chain(5_000),
    "islands-20k": lambda: models.island_chain(20_000),
    "outputs-20k": lambda: models.island_chain(20_000, every_block_an_output=True),
}
CHAINS = ["chain-10k", "chain-100k", "chain-200k"]
# The same model with one output and with an output per block: the passes that put another node in
# an output's place must not slow down with the number of outputs. They are timed within optimize().
OUTPUT_PAIRS = [("islands-20k", "outputs-20k")]
OUTPUT_PASSES = ["quantize_pool", "quantize_dequant_ops_optimization"]
REPEATS = 3
FACADE_SCAN_NODES = 50_000

OUT_DIR = os.path.join(os.path.dirname(os.path.abspath(__file__)), "out")


class _GraphImporter:
    def __init__(self, graph, inputs, outputs):
        self.result = (graph, inputs, outputs)

    def run(self):
        return self.result


def archive_path(name, directory=None):
    return os.path.join(directory or OUT_DIR, name + ".vqz")


def optimizer_factory(name, graph, inputs, outputs, directory=None):
    """The one place that decides how a generated model reaches the constructor: written as a model
    archive and read back by the constructor when the toolkit's archive writer exists, else handed
    over in memory through a stand-in importer. Returns a callable that constructs the optimizer."""
    try:
        from quorvane_vqz.vqz_importer import write_vqz
    except ImportError:
        write_vqz = None
    if write_vqz is not None:
        path = archive_path(name, directory)
        os.makedirs(os.path.dirname(path), exist_ok=True)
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


def scan_floor(graph, repeats):
    """Best of `repeats` runs of one plain scan of all node records per pipeline step."""
    def scans():
        for _ in range(PIPELINE_STEPS):
            for _name, record in graph.nodes(data=True):
                if record["op"] == "conv":
                    pass
    return min(timed(scans)[0] for _ in range(repeats))


def folded_filters(opt):
    """The float filters of convolutions whose output a batch normalization or a multiply by a
    constant reads: the filters that the folds rewrite."""
    graph, tensors = opt.pj_nx_graph, opt.tensor_dict
    filters = {}
    for name, record in graph.nodes(data=True):
        if record.get("op") != "conv" or record.get("filter") not in tensors:
            continue
        for consumer in graph.succ[name]:
            use = graph.nodes[consumer]
            folds = (use.get("op") == "batch_normalization" and use.get("input") == name) or (
                use.get("op") == "mul" and {use.get("x"), use.get("y")} - {name} <= set(tensors))
            weights = tensors[record["filter"]]
            if folds and weights.dtype.kind == "f":
                filters[record["filter"]] = weights
    return list(filters.values())


def filter_floor(filters, repeats):
    """Best of `repeats` runs of one whole-array multiply per filter by a per-channel vector. Each
    product is let go at once, so its memory is used again, as a fold that replaces a filter frees
    the old one; keeping all products would add the cost of fresh pages, which a fold need not pay."""
    if not filters:
        return None
    vectors = [np.full(f.shape[-1], 0.5, f.dtype) for f in filters]

    def multiply():
        for f, v in zip(filters, vectors):
            f * v  # noqa: B018 - the multiply is what is timed
    return min(timed(multiply)[0] for _ in range(repeats))


def zip_floor(path):
    """zipfile.read of every member of the archive at `path`, np.frombuffer of each data member and
    json.loads of the description, with the cyclic collector off as the importer reads, and on again
    after."""
    collecting = gc.isenabled()
    gc.disable()
    try:
        with zipfile.ZipFile(path) as archive:
            description = json.loads(archive.read("model.json"))
            kinds = {f"data/{index}.bin": entry["dtype"] for index, entry in enumerate(description.get("data", []))}
            return description, [np.frombuffer(archive.read(name), kinds[name]) if name in kinds else
                                 archive.read(name) for name in archive.namelist() if name != "model.json"]
    finally:
        if collecting:
            gc.enable()


def read_archive(path):
    """The read a program makes of the archive at `path`: the importer's, imported where it is needed,
    as the constructor imports it."""
    from quorvane_vqz.vqz_importer import VQZImporter
    return VQZImporter(path).run()


COLD = {"read": read_archive, "floor": zip_floor}
# Times one of COLD, named second, on the archive named third, in a process of its own that imports the
# benchmarks (the package's optimizer, NumPy, networkx) first, as a program would before it reads.
_COLD_RUN = """import sys, time
sys.path.insert(0, sys.argv[1])
from benchmarks import run
start = time.perf_counter()
run.COLD[sys.argv[2]](sys.argv[3])
print(time.perf_counter() - start)
"""


def cold(what, path):
    """Time of `what` (a key of COLD) as the first read of a fresh process."""
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    done = subprocess.run([sys.executable, "-c", _COLD_RUN, root, what, path], capture_output=True, text=True,
                          check=True)
    return float(done.stdout)


def reading(path, repeats, importer=None):
    """Reading the archive at `path` with the importer against the zip floor (zip_floor), taken turn
    about, best of `repeats` each: warm, in this process, and cold, as the first read of a fresh process
    (the importer's own import counted, which most programs, reading one model, wait for); the
    tracemalloc peak of one read; and the bytes of the model's arrays, the sizes of the data members."""
    if importer is None:
        from quorvane_vqz.vqz_importer import VQZImporter as importer
    with zipfile.ZipFile(path) as archive:
        data = json.loads(archive.read("model.json")).get("data", [])
        array_bytes = sum(archive.getinfo(f"data/{index}.bin").file_size for index in range(len(data)))

    def read():
        return importer(path).run()

    reads, floors, cold_reads, cold_floors = [], [], [], []
    for _ in range(repeats):
        reads.append(timed(read)[0])
        floors.append(timed(lambda: zip_floor(path))[0])
        cold_reads.append(cold("read", path))
        cold_floors.append(cold("floor", path))
    gc.collect()
    tracemalloc.start()
    try:
        read()
        peak = tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()
    return dict(read=min(reads), floor=min(floors), cold_read=min(cold_reads), cold_floor=min(cold_floors),
                peak=peak, array_bytes=array_bytes)


def optimize(opt, passes=(), pass_times=None):
    """Time of opt.optimize(); the time of each of `passes` within it goes into `pass_times`. The
    pipeline calls its passes through the object, so a timer set on the instance sees them."""
    for name in passes:
        def timed_pass(run=getattr(opt, name), name=name):
            start = time.perf_counter()
            run()
            pass_times[name] = time.perf_counter() - start
        setattr(opt, name, timed_pass)
    with contextlib.redirect_stdout(io.StringIO()):
        return timed(opt.optimize)[0]


def measure(name, repeats):
    graph, inputs, outputs = MODELS[name]()
    nodes = graph.number_of_nodes()
    construct = optimizer_factory(name, graph, inputs, outputs)
    del graph
    r = dict(name=name, nodes=nodes, outputs=len(outputs), error=None)
    passes = OUTPUT_PASSES if any(name in pair for pair in OUTPUT_PAIRS) else ()
    r["construct_cold"], opt = timed(construct)
    r["scan_floor"] = scan_floor(opt.pj_nx_graph, repeats)
    filters = folded_filters(opt)
    r["folded"], r["filter_floor"] = len(filters), filter_floor(filters, repeats)
    del filters
    try:
        r["optimize_cold"] = optimize(opt)
        r["after"] = opt.pj_nx_graph.number_of_nodes()
        constructs, optimizes, pass_runs = [], [], []
        for _ in range(repeats):
            del opt
            t_construct, opt = timed(construct)
            constructs.append(t_construct)
            pass_runs.append({})
            optimizes.append(optimize(opt, passes, pass_runs[-1]))
        r["construct_best"], r["optimize_best"] = min(constructs, default=None), min(optimizes, default=None)
        r["passes_best"] = {p: min(run[p] for run in pass_runs) for p in passes}
    except Exception as exc:  # noqa: BLE001 - a failing model is reported, the others still run
        r["error"] = f"{type(exc).__name__}: {exc}"
    opt = None
    path = archive_path(name)
    r["reading"] = reading(path, repeats) if os.path.exists(path) else None
    return r


FACADE_PROBE_MISSING = ("node scan through the C++ graph facade: not measured, it needs the test module "
                        "quorvane_vqz._facade_probe "
                        "(pip install '.[test]' --config-settings=cmake.define.QV_FACADE_PROBE=ON)")


def facade_probe():
    """The test module that exposes the C++ graph facade, which only the test install builds; None
    without it."""
    try:
        return importlib.import_module("quorvane_vqz._facade_probe")
    except ModuleNotFoundError as error:
        if error.name != "quorvane_vqz._facade_probe":
            raise
        return None


def facade_scan(probe, nodes=FACADE_SCAN_NODES, rounds=9):
    """Best times of one node scan reading every record's `op`, through the C++ graph facade and
    through networkx's own loop; the two are taken turn about, so that load elsewhere hits both."""
    g = nx.DiGraph()
    for i in range(nodes):
        g.add_node(f"n{i}", op="conv", input=f"n{i - 1}", output_shape=[1, 8, 8, 4])

    def networkx_scan():
        seen = 0
        for _, data in g.nodes(data=True):
            seen += "op" in data
        return seen

    assert probe.scan_ops(g) == networkx_scan() == nodes
    ours, theirs = [], []
    for _ in range(rounds):
        ours.append(timeit.timeit(lambda: probe.scan_ops(g), number=3) / 3)
        theirs.append(timeit.timeit(networkx_scan, number=3) / 3)
    return min(ours), min(theirs)


def _ms(seconds):
    return f"{seconds * 1e3:10.2f}" if seconds is not None else f"{'-':>10}"


def _ratio(a, b, spec="9.2f"):
    """a / b as in "1.25x"; "-" where a figure is missing or the divisor is zero, as a time is under a
    clock that did not move (a coarse or a stopped one)."""
    if a is None or not b:
        return "-".rjust(len(format(0, spec)) + 1)
    return f"{a / b:{spec}}x"


def report(results, repeats):
    print(f"\ntimes in ms; cold = first run, best = least of {repeats} runs on fresh optimizer objects")
    print(f"{'model':<15} {'nodes':>7} {'after':>7} {'construct':>10} {'':>10} {'optimize':>10} {'':>10} "
          f"{'scan':>10} {'filter':>10} {'folded':>7}")
    print(f"{'':<15} {'':>7} {'':>7} {'cold':>10} {'best':>10} {'cold':>10} {'best':>10} "
          f"{'floor':>10} {'floor':>10} {'filters':>7}")
    for r in results.values():
        print(f"{r['name']:<15} {r['nodes']:>7} {r.get('after', '-'):>7} {_ms(r['construct_cold'])} "
              f"{_ms(r.get('construct_best'))} {_ms(r.get('optimize_cold'))} {_ms(r.get('optimize_best'))} "
              f"{_ms(r['scan_floor'])} {_ms(r['filter_floor'])} {r['folded']:>7}")
        if r["error"]:
            print(f"  optimize failed: {r['error']}")

    print("\nratios: optimize to each floor, and construction (reading the archive) to optimize")
    print(f"{'model':<15} {'optimize/scan floor':>21} {'optimize/filter floor':>21} {'construct/optimize':>21}")
    print(f"{'':<15} {'cold':>10} {'best':>10} {'cold':>10} {'best':>10} {'cold':>10} {'best':>10}")
    for r in results.values():
        cold, best = r.get("optimize_cold"), r.get("optimize_best")
        print(f"{r['name']:<15} {_ratio(cold, r['scan_floor'])} {_ratio(best, r['scan_floor'])} "
              f"{_ratio(cold, r['filter_floor'])} {_ratio(best, r['filter_floor'])} "
              f"{_ratio(r['construct_cold'], cold)} {_ratio(r.get('construct_best'), best)}")

    read = [r for r in results.values() if r.get("reading")]
    if read:
        print(f"\nreading the archive: the importer against the zip floor, best of {repeats}, warm (in this "
              "process) and cold (the first read of a fresh process, importing the importer); the tracemalloc "
              "peak of one read against the model's array bytes")
        print(f"{'model':<15} {'arrays MB':>10} {'read':>10} {'zip floor':>10} {'read/floor':>10} "
              f"{'cold read':>10} {'cold floor':>10} {'cold ratio':>10} {'peak/arrays':>12}")
        for r in read:
            f = r["reading"]
            print(f"{r['name']:<15} {f['array_bytes'] / 1e6:10.2f} {_ms(f['read'])} {_ms(f['floor'])} "
                  f"{_ratio(f['read'], f['floor'])} {_ms(f['cold_read'])} {_ms(f['cold_floor'])} "
                  f"{_ratio(f['cold_read'], f['cold_floor'])} {_ratio(f['peak'], f['array_bytes']):>12}")

    # A time of zero (a clock that did not move) is a figure too: only a failed model has none.
    chains = [results[name] for name in CHAINS
              if name in results and results[name].get("optimize_best") is not None]
    if chains:
        print("\nchains: best times per node of the model, in microseconds")
        print(f"{'model':<15} {'nodes':>7} {'optimize':>10} {'scan floor':>10} {'ratio':>10} {'construct':>10}")
        for r in chains:
            per = 1e6 / r["nodes"]
            print(f"{r['name']:<15} {r['nodes']:>7} {r['optimize_best'] * per:10.3f} {r['scan_floor'] * per:10.3f} "
                  f"{_ratio(r['optimize_best'], r['scan_floor'])} {r['construct_best'] * per:10.3f}")
        for small, large in zip(chains, chains[1:]):
            figures = ", ".join(f"{key.split('_')[0]} {_ratio(large[key], small[key], '.1f').strip()}"
                                for key in ("construct_best", "optimize_best", "scan_floor"))
            print(f"{large['name']} / {small['name']} ({large['nodes'] / small['nodes']:.1f}x the nodes): "
                  f"{figures}")

    for one, many in OUTPUT_PAIRS:
        if results.get(one, {}).get("optimize_best") is None or results.get(many, {}).get("optimize_best") is None:
            continue
        one, many = results[one], results[many]
        print(f"\noutputs: {many['name']} ({many['outputs']} outputs) against {one['name']} ({one['outputs']} "
              f"output{'s' if one['outputs'] != 1 else ''}), best times within optimize() in ms")
        print(f"{'':<34} {'few':>10} {'many':>10} {'many/few':>10}")
        rows = [(p, one["passes_best"][p], many["passes_best"][p]) for p in OUTPUT_PASSES]
        for label, few_time, many_time in rows + [("optimize", one["optimize_best"], many["optimize_best"])]:
            print(f"{label:<34} {_ms(few_time)} {_ms(many_time)} {_ratio(many_time, few_time)}")


def started_as(spec):
    """The command that started a script, for its usage: `python -m NAME` where it was run as a module
    (its `__spec__`), else `python PATH` with the path as it was given."""
    return f"python -m {spec.name}" if spec is not None else f"python {sys.argv[0]}"


def main(argv=None, prog="python benchmarks/run.py"):
    parser = argparse.ArgumentParser(prog=prog, description=(
        "Times construction (reading the model archive) and optimize() of the benchmark models against two "
        "floors measured in the same run: a plain Python scan of all node records per pipeline step, and "
        "one NumPy multiply per folded filter."))
    parser.add_argument("models", nargs="*", help=f"models to run, of {', '.join(MODELS)} (default: all)")
    parser.add_argument("--repeats", type=int, default=REPEATS,
                        help=f"fresh runs per model after the cold one (default {REPEATS})")
    args = parser.parse_args(argv)
    # A model named twice is measured once.
    names = list(dict.fromkeys(args.models)) or list(MODELS)
    unknown = [n for n in names if n not in MODELS]
    if unknown:
        parser.error(f"unknown models {unknown}; choose from {list(MODELS)}")
    if args.repeats < 1:
        parser.error("--repeats must be at least 1")

    built = built_passes()
    probe = facade_probe()
    print(f"passes built: {len(built)} of {len(PASSES)}")
    print(f"scan floor: {PIPELINE_STEPS} plain Python scans of all node records, one per pipeline step")
    print("filter floor: one NumPy multiply per folded filter by a per-channel vector")
    if probe is None:
        print(FACADE_PROBE_MISSING)
    results = {}
    for name in names:
        results[name] = measure(name, args.repeats)
        print(f"  measured {name}", flush=True)
        gc.collect()
    report(results, args.repeats)

    if probe is None:
        return 0
    ours, theirs = facade_scan(probe)
    print(f"\nnode scan of {FACADE_SCAN_NODES} records reading `op`, best of 9: C++ graph facade "
          f"{ours * 1e3:.2f} ms, networkx loop {theirs * 1e3:.2f} ms; "
          f"facade / networkx {_ratio(ours, theirs, '.2f').strip()}")
    return 0


if __name__ == "__main__":
    sys.exit(main(prog=started_as(__spec__)))
