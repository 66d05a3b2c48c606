"""Stand-in for the toolkit's representative dataset of post-training quantization."""

import numpy as np

# Range of float model inputs for each normalisation word.
_RANGES = {"unsigned": (0.0, 1.0), "signed": (-1.0, 1.0)}


class Dataset:
    """Representative inputs of a model with one input of shape `default_shape`.

    samples: None for `num_samples` synthetic inputs, or the samples themselves (an array whose
        first axis runs over samples, or a sequence of arrays), of which the first `num_samples`
        are used, each reshaped to `default_shape`.
    quant_norm: "unsigned" or "signed": float inputs lie in [0, 1] or [-1, 1]; synthetic float
        inputs are drawn there, and 8-bit integer samples for a float model are scaled into it.
    model_input_type: element type of the inputs; synthetic integer inputs span the whole type.
    """

    def __init__(self, samples, default_shape, quant_norm, num_samples, model_input_type):
        if quant_norm not in _RANGES:
            raise ValueError(f"quant_norm must be 'unsigned' or 'signed', not {quant_norm!r}")
        self.samples = samples
        self.default_shape = default_shape
        self.quant_norm = quant_norm
        self.num_samples = num_samples
        self.model_input_type = np.dtype(model_input_type)

    def _synthetic(self, rng):
        shape = list(self.default_shape)
        if np.issubdtype(self.model_input_type, np.integer):
            info = np.iinfo(self.model_input_type)
            return rng.integers(info.min, info.max, size=shape, endpoint=True).astype(self.model_input_type)
        low, high = _RANGES[self.quant_norm]
        return rng.uniform(low, high, size=shape).astype(self.model_input_type)

    def _prepared(self, sample):
        sample = np.reshape(np.asarray(sample), list(self.default_shape))
        if sample.dtype in (np.uint8, np.int8) and np.issubdtype(self.model_input_type, np.floating):
            low, high = _RANGES[self.quant_norm]
            info = np.iinfo(sample.dtype)
            sample = (sample.astype(np.float64) - info.min) / (info.max - info.min) * (high - low) + low
        return sample.astype(self.model_input_type)

    def generator(self):
        """The callable that TensorFlow Lite's converter takes as its representative_dataset: each
        call yields the inputs anew, one list holding the input array at a time."""

        def representative_dataset():
            if self.samples is None:
                rng = np.random.default_rng(0)
                for _ in range(self.num_samples):
                    yield [self._synthetic(rng)]
            else:
                for sample in list(self.samples)[: self.num_samples]:
                    yield [self._prepared(sample)]

        return representative_dataset
