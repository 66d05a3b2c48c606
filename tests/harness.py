"""Tools for proving a rewrite: a consistency check of the model and a NumPy reference evaluator.

Both read the model as a consumer of the optimizer would: node records, the edges of the graph and
`tensor_dict`. The evaluator finds producers only through the names held in records (role keys and
`values`), never through edges, so a rewrite that forgets to update a record is caught by its numbers
and one that forgets an edge by `check_consistency`.

Typical use in a pass test:

    with harness.keeps_outputs(opt):
        opt.conv_batchnorm_folding_optimization()

or, spelled out:

    before = harness.snapshot(opt)
    opt.optimize()
    harness.check_consistency(opt)
    harness.assert_same_outputs(before, opt)

and where a pass must leave the model alone, records and arrays down to their identity:

    with harness.untouched(opt):
        opt.conv_mul_fold_optimization()

What the evaluator computes (float graphs only; NHWC data):
- `conv`: filter [H, W, Cin, Cout / groups] (`groups` absent means 1; a depthwise convolution has
  `groups` equal to Cin and filter [H, W, Cin, multiplier]); output channel g * (Cout / groups) + j of
  group g reads the group's Cin / groups input channels. `head` / `tail` (one entry per axis) pad the
  height and width of the input with zeros; padding on the batch or channel axis is refused, since a
  convolution has none there. `stride` and `dilation`, when present, are [1, sh, sw, 1] and
  [1, dh, dw, 1], otherwise 1. A filter whose record carries `panel` is in kernel order and is refused.
- `transpose_conv`: filter [H, W, Cout, Cin], unrotated; output (in - 1) * stride + kernel per
  spatial axis, `stride` as for `conv`. The kernel rotation of the pipeline changes what the
  filter means, so runs compared across it must skip "transpose_conv_rotate".
- `conv`, `transpose_conv`, `dense`, `linear`: `bias` when it names a node, then `activation`.
- `matmul`: `transposeA` / `transposeB` swap the last two axes of `A` / `B`. `dense`: A @ B, B [in,
  out]; `linear`: A @ B.T, B [out, in].
- Pools: windows of `size`, with `stride` and `dilation` as above, over the input padded by `head` /
  `tail` (height and width only; none means VALID). Padded cells take no part: a max is taken over
  the window's real cells and an average divides by their count, so padding a pool's input with
  zeros first gives other values at the border.
- `resize`: nearest neighbour without aligned corners or half-pixel centres, to `output_shape`.
- `mean_reduce` over `axes`, reshaped to `output_shape` when the record holds one.
- The data input of `relu`, `relu6`, `tanh`, `sigmoid`, `exp` and `prelu` is `x`, or `input`.
"""

import contextlib
import copy
import os
import signal
import subprocess
import sys

import networkx as nx
import numpy as np
import pytest
from numpy.lib.stride_tricks import sliding_window_view

# Keys whose string value names a producer that must feed the node through an edge (the list
# `values` aside). `alt_input` names a node too, but without an edge, so it is no role key.
ROLE_KEYS = ("x", "y", "input", "filter", "bias", "scales", "A", "B",
             "mean", "variance", "scale", "offset", "epsilon")


class Expired(BaseException):
    """Raised into a body that runs far too long: no except clause of the code under test takes it."""


@contextlib.contextmanager
def time_limit(seconds):
    """Fails the test instead of hanging when the body blocks or loops (opening a FIFO, reading a
    damaged stream)."""
    def expire(signum, frame):
        raise Expired(f"still running after {seconds} s")

    previous = signal.signal(signal.SIGALRM, expire)
    signal.alarm(seconds)
    try:
        yield
    finally:
        signal.alarm(0)
        signal.signal(signal.SIGALRM, previous)


class Model:
    """What a consumer of the optimizer reads: graph, tensor table, input and output names."""

    def __init__(self, graph, tensor_dict, inputs=(), outputs=()):
        self.graph = graph
        self.tensor_dict = tensor_dict
        self.inputs = list(inputs)
        self.outputs = list(outputs)


