"""Reader and writer of VQZ archives, the toolkit's own small model format.

A VQZ archive is a zip file with these members:

    model.json          the description of the model, UTF-8 JSON (below)
    data/<k>.bin        the elements of every array of the k-th element type of "data", end to end,
                        as raw little-endian bytes, and nothing after them

model.json is an object with exactly these keys, each given once:

    "format"   "vqz"
    "version"  2
    "nodes"    [{"name": <str>, "record": {<key>: <value>, ...}}, ...], in the graph's node order
    "edges"    [[<producer>, <consumer>], ...], in the graph's edge order
    "inputs"   [<node name>, ...]
    "outputs"  [<node name>, ...]
    "data"     [{"dtype": <type string>, "arrays": {<id>: [<offset>, <shape>], ...}}, ...]

"data" has one entry per element type, named by NumPy's little-endian type string ("<f4", "|i1",
...); an array's offset (in elements) and shape (a list of sizes) place it in that element type's
member; no two arrays share an element. Reading thus costs one member read per element type,
not one file parse per array, and allocates only the arrays that records name.
Members are stored or compressed with deflate, bzip2 or LZMA, never encrypted, no two of one name,
each holding exactly the size the zip directory states for it. An array's shape must be one NumPy
can make, also when a zero size leaves it empty.

A record value is a JSON string, number, boolean, null or list of values, or an object with
exactly one of these keys:

    {"array": <id>}     a NumPy array, placed by "data"
    {"scalar": <id>}    a NumPy scalar (np.float32(0.5), ...), stored as a 0-d array
    {"dtype": <name>}   an element-type object, np.dtype(<name>)
    {"type": <name>}    a NumPy scalar type such as np.int8, as some records name element types
    {"tuple": [...]}    a tuple of values

A node, an entry of "data" and a tagged value give each of their keys once; in a record and in
"arrays" the last value of a key counts, and every value given must be one the format allows.
Lists and tuples nest at most MAX_DEPTH deep. Element types of dtype and type values go by their
NumPy names ("float32", "int8", ...). An array that several records hold (a shared constant) is
stored once and read back as one object; every other array read back is an array of its own.
Arrays hold numbers, booleans or fixed-width strings only, never Python objects; one kept in
big-endian order is stored, and read back, little-endian.

Version 1 archives, which the reader still reads, have no "data" key and store each array as
arrays/<id>.npy, a NumPy array file read without pickles.

The writer (write_vqz, importable from here) lives in _vqz_writer, the bounded reader of members in
_vqz_members, the check of model.json's layout before it is parsed in _vqz_description, and what
they share in _vqz_format.
"""

import errno
import gc
import io
import json
import math
import os
import stat
import struct
import tokenize
import zipfile

import networkx as nx
import numpy as np

from ._vqz_format import (DATA_KEYS, DESCRIPTION, FORMAT, MAX_DEPTH, NODE_KEYS, TOP_KEYS_OF, VERSION, VERSIONS,
                          _array_member, _bytes_of, _check_names, _cut, _data_member, _format_fault, _NodeKey,
                          _object_fault, _placement_fault, _plain_element_type, _reason, _show, _tag_fault,
                          _too_big, _too_deep, _version_fault)
from ._vqz_description import _check_layout
from ._vqz_members import _CHUNK, _MEMBER_ERRORS, _Archive, _ArchiveError
from ._vqz_writer import write_vqz

__all__ = ["DESCRIPTION", "FORMAT", "MAX_DEPTH", "VERSION", "VERSIONS", "VQZImporter", "write_vqz"]

_PLAIN = frozenset((str, int, float, bool, type(None)))  # JSON values that a record keeps as they are
_SMALL = 64 << 10  # arrays of up to this many bytes are read in windows of _CHUNK bytes
# What NumPy's parser of a damaged array file header lets through besides ValueError: the literal
# evaluator's TypeError (a list as a dict key) and the tokenizer's error (a header cut short).
_HEADER_ERRORS = (TypeError, tokenize.TokenError)
_MAX_NPY_HEADER = 10000  # the longest array file header NumPy reads unless told to trust the file
_MAX_CODE_POINT = 0x10FFFF  # the last code point; a string array holding a larger one cannot be read


