"""Stand-in for the toolkit's ONNX importer."""

from ._foreign import ForeignImporter


class ONNXImporter(ForeignImporter):
    format_name = "ONNX"

    def __init__(self, path, input_format="none", default_shape=None, subgraph_names=None,
                 model_input_type=None):
        self.path = path
        self.input_format = input_format
        self.default_shape = default_shape
        self.subgraph_names = subgraph_names
        self.model_input_type = model_input_type
