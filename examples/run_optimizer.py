"""Runs the graph optimizer on a model file and prints the operations before and after.

    python examples/run_optimizer.py [model file]

Without a model file it writes the example float CNN of make_models.py into a temporary
directory and optimizes that.
"""

import collections
import os
import sys
import tempfile

from quorvane_vqz.optimizer import QuorvaneOptimizer

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from make_models import float_cnn  # noqa: E402
from quorvane_vqz.vqz_importer import write_vqz  # noqa: E402


def op_counts(graph):
    return collections.Counter(record.get("op") for _, record in graph.nodes(data=True))


def report(path):
    optimizer = QuorvaneOptimizer(path)
    before = op_counts(optimizer.pj_nx_graph)
    optimizer.optimize()
    after = op_counts(optimizer.pj_nx_graph)

    print(f"model: {path}")
    print(f"inputs: {', '.join(optimizer.orig_inputs)}   outputs: {', '.join(optimizer.orig_outputs)}")
    width = max(len(str(op)) for op in before | after)
    print(f"{'op':<{width}}  before  after")
    for op in sorted(before | after, key=str):
        print(f"{str(op):<{width}}  {before[op]:>6}  {after[op]:>5}")
    print(f"{'nodes':<{width}}  {sum(before.values()):>6}  {sum(after.values()):>5}")


def main(argv):
    if len(argv) > 1:
        report(argv[1])
        return
    with tempfile.TemporaryDirectory() as directory:
        path = os.path.join(directory, "float_cnn.vqz")
        write_vqz(path, *float_cnn())
        report(path)


if __name__ == "__main__":
    main(sys.argv)
