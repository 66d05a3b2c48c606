"""The writer of VQZ archives (the format is described in vqz_importer)."""

import collections.abc
import errno
import json
import os
import secrets
import stat
import sys
import warnings
import zipfile

import networkx as nx
import numpy as np

from ._vqz_format import (DESCRIPTION, FORMAT, MAX_DEPTH, VERSION, _bytes_of, _check_names, _data_member,
                          _NodeKey, _plain_element_type, _show)

# Python's JSON reader refuses integers of more digits than this unless its caller lifts the
# limit, so the writer keeps within it, whatever the limit of the process writing. Pythons before
# 3.9.14 and 3.10.7 have no limit and name none; the one of those after them keeps the archive
# readable by any Python.
_MAX_DIGITS = getattr(sys.int_info, "default_max_str_digits", 4300)
_INT_BOUND = 10 ** _MAX_DIGITS
_TEMPORARY_TRIES = 100
_MAX_LINKS = 40  # links followed at the end of a path before it is refused, as Linux follows them
# Every member is dated at the zip epoch, as zipfile dates a member opened by its name: the bytes of
# an archive depend on the model alone, never on the clock or the time zone of the one writing it.
_MEMBER_TIME = (1980, 1, 1, 0, 0, 0)


def _dtype_name(dtype, where):
    name = dtype.name
    try:
        if np.dtype(name) == dtype:
            return name
    except TypeError:
        pass
    raise ValueError(f"{where}: element type {_show(dtype)} has no NumPy name to store it under")


class _Encoder:
    def __init__(self):
        self.arrays = {}  # id -> array, in the order they are met
        self._ids = {}  # id() of a stored array -> its array id

    def _store(self, array, where):
        key = id(array)
        if key not in self._ids:
            dtype = array.dtype
            if not _plain_element_type(dtype) or np.dtype(dtype.str) != dtype:
                raise ValueError(f"{where}: cannot store an array of element type {_show(dtype)}")
            self._ids[key] = f"a{len(self.arrays)}"
            self.arrays[self._ids[key]] = array
        return self._ids[key]

    def value(self, value, where, depth=0):
        # NumPy's own kinds first: np.float64 is also a Python float.
        if isinstance(value, np.ndarray):
            # A subclass would come back as a plain array: a masked array without its mask, a
            # matrix multiplying otherwise. A memory-mapped array is only its elements.
            if type(value) is not np.ndarray and not isinstance(value, np.memmap):
                raise ValueError(f"{where}: cannot store an array of type {type(value).__name__}, only plain "
                                 "NumPy arrays")
            return {"array": self._store(value, where)}
        if isinstance(value, np.generic):
            return {"scalar": self._store(np.asarray(value), where)}
        if isinstance(value, np.dtype):
            return {"dtype": _dtype_name(value, where)}
        if isinstance(value, type) and issubclass(value, np.generic):
            return {"type": _dtype_name(np.dtype(value), where)}
        if isinstance(value, int) and not -_INT_BOUND < value < _INT_BOUND:
            raise ValueError(f"{where}: an integer of more than {_MAX_DIGITS} digits, more than JSON is "
                             "read back with")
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
        """The "data" entries, and the arrays of each element type's member in the order they lie
        there."""
        groups = {}  # type string -> (placements by id, arrays, elements so far)
        for array_id, array in self.arrays.items():
            kind = array.dtype.newbyteorder("<").str
            places, arrays, size = groups.setdefault(kind, ({}, [], [0]))
            places[array_id] = [size[0], list(array.shape)]
            if array.size:
                arrays.append(array)
            size[0] += array.size
        data = [{"dtype": kind, "arrays": places} for kind, (places, _, _) in groups.items()]
        return data, [arrays for _, arrays, _ in groups.values()]


def _is_constant(record):
    op = record.get("op")
    return isinstance(op, str) and op == "constant"


def _check_graph(graph):
    """Refuses what the archive has no place for, which would be lost without a word: a graph that
    is not a plain directed one, attributes of the graph itself and of its edges."""
    if not isinstance(graph, nx.Graph):
        raise ValueError(f"graph is {_show(graph)}, not a networkx DiGraph")
    if not graph.is_directed() or graph.is_multigraph():
        raise ValueError(f"the graph is a {type(graph).__name__}; the archive stores a networkx DiGraph")
    if graph.graph:
        raise ValueError(f"the graph carries attributes of its own ({_show(sorted(map(str, graph.graph)))}), "
                         "which the archive does not store")
    for u, v, data in graph.edges(data=True):
        if data:
            raise ValueError(f"edge {_show(u)} -> {_show(v)} carries attributes "
                             f"({_show(sorted(map(str, data)))}), which the archive does not store")


def _name_list(names, what):
    # One string is iterable too, and would read as the names of its characters.
    if isinstance(names, (str, bytes)):
        raise ValueError(f"{what} is the string {_show(names)}, not a list of node names")
    if not isinstance(names, collections.abc.Iterable):
        raise ValueError(f"{what} is {_show(names)}, not a list of node names")
    return list(names)