# Measures a fresh process: it runs its setup, then how far its resident memory rises above what it
# held just before is printed last. The peak (VmHWM) starts afresh at exec, unlike ru_maxrss, which a
# child takes over from the process that forked it; what the setup took and let go of is dropped from
# it (Linux 4.0 on). Where the peak cannot be reset, it is taken as it is, which can only overstate
# the growth.
_RESET_THE_PEAK = """
def _status(field):
    with open("/proc/self/status") as status:
        return next(int(line.split()[1]) << 10 for line in status if line.startswith(field + ":"))
try:
    with open("/proc/self/clear_refs", "w") as clear:
        clear.write("5")
except OSError:
    pass
_before = _status("VmRSS")
"""


def resident_growth(setup, measured, *args, timeout=60):
    """How far the resident memory of a fresh Python, given `args`, rises while it runs the code
    `measured` after the code `setup`, and the lines `measured` printed."""
    if not os.path.exists("/proc/self/status"):
        pytest.skip("measures the resident memory of a process as Linux's /proc states it")
    program = setup + _RESET_THE_PEAK + measured + '\nprint(_status("VmHWM") - _before)\n'
    result = subprocess.run([sys.executable, "-c", program, *map(str, args)], capture_output=True, text=True,
                            timeout=timeout, check=True)
    *said, growth = result.stdout.splitlines()
    return int(growth), said


def as_model(obj):
    """A Model viewing an optimizer (or a Model itself), without copying."""
    if isinstance(obj, Model):
        return obj
    return Model(obj.pj_nx_graph, obj.tensor_dict, obj.orig_inputs, obj.orig_outputs)


def snapshot(obj):
    """A private deep copy of the model, to compare against after a pass has changed the original."""
    m = as_model(obj)
    return Model(copy.deepcopy(m.graph),
                 {name: np.array(array, copy=True) for name, array in m.tensor_dict.items()},
                 m.inputs, m.outputs)


def consumers(obj, name):
    """The consumers of `name` in out-edge order; `obj` is an optimizer, a Model or a graph."""
    graph = obj if isinstance(obj, nx.Graph) else as_model(obj).graph
    return [v for _, v in graph.out_edges(name)]


# ---------------------------------------------------------------------------------------------
# A model left alone


def _same(a, b):
    """Equal contents, recursively; NumPy arrays and scalars also by type and element type, NaN
    equal to NaN."""
    if type(a) is not type(b):
        return False
    if isinstance(a, np.ndarray):
        return (a.dtype == b.dtype and a.shape == b.shape and
                np.array_equal(a, b, equal_nan=a.dtype.kind in "fc"))
    if isinstance(a, (list, tuple)):
        return len(a) == len(b) and all(_same(x, y) for x, y in zip(a, b))
    if isinstance(a, dict):
        return list(a) == list(b) and all(_same(a[k], b[k]) for k in a)
    if isinstance(a, np.generic):
        return a.dtype == b.dtype and _same(np.asarray(a), np.asarray(b))
    if isinstance(a, float) and a != a:
        return b != b
    return bool(a == b)


class Frozen:
    """What `assert_untouched` compares against: the objects a model holds, and copies of their
    contents, taken before a pass ran."""

    def __init__(self, obj):
        model = as_model(obj)
        graph = model.graph
        self.graph, self.tensor_dict = graph, model.tensor_dict
        # (name, record, [(key, value, copy of value)]) in node and key order
        self.records = [(name, rec, [(k, v, copy.deepcopy(v)) for k, v in rec.items()])
                        for name, rec in graph.nodes(data=True)]
        self.tensors = [(name, array, np.array(array, copy=True))
                        for name, array in model.tensor_dict.items()]
        self.edges = [(u, v, copy.deepcopy(d)) for u, v, d in graph.edges(data=True)]
        self.in_edges = list(graph.in_edges())
        self.graph_attributes = copy.deepcopy(graph.graph)
        self.inputs, self.outputs = list(model.inputs), list(model.outputs)
        relabeled = getattr(obj, "relabeled_names", None)
        self.relabeled = None if relabeled is None else copy.deepcopy(dict(relabeled))


def freeze(obj):
    """The state of an optimizer (or Model) that `assert_untouched` later compares against."""
    return Frozen(obj)


