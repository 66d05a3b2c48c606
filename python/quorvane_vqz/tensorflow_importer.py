"""Stand-in for the toolkit's TensorFlow importer, which reads a GraphDef."""

from ._foreign import ForeignImporter


class TensorflowImporter(ForeignImporter):
    format_name = "TensorFlow GraphDef"

    def __init__(self, graph_def, default_shape=None, user_ops=None, subgraph_names=None):
        self.graph_def = graph_def
        self.default_shape = default_shape
        self.user_ops = user_ops
        self.subgraph_names = subgraph_names