def write_vqz(path, graph, inputs, outputs, *, tensors=None):
    """Writes `graph` (a networkx DiGraph of named nodes) with its input and output node names.

    `tensors` maps node names to arrays, as an optimizer's tensor_dict does once construction has
    moved them out of the records: a node whose record holds no np_tensor is written with the
    array found there under its name. Only the arrays of nodes in the graph are written; other
    entries (the arrays of constants a pass removed) stay out of the file. What the archive would
    lose is a ValueError before the file is made: a constant with an array in neither place, a
    value it cannot store (an integer too long for JSON to read back, an array subclass such as a
    masked array among them), attributes of the graph or of an edge, a graph that is not a
    DiGraph, inputs or outputs that are not lists of node names.

    `path` is a str, bytes or os.PathLike, as the reader takes it. The archive is written to a new
    file beside `path` (beside the file a link there leads to) and renamed over it only once whole,
    so that a failure or an interrupt leaves a file already at `path` as it was, and nothing else.
    The new file takes the permissions of the one it replaces, without set-user and set-group bits,
    and its owner and group where the process may set them; the old file's other names (hard
    links) keep the old content. Every OSError names `path` as given: a path naming a directory, a
    device or a pipe, in a directory that is missing, a full disk."""
    _check_graph(graph)
    inputs, outputs = _name_list(inputs, "inputs"), _name_list(outputs, "outputs")
    if tensors is not None and not isinstance(tensors, collections.abc.Mapping):
        raise ValueError(f"tensors is {_show(tensors)}, not a mapping of node names to arrays")
    encoder = _Encoder()
    nodes = []
    for name, record in graph.nodes(data=True):
        if not isinstance(name, str):
            raise ValueError(f"node {_show(name)}: node names must be strings")
        entry = {}
        for key, value in record.items():
            if not isinstance(key, str):
                raise ValueError(f"node {_show(name)}: record key {_show(key)} is not a string")
            entry[key] = encoder.value(value, _NodeKey((name, key)))
        if "np_tensor" not in record:
            # Construction moves every node's array, not only a constant's, into tensor_dict.
            if tensors is not None and name in tensors:
                entry["np_tensor"] = encoder.value(tensors[name], f"node {_show(name)}, its array in tensors")
            elif _is_constant(record):
                raise ValueError(f"node {_show(name)} is a constant without an array: its record holds no "
                                 "np_tensor, and tensors holds none under its name")
        nodes.append({"name": name, "record": entry})
    _check_names(inputs, graph, "inputs")
    _check_names(outputs, graph, "outputs")
    data, members = encoder.layout()
    description = json.dumps({
        "format": FORMAT,
        "version": VERSION,
        "nodes": nodes,
        "edges": [[u, v] for u, v in graph.edges()],
        "inputs": inputs,
        "outputs": outputs,
        "data": data,
    })

    def write(file):
        output = _Output(file)
        try:
            archive = _ZipWriter(output)
            text = description.encode("utf-8")
            info = _member(DESCRIPTION, zipfile.ZIP_DEFLATED)
            info.file_size = len(text)  # as writestr states it: no zip64 record below 4 GiB
            _write_member(archive, info, [text])
            for index, arrays in enumerate(members):
                # Weights do not compress; storing them keeps writing and reading fast. Each array
                # goes out from its own memory, little-endian and in row-major order: only one kept
                # otherwise is copied, and one at a time.
                _write_member(archive, _member(_data_member(index), zipfile.ZIP_STORED),
                              (_bytes_of(np.ascontiguousarray(array, array.dtype.newbyteorder("<")))
                               for array in arrays), force_zip64=True)
            archive.close()
        except BaseException:
            output.file = None
            raise

    _write_whole(path, write)


def _member(name, compression):
    info = zipfile.ZipInfo(name, _MEMBER_TIME)
    info.compress_type = compression
    return info


def _write_member(archive, info, pieces, force_zip64=False):
    # No `with`: on the way out of a failure, closing the member would write into a file about to
    # be removed, and a failure there would take the place of the first one.
    member = archive.open(info, "w", force_zip64=force_zip64)
    for piece in pieces:
        member.write(piece)
    member.close()


class _Output:
    """The file an archive is written to, until a failure lets go of it (`file` is then None): what
    zipfile still writes after that (a member left open, closed by its finalizer) goes nowhere, so
    that it can neither fail again nor reach a closed file."""

    def __init__(self, file):
        self.file = file

    def write(self, data):
        return len(data) if self.file is None else self.file.write(data)

    def tell(self):
        return 0 if self.file is None else self.file.tell()

    def seek(self, offset, whence=os.SEEK_SET):
        return 0 if self.file is None else self.file.seek(offset, whence)

    def flush(self):
        if self.file is not None:
            self.file.flush()


class _ZipWriter(zipfile.ZipFile):
    """A zip file written to an _Output that, once the output is let go of, closes without a word:
    zipfile's own close refuses while a member is open, which an interrupt inside open() leaves so,
    and its finalizer would print that refusal."""

    def __init__(self, output):
        self._output = output
        super().__init__(output, "w")

    def close(self):
        if self._output.file is not None:
            super().close()


