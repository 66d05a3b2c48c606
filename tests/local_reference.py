"""A small NumPy evaluation of float graphs and a structural consistency check, for the fusion
tests: enough ops to run a graph before and after a fold and compare what it computes."""

import networkx as nx
import numpy as np

ROLE_KEYS = ("x", "y", "input", "filter", "bias", "scales", "A", "B",
             "mean", "variance", "scale", "offset", "epsilon")

ACTIVATIONS = {
    None: lambda v: v,
    "linear": lambda v: v,
    "relu": lambda v: np.maximum(v, 0),
    "relu6": lambda v: np.clip(v, 0, 6),
    "tanh": np.tanh,
    "sigmoid": lambda v: 1 / (1 + np.exp(-v)),
}


def _bias(rec, env):
    name = rec.get("bias")
    return env[name] if isinstance(name, str) else 0


def _conv(x, f, rec):
    head, tail = rec.get("head", [0] * 4), rec.get("tail", [0] * 4)
    x = np.pad(x, list(zip(head, tail)))
    kh, kw = f.shape[:2]
    oh, ow = x.shape[1] - kh + 1, x.shape[2] - kw + 1
    out = 0
    for i in range(kh):
        for j in range(kw):
            out = out + x[:, i:i + oh, j:j + ow, :] @ f[i, j]
    return out


def evaluate(graph, tensors, feeds, outputs):
    """The values of `outputs` for input arrays `feeds`, computed in float64 node by node."""
    env = {}
    for name in nx.topological_sort(graph):
        rec = graph.nodes[name]
        op = rec["op"]
        if name in feeds:
            env[name] = np.asarray(feeds[name], np.float64)
            continue
        if op == "constant":
            env[name] = np.asarray(tensors[name], np.float64)
            continue
        x = env[rec["x"]] if "x" in rec else None
        if op in ("relu", "relu6", "tanh", "sigmoid"):
            if x is None:
                (producer,) = graph.predecessors(name)
                x = env[producer]
            value = ACTIVATIONS[op](x)
        elif op == "add":
            value = x + env[rec["y"]]
        elif op == "matmul":
            a, b = env[rec["A"]], env[rec["B"]]
            value = (a.T if rec["transposeA"] else a) @ (b.T if rec["transposeB"] else b)
        elif op in ("dense", "linear"):
            b = env[rec["B"]]
            value = env[rec["A"]] @ (b if op == "dense" else b.T) + _bias(rec, env)
        elif op == "conv":
            value = _conv(env[rec["input"]], env[rec["filter"]], rec) + _bias(rec, env)
        else:
            raise NotImplementedError(op)
        if op in ("dense", "linear", "conv"):
            value = ACTIVATIONS[rec.get("activation")](value)
        env[name] = value
    return [env[name] for name in outputs]


def run(opt, feeds):
    return evaluate(opt.pj_nx_graph, opt.tensor_dict, feeds, opt.orig_outputs)


def assert_consistent(opt):
    """Role keys and edges agree, every named producer exists, constants match their arrays."""
    g = opt.pj_nx_graph
    for name, rec in g.nodes(data=True):
        assert "op" in rec, name
        named = {rec[k] for k in ROLE_KEYS if isinstance(rec.get(k), str)}
        named.update(rec.get("values", []))
        if rec["op"] == "constant":
            assert name in opt.tensor_dict, name
            assert list(np.shape(opt.tensor_dict[name])) == list(rec["output_shape"]), name
            continue
        for producer in named:
            assert producer in g, (name, producer)
            assert g.has_edge(producer, name), (producer, name)
        for producer in g.predecessors(name):
            # activations and inputs name no role key; every other edge has one
            if named:
                assert producer in named, (producer, name)
