"""Model generators for the benchmarks. Each returns (graph, input names, output names) as an importer's
run() would: a networkx DiGraph whose constants carry their data under `np_tensor`, edges implied by
the role keys, convolutions in NHWC with SAME padding as `head` / `tail`."""

import math

import networkx as nx
import numpy as np

F32 = np.dtype("float32")
I8 = np.dtype("int8")
I32 = np.dtype("int32")

ROLE_KEYS = ("x", "y", "input", "filter", "bias", "scales", "A", "B",
             "mean", "variance", "scale", "offset", "epsilon")


def same_padding(size, kernel, stride):
    """Output size and (head, tail) of SAME padding along one spatial axis."""
    out = -(-size // stride)
    total = max((out - 1) * stride + kernel - size, 0)
    return out, total // 2, total - total // 2


class Builder:
    """Adds nodes with their edges, as an importer builds its graph."""

    def __init__(self, seed=0):
        self.graph = nx.DiGraph()
        self.rng = np.random.default_rng(seed)

    def add(self, name, **record):
        self.graph.add_node(name, **record)
        for key in ROLE_KEYS:
            producer = record.get(key)
            if isinstance(producer, str):
                self.graph.add_edge(producer, name)
        for producer in record.get("values", ()):
            self.graph.add_edge(producer, name)
        return name

    def const(self, name, array, **record):
        return self.add(name, op="constant", np_tensor=array, output_shape=list(array.shape),
                        datatype=array.dtype, **record)

    def shape(self, name):
        return self.graph.nodes[name]["output_shape"]

    def conv_geometry(self, x, kernel, stride, cout):
        n, h, w, _ = self.shape(x)
        oh, ph0, ph1 = same_padding(h, kernel, stride)
        ow, pw0, pw1 = same_padding(w, kernel, stride)
        return dict(head=[0, ph0, pw0, 0], tail=[0, ph1, pw1, 0], stride=[1, stride, stride, 1],
                    output_shape=[n, oh, ow, cout])

    # -- float layers --------------------------------------------------------------------------

    def weights(self, shape, fan_in):
        return (self.rng.standard_normal(shape, dtype=np.float32) * np.float32(math.sqrt(2.0 / fan_in)))

    def conv(self, name, x, cout, kernel=1, stride=1):
        cin = self.shape(x)[3]
        self.const(name + "/filter", self.weights((kernel, kernel, cin, cout), kernel * kernel * cin))
        return self.add(name, op="conv", input=x, filter=name + "/filter", groups=1, datatype=F32,
                        **self.conv_geometry(x, kernel, stride, cout))

    def batch_norm(self, name, x, gamma=(0.5, 1.5)):
        """A small `gamma` range keeps a residual branch small, so deep nets keep finite values."""
        c = self.shape(x)[3]
        rng = self.rng
        params = dict(mean=rng.normal(0, 0.1, c), variance=rng.uniform(0.5, 1.5, c),
                      scale=rng.uniform(*gamma, c), offset=rng.normal(0, 0.1, c))
        for key, value in params.items():
            self.const(f"{name}/{key}", value.astype(np.float32))
        self.const(name + "/epsilon", np.array([1e-3], np.float32))
        return self.add(name, op="batch_normalization", input=x, epsilon=name + "/epsilon",
                        output_shape=list(self.shape(x)), datatype=F32,
                        **{key: f"{name}/{key}" for key in params})

    def unary(self, name, op, x):
        return self.add(name, op=op, x=x, output_shape=list(self.shape(x)), datatype=F32)

    def add_op(self, name, a, b):
        return self.add(name, op="add", x=a, y=b, output_shape=list(self.shape(a)), datatype=F32)


# -- ResNet-50, float32 ------------------------------------------------------------------------------

def resnet50_float(seed=0):
    """ResNet-50 v1 at 224 x 224: 53 convolutions with batch normalizations, relus, 16 residual adds,
    a spatial mean and a 1000-way classifier (matmul and bias add). About 25.6 M float32 weights."""
    b = Builder(seed)
    b.add("input", op="input", output_shape=[1, 224, 224, 3], datatype=F32)
    x = b.unary("conv1/relu", "relu", b.batch_norm("conv1/bn", b.conv("conv1", "input", 64, 7, 2)))
    x = b.add("pool1/pad", op="pad", input=x, head=[0, 1, 1, 0], tail=[0, 1, 1, 0],
              output_shape=[1, 114, 114, 64], datatype=F32)
    x = b.add("pool1", op="max_pool", input=x, size=[1, 3, 3, 1], stride=[1, 2, 2, 1],
              output_shape=[1, 56, 56, 64], datatype=F32)
    for stage, (blocks, width, stride) in enumerate([(3, 64, 1), (4, 128, 2), (6, 256, 2), (3, 512, 2)], 2):
        for block in range(blocks):
            s = stride if block == 0 else 1
            p = f"res{stage}{chr(ord('a') + block)}"
            y = b.unary(p + "/relu1", "relu", b.batch_norm(p + "/bn1", b.conv(p + "/conv1", x, width)))
            y = b.unary(p + "/relu2", "relu", b.batch_norm(p + "/bn2", b.conv(p + "/conv2", y, width, 3, s)))
            y = b.batch_norm(p + "/bn3", b.conv(p + "/conv3", y, 4 * width), gamma=(0.1, 0.3))
            if block == 0:
                x = b.batch_norm(p + "/proj_bn", b.conv(p + "/proj", x, 4 * width, 1, s))
            x = b.unary(p + "/relu", "relu", b.add_op(p + "/add", y, x))
    x = b.add("pool5", op="mean_reduce", input=x, axes=[1, 2], output_shape=[1, 2048], datatype=F32)
    b.const("fc/weights", b.weights((2048, 1000), 2048))
    b.add("fc", op="matmul", A=x, B="fc/weights", transposeA=False, transposeB=False,
          output_shape=[1, 1000], datatype=F32)
    b.const("fc/bias", np.zeros(1000, np.float32))
    b.add("logits", op="add", x="fc", y="fc/bias", output_shape=[1, 1000], datatype=F32)
    return b.graph, ["input"], ["logits"]


# -- MobileNet v1, int8 with per-channel filters ------------------------------------------------------

class QuantBuilder(Builder):
    """int8 layers as a quantizing converter leaves them: per-channel int8 filters, int32 biases,
    per-tensor activations whose parameters the importer hands over as plain numbers."""

    def activation_params(self, scale, zero_point):
        return dict(datatype=I8, quant_scale=float(scale), zero_point=int(zero_point), quant_axis=0)

    def scale_of(self, name):
        return np.asarray(self.graph.nodes[name]["quant_scale"], np.float32).reshape(-1)

    def qconv(self, name, x, cout, kernel=1, stride=1, depthwise=False):
        cin = self.shape(x)[3]
        shape = (kernel, kernel, cin, 1) if depthwise else (kernel, kernel, cin, cout)
        channels, axis = (cin, 2) if depthwise else (cout, 3)
        w_scale = self.rng.uniform(0.002, 0.02, channels).astype(np.float32)
        self.const(name + "/filter", self.rng.integers(-127, 128, shape, dtype=np.int8),
                   quant_scale=w_scale, zero_point=np.zeros(channels, np.int64), quant_axis=axis)
        b_scale = np.multiply(self.scale_of(x), w_scale)
        self.const(name + "/bias", self.rng.integers(-2000, 2000, cout, dtype=np.int32),
                   quant_scale=b_scale, zero_point=np.zeros(b_scale.shape[0], np.int32), quant_axis=0)
        return self.add(name, op="conv", input=x, filter=name + "/filter", bias=name + "/bias",
                        groups=cin if depthwise else 1,
                        **self.conv_geometry(x, kernel, stride, cout),
                        **self.activation_params(self.rng.uniform(0.02, 0.05), -128))

    def qrelu6(self, name, x):
        rec = self.graph.nodes[x]
        return self.add(name, op="relu6", x=x, output_shape=list(rec["output_shape"]),
                        **self.activation_params(rec["quant_scale"], rec["zero_point"]))


def mobilenet_int8(seed=0):
    """MobileNet v1 1.0 at 224 x 224, int8: a strided stem, 13 depthwise-separable blocks with relu6,
    average pooling and a 1 x 1 classifier convolution reshaped to [1, 1001]. About 4.2 M weights."""
    b = QuantBuilder(seed)
    b.add("input", op="input", output_shape=[1, 224, 224, 3], **b.activation_params(0.0078125, 0))
    x = b.qrelu6("conv0/relu6", b.qconv("conv0", "input", 32, 3, 2))
    plan = [(64, 1), (128, 2), (128, 1), (256, 2), (256, 1), (512, 2)] + [(512, 1)] * 5 + [(1024, 2), (1024, 1)]
    for i, (cout, stride) in enumerate(plan, 1):
        cin = b.shape(x)[3]
        x = b.qrelu6(f"block{i}/dw/relu6", b.qconv(f"block{i}/dw", x, cin, 3, stride, depthwise=True))
        x = b.qrelu6(f"block{i}/pw/relu6", b.qconv(f"block{i}/pw", x, cout))
    rec = b.graph.nodes[x]
    x = b.add("pool", op="avg_pool", input=x, size=[1, 7, 7, 1], stride=[1, 1, 1, 1],
              output_shape=[1, 1, 1, 1024], **b.activation_params(rec["quant_scale"], rec["zero_point"]))
    x = b.qconv("logits", x, 1001)
    rec = b.graph.nodes[x]
    b.add("output", op="reshape", input=x, shape=[1, 1001], output_shape=[1, 1001],
          **b.activation_params(rec["quant_scale"], rec["zero_point"]))
    return b.graph, ["input"], ["output"]


# -- chains of conv / batch-norm / relu / add blocks ---------------------------------------------------

NODES_PER_BLOCK = 10  # conv, filter, batch norm and its 5 constants, relu, add


def chain(nodes, channels=8, size=8, seed=0):
    """About `nodes` nodes: blocks of conv 1 x 1, batch normalization, relu and a residual add of the
    block's input, on [1, size, size, channels] float32 activations."""
    b = Builder(seed)
    x = b.add("input", op="input", output_shape=[1, size, size, channels], datatype=F32)
    for i in range(max(1, (nodes - 1) // NODES_PER_BLOCK)):
        bn = b.batch_norm(f"b{i}/bn", b.conv(f"b{i}/conv", x, channels), gamma=(0.01, 0.03))
        y = b.unary(f"b{i}/relu", "relu", bn)
        x = b.add_op(f"b{i}/add", y, x)
    return b.graph, ["input"], [x]


# -- a chain of constant arithmetic laid out consumer first ------------------------------------------


def fold_chain(links, seed=0):
    """A constant multiplied by `links` constants in turn and added to the input, with every node
    placed before its producers: the layout in which constant folding needs one sweep per link."""
    b = Builder(seed)
    b.add("input", op="input", output_shape=[1, 8], datatype=F32)
    b.add("out", op="add", x=f"m{links - 1}", y="input", output_shape=[1, 8], datatype=F32)
    for i in reversed(range(links)):
        b.add(f"m{i}", op="mul", x=f"m{i - 1}" if i else "c", y=f"k{i}", output_shape=[1, 8], datatype=F32)
        b.const(f"k{i}", (1 + b.rng.uniform(-1e-3, 1e-3, (1, 8))).astype(np.float32))
    b.const("c", np.ones((1, 8), np.float32))
    return b.graph, ["input"], ["out"]


# -- a chain of quantized islands with many model outputs ---------------------------------------------

NODES_PER_ISLAND_BLOCK = 9  # dequant, reshape, pool, reshape, quant; dequant, exp, quant; relu


def island_chain(nodes, every_block_an_output=False, seed=0):
    """About `nodes` nodes: int8 blocks of a pooling island (dequant, reshape, max_pool, reshape,
    quant) and an exp island (dequant, exp, quant) followed by a relu, the blocks that
    quantize_pool and quantize_dequant_ops_optimization collapse. The model's outputs are the last
    quantize node of every block, or of the last block only."""
    b = Builder(seed)

    def params(zero_point=0):
        return dict(datatype=I8, quant_scale=0.125, zero_point=zero_point, quant_axis=0)

    x = b.add("input", op="input", output_shape=[1, 8, 8, 4], **params())
    outputs = []
    for i in range(max(1, (nodes - 1) // NODES_PER_ISLAND_BLOCK)):
        p = f"b{i}/"
        d = b.add(p + "pool_dq", op="dequant", x=x, output_shape=[1, 8, 8, 4], datatype=F32)
        r = b.add(p + "pool_in", op="reshape", input=d, shape=[1, 8, 8, 4], output_shape=[1, 8, 8, 4],
                  datatype=F32)
        m = b.add(p + "pool", op="max_pool", input=r, size=[1, 1, 1, 1], stride=[1, 1, 1, 1],
                  output_shape=[1, 8, 8, 4], datatype=F32)
        r = b.add(p + "pool_out", op="reshape", input=m, shape=[1, 8, 8, 4], output_shape=[1, 8, 8, 4],
                  datatype=F32)
        q = b.add(p + "pool_q", op="quant", x=r, output_shape=[1, 8, 8, 4], **params())
        d = b.add(p + "exp_dq", op="dequant", x=q, output_shape=[1, 8, 8, 4], datatype=F32)
        e = b.add(p + "exp", op="exp", x=d, output_shape=[1, 8, 8, 4], datatype=F32)
        q = b.add(p + "exp_q", op="quant", x=e, output_shape=[1, 8, 8, 4], **params(-128))
        outputs.append(q)
        x = b.add(p + "relu", op="relu", x=q, output_shape=[1, 8, 8, 4], **params(-128))
    return b.graph, ["input"], outputs if every_block_an_output else outputs[-1:]