def _write_whole(path, write):
    """Calls write(file) on a new file beside `path` and renames it over `path` once it is written
    and synced: on any failure, the interrupt included, the new file is removed and `path` stays as
    it was. `path` is a str, bytes or os.PathLike; an OSError names it as given, as open() would,
    never the temporary file nor the file a link leads to."""
    given = os.fspath(path)
    try:
        _replace(os.fsdecode(given), write)
    except OSError as exc:
        if exc.errno is None:
            raise
        raise type(exc)(exc.errno, exc.strerror, given) from None


def _replace(path, write):
    # Refused before anything is written, as open() refuses it.
    if not path:
        raise FileNotFoundError(errno.ENOENT, os.strerror(errno.ENOENT), path)
    # Beside the file a link leads to, so that the rename replaces that file, not the link.
    target, status = _followed(path)
    if target.endswith((os.sep, "/")) or (status is not None and stat.S_ISDIR(status.st_mode)):
        raise IsADirectoryError(errno.EISDIR, "the archive's path names a directory", path)
    if status is not None and not stat.S_ISREG(status.st_mode):
        # The rename would put a file in the place of a device or a pipe such as /dev/null.
        raise OSError(errno.EINVAL, "the archive's path names no regular file, which is not replaced", path)
    directory, name = os.path.split(target)
    directory = directory or os.curdir
    temporary = file = None
    try:
        for _ in range(_TEMPORARY_TRIES):
            # The name is cut so that a target named near the file system's limit still gets one.
            # It is kept before open() makes the file, as an interrupt may come between the two:
            # a name of 64 random bits that open() does not find taken is ours to remove.
            temporary = os.path.join(directory, f".{name[:40]}.{secrets.token_hex(8)}.tmp")
            try:
                file = open(temporary, "xb")
            except FileExistsError:
                temporary = None
                continue
            break
        else:
            raise FileExistsError(errno.EEXIST, "no free name for a temporary file beside it", path)
        # A new file takes the mode the umask leaves, as when open() creates it.
        if status is not None:
            _keep_owner(temporary, file, status)
            # After chown, which may clear them. Without the set-user and set-group bits, which a
            # write into the file would clear too.
            os.chmod(temporary, stat.S_IMODE(status.st_mode) & ~(stat.S_ISUID | stat.S_ISGID))
        write(file)
        file.flush()
        os.fsync(file.fileno())
        file.close()
        os.replace(temporary, target)
    except BaseException:
        _discard(file, temporary)
        raise
    _sync_directory(directory)


def _followed(path):
    """The entry that `path` names once the links at its end are followed, and its lstat result, or
    None where nothing is there (a new file, or a link to one). Only a missing entry is "nothing
    there": any other failure is raised, where os.path.realpath would take it for "no link" and
    the rename would replace the link itself."""
    for _ in range(_MAX_LINKS + 1):
        try:
            status = os.lstat(path)
        except (FileNotFoundError, NotADirectoryError):
            return path, None
        if not stat.S_ISLNK(status.st_mode):
            return path, status
        # Joined, not normalized: the system resolves ".." in the link from where the link lies.
        path = os.path.join(os.path.dirname(path), os.readlink(path))
    raise OSError(errno.ELOOP, os.strerror(errno.ELOOP), path)


def _keep_owner(temporary, file, status):
    """Gives the new file the owner and group of the file it replaces, as far as the process may:
    replacing another user's file, the group alone if the process belongs to it; otherwise the new
    file stays the process's own, as a copy would."""
    if not hasattr(os, "chown"):
        return
    own = os.fstat(file.fileno())
    if (own.st_uid, own.st_gid) == (status.st_uid, status.st_gid):
        return
    for owner in (status.st_uid, -1):
        try:
            os.chown(temporary, owner, status.st_gid)
            return
        except OSError as exc:
            # EINVAL: an owner or group without a name in the process's user namespace.
            if exc.errno not in (errno.EPERM, errno.EINVAL):
                raise


def _discard(file, temporary):
    """Closes and removes the temporary file after a failure, quietly: an error here (the close
    flushing into a full disk) must not take the place of the failure on its way out. A file that
    cannot be removed is named in a warning."""
    if file is not None:
        try:
            file.close()
        except OSError:
            pass
    if temporary is None:
        return
    try:
        os.unlink(temporary)
    except FileNotFoundError:
        pass  # not made, or renamed into place already
    except OSError as exc:
        if file is not None:  # otherwise open() failed and made nothing
            warnings.warn(f"{temporary} is left behind: it cannot be removed ({exc.strerror})", stacklevel=5)


def _sync_directory(directory):
    """Makes the rename last through a crash where the file system allows. Only a help: the whole
    file is in place by then, so a failure here is no failure of the write."""
    try:
        handle = os.open(directory, os.O_RDONLY)
    except OSError:
        return
    try:
        os.fsync(handle)
    except OSError:
        pass
    finally:
        os.close(handle)
