"""Reader and writer of VQZ archives, the toolkit's own small model format.

A VQZ archive is a zip file with these members:

    model.json          the description of the model, UTF-8 JSON (below)
    data/<k>.bin        the elements of every array of the k-th element type of "data", end to end,
                        as raw little-endian bytes, and nothing after them

model.json is an object with exactly these keys:

    "format"   "vqz"
    "version"  2
    "nodes"    [{"name": <str>, "record": {<key>: <value>, ...}}, ...], in the graph's node order
    "edges"    [[<producer>, <consumer>], ...], in the graph's edge order
    "inputs"   [<node name>, ...]
    "outputs"  [<node name>, ...]
    "data"     [{"dtype": <type string>, "arrays": {<id>: [<offset>, <shape>], ...}}, ...]

"data" has one entry per element type, named by NumPy's little-endian type string ("<f4", "|i1",
...); an array's offset (in elements) and shape (a list of sizes) place it in that element type's
member. Reading thus costs one member read per element type, not one file parse per array.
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

Lists and tuples nest at most MAX_DEPTH deep. Element types of dtype and type values go by their
NumPy names ("float32", "int8", ...). An array that several records hold (a shared constant) is
stored once and read back as one object; every other array read back is an array of its own.
Arrays hold numbers, booleans or fixed-width strings only, never Python objects; one kept in
big-endian order is stored, and read back, little-endian.

Version 1 archives, which the reader still reads, have no "data" key and store each array as
arrays/<id>.npy, a NumPy array file read without pickles.
"""

import bz2
import copy
import gc
import io
import json
import lzma
import math
import reprlib
import struct
import zipfile
import zlib

import networkx as nx
import numpy as np

DESCRIPTION = "model.json"
FORMAT = "vqz"
VERSION = 2
VERSIONS = (1, 2)  # the versions the reader reads
MAX_DEPTH = 64
_MAX_RANK = 64  # NumPy's limit on dimensions
_TOP_KEYS = {1: ("format", "version", "nodes", "edges", "inputs", "outputs"),
             2: ("format", "version", "nodes", "edges", "inputs", "outputs", "data")}
_NODE_KEYS = ("name", "record")
_DATA_KEYS = ("dtype", "arrays")
_TAGS = ("array", "scalar", "dtype", "type", "tuple")
_PLAIN = frozenset((str, int, float, bool, type(None)))  # JSON values that a record keeps as they are
_MEMBER_ERRORS = (ValueError, OSError, EOFError, zipfile.BadZipFile, zlib.error, lzma.LZMAError,
                  NotImplementedError)
# What zipfile reads; it refuses other methods and encrypted members with errors of its own.
_COMPRESSIONS = (zipfile.ZIP_STORED, zipfile.ZIP_DEFLATED, zipfile.ZIP_BZIP2, zipfile.ZIP_LZMA)
_ENCRYPTED = 0x1  # bit 0 of a member's general purpose flags
_MAX_BYTES = np.iinfo(np.intp).max
_CHUNK = 1 << 20  # compressed bytes taken at a time
_SMALL = 64 << 10  # arrays of up to this many bytes are read in windows of _CHUNK bytes
_LZMA_MIN_DICT = 4096  # the smallest dictionary LZMA decodes with
_LOCAL_NAME_LENGTHS = 26  # where a local file header holds the lengths of its name and extra field
_MAX_CODE_POINT = 0x10FFFF  # the last code point; a string array holding a larger one cannot be read

# Values from an archive are shown cut short, so that a hostile one cannot make the message huge
# or its repr recurse deeply.
_shown = reprlib.Repr()
_shown.maxlevel, _shown.maxstring, _shown.maxother, _shown.maxlist = 4, 200, 200, 8


def _show(value):
    # Most values shown are short names, for which repr gives what reprlib would, at a fraction of
    # the cost.
    if type(value) is str and len(value) <= _shown.maxstring:
        text = repr(value)
        if len(text) <= _shown.maxstring:
            return text
    return _shown.repr(value)


