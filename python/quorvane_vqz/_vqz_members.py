"""The bounded reader of a VQZ archive's members: a member's bytes are read straight from the
archive file and decompressed here, never past the size the zip directory states for the member nor
past what the file holds, so that a hostile archive costs no more memory than it states."""

import bz2
import copy
import io
import lzma
import math
import struct
import zipfile
import zlib

import numpy as np

from ._vqz_format import _bytes_of, _cut

_MEMBER_ERRORS = (ValueError, OSError, EOFError, zipfile.BadZipFile, zlib.error, lzma.LZMAError,
                  NotImplementedError)
# What zipfile reads; it refuses other methods and encrypted members with errors of its own.
_COMPRESSIONS = (zipfile.ZIP_STORED, zipfile.ZIP_DEFLATED, zipfile.ZIP_BZIP2, zipfile.ZIP_LZMA)
_ENCRYPTED = 0x1  # bit 0 of a member's general purpose flags
_CHUNK = 1 << 20  # compressed bytes taken at a time
# Decompressed bytes asked for at a time: a decompressor builds its output in blocks that it joins
# once done, which holds the output twice.
_PIECE = 1 << 19
_LZMA_MIN_DICT = 4096  # the smallest dictionary LZMA decodes with
_LZMA_MAX_LCLP = 4  # the most literal context and literal position bits LZMA decodes with, together
_BYTE = np.dtype(np.uint8)
_LOCAL_NAME_LENGTHS = 26  # where a local file header holds the lengths of its name and extra field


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
    lc, lp, pb = props[0] % 9, props[0] // 9 % 5, props[0] // 45
    # liblzma takes at most 4 bits of literal context and position together, and answers more with
    # its "internal error", which would not say what is wrong with the archive.
    if lc + lp > _LZMA_MAX_LCLP:
        raise ValueError("its LZMA properties are invalid")
    dict_size = struct.unpack("<I", props[1:])[0]
    # Output never reaches back further than the member's stated size, so a larger dictionary
    # than that would only be memory the archive makes us allocate.
    return lzma.LZMADecompressor(lzma.FORMAT_RAW, filters=[{
        "id": lzma.FILTER_LZMA1, "lc": lc, "lp": lp, "pb": pb,
        "dict_size": max(min(dict_size, size), _LZMA_MIN_DICT)}])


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

    def __init__(self, archive, member):
        info = archive.members[member]
        self._archive, self._member = archive, _cut(member)
        self._stated = self._left = info.file_size
        self._crc, self._expected_crc = 0, info.CRC
        # zipfile checks the local header, as if the member were stored with no size or checksum of
        # its own; its bytes are then read straight from the file, never decompressed by zipfile.
        raw = copy.copy(info)
        raw.compress_type, raw.file_size, raw.CRC = zipfile.ZIP_STORED, info.compress_size, None
        archive.zip.open(raw).close()
        self._raw = archive.span(info)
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
            piece = self._next(min(size, _PIECE))
            if not piece:
                break
            pieces.append(piece)
            size -= len(piece)
        data = pieces[0] if len(pieces) == 1 else b"".join(pieces)
        self._left -= len(data)
        if self._left < 0:
            raise self._archive.error(f"member {self._member} holds more than the {self._stated} bytes it "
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
                # A chunk at a time: the decompressor gives its output as a new bytes object, which
                # as large as the view would double the memory that reading takes.
                piece = self._next(min(size - filled, _PIECE))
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
        file holds for the member, so a member stating more than it holds costs no memory. An array
        larger than the memory the process may take is refused by its size."""
        try:
            return self._fill(dtype, shape, order, head)
        except MemoryError:
            raise self._archive.error(f"member {self._member} cannot be read: "
                                      f"{math.prod(shape) * dtype.itemsize} bytes of memory cannot be "
                                      "allocated") from None

    def _fill(self, dtype, shape, order, head):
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
        return self._archive.error(f"member {self._member} holds {self.tell()} bytes, not the {self._stated} "
                                   "it states")

    def rest(self):
        """The bytes not read yet, as an array of bytes, once the member is known to hold exactly
        what it states. Read into one array, as fill reads, not joined from pieces: the bytes are
        held once, not twice."""
        data = self.fill(_BYTE, (self._left,))
        if data is None:
            raise self.shortage()
        self.read(1)  # refuses a byte past the stated size
        if self._crc != self._expected_crc:
            raise zipfile.BadZipFile(f"Bad CRC-32 for file {self._member!r}")
        return data

    def finish(self):
        """Reads past the bytes not read yet, a chunk at a time, and checks the member as rest does."""
        self.skip(self._left)
        self.rest()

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


class _Archive:
    """The members of an open zip file, by name, each opened through a _MemberReader."""

    def __init__(self, path, archive):
        self.path = path
        self.zip = archive
        self.members = {}
        for info in archive.infolist():
            # zipfile would take the last of them, another reader the first: two models in one file.
            if info.filename in self.members:
                raise self.error(f"member {_cut(info.filename)} is stored more than once")
            self.members[info.filename] = info
        archive.fp.seek(0, io.SEEK_END)
        self.size = archive.fp.tell()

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
        if info.compress_type == zipfile.ZIP_STORED and info.compress_size != info.file_size:
            raise self.error(f"member {_cut(member)} is stored uncompressed, yet states {info.compress_size} "
                             f"bytes stored for {info.file_size}")

    def span(self, info):
        """The stored bytes of a member whose local header zipfile has checked."""
        fp = self.zip.fp
        fp.seek(info.header_offset + _LOCAL_NAME_LENGTHS)
        name_length, extra_length = struct.unpack("<HH", fp.read(4))
        start = info.header_offset + zipfile.sizeFileHeader + name_length + extra_length
        return _Span(fp, start, max(0, min(info.compress_size, self.size - start)))

    def open(self, member):
        """A reader of `member` that never decompresses more than the member states."""
        self.readable(member)
        return _MemberReader(self, member)
