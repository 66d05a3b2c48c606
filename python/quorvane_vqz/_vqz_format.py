"""Names, limits and checks of the VQZ archive that its writer and its reader share (the format is
described in vqz_importer)."""

import reprlib

import numpy as np

DESCRIPTION = "model.json"
FORMAT = "vqz"
VERSION = 2
VERSIONS = (1, 2)  # the versions the reader reads
MAX_DEPTH = 64
_MAX_RANK = 64  # NumPy's limit on dimensions
_MAX_BYTES = np.iinfo(np.intp).max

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


def _cut(name):
    """A member name, shortened as _show shortens strings, for messages that show it bare."""
    keep = _shown.maxstring
    if len(name) <= keep:
        return name
    head = (keep - 3) // 2
    return f"{name[:head]}...{name[len(name) - (keep - 3 - head):]}"


class _NodeKey(tuple):
    """Where a value lies, (node name, record key): shown only when a message needs it, so that
    reading and writing do not shorten every name they meet."""

    __slots__ = ()

    def __str__(self):
        return f"node {_show(self[0])}, key {_show(self[1])}"


def _reason(exc):
    """What an error of a library says, cut as _cut cuts names: zipfile and NumPy quote the bytes of
    the archive they stumble on, which a hostile one makes as long as it likes."""
    return _cut(str(exc))


def _array_member(array_id):
    return f"arrays/{array_id}.npy"


def _data_member(index):
    return f"data/{index}.bin"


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


def _bytes_of(array):
    """The bytes of a contiguous array that is not empty, in memory order, as a flat memoryview.
    Taken through a byte view, since the buffer protocol has no code for datetime64 and
    timedelta64 elements."""
    flat = (array if array.flags.c_contiguous else array.T).reshape(-1)
    return flat.view(np.uint8).data


def _check_names(names, nodes, what):
    for name in names:
        if not isinstance(name, str):
            raise ValueError(f"{what} holds {_show(name)}, which is not a node name")
        if name not in nodes:
            raise ValueError(f"{what} names {_show(name)}, which is not a node")


# The rules of model.json's layout, each stated once: the check of its bytes applies them to values
# it reads in bounded form (see _vqz_description), the reader to the parsed values, and both refuse
# in the words given here.

TOP_KEYS = ("format", "version", "nodes", "edges", "inputs", "outputs", "data")
# The first version keeps each array in a NumPy file of its own, and has no "data".
TOP_KEYS_OF = {1: TOP_KEYS[:-1], 2: TOP_KEYS}
NODE_KEYS = ("name", "record")
DATA_KEYS = ("dtype", "arrays")


def _version_fault(version):
    if type(version) is not int or version not in VERSIONS:
        return f"unsupported version {_show(version)}"
    return None


def _format_fault(value):
    if value != FORMAT:
        return f"format is {_show(value)}, not '{FORMAT}'"
    return None


def _unknown_key(where, key):
    return f"{where}: unknown key {_show(key)}"


def _keys_fault(where, given, keys):
    """What is wrong with an object of the format's own whose keys are `given` (in the order given)
    where the format names `keys`: a key it does not know first, then one it misses; None if
    nothing."""
    for key in given:
        if key not in keys:
            return _unknown_key(where, key)
    for key in keys:
        if key not in given:
            return f"{where}: missing key '{key}'"
    return None


def _object_fault(where, given, keys):
    """What is wrong with an object of the format's own whose keys are `given` (in the order given, a
    key as often as it is given) where the format names `keys`: a key it names given twice first,
    then _keys_fault's; None if nothing."""
    seen = set()
    for key in given:
        if key in keys:
            if key in seen:
                return _given_twice(where, key)
            seen.add(key)
    return _keys_fault(where, given, keys)


def _given_twice(where, key):
    """The refusal of a key given twice in an object whose keys the format names (the description,
    a node, an entry of "data"); in records and "arrays", whose keys the model names, the last
    value of a key counts, as JSON parsers read it."""
    return f"{where}: key {_show(key)} is given twice"


def _too_deep(where):
    return f"{where}: lists nest deeper than {MAX_DEPTH} levels"


def _tag_fault(where, keys, inner):
    """What is wrong with a tagged value of `keys` (every key given, in order) whose last value is
    `inner`, as far as the keys and the kind of the value show it; None if nothing. A key given
    twice is a second key."""
    if len(keys) != 1:
        return f"{where}: a tagged value needs exactly one key, not {_show(sorted(keys))}"
    tag = keys[0]
    if tag == "array" or tag == "scalar":
        if type(inner) is not str:
            return f"{where}: array id {_show(inner)} is not a string"
    elif tag == "dtype" or tag == "type":
        if type(inner) is not str:
            return f"{where}: unknown element type {_show(inner)}"
    elif tag == "tuple":
        if type(inner) is not list:
            return f"{where}: a tuple must hold a list"
    else:
        return _unknown_key(where, tag)
    return None


def _placement_fault(where, array_id, place):
    """What is wrong with the placement `place` of an array in "arrays", as the values show it;
    None if nothing."""
    if not (type(place) is list and len(place) == 2):
        return f"{where}: array {_show(array_id)} is not an [offset, shape] pair"
    offset, shape = place
    if not (type(offset) is int and offset >= 0 and type(shape) is list and len(shape) <= _MAX_RANK
            and all(type(size) is int and size >= 0 for size in shape)):
        return f"{where}: array {_show(array_id)} has no valid offset and shape: {_show(place)}"
    return None