class _NodeKey(tuple):
    """Where a value lies, (node name, record key): shown only when a message needs it, so that
    reading does not shorten every name it meets."""

    __slots__ = ()

    def __str__(self):
        return f"node {_show(self[0])}, key {_show(self[1])}"


def _cut(name):
    """A member name, shortened as _show shortens strings, for messages that show it bare."""
    keep = _shown.maxstring
    if len(name) <= keep:
        return name
    head = (keep - 3) // 2
    return f"{name[:head]}...{name[len(name) - (keep - 3 - head):]}"


def _array_member(array_id):
    return f"arrays/{array_id}.npy"


def _data_member(index):
    return f"data/{index}.bin"


def _dtype_name(dtype, where):
    name = dtype.name
    try:
        if np.dtype(name) == dtype:
            return name
    except TypeError:
        pass
    raise ValueError(f"{where}: element type {dtype!r} has no NumPy name to store it under")


def _too_big(shape, dtype):
    """Whether NumPy cannot make an array of `shape`: the sizes other than zero, times the element
    size, must fit in a signed pointer-sized integer even when a zero size leaves the array empty."""
    nbytes = dtype.itemsize
    for size in shape:
        if size:
            nbytes *= size
            if nbytes > _MAX_BYTES:
                return True
    return False


def _plain_element_type(dtype):
    """Whether arrays of `dtype` are stored as raw bytes: no Python objects, no records, a size."""
    return not dtype.hasobject and dtype.kind != "V" and dtype.itemsize > 0


class _Encoder:
    def __init__(self):
        self.arrays = {}  # id -> array, in the order they are met
        self._ids = {}  # id() of a stored array -> its array id

    def _store(self, array, where):
        key = id(array)
        if key not in self._ids:
            dtype = array.dtype
            if not _plain_element_type(dtype) or np.dtype(dtype.str) != dtype:
                raise ValueError(f"{where}: cannot store an array of element type {dtype!r}")
            self._ids[key] = f"a{len(self.arrays)}"
            self.arrays[self._ids[key]] = array
        return self._ids[key]

    def value(self, value, where, depth=0):
        # NumPy's own kinds first: np.float64 is also a Python float.
        if isinstance(value, np.ndarray):
            return {"array": self._store(value, where)}
        if isinstance(value, np.generic):
            return {"scalar": self._store(np.asarray(value), where)}
        if isinstance(value, np.dtype):
            return {"dtype": _dtype_name(value, where)}
        if isinstance(value, type) and issubclass(value, np.generic):
            return {"type": _dtype_name(np.dtype(value), where)}
        if value is None or isinstance(value, (bool, int, float, str)):
            return value
        if isinstance(value, (list, tuple)) and depth >= MAX_DEPTH:
            raise ValueError(f"{where}: lists nest deeper than {MAX_DEPTH} levels")
        if isinstance(value, list):
            return [self.value(v, where, depth + 1) for v in value]
        if isinstance(value, tuple):
            return {"tuple": [self.value(v, where, depth + 1) for v in value]}
        raise ValueError(f"{where}: cannot store a value of type {type(value).__name__}")

    def layout(self):
        """The "data" entries and the bytes of each element type's member, in that order."""
        groups = {}  # type string -> (arrays by id, chunks of bytes, elements so far)
        for array_id, array in self.arrays.items():
            # Elements are stored little-endian, whatever byte order the array keeps them in.
            dtype = array.dtype.newbyteorder("<")
            arrays, chunks, size = groups.setdefault(dtype.str, ({}, [], [0]))
            arrays[array_id] = [size[0], list(array.shape)]
            chunks.append(array.astype(dtype, copy=False).tobytes())
            size[0] += array.size
        data = [{"dtype": kind, "arrays": arrays} for kind, (arrays, _, _) in groups.items()]
        return data, [b"".join(chunks) for _, chunks, _ in groups.values()]


