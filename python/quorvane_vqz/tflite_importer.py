"""Stand-in for the toolkit's TensorFlow Lite importer."""


class TFLiteImporter:
    def __init__(self, model, subgraph_names=None):
        self.model = model
        self.subgraph_names = subgraph_names

    def run(self):
        raise NotImplementedError("TFLiteImporter stand-in cannot parse flatbuffers")