def assert_untouched(obj, before, names=None):
    """Asserts that the model is as `freeze` found it: the same graph and tensor table, the same
    node names in the same order, each record the very dict it was with the same keys in the same
    order, each value the very object it was with the same contents; each array the very array it
    was with the same element type, shape and values; the same edges in the same order, the same
    inputs, outputs and `relabeled_names`.

    With `names`, only those nodes' records and arrays are compared; the rest holds everywhere."""
    model = as_model(obj)
    graph = model.graph
    assert graph is before.graph, "the graph was replaced"
    assert model.tensor_dict is before.tensor_dict, "the tensor table was replaced"
    assert list(graph) == [name for name, _, _ in before.records], \
        f"nodes changed from {[n for n, _, _ in before.records]} to {list(graph)}"
    wanted = None if names is None else set(names)
    for name, rec, items in before.records:
        if wanted is not None and name not in wanted:
            continue
        after = graph.nodes[name]
        assert after is rec, f"node {name!r}: its record was replaced"
        assert list(after) == [k for k, _, _ in items], \
            f"node {name!r}: keys changed from {[k for k, _, _ in items]} to {list(after)}"
        for key, value, kept in items:
            assert after[key] is value, f"node {name!r}: {key!r} was replaced by {after[key]!r}"
            assert _same(value, kept), f"node {name!r}: {key!r} changed from {kept!r} to {value!r}"
    tensors = model.tensor_dict
    assert list(tensors) == [name for name, _, _ in before.tensors], \
        f"tensor_dict names changed from {[n for n, _, _ in before.tensors]} to {list(tensors)}"
    for name, array, kept in before.tensors:
        if wanted is not None and name not in wanted:
            continue
        assert tensors[name] is array, f"array {name!r} was replaced"
        assert _same(array, kept), f"array {name!r} changed from {kept!r} to {array!r}"
    edges = [(u, v, d) for u, v, d in graph.edges(data=True)]
    assert [(u, v) for u, v, _ in edges] == [(u, v) for u, v, _ in before.edges], \
        f"edges changed from {[(u, v) for u, v, _ in before.edges]} to {[(u, v) for u, v, _ in edges]}"
    assert all(_same(d, kept) for (_, _, d), (_, _, kept) in zip(edges, before.edges)), \
        "edge attributes changed"
    assert list(graph.in_edges()) == before.in_edges, "the order of producers changed"
    assert _same(graph.graph, before.graph_attributes), "graph attributes changed"
    assert model.inputs == before.inputs, f"inputs changed from {before.inputs} to {model.inputs}"
    assert model.outputs == before.outputs, f"outputs changed from {before.outputs} to {model.outputs}"
    if before.relabeled is not None:
        relabeled = dict(obj.relabeled_names)
        assert _same(relabeled, before.relabeled), \
            f"relabeled_names changed from {before.relabeled} to {relabeled}"


@contextlib.contextmanager
def untouched(obj, names=None):
    """Freezes `obj`, runs the body, then asserts that it left the model untouched. A pass expected
    to fail goes in a `pytest.raises` inside the body, so that the check still runs."""
    before = freeze(obj)
    yield before
    assert_untouched(obj, before, names)


# ---------------------------------------------------------------------------------------------
# Consistency


def _is_number(value):
    return isinstance(value, (int, float, np.number)) and not isinstance(value, bool)