def _check_names(names, nodes, what):
    for name in names:
        if not isinstance(name, str):
            raise ValueError(f"{what} holds {_show(name)}, which is not a node name")
        if name not in nodes:
            raise ValueError(f"{what} names {_show(name)}, which is not a node")


def _is_constant(record):
    op = record.get("op")
    return isinstance(op, str) and op == "constant"


def _check_graph(graph):
    """Refuses what the archive has no place for, which would be lost without a word: a graph that
    is not a plain directed one, attributes of the graph itself and of its edges."""
    if not graph.is_directed() or graph.is_multigraph():
        raise ValueError(f"the graph is a {type(graph).__name__}; the archive stores a networkx DiGraph")
    if graph.graph:
        raise ValueError(f"the graph carries attributes of its own ({_show(sorted(map(str, graph.graph)))}), "
                         "which the archive does not store")
    for u, v, data in graph.edges(data=True):
        if data:
            raise ValueError(f"edge {_show(u)} -> {_show(v)} carries attributes "
                             f"({_show(sorted(map(str, data)))}), which the archive does not store")


def write_vqz(path, graph, inputs, outputs, *, tensors=None):
    """Writes `graph` (a networkx DiGraph of named nodes) with its input and output node names.

    `tensors` maps node names to arrays, as an optimizer's tensor_dict does once construction has
    moved them out of the records: a node whose record holds no np_tensor is written with the
    array found there under its name. Only the arrays of nodes in the graph are written; other
    entries (the arrays of constants a pass removed) stay out of the file. What the archive would
    lose is a ValueError before the file is made: a constant with an array in neither place, a
    value it cannot store, attributes of the graph or of an edge, a graph that is not a DiGraph."""
    _check_graph(graph)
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
        if "np_tensor" not in record:
            # Construction moves every node's array, not only a constant's, into tensor_dict.
            if tensors is not None and name in tensors:
                entry["np_tensor"] = encoder.value(tensors[name], f"node '{name}', its array in tensors")
            elif _is_constant(record):
                raise ValueError(f"node '{name}' is a constant without an array: its record holds no "
                                 "np_tensor, and tensors holds none under its name")
        nodes.append({"name": name, "record": entry})
    inputs, outputs = list(inputs), list(outputs)
    _check_names(inputs, graph, "inputs")
    _check_names(outputs, graph, "outputs")
    data, blobs = encoder.layout()
    description = {
        "format": FORMAT,
        "version": VERSION,
        "nodes": nodes,
        "edges": [[u, v] for u, v in graph.edges()],
        "inputs": inputs,
        "outputs": outputs,
        "data": data,
    }
    with zipfile.ZipFile(path, "w") as archive:
        archive.writestr(DESCRIPTION, json.dumps(description), compress_type=zipfile.ZIP_DEFLATED)
        for index, blob in enumerate(blobs):
            # Weights do not compress; storing them keeps writing and reading fast.
            with archive.open(_data_member(index), "w", force_zip64=True) as member:
                member.write(blob)


class _ArchiveError(ValueError):
    """A refusal whose message already names the archive: passed on as it is where the errors of
    reading a member are reworded."""


class _Inflater:
    """Raw deflate with the interface of bz2's and lzma's decompressors: input that did not fit
    within max_length waits inside for the next call."""

    def __init__(self):
        self._stream = zlib.decompressobj(-zlib.MAX_WBITS)

    @property
    def eof(self):
        return self._stream.eof

    @property
    def needs_input(self):
        return not self._stream.unconsumed_tail

    def decompress(self, data, max_length):
        return self._stream.decompress(self._stream.unconsumed_tail + data, max_length)