def _element_type(decoder, name, where):
    # Only names: np.dtype would also build record types from the lists and objects of a description.
    try:
        if isinstance(name, str):
            return np.dtype(name)
    except (TypeError, ValueError, SyntaxError):
        pass
    raise decoder.error(f"{where}: unknown element type {_show(name)}")


class _Decoder:
    """The values of node records, with the arrays they name read from `archive` (an _Archive)."""

    def __init__(self, archive, repeated):
        self.repeated = repeated
        self.members = archive.members
        self.error = archive.error
        self.open = archive.open
        self._loaded = {}

    def _array(self, array_id, where):
        if not isinstance(array_id, str):
            raise self.error(f"{where}: array id {_show(array_id)} is not a string")
        if array_id not in self._loaded:
            array = self._load(array_id, where)
            if array.dtype.kind == "U":
                self._check_code_points(array, array_id, where)
            self._loaded[array_id] = array
        return self._loaded[array_id]

    def _check_code_points(self, array, array_id, where):
        # NumPy takes any 32-bit value for a character, but one past the last code point makes
        # reading the element fail.
        if not array.size:
            return
        codes = np.frombuffer(_bytes_of(array), np.dtype("u4").newbyteorder(array.dtype.byteorder))
        top = int(codes.max())
        if top > _MAX_CODE_POINT:
            raise self.error(f"{where}: array {_show(array_id)} holds code point {top:#x}, beyond the last "
                             f"one, {_MAX_CODE_POINT:#x}")

    def read(self, ids):
        """Reads ahead the arrays of `ids`, those the records name, where the layout asks for it."""

    def _load(self, array_id, where):
        raise NotImplementedError

    def layout(self, value, where, ids, depth=0):
        """Checks that a record value (a list or a tagged value) is one the format allows, and adds
        to `ids` the ids of the arrays it names, unless `ids` is None (a value a later one of its
        key replaces, which is not read)."""
        if type(value) is list:
            if depth >= MAX_DEPTH:
                raise self.error(_too_deep(where))
            for item in value:
                if type(item) is list or type(item) is dict:
                    self.layout(item, where, ids, depth + 1)
            return
        pairs = self.pairs(value)
        keys = list(value) if pairs is None else [key for key, _ in pairs]
        inner = value[keys[0]] if keys else None
        fault = _tag_fault(where, keys, inner)
        if fault is not None:
            raise self.error(fault)
        tag = keys[0]
        if tag == "tuple":
            self.layout(inner, where, ids, depth)
        elif ids is not None and (tag == "array" or tag == "scalar"):
            ids.add(inner)

    def layout_of_data(self):
        """Checks the layout of "data", where the version has it."""

    def value(self, value, where):
        """A record value as the model holds it, once layout has found it one the format allows."""
        if type(value) is list:
            return [self.value(v, where) for v in value]
        if type(value) is not dict:
            return value
        ((tag, inner),) = value.items()
        if tag == "array":
            return self._array(inner, where)
        if tag == "scalar":
            array = self._array(inner, where)
            if array.ndim != 0:
                raise self.error(f"{where}: scalar {_show(inner)} is stored with shape {array.shape}")
            return array[()]
        if tag == "dtype":
            return _element_type(self, inner, where)
        if tag == "type":
            return _element_type(self, inner, where).type
        return tuple(self.value(v, where) for v in inner)

    def pairs(self, obj):
        """The pairs of `obj` as given, where it gives a key twice; None where it does not."""
        return self.repeated.get(id(obj)) if self.repeated else None


