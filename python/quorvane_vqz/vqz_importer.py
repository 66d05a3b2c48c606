"""Reader and writer of VQZ archives, the toolkit's own small model format.

A VQZ archive is a zip file with these members:

    model.json          the description of the model, UTF-8 JSON (below)
    arrays/<id>.npy     one NumPy array for each array id that the description references

model.json is an object with exactly these keys:

    "format"   "vqz"
    "version"  1
    "nodes"    [{"name": <str>, "record": {<key>: <value>, ...}}, ...], in the graph's node order
    "edges"    [[<producer>, <consumer>], ...], in the graph's edge order
    "inputs"   [<node name>, ...]
    "outputs"  [<node name>, ...]

A record value is a JSON string, number, boolean, null or list of values, or an object with
exactly one of these keys:

    {"array": <id>}     a NumPy array, stored in arrays/<id>.npy
    {"scalar": <id>}    a NumPy scalar (np.float32(0.5), ...), stored as a 0-d array
    {"dtype": <name>}   an element-type object, np.dtype(<name>)
    {"type": <name>}    a NumPy scalar type such as np.int8, as some records name element types
    {"tuple": [...]}    a tuple of values

Element types go by their NumPy names ("float32", "int8", ...). An array that several records
hold (a shared constant) is stored once and read back as one object. Arrays are read with
allow_pickle=False, so an archive carries numbers only, never Python objects.
"""

import json
import zipfile

import networkx as nx
import numpy as np

DESCRIPTION = "model.json"
FORMAT = "vqz"
VERSION = 1
_TOP_KEYS = ("format", "version", "nodes", "edges", "inputs", "outputs")
_NODE_KEYS = ("name", "record")
_TAGS = ("array", "scalar", "dtype", "type", "tuple")


def _array_member(array_id):
    return f"arrays/{array_id}.npy"


def _dtype_name(dtype, where):
    name = dtype.name
    try:
        if np.dtype(name) == dtype:
            return name
    except TypeError:
        pass
    raise ValueError(f"{where}: element type {dtype!r} has no NumPy name to store it under")


class _Encoder:
    def __init__(self):
        self.arrays = {}  # id -> array, in the order they are met
        self._ids = {}  # id() of a stored array -> its array id

    def _store(self, array):
        key = id(array)
        if key not in self._ids:
            self._ids[key] = f"a{len(self.arrays)}"
            self.arrays[self._ids[key]] = array
        return self._ids[key]

    def value(self, value, where):
        # NumPy's own kinds first: np.float64 is also a Python float.
        if isinstance(value, np.ndarray):
            return {"array": self._store(value)}
        if isinstance(value, np.generic):
            return {"scalar": self._store(np.asarray(value))}
        if isinstance(value, np.dtype):
            return {"dtype": _dtype_name(value, where)}
        if isinstance(value, type) and issubclass(value, np.generic):
            return {"type": _dtype_name(np.dtype(value), where)}
        if value is None or isinstance(value, (bool, int, float, str)):
            return value
        if isinstance(value, list):
            return [self.value(v, where) for v in value]
        if isinstance(value, tuple):
            return {"tuple": [self.value(v, where) for v in value]}
        raise ValueError(f"{where}: cannot store a value of type {type(value).__name__}")


def _check_names(names, nodes, what):
    for name in names:
        if not isinstance(name, str):
            raise ValueError(f"{what} holds {name!r}, which is not a node name")
        if name not in nodes:
            raise ValueError(f"{what} names '{name}', which is not a node")


def write_vqz(path, graph, inputs, outputs):
    """Writes `graph` (a networkx DiGraph of named nodes) with its input and output node names."""
    encoder = _Encoder()
    nodes = []
    for name, record in graph.nodes(data=True):
        if not isinstance(name, str):
            raise ValueError(f"node {name!r}: node names must be strings")
        entry = {}
        for key, value in record.items():
            if not isinstance(key, str):
                raise ValueError(f"node '{name}': record key {key!r} is not a string")
            entry[key] = encoder.value(value, f"node '{name}', key '{key}'")
        nodes.append({"name": name, "record": entry})
    inputs, outputs = list(inputs), list(outputs)
    _check_names(inputs, graph, "inputs")
    _check_names(outputs, graph, "outputs")
    description = {
        "format": FORMAT,
        "version": VERSION,
        "nodes": nodes,
        "edges": [[u, v] for u, v in graph.edges()],
        "inputs": inputs,
        "outputs": outputs,
    }
    with zipfile.ZipFile(path, "w") as archive:
        archive.writestr(DESCRIPTION, json.dumps(description), compress_type=zipfile.ZIP_DEFLATED)
        for array_id, array in encoder.arrays.items():
            # Weights do not compress; storing them keeps writing and reading fast.
            with archive.open(_array_member(array_id), "w", force_zip64=True) as member:
                np.save(member, array, allow_pickle=False)