def _lzma_decompressor(raw, size):
    # A zip member's LZMA stream starts with a version, the length of the filter properties and
    # the properties: one byte for lc, lp and pb, four for the dictionary size.
    header = raw.read(4)
    if len(header) != 4 or struct.unpack("<H", header[2:])[0] != 5:
        raise ValueError("its LZMA header is not one of 5 property bytes")
    props = raw.read(5)
    if len(props) != 5 or props[0] >= 9 * 5 * 5:
        raise ValueError("its LZMA properties are invalid")
    dict_size = struct.unpack("<I", props[1:])[0]
    # Output never reaches back further than the member's stated size, so a larger dictionary
    # than that would only be memory the archive makes us allocate.
    return lzma.LZMADecompressor(lzma.FORMAT_RAW, filters=[{
        "id": lzma.FILTER_LZMA1, "lc": props[0] % 9, "lp": props[0] // 9 % 5, "pb": props[0] // 45,
        "dict_size": max(min(dict_size, size), _LZMA_MIN_DICT)}])


def _bytes_of(array):
    """The bytes of a contiguous array that is not empty, in memory order, as a flat memoryview."""
    return (array if array.flags.c_contiguous else array.T).data.cast("B")


class _Span:
    """The stored bytes of one member, read straight from the archive file: never past the member's
    compressed size nor the file's end, so that a read allocates no more than the file holds."""

    def __init__(self, fp, start, size):
        self._fp, self._at, self.left = fp, start, size

    def read(self, size):
        self._fp.seek(self._at)
        data = self._fp.read(min(size, self.left))
        self._at += len(data)
        self.left -= len(data)
        return data

    def readinto(self, view):
        self._fp.seek(self._at)
        count = self._fp.readinto(view if len(view) <= self.left else view[:self.left]) or 0
        self._at += count
        self.left -= count
        return count