class _NpyDecoder(_Decoder):
    """Version 1: one NumPy array file per array."""

    _HEADERS = {(1, 0): np.lib.format.read_array_header_1_0, (2, 0): np.lib.format.read_array_header_2_0}
    _LENGTHS = {(1, 0): "<H", (2, 0): "<I"}  # how each version states its header's length

    def _header(self, stream, version):
        """NumPy's reading of the array file's header, once it is known not to nest deeper than
        MAX_DEPTH: Python's parser of the header recurses once per level, and whether it runs out of
        stack on a deep one or reads it through (and fails on it in words of its own) depends on
        the Python."""
        stated = stream.read(struct.calcsize(self._LENGTHS[version]))
        text = b""
        if len(stated) == struct.calcsize(self._LENGTHS[version]):
            (length,) = struct.unpack(self._LENGTHS[version], stated)
            # A longer one NumPy refuses by its stated length, before reading it.
            if length <= _MAX_NPY_HEADER:
                text = stream.read(length)
        if _nesting(text) > MAX_DEPTH:
            raise RecursionError
        return self._HEADERS[version](io.BytesIO(stated + text))

    def _load(self, array_id, where):
        member = _array_member(array_id)
        shown = _cut(member)
        if member not in self.members:
            raise self.error(f"{where}: missing array {_show(array_id)} (member {shown})")
        try:
            with self.open(member) as stream:
                version = np.lib.format.read_magic(stream)
                if version not in self._HEADERS:
                    raise ValueError(f"unsupported NumPy file format version {version}")
                shape, fortran_order, dtype = self._header(stream, version)
                if dtype.hasobject:
                    raise ValueError("it holds Python objects, which are not read")
                # As in version 2: a record type would hide strings past the last code point.
                if not _plain_element_type(dtype):
                    raise ValueError(f"its element type {dtype} is not stored as plain data")
                if any(size < 0 for size in shape):
                    raise ValueError(f"its header declares shape {shape}, with a negative size")
                if _too_big(shape, dtype):
                    raise ValueError(f"its header declares shape {shape} of {dtype}, too big for NumPy to "
                                     "make")
                # The header's shape is checked against the member's stated size before anything
                # is allocated, and the data read is bounded by what the member really holds.
                need = math.prod(shape) * dtype.itemsize
                stated = self.members[member].file_size - stream.tell()
                if need != stated:
                    raise ValueError(f"its header declares shape {shape} of {dtype} ({need} bytes), "
                                     f"but {stated} bytes of data follow")
                array = stream.fill(dtype, shape, "F" if fortran_order else "C")
                if array is None:
                    raise ValueError(f"its header declares {need} bytes of data, but the member does not "
                                     "hold them")
                stream.rest()
            return array
        except _ArchiveError:
            raise
        except RecursionError:
            # NumPy parses the header as a Python literal, recursing once per level of it.
            raise self.error(f"member {shown} is not a NumPy array file: its header nests too deeply to "
                             "be read") from None
        except (*_MEMBER_ERRORS, *_HEADER_ERRORS) as exc:
            raise self.error(f"member {shown} is not a NumPy array file: {_reason(exc)}") from None


