"""Base of the importer stand-ins for model formats that the wider toolkit reads, not this package."""


class ForeignImporter:
    """Keeps the arguments that the optimizer constructed it with; its run() cannot read the model."""

    format_name = "its"

    def run(self):
        raise NotImplementedError(
            f"{type(self).__name__} is a stand-in: reading {self.format_name} models "
            "is not part of this package"
        )