class _MemberReader:
    """One member's bytes in order, never decompressing more than the member states: a byte past
    the stated size is refused as soon as it shows, so a member whose stream expands far beyond
    its stated size costs no more memory than that size."""

    def __init__(self, decoder, member):
        info = decoder.members[member]
        self._decoder, self._member = decoder, _cut(member)
        self._stated = self._left = info.file_size
        self._crc, self._expected_crc = 0, info.CRC
        # zipfile checks the local header, as if the member were stored with no size or checksum of
        # its own; its bytes are then read straight from the file, never decompressed by zipfile.
        raw = copy.copy(info)
        raw.compress_type, raw.file_size, raw.CRC = zipfile.ZIP_STORED, info.compress_size, None
        decoder.archive.open(raw).close()
        self._raw = decoder.span(info)
        if info.compress_type == zipfile.ZIP_STORED:
            self._decompressor = None
        elif info.compress_type == zipfile.ZIP_DEFLATED:
            self._decompressor = _Inflater()
        elif info.compress_type == zipfile.ZIP_BZIP2:
            self._decompressor = bz2.BZ2Decompressor()
        else:
            self._decompressor = _lzma_decompressor(self._raw, self._stated)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        pass

    def tell(self):
        return self._stated - self._left

    def read(self, size):
        """Up to `size` bytes, fewer only where the member's data ends."""
        size = min(size, self._left + 1)
        pieces = []
        while size > 0:
            piece = self._next(size)
            if not piece:
                break
            pieces.append(piece)
            size -= len(piece)
        data = pieces[0] if len(pieces) == 1 else b"".join(pieces)
        self._left -= len(data)
        if self._left < 0:
            raise self._decoder.error(f"member {self._member} holds more than the {self._stated} bytes it "
                                      "states")
        self._crc = zlib.crc32(data, self._crc)
        return data

    def readinto(self, view):
        """Fills `view` (a byte memoryview) with the member's next bytes, as far as they reach and
        never past the stated size; the count filled."""
        if len(view) > self._left:
            view = view[:self._left]
        size = len(view)
        filled = 0
        while filled < size:
            rest = view[filled:] if filled else view
            if self._decompressor is None:
                count = self._raw.readinto(rest)
            else:
                piece = self._next(size - filled)
                count = len(piece)
                rest[:count] = piece
            if not count:
                break
            filled += count
        self._left -= filled
        self._crc = zlib.crc32(view if filled == size else view[:filled], self._crc)
        return filled

    def skip(self, size):
        """Reads past `size` bytes that nothing keeps, a chunk at a time."""
        while size > 0:
            data = self.read(min(size, _CHUNK))
            if not data:
                return
            size -= len(data)

    def fill(self, dtype, shape, order="C", head=None):
        """A new array of `shape`: the bytes `head` (read before), then the member's next bytes; None
        where the member ends first. Before its bytes arrive, no more is allocated than the archive
        file holds for the member, so a member stating more than it holds costs no memory."""
        count, itemsize = math.prod(shape), dtype.itemsize
        known = 0 if head is None else len(head)
        room = known + max(self._raw.left, _CHUNK)
        if count * itemsize <= room:
            array = np.empty(shape, dtype, order=order)
            if not count:
                return array
            view = _bytes_of(array)
            if known:
                view[:known] = head
                view = view[known:]
            return array if self.readinto(view) == len(view) else None
        # More than the file holds for it, as only a compressed member can give: the array grows
        # as its bytes arrive, kept flat, and takes its shape once it is whole.
        array = np.empty(0, dtype)
        while array.size < count:
            held = array.size * itemsize
            array.resize(min(count, max(2 * array.size, room // itemsize, 1)), refcheck=False)
            view = _bytes_of(array)
            if not held and known:
                view[:known] = head
                held = known
            filled = self.readinto(view[held:])
            del view  # before the array is resized again
            if filled < array.nbytes - held:
                return None
        if order == "F":
            # Its transpose is only a view; a column-major copy is an array of its own. Only this
            # rare path (a compressed column-major array larger than its member) pays for the copy.
            array.resize(shape[::-1], refcheck=False)
            return array.T.copy(order="F")
        array.resize(shape, refcheck=False)
        return array

    def shortage(self):
        """The refusal of a member whose data ends before its stated size."""
        return self._decoder.error(f"member {self._member} holds {self.tell()} bytes, not the {self._stated} "
                                   "it states")

    def rest(self):
        """The bytes not read yet, once the member is known to hold exactly what it states."""
        data = self.read(self._left + 1)
        if self._left:
            raise self.shortage()
        if self._crc != self._expected_crc:
            raise zipfile.BadZipFile(f"Bad CRC-32 for file {self._member!r}")
        return data

    def _next(self, limit):
        decompressor = self._decompressor
        if decompressor is None:
            return self._raw.read(limit)
        ask = decompressor.needs_input
        while not decompressor.eof:
            chunk = self._raw.read(_CHUNK) if ask else b""
            data = decompressor.decompress(chunk, limit)
            if data:
                return data
            if ask and not chunk:
                return b""  # no input left, and the decompressor holds nothing more
            # Nothing although input was not asked for: what the decompressor held is all given, not
            # the member's data all read. The next round asks for input, so this never loops.
            ask = True
        return b""


def _element_type(decoder, name, where):
    # Only names: np.dtype would also build record types from the lists and objects of a description.
    try:
        if isinstance(name, str):
            return np.dtype(name)
    except (TypeError, ValueError, SyntaxError):
        pass
    raise decoder.error(f"{where}: unknown element type {_show(name)}")


class _Decoder:
    def __init__(self, path, archive):
        self.path = path
        self.archive = archive
        self.members = {}
        for info in archive.infolist():
            # zipfile would take the last of them, another reader the first: two models in one file.
            if info.filename in self.members:
                raise self.error(f"member {_cut(info.filename)} is stored more than once")
            self.members[info.filename] = info
        archive.fp.seek(0, io.SEEK_END)
        self.archive_size = archive.fp.tell()
        self._loaded = {}

    def error(self, message):
        return _ArchiveError(f"{self.path}: {message}")

    def readable(self, member):
        """Refuses, before it is opened, a member that zipfile cannot read."""
        info = self.members[member]
        if info.flag_bits & _ENCRYPTED:
            raise self.error(f"member {_cut(member)} is encrypted, which is not read")
        if info.compress_type not in _COMPRESSIONS:
            raise self.error(f"member {_cut(member)} uses compression method {info.compress_type}, which is "
                             "not read")

    def span(self, info):
        """The stored bytes of a member whose local header zipfile has checked."""
        fp = self.archive.fp
        fp.seek(info.header_offset + _LOCAL_NAME_LENGTHS)
        name_length, extra_length = struct.unpack("<HH", fp.read(4))
        start = info.header_offset + zipfile.sizeFileHeader + name_length + extra_length
        return _Span(fp, start, max(0, min(info.compress_size, self.archive_size - start)))

    def open(self, member):
        """A reader of `member` that never decompresses more than the member states."""
        self.readable(member)
        return _MemberReader(self, member)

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

    def _load(self, array_id, where):
        raise NotImplementedError

    def value(self, value, where, depth=0):
        if isinstance(value, list):
            if depth >= MAX_DEPTH:
                raise self.error(f"{where}: lists nest deeper than {MAX_DEPTH} levels")
            return [self.value(v, where, depth + 1) for v in value]
        if not isinstance(value, dict):
            return value
        if len(value) != 1:
            raise self.error(f"{where}: a tagged value needs exactly one key, not {_show(sorted(value))}")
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
        if tag == "tuple" and isinstance(inner, list):
            if depth >= MAX_DEPTH:
                raise self.error(f"{where}: lists nest deeper than {MAX_DEPTH} levels")
            return tuple(self.value(v, where, depth + 1) for v in inner)
        if tag == "tuple":
            raise self.error(f"{where}: a tuple must hold a list")
        raise self.error(f"{where}: unknown key {_show(tag)}")


class _NpyDecoder(_Decoder):
    """Version 1: one NumPy array file per array."""

    _HEADERS = {(1, 0): np.lib.format.read_array_header_1_0, (2, 0): np.lib.format.read_array_header_2_0}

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
                shape, fortran_order, dtype = self._HEADERS[version](stream)
                if dtype.hasobject:
                    raise ValueError("it holds Python objects, which are not read")
                # As in version 2: a record type would hide strings past the last code point.
                if not _plain_element_type(dtype):
                    raise ValueError(f"its element type {dtype} is not stored as plain data")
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
        except _MEMBER_ERRORS as exc:
            raise self.error(f"member {shown} is not a NumPy array file: {exc}") from None


class _DataDecoder(_Decoder):
    """Version 2: the arrays of one element type lie end to end in one member."""

    def __init__(self, path, archive, data):
        super().__init__(path, archive)
        self._places = {}  # array id -> (index into data, offset, shape, element count)
        self._types = []
        self._orders = []  # per index into data: (offset, array id) of its arrays, by offset
        self._read = {}  # array id -> array, of the members read so far
        if not isinstance(data, list):
            raise self.error("data must be a list")
        for index, entry in enumerate(data):
            self._check_entry(index, entry)

    def _check_entry(self, index, entry):
        where = f"data {index}"
        _exact_keys(self, entry, _DATA_KEYS, where)
        if not isinstance(entry["dtype"], str):
            raise self.error(f"{where}: element type {_show(entry['dtype'])} is not a string")
        dtype = _element_type(self, entry["dtype"], where)
        if not _plain_element_type(dtype):
            raise self.error(f"{where}: element type {_show(entry['dtype'])} is not stored as plain data")
        if dtype.newbyteorder("<") != dtype:
            raise self.error(f"{where}: element type {_show(entry['dtype'])} is not little-endian, the byte "
                             "order data is stored in")
        self._types.append(dtype)
        arrays = entry["arrays"]
        if not isinstance(arrays, dict):
            raise self.error(f"{where}: arrays must be a JSON object")
        member = _data_member(index)
        info = self.members.get(member)
        if info is None:
            raise self.error(f"{where}: missing member {member}")
        if info.file_size % dtype.itemsize:
            raise self.error(f"member {member} holds {info.file_size} bytes, not whole elements of "
                             f"{dtype}")
        available = info.file_size // dtype.itemsize
        used = 0  # elements up to the end of the last array
        places, order, ordered = self._places, [], True
        for array_id, place in arrays.items():
            # Checked against the member's stated size before anything is read or allocated.
            if not (type(place) is list and len(place) == 2):
                raise self.error(f"{where}: array {_show(array_id)} is not an [offset, shape] pair")
            offset, shape = place
            if not (type(offset) is int and offset >= 0 and type(shape) is list and len(shape) <= _MAX_RANK
                    and all(type(size) is int and size >= 0 for size in shape)):
                raise self.error(f"{where}: array {_show(array_id)} has no valid offset and shape: "
                                 f"{_show(place)}")
            if _too_big(shape, dtype):
                raise self.error(f"{where}: array {_show(array_id)} of shape {shape} is too big for NumPy to "
                                 "make")
            count = math.prod(shape)
            end = offset + count
            if end > available:
                raise self.error(f"array {_show(array_id)} of shape {shape} at element {offset} reaches past "
                                 f"the {available} elements of member {member}")
            if array_id in places:
                raise self.error(f"array {_show(array_id)} is placed twice")
            places[array_id] = (index, offset, shape, count)
            if order and offset < order[-1][0]:
                ordered = False
            order.append((offset, array_id))
            if end > used:
                used = end
        # The member is read whole, so none of it may lie beyond what the arrays use.
        if used < available:
            raise self.error(f"member {member} holds {info.file_size} bytes, more than the "
                             f"{used * dtype.itemsize} its arrays use")
        if not ordered:  # as the writer leaves them, they are
            order.sort()
        self._orders.append(order)

    def _read_member(self, index):
        """Reads data member `index` once, start to end, each of its arrays into an array of its own:
        a large one straight from the member, small ones copied out of a window read ahead, which
        costs far less per array."""
        member = _data_member(index)
        dtype = self._types[index]
        itemsize = dtype.itemsize
        available = self.members[member].file_size // itemsize
        small = _SMALL // itemsize
        window = max(small, _CHUNK // itemsize)
        places, arrays = self._places, self._read
        try:
            with self.open(member) as stream:
                done = 0  # elements read
                # The elements from `start` up to `done`, flat: a window, or the array read last.
                # Arrays are taken by offset, so one that starts before `done` starts within them.
                start, held = 0, None
                for offset, array_id in self._orders[index]:
                    _, _, shape, count = places[array_id]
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
                stream.rest()
        except _ArchiveError:
            raise
        except _MEMBER_ERRORS as exc:
            raise self.error(f"member {member} cannot be read: {exc}") from None

    def _load(self, array_id, where):
        place = self._places.get(array_id)
        if place is None:
            raise self.error(f"{where}: missing array {_show(array_id)} (not placed in data)")
        if array_id not in self._read:
            self._read_member(place[0])
        # Each array owns its elements, writable, and a write to one never shows in another.
        return self._read.pop(array_id)


def _exact_keys(decoder, obj, keys, where):
    if not isinstance(obj, dict):
        raise decoder.error(f"{where} must be a JSON object")
    for key in obj:
        if key not in keys:
            raise decoder.error(f"{where}: unknown key {_show(key)}")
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


def _description(path, archive):
    decoder = _Decoder(path, archive)
    error = decoder.error
    if DESCRIPTION not in decoder.members:
        raise error(f"missing member '{DESCRIPTION}'")
    try:
        with decoder.open(DESCRIPTION) as stream:
            text = stream.rest()
        return json.loads(text.decode("utf-8"))
    except _ArchiveError:
        raise
    except (UnicodeDecodeError, json.JSONDecodeError) as exc:
        raise error(f"{DESCRIPTION} is not valid JSON: {exc}") from None
    except RecursionError:
        # The parser recurses once per level; a hostile description nests far deeper than any model.
        raise error(f"{DESCRIPTION} nests too deeply to be read") from None
    except _MEMBER_ERRORS as exc:
        raise error(f"member {DESCRIPTION} cannot be read: {exc}") from None


def _read(path):
    # Reading makes millions of small objects and no reference cycles; the cyclic collector would
    # otherwise sweep the growing heap again and again, which costs more than all the rest.
    collecting = gc.isenabled()
    gc.disable()
    try:
        return _read_archive(path)
    finally:
        if collecting:
            gc.enable()


def _read_archive(path):
    try:
        archive = zipfile.ZipFile(path)
    except zipfile.BadZipFile:
        raise ValueError(f"{path}: not a VQZ archive (not a zip file)") from None
    except (NotImplementedError, UnicodeDecodeError) as exc:
        # zipfile reads the whole directory before it hands out a member, and names none that fails.
        raise ValueError(f"{path}: not a VQZ archive (its zip directory cannot be read: {exc})") from None
    with archive:
        description = _description(path, archive)
        decoder = _Decoder(path, archive)
        if not isinstance(description, dict):
            raise decoder.error(f"{DESCRIPTION} must be a JSON object")
        version = description.get("version", VERSION)
        if type(version) is not int or version not in VERSIONS:
            raise decoder.error(f"unsupported version {_show(version)}")
        _exact_keys(decoder, description, _TOP_KEYS[version], DESCRIPTION)
        if description["format"] != FORMAT:
            raise decoder.error(f"format is {_show(description['format'])}, not '{FORMAT}'")
        if version == 1:
            decoder = _NpyDecoder(path, archive)
        else:
            decoder = _DataDecoder(path, archive, description["data"])
        if not isinstance(description["nodes"], list):
            raise decoder.error("nodes must be a list")

        graph = nx.DiGraph()
        records = graph.nodes
        names = set()
        for index, node in enumerate(description["nodes"]):
            if not (type(node) is dict and len(node) == 2 and "name" in node and "record" in node):
                _exact_keys(decoder, node, _NODE_KEYS, f"node {index}")
            name, record = node["name"], node["record"]
            if type(name) is not str:
                raise decoder.error(f"node {index}: name {_show(name)} is not a string")
            if name in names:
                raise decoder.error(f"node {_show(name)} is listed twice")
            if type(record) is not dict:
                raise decoder.error(f"node {_show(name)}: record must be a JSON object")
            names.add(name)
            graph.add_node(name)
            # Filled in place: a record key may clash with a parameter name of add_node.
            attrs = records[name]
            for key, value in record.items():
                kind = type(value)
                # Plain values and flat lists of them, most of a record, are taken as parsed.
                if kind in _PLAIN or (kind is list and _PLAIN.issuperset(map(type, value))):
                    attrs[key] = value
                else:
                    attrs[key] = decoder.value(value, _NodeKey((name, key)))

        edges = description["edges"]
        if not isinstance(edges, list):
            raise decoder.error("edges must be a list")
        for edge in edges:
            if not (type(edge) is list and len(edge) == 2):
                raise decoder.error(f"edge {_show(edge)} is not a [producer, consumer] pair")
            for end in edge:
                if not (type(end) is str and end in names):
                    raise decoder.error(f"edge {_show(edge)} names {_show(end)}, which is not a node")
        graph.add_edges_from(edges)

        inputs = _name_list(decoder, description["inputs"], graph, "inputs")
        outputs = _name_list(decoder, description["outputs"], graph, "outputs")
    return graph, inputs, outputs


class VQZImporter:
    """Importer of a VQZ archive; run() reads it afresh each time it is called."""

    def __init__(self, path):
        self.path = path

    def run(self):
        return _read(self.path)
