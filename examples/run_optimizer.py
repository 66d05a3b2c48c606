"""Runs the graph optimizer on a model file and prints the operations before and after, then the
folds the optimizer recorded.

    python examples/run_optimizer.py [model file]

Without a model file it writes the example float CNN of make_models.py into a temporary
directory and optimizes that.
"""

import argparse
import collections
import os
import sys
import tempfile

from quorvane_vqz.optimizer import QuorvaneOptimizer

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from make_models import float_cnn  # noqa: E402
from quorvane_vqz.vqz_importer import write_vqz  # noqa: E402

try:
    from google.protobuf.message import DecodeError  # a frozen graph that does not parse
except ImportError:  # without protobuf no route parses a graph
    DecodeError = ValueError

# A route that ends in a missing TensorFlow module is fixed by the package's TensorFlow extra.
TENSORFLOW_MODULES = {"tensorflow", "tensorflow_hub", "tf_keras"}


def op_counts(graph):
    return collections.Counter(record.get("op") for _, record in graph.nodes(data=True))


def read_model(parser, path):
    """The optimizer for `path`; a model that cannot be read ends the run with exit status 2 and one
    line naming it (no usage: the command line itself was right)."""
    try:
        return QuorvaneOptimizer(path)
    except ImportError as exc:
        if isinstance(exc, ModuleNotFoundError) and (exc.name or "").partition(".")[0] in TENSORFLOW_MODULES:
            reason = "it needs TensorFlow, which is not installed (pip install '.[tf]')"
        else:
            reason = str(exc)  # the route's own text names the framework it asks for
    except (OSError, ValueError, NotImplementedError, AssertionError, DecodeError) as exc:
        # NotImplementedError: an importer this package only stands in for. AssertionError: the
        # PyTorch route's version check, made before it looks at the file. An OSError's strerror
        # leaves out the file name, which the message names already; the archive reader starts
        # its messages with the path.
        reason = getattr(exc, "strerror", None) or str(exc).removeprefix(f"{path}: ")
    reason = " ".join(reason.splitlines())
    parser.exit(2, f"{parser.prog}: error: cannot read model {path!r}: {reason}\n")


# Rewrites that move consumers to another node without an entry in relabeled_names.
NO_RECORD = ("other rewrites leave no record, among them constants, a mul folded into a conv filter, a batch "
             "normalization or an add folded into a matmul, a mean_reduce turned into an avg_pool and a "
             "reshape, and the quantize and dequantize nodes dropped around a pool")


def fold_lines(optimizer, ops_before):
    """What relabeled_names says was folded into what: each entry names a node that a recording fold
    removed (or, for a batch normalization, turned into a mul) and the node that took over its
    consumers, under that node's name at the time."""
    graph = optimizer.pj_nx_graph
    lines = []
    for moved, target in optimizer.relabeled_names.items():
        what = f"{moved} ({ops_before.get(moved, 'added by a pass')})"
        if moved not in graph:
            lines.append(f"  {what} folded into {target}")
        elif moved in optimizer.orig_outputs and target not in graph:
            # A folded model output leaves its name to the node it was folded into.
            lines.append(f"  {what} folded into {target}, which took over the name {moved}")
        else:
            lines.append(f"  {what} stays as {graph.nodes[moved].get('op')}; its consumers now read {target}")
    if not lines:
        return ["no fold was recorded (relabeled_names is empty)"]
    return (["relabeled_names records a batch normalization or an add folded into the conv before it, an "
             "activation folded into the conv or matmul before it, a min folded into a relu6, and a batch "
             "normalization turned into a mul and an add:"] + lines + [NO_RECORD])


def report(parser, path):
    optimizer = read_model(parser, path)
    ops_before = {name: record.get("op") for name, record in optimizer.pj_nx_graph.nodes(data=True)}
    before = collections.Counter(ops_before.values())
    optimizer.optimize()
    after = op_counts(optimizer.pj_nx_graph)

    print(f"model: {path}")
    print(f"inputs: {', '.join(optimizer.orig_inputs) or '(none)'}   "
          f"outputs: {', '.join(optimizer.orig_outputs) or '(none)'}")
    # The column fits the "nodes" line too, and a graph without nodes has only that line.
    width = max([len("nodes"), *(len(str(op)) for op in before | after)])
    print(f"{'op':<{width}}  before  after")
    for op in sorted(before | after, key=str):
        print(f"{str(op):<{width}}  {before[op]:>6}  {after[op]:>5}")
    print(f"{'nodes':<{width}}  {sum(before.values()):>6}  {sum(after.values()):>5}")
    print()
    print("\n".join(fold_lines(optimizer, ops_before)))


def main(argv=None):
    parser = argparse.ArgumentParser(
        prog=os.path.basename(__file__),
        description="Optimize a model and print its operations before and after, and what was folded "
                    "into what.")
    parser.add_argument("model", nargs="?",
                        help="model file to optimize, such as a .vqz archive (default: the example "
                             "float CNN of make_models.py, written to a temporary directory)")
    args = parser.parse_args(argv)
    if args.model is not None:
        report(parser, args.model)
        return
    with tempfile.TemporaryDirectory() as directory:
        path = os.path.join(directory, "float_cnn.vqz")
        write_vqz(path, *float_cnn())
        report(parser, path)


if __name__ == "__main__":
    main()
