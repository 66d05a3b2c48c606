"""Stand-in for the toolkit's NNEF importer."""

from ._foreign import ForeignImporter


class NNEFImporter(ForeignImporter):
    """`nnef_format` is the model's layout, "nhwc" or "nchw"."""

    format_name = "NNEF"

    def __init__(self, path, nnef_format, user_ops=None):
        self.path = path
        self.nnef_format = nnef_format
        self.user_ops = user_ops
