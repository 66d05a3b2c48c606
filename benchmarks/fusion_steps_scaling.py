"""Times the fusion passes (`PASSES` below: scale_zero_to_list, the zero-bias, activation-folding and
matmul fusion passes, linear_to_dense_optimization and clean_zero_point) at 10k and 100k nodes and
prints the ratio.

Two chains: the suite's `chain` model (conv, batch normalization, relu, residual add), and a chain
whose blocks give every one of those passes work (conv -> relu -> matmul with a transposed weight ->
add of a constant -> sigmoid, with quantization parameters as plain numbers). A plain Python scan of
the same graphs is timed beside them: whatever of the ratio above 10 it shows too comes from the
graph outgrowing the processor caches, not from the passes.

    python benchmarks/fusion_steps_scaling.py [repeats]     # best of `repeats` runs per size (default 3)

or, from the repository root, as `python -m benchmarks.fusion_steps_scaling`.
"""

import argparse
import gc
import os
import sys
import time

import networkx as nx
import numpy as np

if not __package__:
    # Run by path, the script's folder is on the path, not the repository root that holds benchmarks/.
    sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

from benchmarks import models
from benchmarks.run import _ratio, optimizer_factory, started_as

PASSES = ["scale_zero_to_list", "conv_add_zero_bias", "conv_activation_folding_optimization",
          "matmul_add_optimization", "matmul_add_zero_bias", "matmul_activation_folding_optimization",
          "linear_to_dense_optimization", "clean_zero_point"]
F32 = np.dtype("float32")


def fusion_chain(nodes):
    g = nx.DiGraph()
    g.add_node("in", op="input", output_shape=[1, 16], datatype=F32, quant_scale=0.5, zero_point=1)
    prev, i = "in", 0
    while g.number_of_nodes() < nodes:
        b = f"b{i}_"
        block = [
            ("f", dict(op="constant", np_tensor=np.ones((1, 1, 16, 16), np.float32),
                       output_shape=[1, 1, 16, 16])),
            ("c", dict(op="conv", input=prev, filter=b + "f", output_shape=[1, 1, 1, 16], datatype=F32,
                       quant_scale=0.25, zero_point=0)),
            ("r", dict(op="relu", x=b + "c")),
            ("w", dict(op="constant", np_tensor=np.ones((16, 16), np.float32), output_shape=[16, 16])),
            ("m", dict(op="matmul", A=b + "r", B=b + "w", transposeA=False, transposeB=True,
                       output_shape=[1, 16], datatype=F32)),
            ("k", dict(op="constant", np_tensor=np.ones(16, np.float32), output_shape=[16])),
            ("a", dict(op="add", x=b + "m", y=b + "k")),
            ("t", dict(op="sigmoid", x=b + "a")),
        ]
        for name, record in block:
            g.add_node(b + name, **record)
        g.add_edge(prev, b + "c")
        for u, v in [("f", "c"), ("c", "r"), ("r", "m"), ("w", "m"), ("m", "a"), ("k", "a"), ("a", "t")]:
            g.add_edge(b + u, b + v)
        prev, i = b + "t", i + 1
    return g, ["in"], [prev]


def time_passes(make, size):
    opt = optimizer_factory(f"scaling-{size}", *make(size))()
    gc.collect()
    start = time.perf_counter()
    for name in PASSES:
        getattr(opt, name)()
    return time.perf_counter() - start


def time_scan(make, size):
    graph = make(size)[0]
    gc.collect()
    start = time.perf_counter()
    for _name, record in graph.nodes(data=True):
        record.get("op")
    return time.perf_counter() - start


REPEATS = 3


def main(argv=None, prog="python benchmarks/fusion_steps_scaling.py"):
    parser = argparse.ArgumentParser(prog=prog, description=(
        "Times the fusion passes at 10k and 100k nodes on two chains, beside a plain Python scan of the "
        "same graphs, and prints the ratio."))
    parser.add_argument("repeats", nargs="?", type=int, default=REPEATS,
                        help=f"runs per size, the best of which is reported (default {REPEATS})")
    repeats = parser.parse_args(argv).repeats
    if repeats < 1:
        parser.error("repeats must be at least 1")
    for chain_name, make in (("suite chain", models.chain), ("fusion chain", fusion_chain)):
        for label, fn in (("fusion passes", time_passes), ("plain Python scan", time_scan)):
            # Sizes alternate, so that a burst of load elsewhere on the machine hits both alike.
            runs = [(fn(make, 10_000), fn(make, 100_000)) for _ in range(repeats)]
            small, large = min(r[0] for r in runs), min(r[1] for r in runs)
            print(f"{chain_name:13s} {label:22s} 10k {small * 1e3:8.1f} ms   100k {large * 1e3:8.1f} ms   "
                  f"ratio {_ratio(large, small, '5.1f')}", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main(prog=started_as(__spec__)))
