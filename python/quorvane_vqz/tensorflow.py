"""The toolkit's TensorFlow helpers: Keras loading and TensorFlow Lite converters.

TensorFlow is imported when a helper is called, never when this module loads.
"""


def keras_models_load_model(filename, compile, custom_objects):
    """The Keras model saved in `filename`."""
    import tensorflow as tf

    return tf.keras.models.load_model(filename, compile=compile, custom_objects=custom_objects)


def tflite_converter_from_keras_model(model):
    """A TensorFlow Lite converter of a loaded Keras model."""
    import tensorflow as tf

    return tf.lite.TFLiteConverter.from_keras_model(model)


def tflite_converter_from_keras_model_file(filename):
    """A TensorFlow Lite converter of a Keras file, for the TensorFlow 1.x converter interface."""
    import tensorflow as tf

    return tf.compat.v1.lite.TFLiteConverter.from_keras_model_file(filename)


def tflite_converter_from_frozen_graph(filename, input_names, output_names, input_shapes):
    """A TensorFlow Lite converter of the frozen graph in `filename`, cut at the named tensors;
    `input_shapes` maps input names to shapes."""
    import tensorflow as tf

    return tf.compat.v1.lite.TFLiteConverter.from_frozen_graph(
        filename, input_names, output_names, input_shapes)
