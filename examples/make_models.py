"""Writes two small example models as VQZ archives:

    float_cnn.vqz   a float32 CNN: convolutions with batch normalization and activations,
                    pooling, and a fully-connected head
    int8_net.vqz    an int8 network with per-channel quantized filters, a pooling island
                    between dequantize and quantize nodes, and a fully-connected layer

    python examples/make_models.py [directory]
"""

import argparse
import os

import networkx as nx
import numpy as np

from quorvane_vqz.vqz_importer import write_vqz

ROLE_KEYS = ("x", "y", "input", "filter", "bias", "scales", "A", "B", "mean", "variance", "scale", "offset",
             "epsilon")
F32, I8, I32 = np.dtype("float32"), np.dtype("int8"), np.dtype("int32")


class ModelBuilder:
    """Builds a graph the way an importer hands it over: records naming their producers under
    role keys, one edge per producer, constants carrying their data under np_tensor."""

    def __init__(self, seed=0):
        self.graph = nx.DiGraph()
        self.rng = np.random.default_rng(seed)

    def const(self, name, array, **record):
        array = np.asarray(array)
        self.graph.add_node(name, op="constant", np_tensor=array, output_shape=list(array.shape),
                            datatype=array.dtype, **record)
        return name

    def op(self, name, op, output_shape, datatype, **record):
        self.graph.add_node(name, op=op, output_shape=list(output_shape), datatype=datatype, **record)
        for key in ROLE_KEYS:
            if isinstance(record.get(key), str):
                self.graph.add_edge(record[key], name)
        return name

    def uniform(self, shape, scale=1.0):
        return (self.rng.uniform(-scale, scale, size=shape)).astype(np.float32)


def float_cnn():
    """(graph, inputs, outputs) of a float32 CNN on 32x32x3 images with 10 classes."""
    b = ModelBuilder(seed=1)
    b.op("image", "input", [1, 32, 32, 3], F32)

    def conv_bn_act(name, source, cin, cout, size, height, activation):
        filt = b.const(f"{name}_filter", b.uniform((size, size, cin, cout), 0.5))
        bias = b.const(f"{name}_bias", b.uniform((cout,), 0.1))
        pad = size // 2
        b.op(name, "conv", [1, height, height, cout], F32, input=source, filter=filt, bias=bias,
             groups=1, head=[0, pad, pad, 0], tail=[0, pad, pad, 0])
        params = {
            "mean": b.const(f"{name}_bn_mean", b.uniform((cout,), 0.2)),
            "variance": b.const(f"{name}_bn_variance", b.rng.uniform(0.5, 1.5, cout).astype(np.float32)),
            "scale": b.const(f"{name}_bn_scale", b.rng.uniform(0.8, 1.2, cout).astype(np.float32)),
            "offset": b.const(f"{name}_bn_offset", b.uniform((cout,), 0.1)),
            "epsilon": b.const(f"{name}_bn_epsilon", np.array([1e-3], np.float32)),
        }
        b.op(f"{name}_bn", "batch_normalization", [1, height, height, cout], F32, input=name, **params)
        return b.op(f"{name}_{activation}", activation, [1, height, height, cout], F32, x=f"{name}_bn")

    x = conv_bn_act("conv1", "image", 3, 8, 3, 32, "relu")
    x = conv_bn_act("conv2", x, 8, 16, 3, 32, "relu6")
    x = b.op("pool", "max_pool", [1, 16, 16, 16], F32, input=x, size=[1, 2, 2, 1], stride=[1, 2, 2, 1])
    x = conv_bn_act("conv3", x, 16, 16, 1, 16, "relu")
    x = b.op("gap", "mean_reduce", [1, 16], F32, input=x, axes=[1, 2])
    weights = b.const("fc_weights", b.uniform((16, 10), 0.3))
    x = b.op("fc", "matmul", [1, 10], F32, A=x, B=weights, transposeA=False, transposeB=False)
    bias = b.const("fc_bias", b.uniform((10,), 0.1))
    b.op("logits", "add", [1, 10], F32, x=x, y=bias)
    return b.graph, ["image"], ["logits"]


def int8_net():
    """(graph, inputs, outputs) of an int8 network on 16x16x4 inputs with 8 outputs."""
    b = ModelBuilder(seed=2)

    def quant(scale, zero_point=0):
        return dict(quant_scale=np.array([scale], np.float32),
                    zero_point=np.array([zero_point], np.int64), quant_axis=0)

    b.op("input", "input", [1, 16, 16, 4], I8, **quant(0.02, -3))

    def conv(name, source, in_scale, cin, cout, out_scale):
        filter_scales = b.rng.uniform(0.002, 0.01, cout).astype(np.float32)
        filt = b.const(f"{name}_filter", b.rng.integers(-127, 128, (3, 3, cin, cout)).astype(np.int8),
                       quant_scale=filter_scales, zero_point=np.zeros(cout, np.int64), quant_axis=3)
        bias = b.const(f"{name}_bias", b.rng.integers(-500, 500, cout).astype(np.int32),
                       quant_scale=(in_scale * filter_scales).astype(np.float32),
                       zero_point=np.zeros(cout, np.int64), quant_axis=0)
        b.op(name, "conv", [1, 16, 16, cout], I8, input=source, filter=filt, bias=bias, groups=1,
             head=[0, 1, 1, 0], tail=[0, 1, 1, 0], **quant(out_scale, -128))
        return b.op(f"{name}_relu", "relu", [1, 16, 16, cout], I8, x=name, **quant(out_scale, -128))

    x = conv("conv1", "input", 0.02, 4, 8, 0.05)
    x = conv("conv2", x, 0.05, 8, 8, 0.04)
    x = b.op("pool_dequant", "dequant", [1, 16, 16, 8], F32, x=x)
    x = b.op("pool", "avg_pool", [1, 8, 8, 8], F32, input=x)
    x = b.op("pool_quant", "quant", [1, 8, 8, 8], I8, x=x, **quant(0.04, -128))
    x = b.op("flatten", "reshape", [1, 512], I8, input=x, shape=[1, 512], **quant(0.04, -128))
    weights = b.const("fc_weights", b.rng.integers(-127, 128, (512, 8)).astype(np.int8), **quant(0.003))
    x = b.op("fc", "matmul", [1, 8], I8, A=x, B=weights, transposeA=False, transposeB=False,
             **quant(0.1, 5))
    b.op("scores", "dequant", [1, 8], F32, x=x)
    return b.graph, ["input"], ["scores"]


MODELS = {"float_cnn.vqz": float_cnn, "int8_net.vqz": int8_net}


def write_models(directory):
    """Writes every example model into `directory`; returns their paths."""
    os.makedirs(directory, exist_ok=True)
    paths = []
    for filename, build in MODELS.items():
        path = os.path.join(directory, filename)
        write_vqz(path, *build())
        paths.append(path)
    return paths


def main(argv=None):
    parser = argparse.ArgumentParser(
        prog=os.path.basename(__file__),
        description="Write the example float CNN and int8 network as VQZ archives and print their paths.")
    parser.add_argument("directory", nargs="?", default=".",
                        help="folder to write the models into, made when missing (default: the current "
                             "folder)")
    args = parser.parse_args(argv)
    try:
        written = write_models(args.directory)
    except OSError as exc:
        parser.exit(2, f"{parser.prog}: error: cannot write the models into {args.directory!r}: "
                       f"{exc.strerror or exc}\n")
    print("\n".join(written))


if __name__ == "__main__":
    main()

