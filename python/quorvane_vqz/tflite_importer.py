"""Stand-in for the toolkit's TensorFlow Lite importer."""

from ._foreign import ForeignImporter


class TFLiteImporter(ForeignImporter):
    """`model` is a ".tflite" path or the flatbuffer bytes themselves."""

    format_name = "TensorFlow Lite"

    def __init__(self, model, subgraph_names=None):
        self.model = model
        self.subgraph_names = subgraph_names