def check_consistency(obj, tensor_dict=None):
    """Asserts that records, edges and tensor table agree. `obj` is an optimizer, a Model, or a
    graph with `tensor_dict` given. Raises AssertionError listing every problem found."""
    if tensor_dict is not None:
        model = Model(obj, tensor_dict)
        names_known = False
    else:
        model = as_model(obj)
        names_known = True
    graph, tensors = model.graph, model.tensor_dict
    problems = []

    if not nx.is_directed_acyclic_graph(graph):
        problems.append("the graph has a cycle")

    for name, rec in graph.nodes(data=True):
        if "np_tensor" in rec:
            problems.append(f"node {name!r} still carries np_tensor")
        op = rec.get("op")
        if op is None:
            problems.append(f"node {name!r} has no op")
        producers = [u for u, _ in graph.in_edges(name)]

        if op == "constant":
            # A folded constant may keep the role keys of its former op; only its data counts.
            if producers:
                problems.append(f"constant {name!r} has producers {producers}")
            if name not in tensors:
                problems.append(f"constant {name!r} has no array in tensor_dict")
            else:
                shape = list(np.shape(tensors[name]))
                if "output_shape" not in rec:
                    problems.append(f"constant {name!r} has no output_shape (array shape {shape})")
                elif list(rec["output_shape"]) != shape:
                    problems.append(f"constant {name!r} has output_shape {list(rec['output_shape'])} "
                                    f"but its array has shape {shape}")
            continue

        named = set()
        for key in ROLE_KEYS:
            if key not in rec:
                continue
            value = rec[key]
            if not isinstance(value, str):
                if key in ("bias", "epsilon") and _is_number(value):
                    continue  # no-bias marker; the epsilon bound of rsqrt
                problems.append(f"node {name!r}: role key {key!r} holds {value!r}, not a node name")
                continue
            named.add(value)
            if value not in graph:
                problems.append(f"node {name!r}: {key!r} names {value!r}, which is not a node")
            elif not graph.has_edge(value, name):
                problems.append(f"node {name!r}: {key!r} names {value!r}, which has no edge to it")
        if "values" in rec:
            values = rec["values"]
            if not isinstance(values, list) or not all(isinstance(v, str) for v in values):
                problems.append(f"node {name!r}: values {values!r} is not a list of node names")
            else:
                for value in values:
                    named.add(value)
                    if value not in graph:
                        problems.append(f"node {name!r}: values names {value!r}, which is not a node")
                    elif not graph.has_edge(value, name):
                        problems.append(f"node {name!r}: values names {value!r}, which has no edge to it")
        for producer in producers:
            if producer not in named:
                problems.append(f"edge {producer!r} -> {name!r} is backed by no role key or values entry")

    if names_known:
        for kind, names in (("input", model.inputs), ("output", model.outputs)):
            for n in names:
                if n not in graph:
                    problems.append(f"model {kind} {n!r} is not a node")

    if problems:
        raise AssertionError("inconsistent model:\n  " + "\n  ".join(problems))


# ---------------------------------------------------------------------------------------------
# Reference evaluation


class EvaluationError(Exception):
    """A node the evaluator cannot compute from what its record and the tensor table say."""


def _is_float_type(datatype):
    try:
        return np.dtype(datatype).kind == "f"
    except TypeError:
        return False


def random_inputs(obj, seed=0):
    """Seeded uniform [-1, 1) arrays for the model inputs, of their `output_shape` and `datatype`
    (float32 when absent)."""
    model = as_model(obj)
    rng = np.random.default_rng(seed)
    feeds = {}
    for name in model.inputs:
        rec = model.graph.nodes[name]
        datatype = rec.get("datatype", np.float32)
        if not _is_float_type(datatype):
            raise NotImplementedError(f"input {name!r} has datatype {datatype!r}: only float inputs are fed")
        feeds[name] = rng.uniform(-1.0, 1.0, size=rec["output_shape"]).astype(datatype)
    return feeds


def _pair(rec, key):
    """Spatial (h, w) entries of an NHWC-ordered 4-list key, 1 when the key is absent."""
    value = rec.get(key)
    if value is None:
        return 1, 1
    if len(value) != 4 or value[0] != 1 or value[3] != 1:
        raise NotImplementedError(f"{key} {value!r}: only [1, h, w, 1] is evaluated")
    return int(value[1]), int(value[2])


def _padding(rec, x):
    """The record's (head, tail) pair per axis of `x`, or None when it pads nothing."""
    head, tail = rec.get("head"), rec.get("tail")
    if head is None and tail is None:
        return None
    head = list(head) if head is not None else [0] * x.ndim
    tail = list(tail) if tail is not None else [0] * x.ndim
    if len(head) != x.ndim or len(tail) != x.ndim:
        raise EvaluationError(f"head {head} / tail {tail} do not have one entry per axis of {x.shape}")
    return list(zip(head, tail))


def _pad(x, rec):
    pairs = _padding(rec, x)
    return x if pairs is None else np.pad(x, pairs)


def _spatial_padding(rec, x, what):
    """(head, tail) pairs per axis of `x` from the record, refusing padding on the batch or channel
    axis (NHWC), which `what` does not have; None when the record pads nothing."""
    pairs = _padding(rec, x)
    if pairs is not None and (x.ndim != 4 or any(pairs[a] != (0, 0) for a in (0, 3))):
        raise EvaluationError(f"head {rec.get('head')} / tail {rec.get('tail')}: {what} pads only "
                              "height and width")
    return pairs