class _Decoder:
    def __init__(self, path, archive):
        self.path = path
        self.archive = archive
        self.members = set(archive.namelist())
        self._loaded = {}

    def error(self, message):
        return ValueError(f"{self.path}: {message}")

    def _array(self, array_id, where):
        if not isinstance(array_id, str):
            raise self.error(f"{where}: array id {array_id!r} is not a string")
        if array_id not in self._loaded:
            member = _array_member(array_id)
            if member not in self.members:
                raise self.error(f"{where}: missing array '{array_id}' (member {member})")
            try:
                with self.archive.open(member) as stream:
                    self._loaded[array_id] = np.load(stream, allow_pickle=False)
            except (ValueError, OSError, EOFError) as exc:
                raise self.error(f"member {member} is not a NumPy array file: {exc}") from None
        return self._loaded[array_id]

    def _element_type(self, name, where):
        try:
            return np.dtype(name)
        except TypeError:
            raise self.error(f"{where}: unknown element type {name!r}") from None

    def value(self, value, where):
        if isinstance(value, list):
            return [self.value(v, where) for v in value]
        if not isinstance(value, dict):
            return value
        if len(value) != 1:
            raise self.error(f"{where}: a tagged value needs exactly one key, not {sorted(value)}")
        ((tag, inner),) = value.items()
        if tag == "array":
            return self._array(inner, where)
        if tag == "scalar":
            array = self._array(inner, where)
            if array.ndim != 0:
                raise self.error(f"{where}: scalar '{inner}' is stored with shape {array.shape}")
            return array[()]
        if tag == "dtype":
            return self._element_type(inner, where)
        if tag == "type":
            return self._element_type(inner, where).type
        if tag == "tuple" and isinstance(inner, list):
            return tuple(self.value(v, where) for v in inner)
        if tag == "tuple":
            raise self.error(f"{where}: a tuple must hold a list")
        raise self.error(f"{where}: unknown key '{tag}'")


def _exact_keys(decoder, obj, keys, where):
    if not isinstance(obj, dict):
        raise decoder.error(f"{where} must be a JSON object")
    for key in obj:
        if key not in keys:
            raise decoder.error(f"{where}: unknown key '{key}'")
    for key in keys:
        if key not in obj:
            raise decoder.error(f"{where}: missing key '{key}'")


def _name_list(decoder, value, nodes, what):
    if not isinstance(value, list):
        raise decoder.error(f"{what} must be a list")
    try:
        _check_names(value, nodes, what)
    except ValueError as exc:
        raise decoder.error(str(exc)) from None
    return list(value)


def _read(path):
    try:
        archive = zipfile.ZipFile(path)
    except zipfile.BadZipFile:
        raise ValueError(f"{path}: not a VQZ archive (not a zip file)") from None
    with archive:
        decoder = _Decoder(path, archive)
        if DESCRIPTION not in decoder.members:
            raise decoder.error(f"missing member '{DESCRIPTION}'")
        try:
            description = json.loads(archive.read(DESCRIPTION).decode("utf-8"))
        except (UnicodeDecodeError, json.JSONDecodeError) as exc:
            raise decoder.error(f"{DESCRIPTION} is not valid JSON: {exc}") from None
        _exact_keys(decoder, description, _TOP_KEYS, DESCRIPTION)
        if description["format"] != FORMAT:
            raise decoder.error(f"format is {description['format']!r}, not '{FORMAT}'")
        if description["version"] != VERSION:
            raise decoder.error(f"unsupported version {description['version']!r}")
        if not isinstance(description["nodes"], list):
            raise decoder.error("nodes must be a list")

        graph = nx.DiGraph()
        for index, node in enumerate(description["nodes"]):
            _exact_keys(decoder, node, _NODE_KEYS, f"node {index}")
            name, record = node["name"], node["record"]
            if not isinstance(name, str):
                raise decoder.error(f"node {index}: name {name!r} is not a string")
            if name in graph:
                raise decoder.error(f"node '{name}' is listed twice")
            if not isinstance(record, dict):
                raise decoder.error(f"node '{name}': record must be a JSON object")
            graph.add_node(name)
            # Filled in place: a record key may clash with a parameter name of add_node.
            graph.nodes[name].update(
                (key, decoder.value(value, f"node '{name}', key '{key}'")) for key, value in record.items())

        edges = description["edges"]
        if not isinstance(edges, list):
            raise decoder.error("edges must be a list")
        for edge in edges:
            if not (isinstance(edge, list) and len(edge) == 2):
                raise decoder.error(f"edge {edge!r} is not a [producer, consumer] pair")
            for end in edge:
                if not isinstance(end, str) or end not in graph:
                    raise decoder.error(f"edge {edge!r} names {end!r}, which is not a node")
            graph.add_edge(*edge)

        inputs = _name_list(decoder, description["inputs"], graph, "inputs")
        outputs = _name_list(decoder, description["outputs"], graph, "outputs")
    return graph, inputs, outputs


class VQZImporter:
    """Importer of a VQZ archive; run() reads it afresh each time it is called."""

    def __init__(self, path):
        self.path = path

    def run(self):
        return _read(self.path)
