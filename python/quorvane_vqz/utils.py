"""Stand-in for the toolkit's utility module: model probes, SavedModel and Hub conversions, and the
MMdnn bridge.

The probes recognise a model family by the files of a model directory:
    SavedModel   saved_model.pb (or saved_model.pbtxt)
    NNEF         graph.nnef
    MMdnn        <stem>.json with <stem>.pb beside it (weights in <stem>.npy)
    MXNet        <stem>-symbol.json with <stem>-<epoch>.params beside it
    Caffe        <stem>.prototxt with <stem>.caffemodel beside it
TensorFlow and TensorFlow Hub are imported only by the conversions.
"""

import glob
import os

import numpy as np

# The SavedModel converter's refusal of a model with several functions; the caller then uses the
# Hub conversion.
SINGLE_FUNCTION_MESSAGE = ("This converter can only convert a single ConcreteFunction. "
                           "Converting multiple functions is under development.")


def _in_dir(path, name):
    return os.path.isfile(os.path.join(path, name))


def _pairs(path, first_suffix, second_suffix):
    """(first file, second file, stem) for each file of directory `path` that ends in
    `first_suffix` and has a file named by its stem and `second_suffix` (a glob) beside it."""
    if not os.path.isdir(path):
        return []
    found = []
    for first in sorted(glob.glob(os.path.join(glob.escape(path), "*" + first_suffix))):
        stem = first[: -len(first_suffix)]
        seconds = sorted(glob.glob(glob.escape(stem) + second_suffix))
        if seconds and os.path.isfile(first):
            found.append((first, seconds[0], stem))
    return found


def saved_model_exists(filename):
    return _in_dir(filename, "saved_model.pb") or _in_dir(filename, "saved_model.pbtxt")


def nnef_model_exists(filename):
    return _in_dir(filename, "graph.nnef")


def mmdnn_model_exists(filename):
    return bool(_pairs(filename, ".json", ".pb"))


def mxnet_model_exists(filename):
    return bool(_pairs(filename, "-symbol.json", "-[0-9]*.params"))


def caffe_model_exists(filename):
    return bool(_pairs(filename, ".prototxt", ".caffemodel"))


def _first_pair(filename, first_suffix, second_suffix, family):
    pairs = _pairs(filename, first_suffix, second_suffix)
    if not pairs:
        raise ValueError(f"no {family} model in {filename}")
    return pairs[0]


def get_mmdnn_model(filename):
    """The path prefix of the MMdnn model in directory `filename`."""
    return _first_pair(filename, ".json", ".pb", "MMdnn")[2]


def get_mxnet_model(filename):
    """(params_file, json_file) of the MXNet model in directory `filename`."""
    json_file, params_file, _ = _first_pair(filename, "-symbol.json", "-[0-9]*.params", "MXNet")
    return params_file, json_file


def get_caffe_model(filename):
    """(proto_file, caffe_model_file) of the Caffe model in directory `filename`."""
    proto_file, caffe_model_file, _ = _first_pair(filename, ".prototxt", ".caffemodel", "Caffe")
    return proto_file, caffe_model_file


def convert_to_mmdnn(default_shape, framework, network_file, weights_file):
    """Converts a "pytorch", "mxnet" or "caffe" model to MMdnn's representation and returns the
    path prefix of the result."""
    raise NotImplementedError(
        f"converting {framework} models needs MMdnn, which is not part of this package")


def _convert(converter, tf, quantize, input_type, output_type, dataset_gen):
    if quantize:
        converter.optimizations = [tf.lite.Optimize.DEFAULT]
        converter.representative_dataset = dataset_gen
        kinds = {"int8": tf.int8, "uint8": tf.uint8}
        if input_type in kinds:
            converter.inference_input_type = kinds[input_type]
        if output_type in kinds:
            converter.inference_output_type = kinds[output_type]
    return converter.convert()


def graph_def_from_saved_model(default_shape, filename, quantize=False, model_input_type=np.float32,
                               input_type="none", output_type="none", dataset_gen=None):
    """Converts the SavedModel in directory `filename` to TensorFlow Lite flatbuffer bytes. A model
    with other than one signature is refused with SINGLE_FUNCTION_MESSAGE."""
    import tensorflow as tf

    signatures = list(tf.saved_model.load(filename).signatures.keys())
    if len(signatures) != 1:
        raise ValueError(SINGLE_FUNCTION_MESSAGE)
    converter = tf.lite.TFLiteConverter.from_saved_model(filename, signature_keys=signatures)
    return _convert(converter, tf, quantize, input_type, output_type, dataset_gen)


def graph_def_from_tfhub_model(default_shape, filename, quantize=False, model_input_type=np.float32,
                               input_type="none", output_type="none", dataset_gen=None):
    """Converts the TensorFlow Hub model `filename` (a handle or a directory), called on one input
    of shape `default_shape`, to TensorFlow Lite flatbuffer bytes."""
    import tensorflow as tf
    import tensorflow_hub as hub

    model = hub.load(filename)
    function = tf.function(lambda x: model(x)).get_concrete_function(
        tf.TensorSpec(list(default_shape), tf.as_dtype(model_input_type)))
    converter = tf.lite.TFLiteConverter.from_concrete_functions([function], model)
    return _convert(converter, tf, quantize, input_type, output_type, dataset_gen)
