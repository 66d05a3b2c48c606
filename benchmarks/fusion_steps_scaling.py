"""Times steps 2, 4, 13, 17, 20 and 37 on chains of 10k and 100k nodes and prints the ratio.

Each block of the chain is conv -> relu -> matmul (transposed weight) -> add of a constant ->
sigmoid, with the filter, weight and constant beside it, so every pass of those steps has work in
every block. A bare Python scan of the same graphs is timed too: the part of the ratio above 10 that
it shows comes from the graph outgrowing the processor caches, not from the passes.

    python benchmarks/fusion_steps_scaling.py [repeats]
"""

import gc
import sys
import time
from pathlib import Path

import networkx as nx
import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests"))
from conftest import make_optimizer  # noqa: E402

PASSES = ["scale_zero_to_list", "conv_add_zero_bias", "conv_activation_folding_optimization",
          "matmul_add_optimization", "matmul_add_zero_bias", "matmul_activation_folding_optimization",
          "linear_to_dense_optimization", "clean_zero_point"]


def chain(size):
    g = nx.DiGraph()
    g.add_node("in", op="input", output_shape=[1, 16], datatype=np.dtype("float32"),
               quant_scale=0.5, zero_point=1)
    prev, i = "in", 0
    while g.number_of_nodes() < size:
        b = f"b{i}_"
        blocks = [
            (b + "f", dict(op="constant", np_tensor=np.ones((1, 1, 16, 16), np.float32),
                           output_shape=[1, 1, 16, 16])),
            (b + "c", dict(op="conv", input=prev, filter=b + "f", output_shape=[1, 1, 1, 16],
                           datatype=np.dtype("float32"), quant_scale=0.25, zero_point=0)),
            (b + "r", dict(op="relu", x=b + "c")),
            (b + "w", dict(op="constant", np_tensor=np.ones((16, 16), np.float32), output_shape=[16, 16])),
            (b + "m", dict(op="matmul", A=b + "r", B=b + "w", transposeA=False, transposeB=True,
                           output_shape=[1, 16], datatype=np.dtype("float32"))),
            (b + "k", dict(op="constant", np_tensor=np.ones(16, np.float32), output_shape=[16])),
            (b + "a", dict(op="add", x=b + "m", y=b + "k")),
            (b + "t", dict(op="sigmoid", x=b + "a")),
        ]
        for name, rec in blocks:
            g.add_node(name, **rec)
        for u, v in [(prev, "c"), ("f", "c"), ("c", "r"), ("r", "m"), ("w", "m"), ("m", "a"), ("k", "a"),
                     ("a", "t")]:
            g.add_edge(u if u == prev else b + u, b + v)
        prev, i = b + "t", i + 1
    return make_optimizer(g, ["in"], [prev])


def time_passes(size):
    opt = chain(size)
    gc.collect()
    start = time.perf_counter()
    for name in PASSES:
        getattr(opt, name)()
    return time.perf_counter() - start


def time_scan(size):
    records = chain(size).pj_nx_graph._node
    gc.collect()
    start = time.perf_counter()
    for record in records.values():
        record.get("op")
    return time.perf_counter() - start


def main():
    repeats = int(sys.argv[1]) if len(sys.argv) > 1 else 3
    for label, fn in (("steps 2, 4, 13, 17, 20, 37", time_passes), ("bare Python scan", time_scan)):
        small = min(fn(10_000) for _ in range(repeats))
        large = min(fn(100_000) for _ in range(repeats))
        print(f"{label:28s} 10k {small * 1e3:8.1f} ms   100k {large * 1e3:8.1f} ms   "
              f"ratio {large / small:5.1f}")


if __name__ == "__main__":
    main()