def _windows(x, kh, kw, rec):
    """[N, Ho, Wo, C, kh, kw] views of the VALID windows of `x`, with stride and dilation."""
    sh, sw = _pair(rec, "stride")
    dh, dw = _pair(rec, "dilation")
    span_h, span_w = (kh - 1) * dh + 1, (kw - 1) * dw + 1
    if x.shape[1] < span_h or x.shape[2] < span_w:
        raise EvaluationError(f"window {kh}x{kw} (dilation {dh}, {dw}) exceeds the input {x.shape}")
    win = sliding_window_view(x, (span_h, span_w), axis=(1, 2))
    return win[:, ::sh, ::sw, :, ::dh, ::dw]


def _sigmoid(x):
    return 1 / (1 + np.exp(-x))


ACTIVATIONS = {
    "relu": lambda x: np.maximum(x, 0),
    "relu6": lambda x: np.minimum(np.maximum(x, 0), 6),
    "tanh": np.tanh,
    "sigmoid": _sigmoid,
}

BINARY = {
    "add": np.add, "sub": np.subtract, "mul": np.multiply, "div": np.divide,
    "min": np.minimum, "max": np.maximum, "pow": np.power,
}


class _Evaluation:
    def __init__(self, model, feeds, check_shapes):
        self.graph = model.graph
        self.tensors = model.tensor_dict
        self.values = dict(feeds)
        self.check_shapes = check_shapes

    # -- graph walk -----------------------------------------------------------------------

    def producers(self, name, rec):
        if rec.get("op") == "constant":
            return []
        names = [rec[k] for k in ROLE_KEYS if isinstance(rec.get(k), str)]
        values = rec.get("values")
        if isinstance(values, list):
            names.extend(values)
        for p in names:
            if p not in self.graph:
                raise EvaluationError(f"node {name!r} names {p!r}, which is not a node")
        return names

    def value(self, target):
        if target not in self.graph and target not in self.values:
            raise EvaluationError(f"{target!r} is not a node")
        # Iterative post-order: chains of many thousand nodes must not hit the recursion limit.
        stack = [(target, False)]
        while stack:
            name, ready = stack.pop()
            if name in self.values:
                continue
            rec = self.graph.nodes[name]
            if ready:
                self.values[name] = self.compute(name, rec)
                continue
            stack.append((name, True))
            for p in self.producers(name, rec):
                if p not in self.values:
                    stack.append((p, False))
        return self.values[target]

    def compute(self, name, rec):
        op = rec.get("op")
        if op == "constant":
            if name not in self.tensors:
                raise EvaluationError(f"constant {name!r} has no array in tensor_dict")
            return self.tensors[name]
        datatype = rec.get("datatype")
        if datatype is not None and not _is_float_type(datatype):
            raise NotImplementedError(f"node {name!r} has datatype {datatype!r}: "
                                      "quantized graphs are not evaluated")
        method = getattr(self, "op_" + str(op), None)
        if op in BINARY:
            method = self.binary
        if method is None:
            raise NotImplementedError(f"node {name!r}: op {op!r} is not evaluated")
        try:
            result = method(rec)
        except NotImplementedError as exc:
            raise NotImplementedError(f"node {name!r} ({op}): {exc}") from exc
        except (KeyError, ValueError, IndexError, TypeError) as exc:
            raise EvaluationError(f"node {name!r} ({op}): {type(exc).__name__}: {exc}") from exc
        result = np.asarray(result)
        if self.check_shapes and "output_shape" in rec and list(result.shape) != list(rec["output_shape"]):
            raise EvaluationError(f"node {name!r} ({op}) computes shape {list(result.shape)} "
                                  f"but its output_shape is {list(rec['output_shape'])}")
        return result

    # -- operand access -------------------------------------------------------------------

    def arg(self, rec, key):
        return self.values[rec[key]]

    def data(self, rec):
        return self.arg(rec, "x" if "x" in rec else "input")

    def bias_and_activation(self, out, rec):
        bias = rec.get("bias")
        if isinstance(bias, str):
            out = out + self.values[bias]
        elif bias is not None and not (_is_number(bias) and bias == 0.0):
            raise ValueError(f"bias {bias!r} is neither a node name nor the no-bias marker 0.0")
        activation = rec.get("activation")
        if activation is None or activation == "linear":
            return out
        if activation not in ACTIVATIONS:
            raise NotImplementedError(f"activation {activation!r} is not evaluated")
        return ACTIVATIONS[activation](out)

    # -- ops ------------------------------------------------------------------------------

    def binary(self, rec):
        return BINARY[rec["op"]](self.arg(rec, "x"), self.arg(rec, "y"))

    def op_conv(self, rec):
        if "panel" in self.graph.nodes[rec["filter"]]:
            raise NotImplementedError("a filter in panel order is not evaluated")
        x = self.arg(rec, "input")
        padding = _spatial_padding(rec, x, "a conv")
        if padding is not None:
            x = np.pad(x, padding)
        w = self.arg(rec, "filter")
        groups = int(rec.get("groups", 1))
        kh, kw, cin, per_group = w.shape
        if x.shape[3] != cin or cin % groups:
            raise ValueError(f"input {x.shape} does not fit filter {w.shape} with groups {groups}")
        win = _windows(x, kh, kw, rec)
        n, ho, wo = win.shape[:3]
        win = win.reshape(n, ho, wo, groups, cin // groups, kh, kw)
        w = w.reshape(kh, kw, groups, cin // groups, per_group)
        out = np.einsum("nyxgchw,hwgcm->nyxgm", win, w, optimize=True)
        return self.bias_and_activation(out.reshape(n, ho, wo, groups * per_group), rec)

    def op_transpose_conv(self, rec):
        if "head" in rec or "tail" in rec:
            raise NotImplementedError("padding on transpose_conv is not evaluated")
        x = self.arg(rec, "input")
        w = self.arg(rec, "filter")
        kh, kw, cout, cin = w.shape
        if x.shape[3] != cin:
            raise ValueError(f"input {x.shape} does not fit filter {w.shape}")
        sh, sw = _pair(rec, "stride")
        n, h, wd, _ = x.shape
        out = np.zeros((n, (h - 1) * sh + kh, (wd - 1) * sw + kw, cout), np.result_type(x, w))
        for i in range(kh):
            for j in range(kw):
                out[:, i:i + (h - 1) * sh + 1:sh, j:j + (wd - 1) * sw + 1:sw, :] += x @ w[i, j].T
        return self.bias_and_activation(out, rec)

    def op_matmul(self, rec):
        a, b = self.arg(rec, "A"), self.arg(rec, "B")
        if rec.get("transposeA"):
            a = np.swapaxes(a, -1, -2)
        if rec.get("transposeB"):
            b = np.swapaxes(b, -1, -2)
        return np.matmul(a, b)

    def op_dense(self, rec):
        return self.bias_and_activation(np.matmul(self.arg(rec, "A"), self.arg(rec, "B")), rec)

    def op_linear(self, rec):
        return self.bias_and_activation(np.matmul(self.arg(rec, "A"), self.arg(rec, "B").T), rec)

    def op_rsqrt(self, rec):
        x = self.arg(rec, "x")
        if "epsilon" in rec:
            x = np.maximum(x, rec["epsilon"])
        return 1 / np.sqrt(x)

    def op_batch_normalization(self, rec):
        x = self.arg(rec, "input")
        mean, variance = self.arg(rec, "mean"), self.arg(rec, "variance")
        scale, offset = self.arg(rec, "scale"), self.arg(rec, "offset")
        return (x - mean) * scale / np.sqrt(variance + self.arg(rec, "epsilon")) + offset

    def op_relu(self, rec):
        return ACTIVATIONS["relu"](self.data(rec))

    def op_relu6(self, rec):
        return ACTIVATIONS["relu6"](self.data(rec))

    def op_tanh(self, rec):
        return np.tanh(self.data(rec))

    def op_sigmoid(self, rec):
        return _sigmoid(self.data(rec))

    def op_exp(self, rec):
        return np.exp(self.data(rec))

    def op_prelu(self, rec):
        x = self.data(rec)
        return np.where(x >= 0, x, x * self.arg(rec, "scales"))

    def op_reshape(self, rec):
        return np.reshape(self.arg(rec, "input"), rec["output_shape"])

    def op_transpose(self, rec):
        return np.transpose(self.arg(rec, "input"), rec["axes"])

    def op_pad(self, rec):
        return _pad(self.arg(rec, "input"), rec)

    def op_concat(self, rec):
        return np.concatenate([self.values[v] for v in rec["values"]], axis=rec["axis"])

    def op_slice(self, rec):
        x = self.arg(rec, "input")
        index = [slice(None)] * x.ndim
        for axis, begin, end in zip(rec["axes"], rec["begin"], rec["end"]):
            index[axis] = slice(begin, end if end != 0 else None)  # end 0: the whole axis
        return x[tuple(index)]

    def pool(self, rec, kind):
        size = rec["size"]
        if len(size) != 4 or size[0] != 1 or size[3] != 1:
            raise NotImplementedError(f"pool size {size!r}: only [1, h, w, 1] is evaluated")
        x = self.arg(rec, "input")
        padding = _spatial_padding(rec, x, "a pool")
        if padding is None:
            reduce = np.mean if kind == "avg" else np.max
            return reduce(_windows(x, size[1], size[2], rec), axis=(-2, -1))
        # The cells of the input, 1, against those the padding adds, 0.
        real = _windows(np.pad(np.ones(x.shape, bool), padding), size[1], size[2], rec)
        win = _windows(np.pad(x, padding), size[1], size[2], rec)
        if not real.any(axis=(-2, -1)).all():
            raise EvaluationError("a pool window lies wholly in the padding")
        if kind == "max":
            return np.max(np.where(real, win, np.array(-np.inf, x.dtype)), axis=(-2, -1))
        count = np.sum(real, axis=(-2, -1)).astype(x.dtype)
        return np.sum(win, axis=(-2, -1)) / count

    def op_avg_pool(self, rec):
        return self.pool(rec, "avg")

    def op_max_pool(self, rec):
        return self.pool(rec, "max")

    def op_mean_reduce(self, rec):
        axes = tuple(rec["axes"])
        if "output_shape" in rec:
            return np.reshape(np.mean(self.arg(rec, "input"), axis=axes, keepdims=True), rec["output_shape"])
        return np.mean(self.arg(rec, "input"), axis=axes)

    def op_resize(self, rec):
        if rec.get("mode", 0) != 0 or rec.get("align_corners") or rec.get("half_pixel_centers"):
            raise NotImplementedError("only nearest resize without aligned corners or half-pixel "
                                      "centres is evaluated")
        x = self.arg(rec, "input")
        (h, w), (oh, ow) = x.shape[1:3], rec["output_shape"][1:3]
        rows = np.minimum(np.arange(oh) * h // oh, h - 1)
        cols = np.minimum(np.arange(ow) * w // ow, w - 1)
        return x[:, rows][:, :, cols]


def evaluate(obj, feeds=None, names=None, seed=0, check_shapes=True):
    """Values of `names` (default: the model outputs) on `feeds` (default: `random_inputs(seed)`).

    With `check_shapes`, a computed node whose record holds `output_shape` must have that shape."""
    model = as_model(obj)
    if feeds is None:
        feeds = random_inputs(model, seed)
    run = _Evaluation(model, feeds, check_shapes)
    return {name: run.value(name) for name in (model.outputs if names is None else names)}


def assert_same_outputs(before, after, feeds=None, seed=0, rtol=1e-5, atol=1e-5, check_shapes=True,
                        check_dtype=True):
    """Asserts that `after` computes what `before` did: the same output names, and for each output
    the same shape, element type and values (within rtol / atol) on the same seeded inputs.

    Without `check_dtype` the element types are not compared: for a `before` whose float64
    parameters promote a float32 graph, where `after` rightly computes float32."""
    before, after = as_model(before), as_model(after)
    assert after.outputs == before.outputs, \
        f"output names changed from {before.outputs} to {after.outputs}"
    if feeds is None:
        feeds = random_inputs(before, seed)
    expected = evaluate(before, feeds, check_shapes=check_shapes)
    for name in before.outputs:
        assert name in after.graph, f"output {name!r} is no longer a node"
    got = evaluate(after, feeds, check_shapes=check_shapes)
    for name in before.outputs:
        e, g = expected[name], got[name]
        assert g.shape == e.shape, f"output {name!r}: shape {g.shape} instead of {e.shape}"
        if check_dtype:
            assert g.dtype == e.dtype, f"output {name!r}: element type {g.dtype} instead of {e.dtype}"
        np.testing.assert_allclose(g, e, rtol=rtol, atol=atol, err_msg=f"output {name!r}")


@contextlib.contextmanager
def keeps_outputs(opt, **options):
    """Snapshots `opt`, runs the body, then checks the model's consistency and its outputs."""
    before = snapshot(opt)
    yield before
    check_consistency(opt)
    assert_same_outputs(before, opt, **options)
