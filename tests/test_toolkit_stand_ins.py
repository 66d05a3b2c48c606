"""The toolkit modules around the optimizer: the utility module's probes and getters, the
representative dataset, and the TensorFlow conversions they make for the import routes."""

import os
import subprocess
import sys

import numpy as np
import pytest

from conftest import installed_module
from quorvane.converter.plugin_api.dataset import Dataset
from quorvane_vqz import utils

PROBES = ("saved_model_exists", "nnef_model_exists", "mmdnn_model_exists", "mxnet_model_exists",
          "caffe_model_exists")


@pytest.mark.parametrize("files, accepted", [
    (["saved_model.pb", "variables/"], "saved_model_exists"),
    (["graph.nnef", "conv1.dat"], "nnef_model_exists"),
    (["net.json", "net.pb", "net.npy"], "mmdnn_model_exists"),
    (["net-symbol.json", "net-0010.params"], "mxnet_model_exists"),
    (["deploy.prototxt", "deploy.caffemodel"], "caffe_model_exists"),
    (["net.json", "other.pb", "deploy.prototxt", "net-symbol.json"], None),
])
def test_probes_recognise_their_family_only(tmp_path, files, accepted):
    for name in files:
        if name.endswith("/"):
            (tmp_path / name).mkdir()
        else:
            (tmp_path / name).write_bytes(b"")
    answers = {probe: getattr(utils, probe)(str(tmp_path)) for probe in PROBES}
    assert answers == {probe: probe == accepted for probe in PROBES}
    # a model file itself, or a path that names nothing, is no model directory
    for path in (str(tmp_path / files[0]), str(tmp_path / "missing")):
        assert not any(getattr(utils, probe)(path) for probe in PROBES)


def test_getters_name_the_files_in_the_route_order(tmp_path):
    for name in ("net.json", "net.pb", "net-symbol.json", "net-0000.params", "d.prototxt", "d.caffemodel"):
        (tmp_path / name).write_bytes(b"")
    d = str(tmp_path)
    assert utils.get_mmdnn_model(d) == os.path.join(d, "net")
    assert utils.get_mxnet_model(d) == (os.path.join(d, "net-0000.params"), os.path.join(d, "net-symbol.json"))
    assert utils.get_caffe_model(d) == (os.path.join(d, "d.prototxt"), os.path.join(d, "d.caffemodel"))


@pytest.mark.parametrize("samples, quant_norm, input_type, low, high", [
    (None, "unsigned", np.float32, 0.0, 1.0),
    (None, "signed", np.float32, -1.0, 1.0),
    (None, "unsigned", np.uint8, 0, 255),
    (np.array([[0, 255, 51, 102]] * 4, np.uint8), "signed", np.float32, -1.0, 1.0),
])
def test_dataset_yields_inputs_of_the_model_shape_and_type(samples, quant_norm, input_type, low, high):
    generator = Dataset(samples, [1, 2, 2], quant_norm, 3, input_type).generator()
    batches = list(generator())
    assert len(batches) == 3
    for batch in batches:
        (array,) = batch
        assert array.shape == (1, 2, 2) and array.dtype == input_type
        assert low <= array.min() and array.max() <= high
    # every call of the generator yields the same inputs anew
    assert all(np.array_equal(a[0], b[0]) for a, b in zip(batches, generator()))
    if samples is not None:
        np.testing.assert_allclose(batches[0][0].ravel(), [-1.0, 1.0, -0.6, -0.2], atol=1e-6)


def test_modules_load_without_tensorflow():
    code = ("import sys, quorvane_vqz.optimizer, quorvane_vqz.utils, quorvane_vqz.tensorflow, "
            "quorvane.converter.plugin_api.dataset; assert 'tensorflow' not in sys.modules")
    subprocess.run([sys.executable, "-c", code], check=True)


# --- conversions over real TensorFlow -------------------------------------------------------------

@pytest.fixture(scope="module")
def tf():
    return installed_module("tensorflow")


def is_flatbuffer(tf, model):
    tf.lite.Interpreter(model_content=model).allocate_tensors()
    return type(model) is bytes


@pytest.fixture(scope="module")
def saved_models(tf, tmp_path_factory):
    class Affine(tf.Module):
        def __init__(self):
            self.w = tf.Variable(tf.ones([4, 2]))

        @tf.function(input_signature=[tf.TensorSpec([1, 4], tf.float32)])
        def __call__(self, x):
            return tf.nn.relu(tf.matmul(x, self.w))

    module = Affine()
    root = tmp_path_factory.mktemp("saved")
    single, double = str(root / "single"), str(root / "double")
    tf.saved_model.save(module, single, signatures=module.__call__)
    function = module.__call__.get_concrete_function()
    tf.saved_model.save(module, double, signatures={"a": function, "b": function})
    return single, double


@pytest.mark.parametrize("quantize", [False, True])
def test_saved_model_and_hub_conversions(tf, saved_models, quantize):
    single, double = saved_models
    options = dict(quantize=quantize, input_type="uint8", output_type="int8",
                   dataset_gen=Dataset(None, [1, 4], "unsigned", 4, np.float32).generator() if quantize else None)

    assert is_flatbuffer(tf, utils.graph_def_from_saved_model([1, 4], single, **options))
    with pytest.raises(ValueError) as error:
        utils.graph_def_from_saved_model([1, 4], double, **options)
    assert error.value.args[0] == ("This converter can only convert a single ConcreteFunction. "
                                   "Converting multiple functions is under development.")
    assert is_flatbuffer(tf, utils.graph_def_from_tfhub_model([1, 4], double, **options))


def test_keras_and_frozen_graph_converters(tf, tmp_path):
    import tensorflow_hub as hub
    from tensorflow.python.framework.convert_to_constants import convert_variables_to_constants_v2

    from quorvane_vqz import tensorflow as qtf

    inputs = tf.keras.Input((4,), name="x")
    keras_file = str(tmp_path / "m.h5")
    tf.keras.Model(inputs, tf.keras.layers.Dense(3)(inputs)).save(keras_file)

    model = qtf.keras_models_load_model(keras_file, False, {"KerasLayer": hub.KerasLayer})
    converter = qtf.tflite_converter_from_keras_model(model)
    converter.optimizations = [tf.lite.Optimize.DEFAULT]
    converter.representative_dataset = Dataset(None, [1, 4], "signed", 4, np.float32).generator()
    converter.inference_input_type = tf.int8
    assert is_flatbuffer(tf, converter.convert())

    frozen = convert_variables_to_constants_v2(
        tf.function(model).get_concrete_function(tf.TensorSpec([1, 4], tf.float32, name="x")))
    frozen_file = tmp_path / "m.pb"
    frozen_file.write_bytes(frozen.graph.as_graph_def().SerializeToString())
    converter = qtf.tflite_converter_from_frozen_graph(str(frozen_file), ["x"], ["Identity"], {"x": [1, 4]})
    assert is_flatbuffer(tf, converter.convert())


def test_keras_file_converter_of_the_tensorflow_1_interface(tf, tmp_path):
    tf_keras = installed_module("tf_keras")
    from quorvane_vqz import tensorflow as qtf

    inputs = tf_keras.Input((4,), name="x")
    keras_file = str(tmp_path / "m.h5")
    tf_keras.Model(inputs, tf_keras.layers.Dense(3)(inputs)).save(keras_file)
    assert is_flatbuffer(tf, qtf.tflite_converter_from_keras_model_file(keras_file).convert())
