"""Stand-in for the toolkit's importer of MMdnn's intermediate representation."""

from ._foreign import ForeignImporter


class MMdnnImporter(ForeignImporter):
    """`graph_prefix` names the model's files: the prefix followed by ".json", ".pb" and ".npy"."""

    format_name = "MMdnn"

    def __init__(self, graph_prefix, default_shape=None, user_ops=None):
        self.graph_prefix = graph_prefix
        self.default_shape = default_shape
        self.user_ops = user_ops