class _DataDecoder(_Decoder):
    """Version 2: the arrays of one element type lie end to end in one member."""

    def __init__(self, archive, repeated, data):
        super().__init__(archive, repeated)
        if not isinstance(data, list):
            raise self.error("data must be a list")
        self._data = data
        self._read = {}  # array id -> array, read and not yet taken

    def layout_of_data(self):
        for index, entry in enumerate(self._data):
            where = f"data {index}"
            _exact_keys(self, entry, DATA_KEYS, where, self.repeated)
            if not isinstance(entry["dtype"], str):
                raise self.error(f"{where}: element type {_show(entry['dtype'])} is not a string")
            arrays = entry["arrays"]
            if not isinstance(arrays, dict):
                raise self.error(f"{where}: arrays must be a JSON object")
            pairs = self.pairs(arrays)
            for array_id, place in arrays.items() if pairs is None else pairs:
                fault = _placement_fault(where, array_id, place)
                if fault is not None:
                    raise self.error(fault)

    def read(self, ids):
        """Checks every entry of "data" against its member, then reads the arrays of `ids` (those
        the records name), each member once and only if it places one of them."""
        placed = set()
        entries = [self._check_entry(index, entry, ids, placed) for index, entry in enumerate(self._data)]
        for index, (dtype, order) in enumerate(entries):
            if order:
                self._read_member(index, dtype, order)

    def _check_entry(self, index, entry, ids, placed):
        """The element type of entry `index` and, by offset, (offset, id, shape, count) of those of
        its arrays that `ids` holds. Every placement is checked against the member's stated size
        before anything is read or allocated, and only those of `ids` are kept."""
        where = f"data {index}"
        dtype = _element_type(self, entry["dtype"], where)
        if not _plain_element_type(dtype):
            raise self.error(f"{where}: element type {_show(entry['dtype'])} is not stored as plain data")
        if dtype.newbyteorder("<") != dtype:
            raise self.error(f"{where}: element type {_show(entry['dtype'])} is not little-endian, the byte "
                             "order data is stored in")
        arrays = entry["arrays"]
        member = _data_member(index)
        info = self.members.get(member)
        if info is None:
            raise self.error(f"{where}: missing member {member}")
        if info.file_size % dtype.itemsize:
            raise self.error(f"member {member} holds {info.file_size} bytes, not whole elements of "
                             f"{dtype}")
        available = info.file_size // dtype.itemsize
        used = 0  # elements up to the end of the last array
        order = []
        # Arrays never share elements (the writer stores each array once), so that the arrays read
        # never hold more than the members state. Placements in order of offset, as the writer
        # leaves them, are checked as they come; others are sorted once all are met.
        ordered, previous, reach, reaching = True, 0, 0, None
        for array_id, place in arrays.items():
            offset, shape = place
            if _too_big(shape, dtype):
                raise self.error(f"{where}: array {_show(array_id)} of shape {shape} is too big for NumPy to "
                                 "make")
            count = math.prod(shape)
            end = offset + count
            if end > available:
                raise self.error(f"array {_show(array_id)} of shape {shape} at element {offset} reaches past "
                                 f"the {available} elements of member {member}")
            if array_id in placed:
                raise self.error(f"array {_show(array_id)} is placed twice")
            placed.add(array_id)
            if count and ordered:
                if offset < previous:
                    ordered = False
                elif offset < reach:
                    raise self._overlap(where, reaching, array_id)
                else:
                    previous = offset
                    if end > reach:
                        reach, reaching = end, array_id
            if array_id in ids:
                order.append((offset, array_id, shape, count))
            if end > used:
                used = end
        # The member is read whole, so none of it may lie beyond what the arrays use.
        if used < available:
            raise self.error(f"member {member} holds {info.file_size} bytes, more than the "
                             f"{used * dtype.itemsize} its arrays use")
        if not ordered:
            spans = sorted((place[0], place[0] + math.prod(place[1]), array_id)
                           for array_id, place in arrays.items() if math.prod(place[1]))
            reach, reaching = 0, None
            for offset, end, array_id in spans:
                if offset < reach:
                    raise self._overlap(where, reaching, array_id)
                reach, reaching = end, array_id
        order.sort(key=_first)
        return dtype, order

    def _overlap(self, where, first, second):
        return self.error(f"{where}: arrays {_show(first)} and {_show(second)} overlap, sharing elements")

    def _read_member(self, index, dtype, order):
        """Reads data member `index` once, start to end, each array of `order` into an array of its
        own: a large one straight from the member, small ones copied out of a window read ahead,
        which costs far less per array. What no array of `order` holds is read past a chunk at a
        time and kept nowhere."""
        member = _data_member(index)
        itemsize = dtype.itemsize
        available = self.members[member].file_size // itemsize
        small = _SMALL // itemsize
        window = max(small, _CHUNK // itemsize)
        arrays = self._read
        try:
            with self.open(member) as stream:
                done = 0  # elements read
                # The elements from `start` up to `done`, flat: a window, or the array read last.
                # Arrays are taken by offset, so one that starts before `done` starts within them.
                start, held = 0, None
                for offset, array_id, shape, count in order:
                    end = offset + count
                    if not count:
                        arrays[array_id] = np.empty(shape, dtype)
                        continue
                    if offset > done:
                        stream.skip((offset - done) * itemsize)
                        done = offset
                    if offset == done and count <= small:
                        start, done = done, min(available, done + window)
                        held = stream.fill(dtype, (done - start,))
                        if held is None:
                            raise stream.shortage()
                    if end <= done:
                        array = held[offset - start:end - start].reshape(shape).copy()
                    else:
                        head = _bytes_of(held)[(offset - start) * itemsize:] if offset < done else None
                        array = stream.fill(dtype, shape, head=head)
                        if array is None:
                            raise stream.shortage()
                        start, done, held = offset, end, array.reshape(-1)
                    arrays[array_id] = array
                held = None
                stream.finish()
        except _ArchiveError:
            raise
        except _MEMBER_ERRORS as exc:
            raise self.error(f"member {member} cannot be read: {_reason(exc)}") from None

    def _load(self, array_id, where):
        # Each array owns its elements, writable, and a write to one never shows in another.
        array = self._read.pop(array_id, None)
        if array is None:
            raise self.error(f"{where}: missing array {_show(array_id)} (not placed in data)")
        return array


def _nesting(text):
    """How deep the brackets and the runs of signs in an array file's header nest."""
    depth = deepest = signs = 0
    for code in text:
        if code in b"([{":
            depth, signs = depth + 1, 0
        elif code in b")]}":
            depth, signs = depth - 1, 0
        elif code in b"+-~":
            signs += 1
        elif code not in b" \t\n":
            signs = 0
        deepest = max(deepest, depth + signs)
    return deepest


def _first(item):
    return item[0]


def _exact_keys(decoder, obj, keys, where, repeated):
    if not isinstance(obj, dict):
        raise decoder.error(f"{where} must be a JSON object")
    pairs = repeated.get(id(obj))
    fault = _object_fault(where, obj if pairs is None else [key for key, _ in pairs], keys)
    if fault is not None:
        raise decoder.error(fault)


def _name_list(decoder, value, nodes, what):
    if not isinstance(value, list):
        raise decoder.error(f"{what} must be a list")
    try:
        _check_names(value, nodes, what)
    except ValueError as exc:
        raise decoder.error(str(exc)) from None
    return list(value)


def _description(archive):
    """The description, parsed, and for each object of it that gives a key twice (by id) its pairs
    as given."""
    error = archive.error
    if DESCRIPTION not in archive.members:
        raise error(f"missing member '{DESCRIPTION}'")
    try:
        with archive.open(DESCRIPTION) as stream:
            data = stream.rest()
        checked = _check_layout(data, error)
        # Decoded at once, so that its bytes are let go of before the parse.
        text = str(data, "utf-8")
        del data
        repeated = {}
        if checked:
            # The check has refused every key given twice that the format refuses, and every value
            # given that the format does not allow; what a parse keeps, the last value, is read.
            return json.loads(text), repeated

        def pairs_of_object(pairs):
            obj = dict(pairs)
            if len(obj) < len(pairs):
                repeated[id(obj)] = pairs
            return obj
        # Objects are built a third slower, to find the keys given twice.
        return json.loads(text, object_pairs_hook=pairs_of_object), repeated
    except _ArchiveError:
        raise
    except MemoryError:
        # The text fits, yet its decoded text or the values it describes do not.
        raise error(f"member {DESCRIPTION} cannot be read: its {archive.members[DESCRIPTION].file_size} bytes "
                    "of JSON take more memory than can be allocated") from None
    except (UnicodeDecodeError, json.JSONDecodeError) as exc:
        raise error(f"{DESCRIPTION} is not valid JSON: {_reason(exc)}") from None
    except _MEMBER_ERRORS as exc:
        raise error(f"member {DESCRIPTION} cannot be read: {_reason(exc)}") from None


def _read(path):
    # Reading makes millions of small objects and no reference cycles; the cyclic collector would
    # otherwise sweep the growing heap again and again, which costs more than all the rest.
    collecting = gc.isenabled()
    gc.disable()
    try:
        return _read_archive(path)
    except MemoryError:
        pass  # refused below, once what the read had built is let go with the error
    finally:
        if collecting:
            gc.enable()
    raise ValueError(f"{path}: the model it holds takes more memory than can be allocated")


def _read_archive(path):
    file = path
    if isinstance(path, (str, bytes, os.PathLike)):
        # zipfile reads a device such as /dev/zero without end, and waits on a pipe.
        mode = os.stat(path).st_mode
        if not (stat.S_ISREG(mode) or stat.S_ISDIR(mode)):
            raise ValueError(f"{path}: not a VQZ archive (not a regular file)")
        # zipfile takes a path given as bytes for a file object.
        file = os.fsdecode(path)
    try:
        archive = zipfile.ZipFile(file)
    except zipfile.BadZipFile:
        raise ValueError(f"{path}: not a VQZ archive (not a zip file)") from None
    except OSError as exc:
        # Python 3.9's zipfile seeks to the place a spoilt end record states, before the file's start.
        if exc.errno != errno.EINVAL or exc.filename is not None:
            raise
        raise ValueError(f"{path}: not a VQZ archive (not a zip file)") from None
    except (NotImplementedError, UnicodeDecodeError) as exc:
        # zipfile reads the whole directory before it hands out a member, and names none that fails.
        raise ValueError(f"{path}: not a VQZ archive (its zip directory cannot be read: {_reason(exc)})") from None
    with archive:
        archive = _Archive(path, archive)
        description, repeated = _description(archive)
        error = archive.error
        if not isinstance(description, dict):
            raise error(f"{DESCRIPTION} must be a JSON object")
        version = description.get("version", VERSION)
        fault = _version_fault(version)
        if fault is not None:
            raise error(fault)
        _exact_keys(archive, description, TOP_KEYS_OF[version], DESCRIPTION, repeated)
        fault = _format_fault(description["format"])
        if fault is not None:
            raise error(fault)
        if version == 1:
            decoder = _NpyDecoder(archive, repeated)
        else:
            decoder = _DataDecoder(archive, repeated, description["data"])
        if not isinstance(description["nodes"], list):
            raise error("nodes must be a list")

        # The description is judged whole against the format before any member is looked at: its
        # nodes, "data", edges, inputs and outputs, in that order, each part in the order given.
        graph = nx.DiGraph()
        records = graph.nodes
        names = set()
        # Values that name arrays are decoded once the arrays that records name are known, so that
        # no other array is read.
        tagged, ids = [], set()
        for index, node in enumerate(description["nodes"]):
            if not (type(node) is dict and len(node) == 2 and "name" in node and "record" in node) or repeated:
                _exact_keys(archive, node, NODE_KEYS, f"node {index}", repeated)
            name, record = node["name"], node["record"]
            if type(name) is not str:
                raise error(f"node {index}: name {_show(name)} is not a string")
            if name in names:
                raise error(f"node {_show(name)} is listed twice")
            if type(record) is not dict:
                raise error(f"node {_show(name)}: record must be a JSON object")
            pairs = decoder.pairs(record)
            if pairs is not None:
                # Every value given, also one a later value of its key replaces, must be one the
                # format allows; only the last is read.
                last = {key: index for index, (key, _) in enumerate(pairs)}
                for index, (key, value) in enumerate(pairs):
                    if type(value) is list or type(value) is dict:
                        decoder.layout(value, _NodeKey((name, key)), ids if last[key] == index else None)
            names.add(name)
            graph.add_node(name)
            # Filled in place: a record key may clash with a parameter name of add_node.
            attrs = records[name]
            for key, value in record.items():
                kind = type(value)
                # Plain values and flat lists of them, most of a record, are taken as parsed; the
                # others hold their place in the record's key order until they are decoded.
                attrs[key] = value
                if not (kind in _PLAIN or (kind is list and _PLAIN.issuperset(map(type, value)))):
                    tagged.append((attrs, name, key))
                    if pairs is None:
                        decoder.layout(value, _NodeKey((name, key)), ids)
        decoder.layout_of_data()

        edges = description["edges"]
        if not isinstance(edges, list):
            raise error("edges must be a list")
        for edge in edges:
            if not (type(edge) is list and len(edge) == 2):
                raise error(f"edge {_show(edge)} is not a [producer, consumer] pair")
            for end in edge:
                if not (type(end) is str and end in names):
                    raise error(f"edge {_show(edge)} names {_show(end)}, which is not a node")
        inputs = _name_list(archive, description["inputs"], graph, "inputs")
        outputs = _name_list(archive, description["outputs"], graph, "outputs")

        # Then the element types, the members and the arrays they hold.
        decoder.read(ids)
        for attrs, name, key in tagged:
            attrs[key] = decoder.value(attrs[key], _NodeKey((name, key)))
        graph.add_edges_from(edges)
    return graph, inputs, outputs


class VQZImporter:
    """Importer of a VQZ archive; run() reads it afresh each time it is called."""

    def __init__(self, path):
        self.path = path

    def run(self):
        """Reads the archive at `path` and returns (graph, inputs, outputs): the model as a networkx
        DiGraph whose node records hold their values as they were written (arrays as NumPy arrays
        of their own), and the input and output node names as lists. A damaged or hostile archive,
        or a path to a device or a pipe, is a ValueError naming the archive and what is wrong with
        it."""
        return _read(self.path)
