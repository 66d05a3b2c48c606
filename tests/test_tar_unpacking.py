"""Tar archives holding a SavedModel: where they are unpacked, where the SavedModel is found, and the
refusal of members that would land outside the unpacked directory or that extraction could not write."""

import bz2
import contextlib
import copy
import errno
import gc
import gzip
import io
import lzma
import os
import random
import re
import resource
import shutil
import stat
import struct
import subprocess
import sys
import tarfile
import threading
import tracemalloc
import types
import zlib

import networkx as nx
import pytest

import quorvane_vqz.optimizer as optimizer_module
from conftest import make_optimizer
from harness import resident_growth, time_limit

NO_SAVED_MODEL = ("Unable to located 'saved_model.pb' file within the provided tarfile. Please manually "
                  "unzip and convert using the directory that contains 'saved_model.pb'")


def regular(name, data=b"pb"):
    info = tarfile.TarInfo(name)
    info.size = len(data)
    return info, data


def special(name, kind, linkname=""):
    info = tarfile.TarInfo(name)
    info.type = kind
    info.linkname = linkname
    return info, None


def gzipped(data):
    """`data` as a gzip stream dated 0 (no time): gzip would date it now, in 32 bits that a clock past 2106
    overflows."""
    return gzip.compress(data, mtime=0)


def write_tar(path, members, mode="w", **options):
    """Writes `members` ((TarInfo, bytes or None) pairs, or names of regular files) to `path`."""
    os.makedirs(os.path.dirname(path) or ".", exist_ok=True)
    with contextlib.ExitStack() as stack:
        if mode == "w:gz":  # tarfile would date the gzip stream now: it is dated as gzipped() dates it
            level = options.pop("compresslevel", 9)
            options["fileobj"], mode = stack.enter_context(gzip.GzipFile(path, "wb", level, mtime=0)), "w"
        tar = stack.enter_context(tarfile.open(path, mode, **options))
        for member in members:
            info, data = regular(member) if isinstance(member, str) else member
            tar.addfile(info, io.BytesIO(data) if data is not None else None)
    return path


@pytest.fixture
def opt():
    return make_optimizer(nx.DiGraph())


def listing(root):
    """Every entry below `root`, links not followed, with what would show that it was written."""
    entries = []
    for place, dirs, files in os.walk(root):
        for name in dirs + files:
            info = os.lstat(os.path.join(place, name))
            entries.append((os.path.relpath(os.path.join(place, name), root), info.st_mode, info.st_ino,
                            info.st_nlink, info.st_size, info.st_mtime_ns))
    return sorted(entries)


def shown(name, most=200):
    """A name as refusals show it: cut in its middle to `most` characters, its length said. The archive's own
    path, and each name of a message naming two members, are cut to 100."""
    if len(name) <= most:
        return repr(name)
    head = (most - 3) // 2
    return f"{name[:head] + '...' + name[-(most - 3 - head):]!r} (a name of {len(name)} characters)"


def refusal(opt, archive, member, detail):
    """Checks that unpacking `archive` is refused for `member` (a name; None for the archive itself)
    with `detail`, and that nothing beside the archive was written or removed."""
    before = listing(os.path.dirname(archive) or ".")
    with pytest.raises(ValueError) as error:
        opt.clean_filename(archive)
    what = "" if member is None else f"member {shown(member)} "
    assert str(error.value) == (f"Refusing to unpack tar archive {shown(archive, 100)}: {what}{detail}; "
                                "nothing was extracted")
    assert listing(os.path.dirname(archive) or ".") == before


SAVED_MODEL = ["saved_model.pb", "variables/variables.index"]


@pytest.mark.parametrize("name, mode, target", [
    ("net.tgz", "w:gz", "net"),
    ("net.tar", "w", "net"),
    ("net.tar.bz2", "w:bz2", "net"),
    ("net.tar.xz", "w:xz", "net"),
    ("net.tar.gz.tar", "w", "net"),
    ("old.tar.d/net.tar.gz", "w:gz", "old.d/net"),  # suffixes go wherever they stand
])
def test_saved_model_at_the_top_of_the_archive(opt, tmp_path, capsys, name, mode, target):
    archive = write_tar(str(tmp_path / name), SAVED_MODEL, mode)
    expected = str(tmp_path / target)

    result = opt.clean_filename(archive)

    assert result == expected and type(result) is str
    assert capsys.readouterr().out == f"EXTRACTING TAR FILE TO -> {expected}\n"
    assert (tmp_path / target / "saved_model.pb").read_bytes() == b"pb"
    assert (tmp_path / target / "variables" / "variables.index").is_file()
    assert os.path.isfile(archive)


class Text(str):
    pass


@pytest.mark.parametrize("argument", [
    "directory", "nothing", "model.tflite", "name holding a NUL", "name too long", "text of a derived type",
    "bytes", "object"])
def test_argument_that_is_no_tar_archive_is_returned_unchanged(opt, tmp_path, capsys, argument):
    (tmp_path / "model.tflite").write_bytes(b"TFL3" * 100)
    archive = write_tar(str(tmp_path / "net.tar"), SAVED_MODEL)
    value = {"directory": str(tmp_path), "nothing": str(tmp_path / "missing.tar"),
             "model.tflite": str(tmp_path / "model.tflite"), "name holding a NUL": archive + "\0",
             "name too long": str(tmp_path / ("n" * 300 + ".tar")), "text of a derived type": Text(archive),
             "bytes": archive.encode(), "object": object()}[argument]
    assert opt.clean_filename(value) is value
    assert capsys.readouterr().out == "" and sorted(os.listdir(tmp_path)) == ["model.tflite", "net.tar"]


@pytest.mark.parametrize("name, start", [("net.tgz", b"\x1f\x8c"), ("net.tar.bz2", b"BZi"),
                                         ("net.tar.xz", b"\xfd7zXZ\x01")])
def test_file_named_for_a_compression_without_its_whole_mark_is_no_archive(opt, tmp_path, capsys, name, start):
    # Only a file that starts with the whole mark of the compression it is named for is checked as such an archive.
    path = tmp_path / name
    path.write_bytes(start + bytes(100))
    assert opt.clean_filename(str(path)) == str(path)
    assert capsys.readouterr().out == "" and os.listdir(tmp_path) == [name]


def test_failing_question_whether_the_argument_is_a_file_is_an_error(opt, tmp_path, monkeypatch):
    # A disk that fails to tell whether the archive is there does not make it "no archive".
    archive = write_tar(str(tmp_path / "net.tar"), SAVED_MODEL)
    monkeypatch.setattr(os, "stat", failing_on(os.stat, 1))
    with pytest.raises(OSError) as error:
        opt.clean_filename(archive)
    assert error.value.errno == errno.EIO and error.value.filename == archive


def test_saved_model_in_the_fixed_subdirectory(opt, tmp_path, monkeypatch):
    # A bare name in the working directory: net/net/saved_model.
    monkeypatch.chdir(tmp_path)
    write_tar("net.tar.gz", ["net/saved_model/saved_model.pb"], "w:gz")
    assert opt.clean_filename("net.tar.gz") == "net/net/saved_model"

    # An absolute name repeats the whole directory after a doubled separator.
    absolute = str(tmp_path / "models" / "m.tar")
    inner = str(tmp_path / "models" / "m").lstrip("/") + "/saved_model/saved_model.pb"
    write_tar(absolute, [inner])
    target = str(tmp_path / "models" / "m")
    assert opt.clean_filename(absolute) == f"{target}/{target}/saved_model"


def test_archive_without_a_saved_model_leaves_its_members_on_disk(opt, tmp_path):
    archive = write_tar(str(tmp_path / "net.tar"), ["weights.bin", "other/saved_model.pb"])
    with pytest.raises(ValueError) as error:
        opt.clean_filename(archive)
    assert str(error.value) == NO_SAVED_MODEL
    assert (tmp_path / "net" / "weights.bin").is_file()


@pytest.mark.parametrize("name, entry", [("net.archive", None), ("net.tar", "file"), ("net.tar", "dead link")],
                         ids=["the archive itself", "a regular file", "a dead link"])
def test_entry_at_the_target_that_is_no_directory_is_refused_before_anything_is_extracted(opt, tmp_path, capsys,
                                                                                            name, entry):
    # An archive without a suffix would unpack over itself; a file named like the target stands in its way,
    # and so does a link that leads nowhere.
    archive = write_tar(str(tmp_path / name), SAVED_MODEL)
    target = str(tmp_path / "net") if name == "net.tar" else archive
    if entry == "file":
        open(target, "wb").write(b"mine")
    elif entry == "dead link":
        os.symlink("nowhere", target)
    with pytest.raises(NotADirectoryError) as error:
        opt.clean_filename(archive)
    assert error.value.filename == target
    assert capsys.readouterr().out == f"EXTRACTING TAR FILE TO -> {target}\n"
    assert sorted(os.listdir(tmp_path)) == sorted({name, os.path.basename(target)})
    if entry == "file":
        assert open(target, "rb").read() == b"mine"
    elif entry == "dead link":
        assert os.readlink(target) == "nowhere"


def test_construction_goes_on_with_the_unpacked_directory(tmp_path):
    archive = write_tar(str(tmp_path / "net.tar"), SAVED_MODEL)
    seen = []

    class Recorder(optimizer_module.QuorvaneOptimizer):
        def get_importer(self, filename, *args):
            seen.append(filename)
            self.importer = types.SimpleNamespace(run=lambda: (nx.DiGraph(), [], []))

    Recorder(archive)
    assert seen == [str(tmp_path / "net")]


# --- compressed streams that fail ------------------------------------------------------------------

def damaged(path, damage, kind):
    """Flips a byte of the compressed data or of the stream's checksum, garbles the data, or cuts the
    stream short."""
    data = bytearray(open(path, "rb").read())
    if damage == "cut":
        del data[-20:]
    elif damage == "garbled":
        data[len(data) // 2:len(data) // 2 + 64] = b"\xff" * 64
    else:
        # gzip ends in CRC-32 and size; bzip2 in the stream CRC and padding bits; xz in a 12-byte footer
        # that opens with its CRC-32
        data[{"data": len(data) // 2, "checksum": {"gzip": -8, "bzip2": -2, "xz": -12}[kind]}[damage]] ^= 0x10
    open(path, "wb").write(data)
    return path


@pytest.mark.parametrize("damage", ["data", "checksum", "garbled", "cut"])
@pytest.mark.parametrize("name, mode, kind", [
    ("net.tar.gz", "w:gz", "gzip"), ("net.tgz", "w:gz", "gzip"), ("net.tar.bz2", "w:bz2", "bzip2"),
    ("net.tar.xz", "w:xz", "xz"), ("net.tar", "w:xz", "xz"),  # the stream is told by its content
])
def test_failing_compressed_stream_refuses_the_archive_before_writing(opt, tmp_path, name, mode, kind, damage):
    # A large member puts the damage past what the tar reader needs to accept the archive (bzip2 in
    # blocks of 100 kB), and past the end blocks where it stops reading. It holds four byte values, as
    # a quantized model might: compressed in codes, which a flipped byte breaks.
    options = {} if kind == "xz" else {"compresslevel": 1}
    weights = regular("w.bin", random.Random(0).randbytes(300_000).translate(bytes(range(4)) * 64))
    archive = write_tar(str(tmp_path / name), SAVED_MODEL + [weights, "after.pb"], mode, **options)
    assert tarfile.is_tarfile(damaged(archive, damage, kind))
    refusal(opt, archive, None, f"its {kind} stream is corrupt or cut short")


@pytest.mark.parametrize("name", ["net.tar.gz", "net.tgz"])
@pytest.mark.parametrize("damage", ["cut in its header", "cut in its first block", "unknown method in its header"])
def test_gzip_stream_failing_in_its_first_block_refuses_the_archive(opt, tmp_path, damage, name):
    # The tar reader's probe lets out the gzip reader's failures there, before any member is known, or turns the
    # file down: named as a gzip archive, it is refused rather than passed on as a model path.
    archive = write_tar(str(tmp_path / name), SAVED_MODEL, "w:gz")
    data = open(archive, "rb").read()
    if damage == "unknown method in its header":
        data = data[:2] + b"\x09" + data[3:]
    open(archive, "wb").write(data[:{"cut in its header": 6, "cut in its first block": 30}.get(damage)])
    refusal(opt, archive, None, "its gzip stream is corrupt or cut short")


@pytest.mark.parametrize("checksum", ["sound archive", "archive as read"])
def test_header_broken_by_a_failing_stream_is_the_streams_refusal(opt, tmp_path, checksum):
    # The stream decodes to an archive whose header after a PAX header is broken: the tar reader fails
    # on it before the stream's end. Checked against the sound archive, the stream is what failed;
    # checked against what it decodes to, the stream holds and the archive is damaged.
    sound = io.BytesIO()
    with tarfile.open(fileobj=sound, mode="w") as tar:
        for info, data in [regular(name) for name in SAVED_MODEL + ["p" * 150, "after.pb"]]:
            tar.addfile(info, io.BytesIO(data))
    read = bytearray(sound.getvalue())
    read[read.rindex(b"p" * 100)] ^= 0x01  # the header's own name field, after the PAX record
    stream = bytearray(gzipped(bytes(read)))
    stream[-8:-4] = zlib.crc32(sound.getvalue() if checksum == "sound archive" else read).to_bytes(4, "little")
    archive = str(tmp_path / "net.tar.gz")
    open(archive, "wb").write(stream)
    if checksum == "sound archive":
        refusal(opt, archive, None, "its gzip stream is corrupt or cut short")
    else:  # in the same words on every Python, whose tar readers word it each their own way
        refusal(opt, archive, None, "its tar stream is damaged at byte 2048 (a header that cannot be read)")


def test_a_stream_failing_while_a_members_headers_are_read_is_the_streams_refusal(opt, tmp_path, monkeypatch):
    # The stream ends early as the reader reads a PAX header's records (the file changed under it): the stream is
    # what failed, though the file on disk checks whole.
    archive = str(tmp_path / "net.tar.gz")
    open(archive, "wb").write(gzipped(tar_bytes(SAVED_MODEL + [pax(regular("w.bin"), {"comment": "c"})])))
    read = gzip.GzipFile.read

    def failing(stream, size=-1):
        if stream.tell() >= 2560:  # the records of the PAX header at 2048
            raise EOFError("Compressed file ended before the end-of-stream marker was reached")
        return read(stream, size)

    monkeypatch.setattr(gzip.GzipFile, "read", failing)
    refusal(opt, archive, None, "its gzip stream is corrupt or cut short")


# --- tar streams damaged past their first member ----------------------------------------------------

def tar_bytes(members, form=tarfile.PAX_FORMAT):
    sink = io.BytesIO()
    with tarfile.open(fileobj=sink, mode="w", format=form) as tar:
        for member in members:
            info, data = regular(member) if isinstance(member, str) else member
            tar.addfile(info, io.BytesIO(data) if data is not None else None)
    return bytearray(sink.getvalue())


def compressed(data, kind):
    return {"plain": bytes, "gzip": gzipped, "bzip2": bz2.compress, "xz": lzma.compress}[kind](bytes(data))


def with_checksum(header):
    """A 512-byte header block with its checksum made right again."""
    header[148:156] = b" " * 8
    header[148:156] = b"%06o\0 " % sum(header)
    return header


def gnu_sparse(map_block):
    """A PAX-described GNU sparse member whose map, read from its first data block, is `map_block`."""
    info = tarfile.TarInfo("w.bin")
    info.size = 512
    info.pax_headers = {"GNU.sparse.major": "1", "GNU.sparse.minor": "0", "GNU.sparse.name": "w.bin",
                        "GNU.sparse.realsize": "10"}
    return info, map_block.ljust(512, b"\0")


def damaged_tar(damage):
    """The archive's bytes with `damage` and the detail of its refusal."""
    members = SAVED_MODEL + ["after.pb", "last.pb"]  # headers at 0, 1024, 2048 and 3072
    sound = tar_bytes(members)
    if damage == "third header":
        sound[2048 + 10] ^= 0x01
        return sound, "at byte 2048 (a header that cannot be read)"
    if damage == "lone zero block":
        return sound[:2048] + bytes(512) + sound[2048:], "at byte 2560 (data after its end-of-archive blocks)"
    if damage == "data after the end blocks":
        return sound + b"more", f"at byte {len(sound)} (data after its end-of-archive blocks)"
    if damage == "PAX size abc":  # read as 0 bytes: the data is taken for the next header
        return tar_bytes([pax(regular("saved_model.pb", b"x" * 600), {"size": "abc"})] + members[1:]), \
            "at byte 1536 (a header that cannot be read)"
    if damage == "truncated":
        return sound[:2560 + 100], "(unexpected end of data)"
    if damage == "cut after a member":
        return sound[:2048], "at byte 2048 (it ends without end-of-archive blocks)"
    if damage == "cut in the first end block":
        return sound[:4096 + 511], "at byte 4096 (it ends without end-of-archive blocks)"
    if damage == "PAX size past the end":
        return tar_bytes(members[:-1] + [pax(regular("last.pb"), {"size": str(10 ** 6)})]), \
            "(unexpected end of data)"
    if damage == "sparse map without a newline":
        return tar_bytes(SAVED_MODEL + [gnu_sparse(b"1" + b"7" * 511), "after.pb"]), \
            "at byte 2048 (a header that cannot be read)"
    if damage == "old GNU sparse header extended, cut after it":
        info = tarfile.TarInfo("w.bin")
        info.type = tarfile.GNUTYPE_SPARSE
        header = bytearray(info.tobuf(tarfile.GNU_FORMAT))
        header[482] = 1  # an extension block follows, the archive says
        return tar_bytes(SAVED_MODEL, tarfile.GNU_FORMAT)[:2048] + with_checksum(header), \
            "at byte 2048 (a header that cannot be read)"
    if damage == "empty sparse map":
        return tar_bytes(SAVED_MODEL + [gnu_sparse(b""), "after.pb"]), "at byte 2048 (a header that cannot be read)"
    assert damage == "base-256 size of 2**70"
    sound = tar_bytes(members, tarfile.GNU_FORMAT)
    header = sound[1024:1536]
    header[124:136] = b"\x80" + (2 ** 70).to_bytes(11, "big")
    sound[1024:1536] = with_checksum(header)
    return sound, "(a header that cannot be read)"


DAMAGES = ["third header", "lone zero block", "data after the end blocks", "PAX size abc", "truncated",
           "cut after a member", "cut in the first end block",
           "PAX size past the end", "sparse map without a newline", "empty sparse map", "base-256 size of 2**70",
           "old GNU sparse header extended, cut after it"]


@pytest.mark.parametrize("damage, kind", [
    (damage, kind) for damage in DAMAGES for kind in ("plain", "gzip", "bzip2")
    # a compressed stream cut short is the stream's refusal
    if kind == "plain" or damage not in ("truncated", "base-256 size of 2**70")])
def test_damaged_tar_stream_refuses_the_archive_before_writing(opt, tmp_path, damage, kind):
    # A tar reader stops quietly at some damage and fails bare at other; either way the members
    # after it would be lost, so the whole archive is refused, inside a sound compressed stream too.
    data, detail = damaged_tar(damage)
    target = tmp_path / "net"
    target.mkdir()
    (target / "saved_model.pb").write_bytes(b"mine")
    archive = str(tmp_path / {"plain": "net.tar", "gzip": "net.tar.gz", "bzip2": "net.tar.bz2"}[kind])
    open(archive, "wb").write(compressed(data, kind))
    refusal(opt, archive, None, "its tar stream is damaged " + detail)


@pytest.mark.parametrize("kind", ["plain", "gzip", "bzip2", "xz"])
def test_archive_cut_anywhere_is_refused_unless_whole(opt, tmp_path, kind):
    # A download cut short: a plain archive is whole from its first end-of-archive block on (members end at
    # byte 2048); a compressed one only with its stream's end. Past its first header block or its compression's
    # mark (6 bytes at most), the file is taken for an archive.
    data = compressed(tar_bytes(SAVED_MODEL), kind)
    cuts = sorted({at + step for at in range(512, len(data), 512) for step in (0, 1, 511)}) if kind == "plain" \
        else range(6, len(data))
    archive = str(tmp_path / {"plain": "net.tar", "gzip": "net.tgz", "bzip2": "net.tar.bz2", "xz": "net.tar.xz"}[kind])
    for cut in cuts:
        open(archive, "wb").write(data[:cut])
        if kind == "plain" and cut >= 2048 + 512:
            assert opt.clean_filename(archive) == str(tmp_path / "net")
            shutil.rmtree(tmp_path / "net")
            continue
        with pytest.raises(ValueError, match=r"^Refusing to unpack tar archive .*; nothing was extracted$"):
            opt.clean_filename(archive)
        assert os.listdir(tmp_path) == [os.path.basename(archive)], cut


@pytest.mark.parametrize("kind", ["gzip", "bzip2", "xz"])
@pytest.mark.parametrize("trailing, accepted", [
    ("NUL padding of 4 bytes", True),
    ("NUL padding of 3 bytes", "gzip bzip2"),  # xz pads in multiples of four bytes
    ("a sound second stream", True),
    ("a corrupt second stream", False),
    ("a cut second stream", False),
    ("other data", False),
    ("NUL padding, then data", False),
    ("NUL padding, then a sound stream", "gzip"),  # gzip's own reader skips NUL padding between its members
    ("NUL padding to a read-chunk boundary, then a sound stream", "gzip"),
])
def test_data_after_a_complete_stream(opt, tmp_path, kind, trailing, accepted):
    # Treated alike in all three compressions: further streams of its own, or NUL padding, and
    # nothing else.
    archive = str(tmp_path / {"gzip": "net.tar.gz", "bzip2": "net.tar.bz2", "xz": "net.tar.xz"}[kind])
    second = bytearray(compressed(random.Random(1).randbytes(5000), kind))
    cut_second = bytes(second[:len(second) // 2])
    second[len(second) // 2] ^= 0x55
    extra = {"NUL padding of 4 bytes": bytes(4), "NUL padding of 3 bytes": bytes(3),
             "a sound second stream": compressed(bytes(10240), kind), "a corrupt second stream": bytes(second),
             "a cut second stream": cut_second, "other data": b"other data",
             "NUL padding, then data": bytes(4) + b"data",
             "NUL padding, then a sound stream": bytes(4) + compressed(bytes(10240), kind)}.get(trailing)
    first = compressed(tar_bytes(SAVED_MODEL), kind)
    if extra is None:  # the file is read a MiB at a time: the padding ends with the first read
        extra = bytes((1 << 20) - len(first)) + compressed(bytes(10240), kind)
    open(archive, "wb").write(first + extra)
    if accepted is True or accepted is not False and kind in accepted:
        assert opt.clean_filename(archive) == str(tmp_path / "net")
    else:
        refusal(opt, archive, None, f"its {kind} stream is corrupt or cut short")


@pytest.mark.parametrize("where", ["among the members", "after the end blocks"])
def test_gzip_stream_failing_mid_inflate_is_the_streams_refusal(opt, tmp_path, where):
    # A deflate block of a type that does not exist: zlib's own error, not a failed checksum.
    data = bytes(tar_bytes(SAVED_MODEL + [regular("w.bin", random.Random(0).randbytes(50_000)), "after.pb"]))
    good = len(data) // 2 if where == "among the members" else len(data) - 1024
    deflate = zlib.compressobj(1, zlib.DEFLATED, -15)
    body = deflate.compress(data[:good]) + deflate.flush(zlib.Z_FULL_FLUSH) + b"\x07" + bytes(64)
    archive = str(tmp_path / "net.tar.gz")
    open(archive, "wb").write(b"\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\xff" + body)
    with pytest.raises(zlib.error, match="invalid block type"):
        gzip.decompress(open(archive, "rb").read())
    refusal(opt, archive, None, "its gzip stream is corrupt or cut short")


class FailingReads(io.FileIO):
    """A file whose reads fail as a failing disk's do, after `good` bytes."""
    good = 4096

    def read(self, size=-1):
        if size < 0 or self.tell() + size > self.good:
            raise OSError(errno.EIO, "Input/output error")
        return super().read(size)


@pytest.mark.parametrize("reader, kind", [("tar reader", "plain"), ("tar reader", "gzip"),
                                          ("whole-file check", "bzip2"), ("whole-file check", "xz")])
def test_read_error_of_the_file_system_passes_unchanged(opt, tmp_path, monkeypatch, kind, reader):
    # An EIO is the disk's failure, not the archive's: it stays the OSError it is.
    members = SAVED_MODEL + [regular("w.bin", random.Random(0).randbytes(20_000))]
    archive = str(tmp_path / {"plain": "net.tar", "gzip": "net.tar.gz", "bzip2": "net.tar.bz2", "xz": "net.tar.xz"}[kind])
    open(archive, "wb").write(compressed(tar_bytes(members), kind))
    if reader == "tar reader":
        monkeypatch.setattr(optimizer_module, "tarfile", types.SimpleNamespace(
            is_tarfile=tarfile.is_tarfile,
            open=lambda name, **options: tarfile.open(fileobj=FailingReads(name), **options)))
    else:
        def read(fd, size):
            raise OSError(errno.EIO, "Input/output error")

        monkeypatch.setattr(os, "read", read)
    with pytest.raises(OSError) as error:
        opt.clean_filename(archive)
    assert type(error.value) is OSError and error.value.errno == errno.EIO
    assert error.value.filename == archive
    assert sorted(os.listdir(tmp_path)) == [os.path.basename(archive)]


HEADER_BOUND = 1 << 20  # the largest extended header a model archive may hold


def pax_record(key, length):
    """A PAX record of `key` whose whole record is `length` bytes long."""
    for digits in range(1, 12):
        value = length - digits - len(key) - 3
        if len(str(length)) == digits:
            return b"%d %s=%s\n" % (length, key.encode(), b"x" * value)


def header_block(kind, size, name="././@PaxHeader"):
    info = tarfile.TarInfo(name)
    info.type, info.size = kind, size
    return info.tobuf(tarfile.USTAR_FORMAT)


def extended_header(kind, data, name="././@PaxHeader"):
    """A header block of type `kind` stating `data`'s length, then `data` padded to whole blocks."""
    return header_block(kind, len(data), name) + data + bytes(-len(data) % 512)


def extended(case):
    """The archive's bytes with the extended header of `case`, its offset and the size it states."""
    head = bytes(tar_bytes(SAVED_MODEL, tarfile.USTAR_FORMAT))[:2048]  # its two members, without the end blocks
    tail = bytes(tar_bytes(["after.pb"], tarfile.USTAR_FORMAT))
    kind, size = {
        "PAX header at the bound": (tarfile.XHDTYPE, HEADER_BOUND),
        "PAX header past the bound": (tarfile.XHDTYPE, HEADER_BOUND + 1),
        "global PAX header past the bound": (tarfile.XGLTYPE, HEADER_BOUND + 1),
        "Solaris PAX header past the bound": (tarfile.SOLARIS_XHDTYPE, HEADER_BOUND + 1),
        "GNU long name past the bound": (tarfile.GNUTYPE_LONGNAME, HEADER_BOUND + 1),
        "GNU long link name past the bound": (tarfile.GNUTYPE_LONGLINK, HEADER_BOUND + 1),
    }[case]
    data = pax_record("comment", size) if kind in b"xgX" else b"n" * (size - 1) + b"\0"
    return head + extended_header(kind, data, "././@LongLink" if kind in b"LK" else "././@PaxHeader") + tail, \
        len(head), size


@pytest.mark.parametrize("case, refused", [
    ("PAX header at the bound", None),
    ("PAX header past the bound", "a PAX header"),
    ("global PAX header past the bound", "a global PAX header"),
    ("Solaris PAX header past the bound", "a PAX header"),
    ("GNU long name past the bound", "a GNU long name header"),
    ("GNU long link name past the bound", "a GNU long link name header"),
])
def test_extended_header_past_the_bound_is_refused_before_it_is_read(opt, tmp_path, case, refused):
    # A PAX header holds a member's names, times and sizes, a GNU long-name header one name: 1 MiB is far more than
    # any of them needs, and what the reader would read at once.
    data, offset, size = extended(case)
    archive = str(tmp_path / "net.tar.gz")
    open(archive, "wb").write(gzipped(data))
    if refused is None:
        assert opt.clean_filename(archive) == str(tmp_path / "net")
        assert sorted(os.listdir(tmp_path / "net")) == ["after.pb", "saved_model.pb", "variables"]
    else:
        refusal(opt, archive, None, f"its tar stream holds {refused} of {size} bytes at byte {offset}, more than any "
                                    f"model archive needs (at most {HEADER_BOUND} bytes)")


@pytest.mark.parametrize("where", ["first member", "after the first member"])
def test_huge_extended_header_costs_no_memory_near_its_size(opt, tmp_path, where):
    # 64 MiB of a PAX comment in a small .tar.gz, streamed out as it is written: refused at once, without reading it.
    size = 64 << 20
    record = pax_record("comment", size)
    archive = str(tmp_path / "net.tar.gz")
    with gzip.GzipFile(archive, "wb", compresslevel=1, mtime=0) as out:
        if where == "after the first member":
            out.write(bytes(tar_bytes(SAVED_MODEL, tarfile.USTAR_FORMAT))[:2048])
        out.write(header_block(tarfile.XHDTYPE, size))
        for at in range(0, size, 1 << 20):
            out.write(record[at:at + (1 << 20)])
        out.write(bytes(tar_bytes(["after.pb"], tarfile.USTAR_FORMAT)))
    assert os.path.getsize(archive) < 1_000_000
    tracemalloc.start()
    try:
        with time_limit(20), pytest.raises(ValueError, match="holds a PAX header of 67108864 bytes"):
            opt.clean_filename(archive)
        peak = tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()
    assert peak < 8 << 20
    assert sorted(os.listdir(tmp_path)) == ["net.tar.gz"]


BLOCK_BOUND = 2048  # the blocks a member's headers and sparse map may be read in one by one


def global_header(records, length=9):
    """A global PAX header of `records` records of `length` bytes each, with distinct keys."""
    data = b"".join(b"%d %05x=%s\n" % (length, i, b"v" * (length - len(str(length)) - 8)) for i in range(records))
    return extended_header(tarfile.XGLTYPE, data)


def old_gnu_sparse(blocks):
    """An old GNU sparse member of one byte in every KiB after the first, its map of 4 + 21 * `blocks` entries
    held in its header and `blocks` extension blocks."""
    entries = 4 + 21 * blocks
    fields = [b"%011o\0%011o\0" % ((i + 1) * 1024, 1) for i in range(entries)]
    info = tarfile.TarInfo("w.bin")
    info.type, info.size = tarfile.GNUTYPE_SPARSE, entries
    header = bytearray(info.tobuf(tarfile.GNU_FORMAT))
    header[386:482] = b"".join(fields[:4])
    header[482] = blocks > 0
    header[483:495] = b"%011o\0" % ((entries + 1) * 1024)
    chain = b"".join(b"".join(fields[4 + 21 * at:4 + 21 * (at + 1)]) + bytes([at + 1 < blocks]) + bytes(7)
                     for at in range(blocks))
    return bytes(with_checksum(header)) + chain + sparse_data(entries) + bytes(-entries % 512)


def sparse_data(entries):
    return (bytes(range(1, 256)) * (entries // 255 + 1))[:entries]


def gnu_map(entries, pairs=((1, 1),), realsize=2):
    """A GNU 1.0 sparse member whose map, read from its data, holds `entries` entries, `pairs` (offset, length)
    repeated."""
    data = b"%d\n" % entries + b"".join(b"%d\n%d\n" % pair for pair in pairs) * (entries // len(pairs))
    info = tarfile.TarInfo("w.bin")
    info.size = len(data)
    info.pax_headers = {"GNU.sparse.major": "1", "GNU.sparse.minor": "0", "GNU.sparse.name": "w.bin",
                        "GNU.sparse.realsize": str(realsize)}
    return info, data


def costly_headers(case):
    """The bytes of the archive of `case`: a SavedModel, then headers that cost more or less to hold."""
    head = bytes(tar_bytes(SAVED_MODEL, tarfile.USTAR_FORMAT))[:2048]
    end = bytes(1024)
    if case.startswith("global PAX header"):
        records, length, count = {"global PAX header of 100,000 records over 300 members": (100_000, 9, 300),
                                  "global PAX header of 20 records over 1,000 members": (20, 100, 1000)}[case]
        members = bytes(tar_bytes([f"m/{i}" for i in range(count)], tarfile.USTAR_FORMAT))
        return head + global_header(records, length) + members
    if case.startswith("old GNU sparse map"):
        blocks = {"old GNU sparse map of 2,048 extension blocks": BLOCK_BOUND,
                  "old GNU sparse map of 2,049 extension blocks": BLOCK_BOUND + 1}[case]
        return head + old_gnu_sparse(blocks) + end
    assert case == "GNU 1.0 sparse map past the bound"
    return head + bytes(tar_bytes([gnu_map(300_000)]))


HELD = (r"its tar stream gives its members \d+ bytes, as Python holds them, by byte \d+, more than any model archive "
        r"needs \(at most twice the \d+ bytes its headers carry plus 8388608\)")
MAP = (f"its tar stream holds a member at byte 2048 whose headers and sparse map run past {BLOCK_BOUND} blocks of "
       f"512 bytes, more than any model archive needs")


@pytest.mark.parametrize("case, refused", [
    ("global PAX header of 100,000 records over 300 members", HELD),
    ("global PAX header of 20 records over 1,000 members", None),
    ("old GNU sparse map of 2,048 extension blocks", None),
    ("old GNU sparse map of 2,049 extension blocks", re.escape(MAP)),
    ("GNU 1.0 sparse map past the bound", re.escape(MAP)),
])
def test_headers_are_bounded_by_what_all_members_hold_of_them(opt, tmp_path, case, refused):
    # The tar reader gives every member its own copy of the global PAX records and keeps every member until the
    # stream is checked, and reads a sparse map as long as the archive says: what the members hold is counted
    # over the archive, against the bytes its headers carry plus a fixed allowance.
    archive = str(tmp_path / "net.tar.xz")
    open(archive, "wb").write(lzma.compress(costly_headers(case)))
    if refused is not None:
        with time_limit(20), pytest.raises(ValueError) as error:
            opt.clean_filename(archive)
        assert re.fullmatch(f"Refusing to unpack tar archive {re.escape(shown(archive, 100))}: {refused}; nothing was "
                            "extracted", str(error.value))
        assert os.listdir(tmp_path) == ["net.tar.xz"]
        return
    assert opt.clean_filename(archive) == str(tmp_path / "net")
    if case.startswith("global"):
        assert len(os.listdir(tmp_path / "net" / "m")) == 1000
    else:
        entries = 4 + 21 * BLOCK_BOUND
        written = open(tmp_path / "net" / "w.bin", "rb").read()
        assert len(written) == (entries + 1) * 1024
        assert written[1024::1024] == sparse_data(entries) and written.count(0) == len(written) - entries


@pytest.mark.parametrize("count, member, options", [
    (40, lambda i: pax(regular(f"m/{i}"), {"comment": "c" * (512 << 10)}), {}),
    (20_000, lambda i: regular(f"m/{i}", b""),
     {"pax_headers": {"comment": "3364a99be4584606e89bc6f54b34e5ebbb23c421"}}),
    (4, lambda i: regular(f"m/{i}", b""), {"pax_headers": {"comment": "😀" + "c" * 1_040_000}}),
    (4, lambda i: pax(regular(f"m/{i}"), {"uname": "😀" + "u" * 1_040_000}), {}),
    (2, lambda i: pax(regular(f"m/{i}", b""), {"size": "0"}), {}),  # the least size there is
], ids=["40 members with a PAX record of 512 KiB", "20,000 members after a global header",
        "4 members after a global record of 4 MiB as held", "4 members with a PAX user name of 4 MiB as held",
        "2 members of a PAX size of 0"])
def test_headers_a_model_archive_may_hold_are_read(opt, tmp_path, count, member, options):
    # Far from the bounds: large PAX records, and the global header git writes into each archive it makes. A value
    # held in more than one place (a global record, which every member's copy of the records shares; a user name, a
    # member's attribute and one of its records) is held once: counted so, it stays within the bound.
    archive = write_tar(str(tmp_path / "net.tar.xz"), SAVED_MODEL + [member(i) for i in range(count)], "w:xz",
                        format=tarfile.PAX_FORMAT, **options)
    assert opt.clean_filename(archive) == str(tmp_path / "net")
    assert len(os.listdir(tmp_path / "net" / "m")) == count

def fresh_headers(count):
    """Headers of members of no data whose every field gives the reader a fresh object: long names, link names,
    owners and groups, and numbers in base 256."""
    for i in range(count):
        header = bytearray(512)
        header[0:99] = b"m/%097d" % i
        header[100:108] = b"0000644\0"
        header[108:116] = base256(10 ** 12 + i, 8)  # uid
        header[116:124] = base256(10 ** 12 + i, 8)  # gid
        header[124:136] = b"00000000000\0"
        header[136:148] = base256(2 ** 80 + i)  # mtime
        header[156:157] = tarfile.REGTYPE
        header[157:256] = b"l%098d" % i
        header[257:265] = b"ustar\x0000"
        header[265:296] = b"u%030d" % i
        header[297:328] = b"g%030d" % i
        header[329:337] = base256(10 ** 12 + i, 8)  # device numbers
        header[337:345] = base256(10 ** 12 + i, 8)
        yield bytes(with_checksum(header))


def held_headers(kind, count, records):
    """The bytes of an archive of `count` members of no data, after a global header of `records` records of 40
    characters (`kind` "global"), after git's global header ("git"), or whose headers give a fresh object for every
    field ("fresh"); then a link, which the unpack refuses once every header was read."""
    buffer = io.BytesIO()
    if kind == "fresh":
        buffer.write(b"".join(fresh_headers(count)))
        tar = tarfile.open(fileobj=buffer, mode="w", format=tarfile.USTAR_FORMAT)
    else:
        overall = ({"comment": "3364a99be4584606e89bc6f54b34e5ebbb23c421"} if kind == "git" else
                   {f"key{i:03d}": "v" * 40 for i in range(records)})
        tar = tarfile.open(fileobj=buffer, mode="w", format=tarfile.PAX_FORMAT, pax_headers=overall)
        for i in range(count):
            tar.addfile(tarfile.TarInfo(f"m/{i}"))
    tar.addfile(*special("link", tarfile.SYMTYPE, "x"))
    tar.close()
    return buffer.getvalue()


# Reads the archive named first, with Python's tar reader alone or (second argument "unpack") through the
# optimizer, and prints where the reader's members end (alone) or what the unpack said.
_HEADERS_READ = """
if sys.argv[2] == "alone":
    with tarfile.open(sys.argv[1]) as tar:
        tar.getmembers()
        print(tar.offset)
else:
    try:
        with contextlib.redirect_stdout(io.StringIO()):
            optimizer.clean_filename(sys.argv[1])
        print("read")
    except ValueError as error:
        print(error)
"""


def headers_held(archive, how):
    """How far a fresh process grows reading the archive's headers, by Python's tar reader "alone" (and the
    offset it ends at) or as the optimizer "unpack"s it (and what it said)."""
    setup = "import contextlib, io, sys, tarfile\n"
    if how == "unpack":
        setup += ("from quorvane_vqz.optimizer import QuorvaneOptimizer\n"
                  "optimizer = QuorvaneOptimizer.__new__(QuorvaneOptimizer)\n")
    growth, (said,) = resident_growth(setup, _HEADERS_READ, archive, how, timeout=300)
    return growth, said


@pytest.mark.parametrize("kind, count, records, read", [
    ("global", 20_000, 10, True),
    ("global", 60_000, 4, True),
    ("git", 100_000, 0, True),
    ("global", 500, 200, True),
    ("global", 10_000, 200, False),
    ("fresh", 200_000, 0, False),
], ids=["20,000 members after 10 global records", "60,000 members after 4 global records",
        "100,000 members after git's global header", "500 members after 200 global records",
        "10,000 members after 200 global records", "200,000 members of fresh objects"])
def test_what_the_members_hold_is_bounded_as_the_process_holds_it(tmp_path, kind, count, records, read):
    # The bound is twice the bytes the headers carry plus 16 MiB, against what the process holds of the members: the
    # member objects and every value of their own, a global header's records once (each member's copy of them
    # shares them). These archives, whose members the process alone holds within it, are read; the others are
    # refused (the count errs upward: the fresh objects come close to it) before the process grows past it.
    archive = str(tmp_path / "net.tar.gz")
    open(archive, "wb").write(gzip.compress(held_headers(kind, count, records), 1, mtime=0))
    held, end = headers_held(archive, "alone")
    bound = 2 * int(end) + (16 << 20)
    assert held < bound or not read, (held, bound)
    growth, said = headers_held(archive, "unpack")
    if read:
        assert said == (f"Refusing to unpack tar archive {shown(archive, 100)}: member 'link' is a symbolic link; "
                        "nothing was extracted")
    else:
        assert re.fullmatch(f"Refusing to unpack tar archive {re.escape(shown(archive, 100))}: {HELD}; nothing was "
                            "extracted", said), said
    assert growth < bound, (growth, bound)


def test_what_vetting_keeps_of_deep_paths_grows_with_their_bytes(tmp_path):
    # Each member needs every directory above it, on a way of its own here: kept as a path each, they would grow
    # with the square of the depth (166 MiB for these 200 paths 480 levels deep). The unpack stays within the bytes
    # the headers carry plus 16 MiB.
    names = [f"{i:05d}/" + "dddddd/" * 478 + "f" for i in range(200)]
    archive = write_tar(str(tmp_path / "net.tar.xz"), SAVED_MODEL + names, "w:xz", format=tarfile.PAX_FORMAT)
    with tarfile.open(archive) as tar:
        carried = sum(member.offset_data - member.offset for member in tar)
    growth, said = headers_held(archive, "unpack")
    assert said == "read"
    assert growth < carried + (16 << 20), (growth, carried)


def in_memory(value):
    """`value` as the process holds it: its size, as Python says, in the allocator's steps of 16 bytes."""
    return -(-sys.getsizeof(value) // 16) * 16


def held_by_reference(members, tables, reader):
    """What each member holds by a simpler rule than the unpack's: the member object, its places in two lists, and
    every object among its values (and in their lists, tuples and dicts) once, but for None, the booleans, the
    reader and the keys and values of the reader's table of global records as it stood for the member (`tables`)."""
    for member, table in zip(members, tables):
        seen = set()

        def held(value):
            if value is None or value is True or value is False or value is reader or id(value) in seen:
                return 0
            seen.add(id(value))
            items = [item for pair in value.items() if table.get(pair[0], held) is not pair[1] for item in pair] \
                if type(value) is dict else value if type(value) in (list, tuple) else []
            return in_memory(value) + sum(held(item) for item in items)

        yield in_memory(member) + 2 * struct.calcsize("P") + sum(held(getattr(member, slot, None))
                                                                 for slot in tarfile.TarInfo.__slots__)


# Records of a later global header, which the reader adds to its table: one replaces a record of the first.
LATER_RECORDS = {"comment": "x" * 100, "gk03": "y" * 50}
# Values each held by one member, on either side of what the interpreter keeps one of for all: the count takes each
# as the member's own, whatever the interpreter shares.
RARE = {3: {"uid": "-5"}, 4: {"uid": "-6"}, 5: {"uid": "256"}, 6: {"uid": "257"}, 7: {"gname": "\xff"},
        8: {"gname": "\u0100"}}
# The character of the upper half of Latin-1 this process holds least, the name of one more member.
RAREST = min(range(0x80, 0x100), key=lambda code: sys.getrefcount(chr(code)))


def measured_members(count, sparse_at):
    """An archive of `count` members of no data after a global header of 40 records, each with a PAX header of a name,
    an owner, a time and 80 small records, an old GNU sparse member among them, a rare value in a few and one of a type
    no other has; and after the first members, a global header of LATER_RECORDS."""
    overall = {"comment": "3364a99be4584606e89bc6f54b34e5ebbb23c421", "gk01": "v" * 20, "gk02": "w" * 300,
               **{f"g{k:03d}": "x" * k for k in range(37)}}
    parts = [tarfile.TarInfo.create_pax_global_header(dict(overall))]
    for i in range(count):
        if i == sparse_at:
            parts.append(old_gnu_sparse(3))
        if i == 2 * sparse_at:
            parts.append(tarfile.TarInfo.create_pax_global_header(dict(LATER_RECORDS)))
        info = tarfile.TarInfo(f"m/{i:05d}")
        info.type = tarfile.CONTTYPE if i == 10 else tarfile.REGTYPE
        info.pax_headers = {"path": f"dir/file_{i:05d}.bin", "uname": f"user{i:04d}", "mtime": "1700000000.5",
                            **{f"t{k:03d}": "" for k in range(80)}, **RARE.get(i, {})}
        if i == 9:
            info.pax_headers["gname"] = chr(RAREST)
        parts.append(info.tobuf(tarfile.PAX_FORMAT))
    return b"".join(parts) + bytes(1024), overall


def test_what_the_members_hold_is_counted_as_a_simpler_rule_counts_it(opt, tmp_path):
    # A simpler rule, which knows what the reader's table of global records keeps, must count what the members hold
    # the same as the unpack, byte for byte, at the member that passes the bound, and the bytes the headers carry up
    # to it. Each global header's records count once, and the table they are kept in as far as it grew past the
    # largest before.
    archive = str(tmp_path / "net.tar.gz")
    data, overall = measured_members(6000, 2)
    open(archive, "wb").write(gzipped(data))
    with pytest.raises(ValueError) as error:
        opt.clean_filename(archive)
    found = re.fullmatch(f"Refusing to unpack tar archive {re.escape(shown(archive, 100))}: its tar stream gives its "
                         r"members (\d+) bytes, as Python holds them, by byte (\d+), more than any model archive needs "
                         r"\(at most twice the (\d+) bytes its headers carry plus 8388608\); nothing was extracted",
                         str(error.value))
    assert found, str(error.value)
    held, at, carried = map(int, found.groups())
    with tarfile.open(archive) as tar:
        members, tables, starts = [], [], [0]
        while tar.next() is not None:
            members.append(tar.members[-1])
            starts.append(tar.offset)  # where the reader looks for the next member's headers
            tables.append((dict(tar.pax_headers), in_memory(tar.pax_headers)))
        held_so_far, largest, records = 0, in_memory({}), {}
        carried_so_far = 0
        for member, start, (table, size), own in zip(members, starts, tables,
                                                     held_by_reference(members, [t for t, _ in tables], tar)):
            if table != records:
                held_so_far += sum(in_memory(key) + in_memory(table[key]) for key in
                                   (overall if not records else LATER_RECORDS))
                held_so_far += max(0, size - largest)
                largest, records = max(largest, size), table
            held_so_far += own
            carried_so_far += member.offset_data - start  # the headers read for it
            if member.offset == at:
                break
            assert held_so_far <= 2 * carried_so_far + (8 << 20)
    named = {member.name: (member, table) for member, table in zip(members, tables)}
    assert [named[f"dir/file_{i:05d}.bin"][1][0] for i in (3, 4)] == [overall, {**overall, **LATER_RECORDS}]
    assert members[2].issparse()
    assert [named[f"dir/file_{i:05d}.bin"][0].uid for i in (3, 4, 5, 6)] == [-5, -6, 256, 257]
    assert named["dir/file_00010.bin"][0].type == tarfile.CONTTYPE
    assert (held, carried) == (held_so_far, carried_so_far)
    assert held > 2 * carried + (8 << 20)


def commented(length):
    """PAX records of a comment of `length` characters and 64 short records."""
    return pax_body(b"comment", b"c" * length) + b"".join(pax_body(b"k%02d" % i, b"%02d" % i) for i in range(64))


def at_the_bound(members, length):
    """A SavedModel, a global header of 200 records, `members` members of no data, then one with the PAX records of
    `commented`, and the end blocks; and where that last member stands. Each member holds more than twice what its
    headers carry, but for the comment, held once and carried in whole blocks."""
    head = bytes(tar_bytes(SAVED_MODEL, tarfile.USTAR_FORMAT))[:2048] + global_header(200, 40)
    plain = b"".join(header_block(tarfile.REGTYPE, 0, f"m/{i}") for i in range(members))
    last = extended_header(tarfile.XHDTYPE, commented(length)) + header_block(tarfile.REGTYPE, 0, "m/last")
    return head + plain + last + bytes(1024), len(head) + len(plain)


def test_members_that_hold_exactly_the_bound_are_read(opt, tmp_path):
    # The bound is kept to the byte: members that hold twice the bytes their headers carry plus 8 MiB are read, one
    # step of the allocator more is refused. A character more of the last member's comment is a byte more held, a
    # block more of its records 1 KiB more allowed.
    archive = str(tmp_path / "net.tar")

    def unpack(members, length):
        """The unpacked directory, or by how much the members pass the bound and where from the last member."""
        data, last = at_the_bound(members, length)
        open(archive, "wb").write(data)
        try:
            return opt.clean_filename(archive)
        except ValueError as error:
            found = re.search(r"its members (\d+) bytes, as Python holds them, by byte (\d+), more than any model "
                              r"archive needs \(at most twice the (\d+) bytes", str(error))
            assert found, str(error)
            held, at, carried = map(int, found.groups())
            return held - 2 * carried - (8 << 20), at - last

    _, behind = unpack(20_000, 16)  # passed by a member of no data: the last member takes its place
    members = 20_000 + behind // 512
    over, behind = unpack(members, 16)
    assert over > 0 and behind == 0
    blocks = lambda length: -(-len(commented(length)) // 512)
    length = next(n for n in range(16, HEADER_BOUND, 16)
                  if over + n - 16 == 1024 * (blocks(n) - blocks(16)) and blocks(n + 16) == blocks(n))
    assert unpack(members, length) == str(tmp_path / "net")
    assert unpack(members, length + 16) == (16, 0)


def streamed(archive, case):
    """Writes the .tar.xz of `case` to `archive` as it is made: 100 MiB of sparse map takes 15 KB. Its dictionary
    holds a member of 1 MiB, so that a member repeated costs next to nothing."""
    with lzma.open(archive, "wb", filters=[{"id": lzma.FILTER_LZMA2, "preset": 0, "dict_size": 4 << 20}]) as out:
        out.write(bytes(tar_bytes(SAVED_MODEL, tarfile.USTAR_FORMAT))[:2048])
        if case == "global PAX header of 100,000 records over 300 members":
            out.write(costly_headers(case)[2048:])
            return
        if case == "200 PAX headers of 1 MiB for one member":
            header = chained(1, HEADER_BOUND)
            for _ in range(200):
                out.write(header)
            out.write(bytes(tar_bytes(["after.pb"], tarfile.USTAR_FORMAT)))
            return
        if case == "100 GNU long names of 1 MB":
            # Bytes that are no UTF-8 are read as one character each, four bytes each beside one past 65535.
            name = "😀".encode() + b"\xff" * 1_000_000
            for i in range(100):
                out.write(extended_header(tarfile.GNUTYPE_LONGNAME, b"%d/" % i + name + b"\0", "././@LongLink"))
                out.write(header_block(tarfile.REGTYPE, 0, "x"))
            out.write(bytes(1024))
            return
        if case == "100 PAX comments of 1 MB":
            value = "😀".encode() + b"\xff" * 1_000_000  # decoded as the long names above
            length = len(value) + len(" comment=\n")
            length += len(str(length + len(str(length))))
            record = b"%d comment=%s\n" % (length, value)
            for i in range(100):
                out.write(extended_header(tarfile.XHDTYPE, record))
                out.write(header_block(tarfile.REGTYPE, 0, f"m/{i}"))
            out.write(bytes(1024))
            return
        if case == "6 global PAX records of 1 MB":
            # Half of each its keyword, each keyword its own: the reader keeps them all in its table of global records.
            # The last tips what they hold past the bound.
            text = "😀".encode() + b"\xff" * 500_000  # decoded as the long names above
            for i in range(6):
                out.write(extended_header(tarfile.XGLTYPE, pax_body(b"%d" % i + text, text)))
                out.write(header_block(tarfile.REGTYPE, 0, f"m/{i}"))
            out.write(bytes(1024))
            return
        if case == "sparse maps of 2,048 blocks over 100 members":
            member = old_gnu_sparse(BLOCK_BOUND)
            for _ in range(100):
                out.write(member)
            out.write(bytes(1024))
            return
        assert case == "old GNU sparse map of 200,000 extension blocks"
        info = tarfile.TarInfo("w.bin")
        info.type = tarfile.GNUTYPE_SPARSE
        header = bytearray(info.tobuf(tarfile.GNU_FORMAT))
        header[482] = 1
        out.write(bytes(with_checksum(header)))
        block = b"%011o\0%011o\0" % (1024, 1) * 21
        for _ in range(20):
            out.write((block + b"\1" + bytes(7)) * 10_000)
        out.write(bytes(1024))


@pytest.mark.parametrize("case, refused", [
    ("global PAX header of 100,000 records over 300 members", HELD),
    ("old GNU sparse map of 200,000 extension blocks", re.escape(MAP)),
    ("200 PAX headers of 1 MiB for one member", "whose extended headers hold 5242880 bytes in all"),
    ("100 GNU long names of 1 MB", HELD),
    ("100 PAX comments of 1 MB", HELD),
    ("6 global PAX records of 1 MB", HELD),
    ("sparse maps of 2,048 blocks over 100 members", HELD),
])
def test_costly_headers_are_refused_before_they_cost_memory(opt, tmp_path, case, refused):
    # A small .tar.xz whose headers would multiply to a GiB (the global records copied into each member), to
    # 300 MiB of sparse map entries or to 400 MiB of headers held at once: refused after a few MiB. The time limit
    # only guards against a hang: the sparse maps took 2.8 s at load 8 and 24 s at load 25.
    archive = str(tmp_path / "net.tar.xz")
    streamed(archive, case)
    assert os.path.getsize(archive) < 50_000
    tracemalloc.start()
    try:
        with time_limit(300), pytest.raises(ValueError, match=refused):
            opt.clean_filename(archive)
        peak = tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()
    assert peak < 40 << 20
    assert os.listdir(tmp_path) == ["net.tar.xz"]


def chained(count, size, kind=tarfile.XHDTYPE):
    """`count` extended headers of `kind` in a row, each of `size` bytes."""
    data = pax_record("comment", size) if kind == tarfile.XHDTYPE else b"n" * (size - 1) + b"\0"
    name = "././@LongLink" if kind == tarfile.GNUTYPE_LONGNAME else "././@PaxHeader"
    return extended_header(kind, data, name) * count


CHAIN = "its tar stream holds a member at byte 2048"


@pytest.mark.parametrize("count, size, kind, refused", [
    (4, HEADER_BOUND, tarfile.XHDTYPE, None),
    (5, HEADER_BOUND, tarfile.XHDTYPE, " whose extended headers hold 5242880 bytes in all, more than any model archive "
                                       "needs (at most 4194304 bytes)"),
    (5, HEADER_BOUND, tarfile.GNUTYPE_LONGNAME, " whose extended headers hold 5242880 bytes in all, more than any "
                                                "model archive needs (at most 4194304 bytes)"),
    (63, 100, tarfile.XHDTYPE, None),
    (64, 100, tarfile.XHDTYPE, " with more than 64 headers, more than any model archive needs"),
    (2000, 100, tarfile.XHDTYPE, " with more than 64 headers, more than any model archive needs"),
], ids=["4 PAX headers of 1 MiB", "5 PAX headers of 1 MiB", "5 GNU long names of 1 MiB", "64 headers", "65 headers",
        "2,000 headers"])
def test_headers_of_one_member_are_bounded_in_all(opt, tmp_path, count, size, kind, refused):
    # The reader holds each extended header of a member, and a frame for it, until it reaches the member's own:
    # their sizes in all and their number are bounded, not only each one (2,000 of them ran out of stack).
    archive = str(tmp_path / "net.tar.gz")
    head = bytes(tar_bytes(SAVED_MODEL, tarfile.USTAR_FORMAT))[:2048]
    open(archive, "wb").write(gzip.compress(head + chained(count, size, kind) + bytes(tar_bytes(["after.pb"])), 1,
                                              mtime=0))
    if refused is None:
        assert opt.clean_filename(archive) == str(tmp_path / "net")
        assert sorted(os.listdir(tmp_path / "net")) == ["after.pb", "saved_model.pb", "variables"]
    else:
        refusal(opt, archive, None, CHAIN + refused)


def base256(value, width=12):
    """`value` as a base-256 number field of `width` bytes, as GNU tar writes what octal cannot hold."""
    return bytes([0xFF if value < 0 else 0x80]) + (value % 256 ** (width - 1)).to_bytes(width - 1, "big")


def sized(header, size):
    """The 512-byte `header` stating `size` in base 256."""
    header = bytearray(header)
    header[124:136] = base256(size)
    return bytes(with_checksum(header))


HEAD = bytes(tar_bytes(SAVED_MODEL, tarfile.USTAR_FORMAT))[:2048]  # a SavedModel's two members, no end blocks
BACK = "its tar stream is damaged at byte {} (a member whose size leads back before its data)"


def map_past_its_size():
    """A GNU 1.0 sparse member whose header states no data, though its map, read from its data, takes a block: the
    reader would look for the next header inside the map."""
    data = bytearray(tar_bytes([gnu_map(1)]))
    at = data.index(b"ustar", 512) - 257  # the member's own header, after its PAX header
    data[at:at + 512] = sized(data[at:at + 512], 0)
    return bytes(data)


@pytest.mark.parametrize("data, at", [
    (lambda: sized(header_block(tarfile.REGTYPE, 0, "w.bin"), -1024) + bytes(2048), 0),
    (lambda: HEAD + sized(header_block(tarfile.REGTYPE, 0, "w.bin"), -1024) + bytes(2048), 2048),
    (lambda: HEAD + sized(header_block(b"Z", 0, "w.bin"), -4096) + bytes(2048), 2048),  # a type the reader skips
    (lambda: HEAD + bytes(tar_bytes([pax(regular("w.bin"), {"size": "-1536"}), "after.pb"])), 2048),
    # -1 rounds to no block at all: the reader would look for the next header in the member's own data
    (lambda: HEAD + sized(header_block(tarfile.REGTYPE, 0, "w.bin"), -1) + bytes(2048), 2048),
    (lambda: HEAD + bytes(tar_bytes([pax(regular("w.bin"), {"size": "-1"}), "after.pb"])), 2048),
    # the member's own header, at 3072, after its PAX header: the member starts at its first header
    (lambda: HEAD + bytes(tar_bytes([pax(regular("w.bin", b""), {"comment": "c"})]))[:1024]
     + sized(header_block(tarfile.REGTYPE, 0, "w.bin"), -1024) + bytes(2048), 2048),
    (lambda: HEAD + map_past_its_size(), 2048),
], ids=["first member", "later member", "member of an unknown type", "PAX size", "size -1", "PAX size -1",
        "header after a PAX header", "sparse map past its size"])
def test_a_size_that_leads_the_reader_back_is_refused_at_once(opt, tmp_path, data, at):
    # The reader looks for the next header where a member's data ends: a negative size sends it back to headers it
    # read, for ever, or before the file's start.
    archive = str(tmp_path / "net.tar.gz")
    open(archive, "wb").write(gzipped(data()))
    with time_limit(20):
        refusal(opt, archive, None, BACK.format(at))


@pytest.mark.parametrize("kind, name", [
    (tarfile.XHDTYPE, "a PAX header"), (tarfile.XGLTYPE, "a global PAX header"),
    (tarfile.GNUTYPE_LONGNAME, "a GNU long name header"), (tarfile.GNUTYPE_LONGLINK, "a GNU long link name header"),
])
@pytest.mark.parametrize("size", [-1024, -2 ** 63 - 1])
def test_an_extended_header_of_a_negative_size_is_refused_before_it_is_read(opt, tmp_path, kind, name, size):
    # Read as it states, it would read the rest of the stream into memory.
    archive = str(tmp_path / "net.tar.xz")
    open(archive, "wb").write(lzma.compress(HEAD + sized(header_block(kind, 0), size) + bytes(tar_bytes(["a.pb"]))))
    refusal(opt, archive, None, f"its tar stream is damaged at byte 2048 ({name} of {size} bytes)")


DIGITS = "its tar stream holds a PAX header at byte 2048 that holds a run of more than 64 digits"
UNREADABLE = "its tar stream holds a PAX header at byte 2048 that holds a record that cannot be read"
AFTER_RECORDS = "its tar stream holds a PAX header at byte 2048 that holds bytes other than NUL after its records"


@pytest.mark.parametrize("records, refused", [
    (b"76 comment=" + b"1" * 64 + b"\n", None),
    (b"80 comment=" + b"1" * 65 + b"x" * 3 + b"\n", DIGITS),
    (b"192013 comment=" + b"1" * 192_000 + b"\n", DIGITS),  # a minute and more on older Pythons' tar readers
    (b"9" * 65, DIGITS),
    (b"19 comment=short\n", UNREADABLE),  # shorter than it states
    (b"17 comment=long\n", UNREADABLE),  # longer
    (b"16 comment-none\n", UNREADABLE),
    (b"5 =x\n", UNREADABLE),
    (b"00000000000000000025 a=b\n", None),  # a length of 20 digits
    (b"000000000000000000026 a=b\n", UNREADABLE),  # 21
    (b"0 a=b\n", UNREADABLE),
    (b"12 path=a.pb\ngarbage", UNREADABLE),
    (b"13\tpath=a.pb\n", UNREADABLE),  # older readers stop at it, newer ones refuse it
    (b"x" * 497 + b"16 comment=x\n", UNREADABLE),  # the last record one byte past the header's block
    (b"18446744073709551621 a=b\n", UNREADABLE),  # a length of 20 digits that wraps to 5 past 2**64
    (b"", None),  # a header of no records, which every reader reads
    (b"20 comment=sound.pb\n" + bytes(100), None),  # NUL after the records within the stated size
    (b"5 a=\n\0" + b"1 hdrcharset=a" * 8000, AFTER_RECORDS),  # a minute on older readers, which search it
    (b"20 comment=sound.pb\n\0\0x", AFTER_RECORDS),
    # GNU sparse 0.0 entries: older readers skip one that is no run of digits and pair the rest anew, newer ones raise
    (b"22 GNU.sparse.size=10\n26 GNU.sparse.numblocks=1\n23 GNU.sparse.offset=x\n26 GNU.sparse.numbytes=12\n",
     UNREADABLE),
    (b"24 GNU.sparse.numbytes=\n", UNREADABLE),
    (b"23 GNU.sparse.offset=0\n26 GNU.sparse.numbytes=12\n", None),
], ids=["64 digits", "65 digits", "192,000 digits", "65 digits of a length", "record cut short", "record too long",
        "no keyword", "empty keyword", "length of 20 digits", "length of 21 digits", "length 0",
        "garbage after the records", "no space after the length", "record one byte past the header",
        "length that wraps at 20 digits", "no records", "NUL after the records", "records searched after a NUL",
        "a byte after NUL padding", "sparse offset of no digits", "empty sparse length", "sparse entry of digits"])
def test_pax_records_are_read_alike_on_every_python_and_in_linear_time(opt, tmp_path, records, refused):
    # Older Pythons' tar readers take time quadratic in a run of digits and pass over what follows records that
    # cannot be read; newer ones refuse those. Every record must read as the newer readers read it, and no run of
    # digits may be longer than any model archive needs.
    archive = str(tmp_path / "net.tar.xz")
    open(archive, "wb").write(lzma.compress(HEAD + extended_header(tarfile.XHDTYPE, records)
                                            + bytes(tar_bytes(["after.pb"], tarfile.USTAR_FORMAT))))
    assert os.path.getsize(archive) < 2000
    with time_limit(10):
        if refused is None:
            assert opt.clean_filename(archive) == str(tmp_path / "net")
            assert sorted(os.listdir(tmp_path / "net")) == ["after.pb", "saved_model.pb", "variables"]
        else:
            refusal(opt, archive, None, refused)


def readable_records(data):
    """Whether a PAX header's records (as read, in whole blocks) read as current Pythons read them and as older ones
    search them: "LENGTH KEYWORD=VALUE\\n" of the length it states, which has 1 to 20 digits, up to the first NUL,
    and after it nothing but NUL."""
    at = 0
    while at < len(data) and data[at] != 0:
        match = re.match(rb"([0-9]{1,20}) ", data[at:])
        if not match or int(match.group(1)) < 5 or at + int(match.group(1)) > len(data):
            return False
        record = data[at:at + int(match.group(1))]
        keyword, equals, _ = record[match.end():-1].partition(b"=")
        if not keyword or not equals or record[-1:] != b"\n":
            return False
        at += len(record)
    return data[at:].count(0) == len(data) - at


def generated_records(rng):
    """PAX records as a writer makes them, some spoilt as a damaged or hostile archive has them."""
    records = []
    for _ in range(rng.randrange(1, 4)):
        body = b" %s=%s\n" % (rng.choice([b"comment", b"a", b"x.y", b"=", b""]), b"v" * rng.choice([0, 1, 90, 600]))
        length = len(body) + len(str(len(body)))
        length += len(str(length)) - len(str(len(body)))
        record = b"%d%s" % (length, body)
        spoil = rng.randrange(8)
        if spoil == 0:
            record = b"%d%s" % (length + rng.choice([-1, 1]), body)
        elif spoil == 1:
            record = record[:-1] + b"x"
        elif spoil == 2:
            record = b"0" * rng.choice([19 - len(str(length)), 20 - len(str(length)), 21 - len(str(length))]) + record
        records.append(record)
    return b"".join(records) + rng.choice([b"", b"", b"\0\0", b"junk", b"\n", b"\0junk", b"\0" * 600 + b"\n"])


def test_pax_records_are_refused_exactly_where_current_pythons_refuse_them(opt, tmp_path):
    # Generated records, wherever their header stands, checked against the rule above: a record spoilt anywhere, or
    # anything but NUL after the records, is refused, and only such.
    rng = random.Random(7)
    seen = set()
    for case in range(300):
        data = generated_records(rng)
        where = rng.choice(PLACES)
        archive = str(tmp_path / f"{case}.tar")
        whole, offset = placed(data, where)
        open(archive, "wb").write(whole)
        block = data + bytes(-len(data) % 512)
        try:
            opt.clean_filename(archive)
            refused = False
        except ValueError as error:
            message = str(error).replace(f" at byte {offset} ", " at byte 2048 ")
            assert UNREADABLE in message or AFTER_RECORDS in message, (data, where, str(error))
            refused = True
        assert refused == (not readable_records(block)), (data, where)
        seen.add((refused, where))
        shutil.rmtree(tmp_path / str(case), ignore_errors=True)
    assert seen == {(refused, where) for refused in (True, False) for where in PLACES}


def pax_body(key, value):
    """A PAX record of `key` and `value` whose length is stated right."""
    body = b" %s=%s\n" % (key, value)
    length = len(body) + len(str(len(body)))
    return b"%d%s" % (length + len(str(length)) - len(str(len(body))), body)


PLACES = ["first header", "after a member", "global header", "first header, global", "after a global header",
          "before a PAX header", "before a GNU long name", "after a GNU long name"]


def placed(records, where):
    """The bytes of an archive whose PAX header of `records` stands `where`, among sound headers, and the offset of
    that header."""
    after = bytes(tar_bytes(["saved_model.pb"], tarfile.USTAR_FORMAT))
    sound = extended_header(tarfile.XGLTYPE, pax_body(b"comment", b"sound.pb"))
    long_name = extended_header(tarfile.GNUTYPE_LONGNAME, b"long.pb\0", "././@LongLink")
    local, overall = extended_header(tarfile.XHDTYPE, records), extended_header(tarfile.XGLTYPE, records)
    return {
        "first header": (local + after, 0),
        "after a member": (HEAD + local + after, 2048),
        "global header": (HEAD + overall + after, 2048),
        "first header, global": (overall + after, 0),
        "after a global header": (HEAD + sound + local + after, 2048 + len(sound)),
        "before a PAX header": (HEAD + overall + extended_header(tarfile.XHDTYPE, pax_body(b"path", b"a.pb")) + after,
                                2048),
        "before a GNU long name": (HEAD + local + long_name + after, 2048),
        "after a GNU long name": (HEAD + long_name + local + after, 2048 + len(long_name)),
    }[where]


BODIES = {
    "96,000 digits": (pax_body(b"comment", b"1" * 96_000), "holds a run of more than 64 digits"),
    "hdrcharset after a NUL": (b"5 a=\n\0" + b"1 hdrcharset=a" * 8000, "holds bytes other than NUL after its records"),
    "a record cut short": (b"19 comment=short\n", "holds a record that cannot be read"),
    "no space after a length": (b"13\tpath=a.pb\n", "holds a record that cannot be read"),
    "no records": (b"", None),
    "sound records": (pax_body(b"comment", b"x" * 500), None),
}


@pytest.mark.parametrize("where", PLACES)
@pytest.mark.parametrize("body", list(BODIES))
def test_a_pax_header_is_checked_whole_wherever_it_stands(opt, tmp_path, body, where):
    # The tar readers of older Pythons take time quadratic in a run of digits or in what a header holds after a NUL,
    # and pass over records that newer ones refuse: wherever its header stands, the first of an archive too, a body is
    # checked whole, at once, and read alike on every Python.
    records, refused = BODIES[body]
    whole, offset = placed(records, where)
    archive = str(tmp_path / "net.tar.xz")
    open(archive, "wb").write(lzma.compress(whole))
    assert os.path.getsize(archive) < 2000
    with time_limit(5):
        if refused is None:
            assert opt.clean_filename(archive) == str(tmp_path / "net")
        else:
            refusal(opt, archive, None, f"its tar stream holds a PAX header at byte {offset} that {refused}")


def in_two_reads(read_pax):
    """The reader's _proc_pax, reading what it reads in two pieces."""
    def read(self, tar):
        whole = tar.fileobj
        tar.fileobj = types.SimpleNamespace(read=lambda size: whole.read(size // 2) + whole.read(size - size // 2),
                                            tell=whole.tell, seek=whole.seek)
        try:
            return read_pax(self, tar)
        finally:
            tar.fileobj = whole
    return read


def from_a_file_of_its_own(read_pax):
    """The reader's _proc_pax, reading the records and the headers after them from the archive opened again."""
    def read(self, tar):
        whole = tar.fileobj
        with open(tar.name, "rb") as file:
            file.seek(whole.tell())
            tar.fileobj = file
            try:
                return read_pax(self, tar)
            finally:
                tar.fileobj = whole
                whole.seek(file.tell())
    return read


def a_block_more(read_pax):
    """The reader's _proc_pax, reading a block more than it asks for."""
    def read(self, tar):
        whole = tar.fileobj
        tar.fileobj = types.SimpleNamespace(read=lambda size: whole.read(size + 512), tell=whole.tell, seek=whole.seek)
        try:
            return read_pax(self, tar)
        finally:
            tar.fileobj = whole
    return read


@pytest.mark.parametrize("where", PLACES)
@pytest.mark.parametrize("reader, records", [
    (in_two_reads, pax_body(b"comment", b"sound.pb")),
    (from_a_file_of_its_own, pax_body(b"comment", b"sound.pb")),
    (from_a_file_of_its_own, b""),
    (a_block_more, b""),
], ids=["in two reads", "from a file of its own", "none from a file of its own", "none and a block more"])
def test_pax_records_read_otherwise_than_whole_are_refused(opt, tmp_path, monkeypatch, where, reader, records):
    # Records the reader read in pieces would pass the check piece by piece, each of them sound, and records read
    # where the check does not see them would pass unchecked: a reader that does not read them whole, where the
    # check does, is refused at the first PAX header it reads so, wherever it stands and whatever stands after it.
    monkeypatch.setattr(tarfile.TarInfo, "_proc_pax", reader(tarfile.TarInfo._proc_pax))
    whole, offset = placed(records, where)
    if where == "after a global header":
        offset = 2048  # the global header is the first read so
    archive = str(tmp_path / "net.tar")
    open(archive, "wb").write(whole)
    refusal(opt, archive, None, f"its tar stream holds a PAX header at byte {offset} that is read in a way that cannot "
                                "be checked")


def refused_archives(tmp_path):
    """Archives refused while their headers are read, one for each bound: the files and what refuses them."""
    cases = {
        "headers": (HEAD + chained(65, 100) + bytes(tar_bytes(["after.pb"])), "with more than 64 headers"),
        "extended": (HEAD + chained(5, HEADER_BOUND) + bytes(tar_bytes(["after.pb"])), "5242880 bytes in all"),
        "sparse map": (HEAD + old_gnu_sparse(BLOCK_BOUND + 1) + bytes(1024), "run past 2048 blocks"),
        "held": (costly_headers("global PAX header of 100,000 records over 300 members"), "as Python holds them"),
        "digits": (HEAD + extended_header(tarfile.XHDTYPE, b"80 comment=" + b"1" * 68 + b"\n"), "run of more than"),
        "size": (HEAD + sized(header_block(tarfile.REGTYPE, 0, "w.bin"), -1024) + bytes(2048), "leads back"),
    }
    for case, (data, refused) in cases.items():
        path = tmp_path / f"{case}.tar.xz"
        path.write_bytes(lzma.compress(data, preset=0))
        yield str(path), refused


def test_a_refused_archive_is_let_go(opt, tmp_path):
    # A refusal holds nothing of the reader: a service that checks uploaded models refuses many.
    def readers():
        gc.collect()
        return sum(isinstance(thing, tarfile.TarFile) for thing in gc.get_objects())

    before = readers()
    for _ in range(5):
        for archive, refused in refused_archives(tmp_path):
            with pytest.raises(ValueError, match=refused):
                opt.clean_filename(archive)
    assert readers() == before


class ReadsPast(io.FileIO):
    """A plain archive whose reads starting at or past `good` bytes fail with `error`."""

    def __init__(self, name, good, error):
        super().__init__(name)
        self.good, self.error = good, error

    def read(self, size=-1):
        if self.tell() >= self.good:
            raise self.error
        return super().read(size)


def reading_fails_past(monkeypatch, good, error, opened=None):
    """The module's tar reader reading through ReadsPast; each reader it opens is added to `opened`."""
    def open_reader(name, **options):
        tar = tarfile.open(fileobj=ReadsPast(name, good, error), **options)
        return (opened if opened is not None else []).append(tar) or tar

    monkeypatch.setattr(optimizer_module, "tarfile", types.SimpleNamespace(is_tarfile=tarfile.is_tarfile,
                                                                           open=open_reader))


# A SavedModel's two members, then a member with a PAX header: its block at 2048, its records at 2560.
@pytest.mark.parametrize("good, at", [(0, ""), (1024, ""), (2560, " at byte 2048")],
                         ids=["first header", "a later header", "a PAX header's records"])
def test_memory_running_out_while_reading_headers_is_the_archives_refusal(opt, tmp_path, monkeypatch, good, at):
    # Under an address-space limit, what the reader holds may exhaust memory anywhere: a MemoryError, which says
    # nothing, is refused in one line naming the archive.
    archive = str(tmp_path / "net.tar")
    open(archive, "wb").write(tar_bytes(SAVED_MODEL + [pax(regular("w.bin"), {"comment": "c"})]))
    opened = []
    reading_fails_past(monkeypatch, good, MemoryError(), opened)
    refusal(opt, archive, None, f"reading its headers{at} ran out of memory")
    assert all(tar.members == [] for tar in opened)  # let go first, so that the refusal can be made


def _grown():
    block = bytearray(1 << 10)  # a block of its own, not one of the small blocks Python keeps together
    block *= 1 << 52


# Requests for more memory than any machine has, of each kind Python makes: a new block, one of zeros, a block made
# larger (of objects), and a block of its own general memory (a list's items).
ALLOCATIONS = {
    "malloc": lambda: bytearray(1 << 60),
    "calloc": lambda: bytes(1 << 60),
    "realloc": _grown,
    "list": lambda: [None] * (1 << 58),
}


def an_allocation_fails(kind="malloc"):
    """An allocation of `kind` fails, as one does where memory runs out, and the MemoryError is let go, as code that
    can do without the memory would."""
    with contextlib.suppress(MemoryError):
        ALLOCATIONS[kind]()


def failing_at(function, fail):
    """`function`, calling `fail()` before it runs."""
    def failing(*args, **kwargs):
        fail()
        return function(*args, **kwargs)
    return failing


def _memory_fails(where, how):
    """Patches what runs at `where` to let an allocation of the kind `how` fail there, to raise MemoryError, or to call
    `how`."""
    def fail():
        if how == "raised":
            raise MemoryError()
        if callable(how):
            return how()
        an_allocation_fails(how)

    def patch(monkeypatch):
        if where == "reading a PAX header":
            monkeypatch.setattr(tarfile.TarInfo, "_proc_pax", failing_at(tarfile.TarInfo._proc_pax, fail))
        elif where == "reading the last header":
            read = tarfile.TarInfo._proc_builtin
            monkeypatch.setattr(tarfile.TarInfo, "_proc_builtin",
                                lambda self, tar: (self.name == "w.bin" and fail(), read(self, tar))[1])
        elif where == "reading the end of the archive":
            read = tarfile.TarFile.next
            monkeypatch.setattr(tarfile.TarFile, "next", lambda tar: read(tar) or fail())
        elif where == "checking the members":
            monkeypatch.setattr(os.path, "commonpath", failing_at(os.path.commonpath, fail))
        else:  # unpacking them
            monkeypatch.setattr(os, "mkdir", failing_at(os.mkdir, fail))
    return patch


# SAVED_MODEL's two members, then "w.bin": with a PAX header, its block at 2048; without one, its own header at 2048.
@pytest.mark.parametrize("where, pax_header, said", [
    ("reading a PAX header", True, "reading its headers at byte 2048"),
    ("reading the last header", False, "reading its headers at byte 2048"),
    ("reading the end of the archive", False, "reading its headers"),
    ("checking the members", False, "checking it"),
    ("unpacking them", False, "unpacking it"),
])
def test_memory_that_runs_out_is_the_archives_refusal_where_it_ran_out(opt, tmp_path, monkeypatch, where,
                                                                        pax_header, said):
    # A MemoryError met while the archive is read, checked or unpacked is its refusal, naming where, and leaves
    # nothing behind: the same archive unpacks once there is memory again.
    archive = str(tmp_path / "net.tar")
    last = pax(regular("w.bin"), {"comment": "c"}) if pax_header else regular("w.bin")
    open(archive, "wb").write(tar_bytes(SAVED_MODEL + [last]))
    _memory_fails(where, "raised")(monkeypatch)
    refusal(opt, archive, None, f"{said} ran out of memory")
    monkeypatch.undo()
    assert opt.clean_filename(archive) == str(tmp_path / "net")


def _little_room_left(kind):
    """Lowers the soft limit `kind` (on the address space or on data) to 4 MiB past what the process holds of it: less
    than the unpack keeps free to unwind in, more than it needs to refuse. Gives the limit to put back."""
    counted = {"RLIMIT_AS": "VmSize:", "RLIMIT_DATA": "VmData:"}[kind]
    with open("/proc/self/status") as status:
        held = next(int(line.split()[1]) << 10 for line in status if line.startswith(counted))
    limit = resource.getrlimit(getattr(resource, kind))
    resource.setrlimit(getattr(resource, kind), (held + (4 << 20), limit[1]))
    return kind, limit


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="limits the memory of a Linux process")
@pytest.mark.parametrize("where, kind, said", [
    ("reading a PAX header", "RLIMIT_AS", "reading its headers at byte 2048"),  # the member's first header
    ("reading a PAX header", "RLIMIT_DATA", "reading its headers at byte 2048"),
    ("checking the members", "RLIMIT_AS", "checking it"),
    ("unpacking them", "RLIMIT_AS", "unpacking it"),
])
def test_room_running_short_refuses_the_archive_before_its_next_step(opt, tmp_path, monkeypatch, where, kind, said):
    # Where the room kept free runs short, the next header, member checked or member unpacked is not begun: the
    # interpreter may not be able to unwind a MemoryError raised there.
    archive = str(tmp_path / "net.tar")
    open(archive, "wb").write(tar_bytes(SAVED_MODEL + [pax(regular("w.bin"), {"comment": "c"})]))
    limits = []
    _memory_fails(where, lambda: limits or limits.append(_little_room_left(kind)))(monkeypatch)
    try:
        refusal(opt, archive, None, f"{said} ran out of memory")
    finally:
        for name, limit in limits:
            resource.setrlimit(getattr(resource, name), limit)
    assert limits
    monkeypatch.undo()
    assert opt.clean_filename(archive) == str(tmp_path / "net")


@pytest.mark.parametrize("where, how", [("reading a PAX header", "malloc"), ("reading the last header", "calloc"),
                                        ("reading the end of the archive", "realloc"),
                                        ("checking the members", "list"), ("unpacking them", "malloc")])
def test_an_allocation_that_fails_and_is_let_go_is_not_the_archives(opt, tmp_path, monkeypatch, where, how):
    # Code that does without the memory it could not have (another thread's, the reader's own) goes on, and so does
    # the unpack: nothing of the process's but its own MemoryError refuses an archive.
    archive = str(tmp_path / "net.tar")
    open(archive, "wb").write(tar_bytes(SAVED_MODEL + [pax(regular("w.bin"), {"comment": "c"})]))
    _memory_fails(where, how)(monkeypatch)
    assert opt.clean_filename(archive) == str(tmp_path / "net")


def test_another_threads_memory_errors_leave_a_sound_archive_unpacked(opt, tmp_path):
    archive = str(tmp_path / "net.tar.xz")
    open(archive, "wb").write(lzma.compress(bytes(tar_bytes(SAVED_MODEL + [f"m{i}.bin" for i in range(200)]))))
    done = threading.Event()

    def failing():
        while not done.is_set():
            an_allocation_fails(random.choice(sorted(ALLOCATIONS)))

    thread = threading.Thread(target=failing)
    thread.start()
    try:
        for _ in range(5):
            assert opt.clean_filename(archive) == str(tmp_path / "net")
    finally:
        done.set()
        thread.join()


# The first member's header and data, then the second member's header at 1024 and its data; the end-of-archive
# blocks at 2048.
@pytest.mark.parametrize("good", [1024, 2048 + 512], ids=["between two members' headers", "past the last member"])
def test_read_error_past_the_last_member_names_the_archive(opt, tmp_path, monkeypatch, good):
    # The reader has read the headers before `good` (for the last row every header and the first end-of-archive
    # block); reading on fails as a failing disk does.
    archive = str(tmp_path / "net.tar")
    open(archive, "wb").write(tar_bytes(SAVED_MODEL, tarfile.USTAR_FORMAT))
    reading_fails_past(monkeypatch, good, OSError(errno.EIO, "Input/output error"))
    with pytest.raises(OSError) as error:
        opt.clean_filename(archive)
    assert type(error.value) is OSError and error.value.errno == errno.EIO
    assert error.value.filename == archive
    assert os.listdir(tmp_path) == ["net.tar"]


# Unpacks the archive named first with the address space limited to what the process holds plus the MiB named
# second, and prints what the unpack said.
_UNPACK_IN_LITTLE_MEMORY = """
import contextlib, io, resource, sys
from quorvane_vqz.optimizer import QuorvaneOptimizer
optimizer = QuorvaneOptimizer.__new__(QuorvaneOptimizer)
with open("/proc/self/status") as status:
    held = next(int(line.split()[1]) << 10 for line in status if line.startswith("VmSize:"))
resource.setrlimit(resource.RLIMIT_AS, (held + (int(sys.argv[2]) << 20), resource.RLIM_INFINITY))
for _ in range(int(sys.argv[3]) if len(sys.argv) > 3 else 1):
    try:
        with contextlib.redirect_stdout(io.StringIO()):
            optimizer.clean_filename(sys.argv[1])
    except ValueError as error:
        print(error)
"""


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="limits the memory of a Linux process")
@pytest.mark.parametrize("headroom, said", [(56, "reading its headers at byte 2048 ran out of memory"),
                                            (100, "member 'link' is a symbolic link")])
def test_room_kept_before_an_extended_header_grows_with_its_size(tmp_path, headroom, said):
    # A PAX header of 1 MiB may take the reader 64 MiB (many short records) beside the 8 MiB kept free: with less
    # room it is not read, however little its one record would take; with more it is.
    archive = str(tmp_path / "net.tar")
    records = pax_body(b"comment", b"c" * (HEADER_BOUND - 17))
    link = special("link", tarfile.SYMTYPE, "x")[0].tobuf(tarfile.USTAR_FORMAT)
    open(archive, "wb").write(bytes(tar_bytes(SAVED_MODEL, tarfile.USTAR_FORMAT))[:2048] +
                              extended_header(tarfile.XHDTYPE, records) + link + bytes(1024))
    result = subprocess.run([sys.executable, "-c", _UNPACK_IN_LITTLE_MEMORY, archive, str(headroom)],
                            capture_output=True, text=True, timeout=120)
    assert (result.returncode, result.stderr) == (0, "")
    assert result.stdout == f"Refusing to unpack tar archive {shown(archive, 100)}: {said}; nothing was extracted\n"


@pytest.fixture(scope="module")
def many_members(tmp_path_factory):
    """A .tar.xz of 120,000 members of no data, then a link, which the unpack refuses once all were read."""
    archive = str(tmp_path_factory.mktemp("many") / "net.tar.xz")
    with lzma.open(archive, "wb", preset=1) as out:
        for i in range(120_000):
            out.write(tarfile.TarInfo(f"m/{i}").tobuf(tarfile.USTAR_FORMAT))
        out.write(special("link", tarfile.SYMTYPE, "x")[0].tobuf(tarfile.USTAR_FORMAT) + bytes(1024))
    return archive


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="limits the memory of a Linux process")
def test_a_file_that_is_no_tar_archive_passes_on_with_no_room_to_unpack_one(tmp_path):
    # With little room left, only a tar archive is refused: a model file goes on to its import.
    model = str(tmp_path / "net.onnx")
    open(model, "wb").write(b"no tar archive" * 100)
    result = subprocess.run([sys.executable, "-c", _UNPACK_IN_LITTLE_MEMORY, model, "2"], capture_output=True,
                            text=True, timeout=120)
    assert (result.returncode, result.stdout, result.stderr) == (0, "", "")


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="limits the memory of a Linux process")
def test_an_unpack_leaves_no_memory_behind(tmp_path):
    # Twenty unpacks in a row under a limit each end as the first: none keeps memory the next would miss.
    archive = str(tmp_path / "net.tar")
    open(archive, "wb").write(tar_bytes(SAVED_MODEL + [special("link", tarfile.SYMTYPE, "x")]))
    result = subprocess.run([sys.executable, "-c", _UNPACK_IN_LITTLE_MEMORY, archive, "12", "20"],
                            capture_output=True, text=True, timeout=120)
    assert (result.returncode, result.stderr) == (0, "")
    assert result.stdout == (f"Refusing to unpack tar archive {shown(archive, 100)}: member 'link' is a symbolic link; "
                             "nothing was extracted\n") * 20


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="limits the memory of a Linux process")
# From no room to read at all, through running out while the headers are read or checked, to room enough.
@pytest.mark.parametrize("headroom", [1, 2, 4, 8, 12, 20, 28, 40, 56, 64, 72])
def test_running_out_of_memory_anywhere_in_an_unpack_is_a_refusal(many_members, headroom):
    # Where memory runs out, the tar reader and the checks after it fail anywhere, in C++ or in Python code, which
    # the interpreter may not unwind at all once nothing is left. At any limit the unpack ends at once in one line
    # naming the archive: running out of memory, or what it refuses once it has room.
    result = subprocess.run([sys.executable, "-c", _UNPACK_IN_LITTLE_MEMORY, many_members, str(headroom)],
                            capture_output=True, text=True, timeout=300)
    assert (result.returncode, result.stderr) == (0, "")
    name = re.escape(shown(many_members, 100))
    assert re.fullmatch(rf"Refusing to unpack tar archive {name}: ((reading its headers( at byte \d+)?|checking it)"
                        rf" ran out of memory|member 'link' is a symbolic link); nothing was extracted\n",
                        result.stdout), result.stdout


# What tar readers of one release or another raise while they read a member's headers.
READER_ERRORS = [tarfile.InvalidHeaderError("invalid offset"), tarfile.ReadError("unexpected end of data"),
                 ValueError("invalid literal for int()"), OverflowError("cannot fit 'int'"), KeyError("size"),
                 UnicodeDecodeError("utf-8", b"\xff", 0, 1, "invalid start byte"), IndexError("list index"),
                 OSError("bad header")]  # no errno: no failure of the file system


@pytest.mark.parametrize("error", READER_ERRORS, ids=lambda error: type(error).__name__)
@pytest.mark.parametrize("at, pax_header", [(0, False), (1024, True), (2048, False), (2048, True)],
                         ids=["first", "second, PAX", "last", "last, PAX"])
def test_whatever_the_reader_raises_in_a_members_headers_refuses_the_archive_there(opt, tmp_path, monkeypatch,
                                                                                 error, at, pax_header):
    # Tar readers take some failures after the first member for the archive's end, and one in the first member for
    # no archive at all: either way, members would be lost or the archive handed on unchecked.
    members = [regular(name) for name in SAVED_MODEL + ["w.bin"]]
    name = members[at // 1024][0].name
    if pax_header:
        members[at // 1024] = pax(members[at // 1024], {"comment": "c"})
    archive = str(tmp_path / "net.tar")
    open(archive, "wb").write(tar_bytes(members, tarfile.PAX_FORMAT if pax_header else tarfile.USTAR_FORMAT))
    read = tarfile.TarInfo._proc_builtin

    def failing(info, tar):
        if info.name == name:
            raise error
        return read(info, tar)

    monkeypatch.setattr(tarfile.TarInfo, "_proc_builtin", failing)
    refusal(opt, archive, None, f"its tar stream is damaged at byte {at} (a header that cannot be read)")


@pytest.mark.parametrize("error", [KeyboardInterrupt(), OSError(errno.EIO, "Input/output error")],
                         ids=["interrupt", "EIO"])
def test_an_interrupt_or_a_disks_failure_in_a_members_headers_passes_unchanged(opt, tmp_path, monkeypatch, error):
    # Neither is the archive's fault: the caller sees what happened, not a refusal of the archive.
    archive = str(tmp_path / "net.tar")
    open(archive, "wb").write(tar_bytes(SAVED_MODEL + ["w.bin"], tarfile.USTAR_FORMAT))
    read = tarfile.TarInfo._proc_builtin

    def failing(info, tar):
        if info.name == "w.bin":
            raise error
        return read(info, tar)

    monkeypatch.setattr(tarfile.TarInfo, "_proc_builtin", failing)
    with pytest.raises(type(error)) as raised:
        opt.clean_filename(archive)
    assert type(raised.value) is type(error) and raised.value.args[:1] == error.args[:1]
    assert os.listdir(tmp_path) == ["net.tar"]


@pytest.mark.parametrize("made", ["past the checks", "as a copy of the first checked one", "less one checked",
                                  "with values it does not tell"])
def test_members_the_reader_makes_past_the_checks_refuse_the_archive(opt, tmp_path, monkeypatch, made):
    # Should a tar reader make its members some other way than through the method the checks stand in, none of them
    # would be checked: the archive is refused, not unpacked unchecked. So is one that hands back a member other than
    # the one checked, or drops one, or whose members do not tell all they hold, which could not be counted.
    archive = str(tmp_path / "net.tar")
    open(archive, "wb").write(tar_bytes(SAVED_MODEL))

    def from_tar_file(cls, tar):
        info = cls.frombuf(tar.fileobj.read(tarfile.BLOCKSIZE), tar.encoding, tar.errors)
        info.offset = tar.fileobj.tell() - tarfile.BLOCKSIZE
        return tarfile.TarInfo._proc_member(info, tar)

    if made == "past the checks":
        monkeypatch.setattr(tarfile.TarInfo, "fromtarfile", classmethod(from_tar_file))
    elif made == "as a copy of the first checked one":
        read = tarfile.TarFile.getmembers
        monkeypatch.setattr(tarfile.TarFile, "getmembers",
                            lambda tar: [copy.copy(read(tar)[0])] + read(tar)[1:])
    elif made == "less one checked":
        read = tarfile.TarFile.getmembers
        monkeypatch.setattr(tarfile.TarFile, "getmembers", lambda tar: read(tar)[:-1])
    else:
        slot = tarfile.TarInfo.name  # the name is made afresh where it is read, so the member does not hold it
        monkeypatch.setattr(tarfile.TarInfo, "name", property(lambda info: (slot.__get__(info) + "\0")[:-1],
                                                              slot.__set__))
    refusal(opt, archive, None, "its members are read in a way that cannot be checked")


class SeeksAsExt4(io.FileIO):
    """A plain archive on a file system that refuses to seek past 16 TiB, as ext4 does."""

    def seek(self, offset, whence=os.SEEK_SET):
        if whence == os.SEEK_SET and offset >= 1 << 44:
            raise OSError(errno.EINVAL, "Invalid argument")
        return super().seek(offset, whence)


@pytest.mark.parametrize("size", [2 ** 44, 2 ** 50, 2 ** 62])
@pytest.mark.parametrize("file_system", ["ext4", "this one"])
def test_a_member_past_a_plain_archives_end_is_damage_on_every_file_system(opt, tmp_path, monkeypatch, size,
                                                                         file_system):
    # The reader seeks to where the member's data ends to look for the next header: ext4 refuses a seek past 16 TiB,
    # tmpfs and compressed streams go there and find the data ended.
    archive = str(tmp_path / "net.tar")
    open(archive, "wb").write(HEAD + sized(header_block(tarfile.REGTYPE, 0, "w.bin"), size) + bytes(2048))
    if file_system == "ext4":
        monkeypatch.setattr(optimizer_module, "tarfile", types.SimpleNamespace(
            is_tarfile=tarfile.is_tarfile,
            open=lambda name, **options: tarfile.open(fileobj=SeeksAsExt4(name), **options)))
    refusal(opt, archive, None, "its tar stream is damaged (unexpected end of data)")


LONG = "n" * 250  # near the longest file name


# A message shows about 200 characters of a member's name, and 100 of each name where it shows more than one.
@pytest.mark.parametrize("name, members, names", [
    ("net.tar", [special("link", tarfile.SYMTYPE, "x")], lambda archive: [shown(archive, 100)]),
    (".tar", SAVED_MODEL, lambda archive: [shown(archive, 100), shown(archive[:-len(".tar")], 100)]),
    ("net.tar", [LONG, LONG + "/inner"], lambda archive: [shown(archive, 100), shown(LONG + "/inner", 100),
                                                          shown(LONG, 100)]),
    ("net.tar", [LONG + "/inner", LONG], lambda archive: [shown(archive, 100), shown(LONG, 100),
                                                          shown(LONG + "/inner", 100)]),
    ("net.tar", [special(LONG + "/" + LONG, tarfile.SYMTYPE, "x")],
     lambda archive: [shown(archive, 100), shown(LONG + "/" + LONG)]),
], ids=["member refused", "no directory of its own", "directory inside a file", "file where a directory is needed",
        "one long name"])
def test_refusal_of_an_archive_at_a_long_path_is_of_a_readable_length(opt, tmp_path, name, members, names):
    archive = write_tar(str(tmp_path.joinpath(*["d" * 200] * 10, name)), members, format=tarfile.PAX_FORMAT)
    with pytest.raises(ValueError) as error:
        opt.clean_filename(archive)
    message = str(error.value)
    assert len(message) < 550
    for shown_name in names(archive):
        assert shown_name in message
        message = message[message.index(shown_name) + len(shown_name):]



# --- failures while unpacking leave the target as it was --------------------------------------------

def contents(root):
    """Every entry below `root`: its kind and bytes or link target, and the inode that shows it is the same one."""
    entries = {}
    for place, dirs, files in os.walk(root):
        for name in dirs + files:
            full = os.path.join(place, name)
            info = os.lstat(full)
            if stat.S_ISLNK(info.st_mode):
                entries[os.path.relpath(full, root)] = ("link", os.readlink(full), info.st_ino)
            elif stat.S_ISDIR(info.st_mode):
                entries[os.path.relpath(full, root)] = ("directory", info.st_ino)
            else:
                entries[os.path.relpath(full, root)] = ("file", open(full, "rb").read(), info.st_ino)
    return entries


def failing_on(function, call, error=None):
    """`function`, failing as a failing disk does (or with `error`) on its `call`-th call."""
    calls = []

    def fail(*args, **kwargs):
        calls.append(args)
        if len(calls) == call:
            raise error if error is not None else OSError(errno.EIO, "Input/output error", args[0])
        return function(*args, **kwargs)

    return fail


UPDATE = [regular("saved_model.pb", b"new"), regular("variables/variables.index", b"new"),
          regular("variables/new.data", b"new"), regular("assets/vocab.txt", b"new"), regular("extra/a.txt", b"new")]


def existing_target(tmp_path):
    target = tmp_path / "net"
    (target / "variables").mkdir(parents=True, exist_ok=True)  # a file system may be mounted there
    (target / "assets").mkdir()
    (target / "saved_model.pb").write_bytes(b"old")
    (target / "variables" / "variables.index").write_bytes(b"old")
    (target / "keep.txt").write_bytes(b"mine")
    (target / "assets" / "vocab.txt").symlink_to("../keep.txt")
    (target / "variables" / "new.data").symlink_to("nowhere")
    return target


# Unpacking UPDATE over the existing target renames 9 times: 4 entries set aside, each at its path in a directory
# beside the target, and 5 moved in. It makes 7 directories: staging, 3 extracted, the set-aside directory and 2 in it.
RENAMES, MKDIRS = 9, 7


@pytest.mark.parametrize("function, call", [("rename", call) for call in range(1, RENAMES + 1)] +
                                           [("mkdir", call) for call in range(1, MKDIRS + 1)])
def test_failure_over_an_existing_target_leaves_it_as_it_was(opt, tmp_path, monkeypatch, capsys, function, call):
    target = existing_target(tmp_path)
    archive = write_tar(str(tmp_path / "net.tar"), UPDATE)
    before = contents(target)
    monkeypatch.setattr(os, function, failing_on(getattr(os, function), call))
    with pytest.raises(OSError) as error:
        opt.clean_filename(archive)
    monkeypatch.undo()
    assert type(error.value) is OSError and error.value.errno == errno.EIO
    assert error.value.filename.startswith(f"{target}{os.sep}") or error.value.filename == str(target)
    assert contents(target) == before
    assert sorted(os.listdir(tmp_path)) == ["net", "net.tar"]  # no staging directory left behind
    assert "WARNING" not in capsys.readouterr().out  # nothing is left to warn of


@pytest.mark.parametrize("call", range(1, RENAMES + 1))
def test_a_rename_failing_as_crossing_file_systems_is_never_passed_over(opt, tmp_path, monkeypatch, call):
    # A rename that may cross file systems goes by a copy where it cannot; one that stays on the file system of a
    # rename done before it and fails so all the same fails the unpack, which leaves the target as it was.
    target = existing_target(tmp_path)
    archive = write_tar(str(tmp_path / "net.tar"), UPDATE)
    before = contents(target)
    monkeypatch.setattr(os, "rename", failing_on(os.rename, call, OSError(errno.EXDEV, "Invalid cross-device link")))
    try:
        unpacked = opt.clean_filename(archive)
    except OSError as error:
        monkeypatch.undo()
        assert error.errno == errno.EXDEV and contents(target) == before
    else:
        monkeypatch.undo()
        assert unpacked == str(target) and without_inodes(contents(target)) == UPDATED


def test_unpacking_over_an_existing_target_replaces_and_merges(opt, tmp_path):
    target = existing_target(tmp_path)
    archive = write_tar(str(tmp_path / "net.tar"), UPDATE)
    keep = os.lstat(target / "keep.txt").st_ino
    assert opt.clean_filename(archive) == str(target)
    found = contents(target)
    assert {name: entry[:-1] for name, entry in found.items()} == {
        "variables": ("directory",), "assets": ("directory",), "extra": ("directory",), "keep.txt": ("file", b"mine"),
        "saved_model.pb": ("file", b"new"), "variables/variables.index": ("file", b"new"),
        "variables/new.data": ("file", b"new"), "assets/vocab.txt": ("file", b"new"), "extra/a.txt": ("file", b"new")}
    assert found["keep.txt"][-1] == keep
    assert sorted(os.listdir(tmp_path)) == ["net", "net.tar"]


@pytest.mark.parametrize("which, error, left", [
    (1, OSError(errno.EIO, "Input/output error"),
     "the staging directory {} could not be removed ([Errno 5] Input/output error); it holds only what was unpacked "
     "from the archive"),
    (2, OSError(errno.EMFILE, "Too many open files"),
     "the directory {} could not be removed ([Errno 24] Too many open files); it holds the entries the archive "
     "replaced, each at its path below the target"),
], ids=["staging", "set aside"])
def test_directory_left_over_after_a_whole_unpack_is_a_warning(opt, tmp_path, monkeypatch, capsys, which, error,
                                                                left):
    # Removing the emptied staging and set-aside directories is the last step; the target is whole. The
    # directories beside the target are read in turn: staging to merge it, then staging and set-aside to remove them.
    target = existing_target(tmp_path)
    archive = write_tar(str(tmp_path / "net.tar"), UPDATE)
    scandir, removed = os.scandir, []

    def failing(place):
        if os.path.dirname(place) == str(tmp_path):
            removed.append(place)
            if len(removed) == which + 1:
                raise error
        return scandir(place)

    monkeypatch.setattr(os, "scandir", failing)
    assert opt.clean_filename(archive) == str(target)
    monkeypatch.undo()
    assert contents(target)["saved_model.pb"][1] == b"new"
    assert hidden(tmp_path) == [os.path.basename(removed[which])]
    assert capsys.readouterr().out.splitlines()[-1] == (f"WARNING: unpacked into {target}, but "
                                                        + left.format(removed[which]))


def test_hidden_name_already_taken_is_tried_again(opt, tmp_path, monkeypatch):
    # A hidden name is 8 random hex digits: one taken already, by what an earlier unpack left, only means another
    # try, and what stands there is left alone.
    (tmp_path / ".00000000").mkdir()
    (tmp_path / ".00000000" / "mine").write_bytes(b"mine")
    archive = write_tar(str(tmp_path / "net.tar"), SAVED_MODEL)
    names = iter(["00000000"] + [f"{index:08x}" for index in range(1, 100)])
    monkeypatch.setattr("secrets.token_hex", lambda size: next(names))
    assert opt.clean_filename(archive) == str(tmp_path / "net")
    monkeypatch.undo()
    assert sorted(os.listdir(tmp_path)) == [".00000000", "net", "net.tar"]
    assert without_inodes(contents(tmp_path / ".00000000")) == {"mine": ("file", b"mine")}


@pytest.mark.parametrize("function, call", [("rename", 1)] + [("mkdir", call) for call in range(1, 6)])
def test_failure_for_a_new_target_leaves_nothing(opt, tmp_path, monkeypatch, function, call):
    # The target and the directory above it are new: staging (1 mkdir), extraction (3 directories),
    # the directory above the target (1 mkdir), then one rename of the whole staging directory.
    archive = write_tar(str(tmp_path / "old.tar.d" / "net.tar"), UPDATE)
    monkeypatch.setattr(os, function, failing_on(getattr(os, function), call))
    with pytest.raises(OSError) as error:
        opt.clean_filename(archive)
    monkeypatch.undo()
    assert type(error.value) is OSError and error.value.errno == errno.EIO
    assert error.value.filename.startswith(str(tmp_path / "old.d"))  # never the hidden staging directory
    assert contents(tmp_path) == {"old.tar.d": contents(tmp_path)["old.tar.d"],
                                  "old.tar.d/net.tar": contents(tmp_path)["old.tar.d/net.tar"]}


def done_then_failing(function, call, error):
    """`function`, whose `call`-th call does its work and then raises `error`, as an interrupt that arrives
    just after a system call returned does."""
    calls = []

    def fail(*args, **kwargs):
        calls.append(args)
        result = function(*args, **kwargs)
        if len(calls) == call:
            raise error
        return result

    return fail


# An interrupt may come after a rename or mkdir was done: undo reads what was done from the file system.
@pytest.mark.parametrize("error", [KeyboardInterrupt(), OSError(errno.EIO, "Input/output error")],
                         ids=["interrupt", "EIO"])
@pytest.mark.parametrize("function, call", [("rename", call) for call in range(1, RENAMES + 1)] +
                                           [("mkdir", call) for call in range(1, MKDIRS + 1)])
def test_failure_after_a_step_was_done_leaves_the_target_as_it_was(opt, tmp_path, monkeypatch, function, call,
                                                                    error):
    target = existing_target(tmp_path)
    archive = write_tar(str(tmp_path / "net.tar"), UPDATE)
    before = contents(target)
    monkeypatch.setattr(os, function, done_then_failing(getattr(os, function), call, error))
    with pytest.raises(type(error)):
        opt.clean_filename(archive)
    monkeypatch.undo()
    assert contents(target) == before
    assert sorted(os.listdir(tmp_path)) == ["net", "net.tar"]


@pytest.mark.parametrize("function", ["stat", "lstat"])
def test_question_to_the_file_system_that_fails_is_an_error(opt, tmp_path, monkeypatch, capsys, function):
    # Each call in turn fails once, as a failing disk's stat does. The unpack then fails and leaves the target as it
    # was, or, where the question was a library's own that passes over the failure, goes through whole: a failed
    # question never reads as "not there", which would replace the directory variables whole, losing
    # variables/old.data, or take a link for a plain directory.
    real, calls = getattr(os, function), []

    def attempt(call):
        root = tmp_path / str(call)
        target = existing_target(root)
        (target / "variables" / "old.data").write_bytes(b"mine")
        (target / "linked").mkdir()
        (target / "extra").symlink_to("linked")
        archive = write_tar(str(root / "net.tar"), UPDATE)
        before = contents(root)
        if call == 0:
            monkeypatch.setattr(os, function, lambda *args, **kwargs: calls.append(args) or real(*args, **kwargs))
        else:
            monkeypatch.setattr(os, function, failing_on(real, call))
        try:
            opt.clean_filename(archive)
        except OSError as error:  # EIO, or what a library makes of it
            monkeypatch.undo()
            if contents(root) == before:
                return True
            # or the unpack is whole, and only looking for the SavedModel in it failed
            assert error.filename == str(target / "saved_model.pb"), calls[call - 1]
        monkeypatch.undo()
        found = without_inodes(contents(target))
        assert found["variables/old.data"] == ("file", b"mine") and found["extra"] == ("link", "linked"), call
        assert found["linked/a.txt"] == ("file", b"new")
        # a directory beside the target that could not be removed is named
        warnings = capsys.readouterr().out
        assert all(f"{root / name} could not be removed" in warnings for name in hidden(root))
        return False

    assert not attempt(0)
    assert any([attempt(call) for call in range(1, len(calls) + 1)])


EIO = OSError(errno.EIO, "Input/output error")


def failing_renames(monkeypatch, failure):
    """Patches os.rename to raise failure(n), where that is an error, on its n-th call; the sources of the calls."""
    rename, calls = os.rename, []

    def failing(source, destination):
        calls.append(source)
        error = failure(len(calls))
        if error is not None:
            raise error
        return rename(source, destination)

    monkeypatch.setattr(os, "rename", failing)
    return calls


@pytest.mark.parametrize("second", [OSError(errno.EIO, "Input/output error"), KeyboardInterrupt()],
                         ids=["EIO", "interrupt"])
@pytest.mark.parametrize("call", range(2, RENAMES + 1))
def test_put_back_that_fails_once_is_tried_again(opt, tmp_path, monkeypatch, call, second):
    # The `call`-th rename fails, and so does the first rename of the undo (a second Ctrl-C, say): the undo goes
    # over what is left once more, and the first error is the one raised.
    target = existing_target(tmp_path)
    archive = write_tar(str(tmp_path / "net.tar"), UPDATE)
    before = contents(target)
    calls = failing_renames(monkeypatch, lambda count: {call: EIO, call + 1: second}.get(count))
    with pytest.raises(OSError) as error:
        opt.clean_filename(archive)
    monkeypatch.undo()
    assert error.value.errno == errno.EIO and len(calls) > call + 1
    assert contents(target) == before
    assert sorted(os.listdir(tmp_path)) == ["net", "net.tar"]


@pytest.mark.parametrize("call", [1, 3, RENAMES])
def test_directories_left_after_a_failure_are_named(opt, tmp_path, monkeypatch, capsys, call):
    # The unpack fails at the `call`-th rename, and from then on every directory listing fails (too many open
    # files): the target is put back, and a warning names each directory left beside it and what it holds.
    target = existing_target(tmp_path)
    archive = write_tar(str(tmp_path / "net.tar"), UPDATE)
    before = contents(target)
    renames, scandir = failing_renames(monkeypatch, lambda count: EIO if count == call else None), os.scandir

    def exhausted(place):
        if len(renames) >= call:
            raise OSError(errno.EMFILE, "Too many open files")
        return scandir(place)

    monkeypatch.setattr(os, "scandir", exhausted)
    with pytest.raises(OSError) as error:
        opt.clean_filename(archive)
    monkeypatch.undo()
    assert error.value.errno == errno.EIO
    assert contents(target) == before
    left = hidden(tmp_path)
    warnings = [line for line in capsys.readouterr().out.splitlines() if line.startswith("WARNING")]
    start = f"WARNING: unpacking into {target} failed, and "
    staging = f"the staging directory {{}} could not be removed ([Errno 24] Too many open files); it holds only " \
              f"what was unpacked from the archive"
    aside = "the directory {} could not be removed ([Errno 24] Too many open files); it holds no entry of the target's"
    assert len(warnings) == len(left) and 1 <= len(left) <= 2
    assert sorted(warnings) == sorted(start + (aside if aside.format(tmp_path / name) in " ".join(warnings)
                                                else staging).format(tmp_path / name) for name in left)
    assert sum(line.startswith(start + "the staging directory") for line in warnings) == 1


def hidden(place):
    """The hidden entries an unpack may leave in `place`: its staging and set-aside directories."""
    return sorted(name for name in os.listdir(place) if name.startswith("."))


@pytest.mark.parametrize("call", range(2, RENAMES + 1))
def test_entries_that_cannot_be_put_back_are_kept_and_named(opt, tmp_path, monkeypatch, capsys, call):
    # The disk fails at the `call`-th rename and for every rename after it: what was set aside stays there, each
    # entry at its path below the target, so that it can be put back by hand; what the archive moved in is
    # removed again.
    target = existing_target(tmp_path)
    archive = write_tar(str(tmp_path / "net.tar"), UPDATE)
    before = contents(target)
    failing_renames(monkeypatch, lambda count: EIO if count >= call else None)
    with pytest.raises(OSError):
        opt.clean_filename(archive)
    monkeypatch.undo()
    (aside,) = hidden(tmp_path)
    kept = {name: entry for name, entry in contents(tmp_path / aside).items() if entry[0] != "directory"}
    assert kept and all(before[name] == entry for name, entry in kept.items())
    assert {name: entry for name, entry in contents(target).items() if name not in kept} == {
        name: entry for name, entry in before.items() if name not in kept}
    names = ", ".join(repr(name) for name in sorted(kept, key=list(before).index)[:5])
    warning = capsys.readouterr().out.splitlines()[-1]
    assert warning.startswith(f"WARNING: unpacking into {target} failed, and not every entry it replaced could be "
                              f"put back: {len(kept)} kept in {tmp_path / aside}, each at its path below the target: ")
    assert sorted(warning.rsplit(": ", 1)[1].split(", ")) == sorted(repr(name) for name in kept)


@pytest.mark.parametrize("left", ["replaced entries kept aside", "a hidden copy", "hidden copies",
                                  "the archive's entries"])
def test_warning_names_each_hidden_entry_left_and_five_of_the_archives_before_it_counts_the_rest(
        opt, tmp_path, monkeypatch, capsys, left):
    # Seven of the archive's eight files (one of two, for a single copy) are moved in, or for the first case the
    # seven entries they replace are set aside, and the disk fails from then on. The user finds the archive's entries at their places in the
    # target: a warning names five and counts the rest. Entries under hidden names the user would not find: each
    # is named whole, an entry set aside by its path below the target, a copy by its path, however long; what
    # stands at its own place is cut as every name in a message is.
    target, deep = tmp_path / "net", "variables-" + "v" * 120
    (target / deep).mkdir(parents=True)
    count = {"replaced entries kept aside": 7, "a hidden copy": 2}.get(left, 8)
    for index in range(7 if left == "replaced entries kept aside" else 0):
        (target / deep / f"v{index}.data").write_bytes(b"mine")
    archive = write_tar(str(tmp_path / "net.tar"), [regular(f"{deep}/v{i}.data", b"new") for i in range(count)])
    below = str(target) + os.sep
    if left == "replaced entries kept aside":
        failing_renames(monkeypatch, lambda call: EIO if call >= 14 else None)  # after the 7th is set aside
    elif left == "the archive's entries":
        failing_renames(monkeypatch, lambda call: EIO if call >= 8 else None)  # the 8th move, and moving back
        unlink = os.unlink

        def failing_unlink(place):
            if os.fspath(place).startswith(below):
                raise OSError(errno.EIO, "Input/output error", place)
            return unlink(place)

        monkeypatch.setattr(os, "unlink", failing_unlink)
    else:
        # Across file systems each file is copied beside its place, under a hidden name, and renamed there. The
        # copy of the last cannot be made, and from then on every question about a hidden entry in the target
        # fails: each copy may be left.
        monkeypatch.setattr(os, "rename", across(str(target)))
        opened, failed, lstat = os.open, [], os.lstat

        def making_copies(place, flags, *args):
            if flags & os.O_EXCL and len(failed) < count:
                failed.append(place)
                if len(failed) == count:
                    raise OSError(errno.ENOSPC, "No space left on device", place)
            return opened(place, flags, *args)

        def asking(place, *args, **kwargs):
            if len(failed) == count and os.fspath(place).startswith(below) and "/." in os.fspath(place)[len(below) - 1:]:
                raise OSError(errno.EIO, "Input/output error", place)
            return lstat(place, *args, **kwargs)

        monkeypatch.setattr(os, "open", making_copies)
        monkeypatch.setattr(os, "lstat", asking)
    with pytest.raises(OSError):
        opt.clean_filename(archive)
    monkeypatch.undo()
    warnings = [line for line in capsys.readouterr().out.splitlines() if line.startswith("WARNING")]
    start = f"WARNING: unpacking into {target} failed, and "
    if left == "replaced entries kept aside":
        (aside,) = hidden(tmp_path)
        start += f"not every entry it replaced could be put back: 7 kept in {tmp_path / aside}, each at its path " \
                 f"below the target: "
        names, end = [f"{deep}/v{index}.data" for index in range(7)], ""
    elif left in ("a hidden copy", "hidden copies"):
        one = left == "a hidden copy"
        start += f"{'a copy' if one else 'copies'} it was moving in could not be removed: "
        names = failed[:count - 1]
        end = f" left; {'it holds' if one else 'they hold'} only what was unpacked from the archive"
        assert all(re.fullmatch(re.escape(f"{target / deep}{os.sep}.") + "[0-9a-f]{8}", name)
                   for name in names), names
    else:
        start += "not everything it unpacked could be removed again: "
        names, end = [str(target / deep / name) for name in os.listdir(target / deep)], " left"
    (warning,) = [line for line in warnings if line.startswith(start)]
    assert warning.endswith(end), warning
    given = warning[len(start):len(warning) - len(end)].split(", ")
    if left == "the archive's entries":
        assert len(names) == 7 and given[-1].endswith(" and 2 more"), warning
        given[-1] = given[-1][:-len(" and 2 more")]
        assert len(set(given)) == 5 and set(given) <= {shown(name, 100) for name in names}, warning
    else:
        assert sorted(given) == sorted(repr(name) for name in names), warning


def test_directories_made_above_a_new_target_are_named_when_left_and_kept_when_not_ours(opt, tmp_path, monkeypatch,
                                                                                       capsys):
    # The target old.d/sub.d/net is new, and so are the two directories above it. The move in fails and so does
    # every rmdir: the directories the unpack made are named. A directory another process makes there while the
    # unpack runs is not the unpack's to remove.
    archive = write_tar(str(tmp_path / "old.tar.d" / "sub.tar.d" / "net.tar"), UPDATE)
    made = [str(tmp_path / "old.d"), str(tmp_path / "old.d" / "sub.d")]
    failing_renames(monkeypatch, lambda count: EIO)

    def failing_rmdir(place):
        raise OSError(errno.EIO, "Input/output error", place)

    monkeypatch.setattr(os, "rmdir", failing_rmdir)
    with pytest.raises(OSError):
        opt.clean_filename(archive)
    monkeypatch.undo()
    left = [line for line in capsys.readouterr().out.splitlines() if "could be removed again" in line]
    assert len(left) == 1 and all(shown(place, 100) in left[0] for place in made), left
    # another process makes old.d just before the unpack does
    shutil.rmtree(made[0])
    for entry in hidden(tmp_path):
        shutil.rmtree(tmp_path / entry)
    mkdir = os.mkdir

    def racing(place, *args, **kwargs):
        if place == made[0]:
            mkdir(place)  # empty, as an undo could remove it
        return mkdir(place, *args, **kwargs)

    monkeypatch.setattr(os, "mkdir", racing)
    with pytest.raises(FileExistsError) as error:
        opt.clean_filename(archive)
    monkeypatch.undo()
    assert error.value.filename == made[0]
    assert sorted(contents(tmp_path)) == ["old.d", "old.tar.d", "old.tar.d/sub.tar.d", "old.tar.d/sub.tar.d/net.tar"]


# --- targets on another file system -----------------------------------------------------------------

def across(*mounts):
    """os.rename as on the file systems mounted at `mounts`: a rename from one file system to another fails with
    EXDEV and does nothing, as the kernel's does. An entry lies on the file system of the directory holding it."""
    rename = os.rename

    def mount(path):
        place = os.path.realpath(os.path.dirname(os.path.abspath(path)))
        return max((m for m in mounts if place == m or place.startswith(m + os.sep)), key=len, default=None)

    def crossing(source, destination):
        if mount(source) != mount(destination):
            raise OSError(errno.EXDEV, "Invalid cross-device link", source, None, destination)
        return rename(source, destination)

    return crossing


def mounted(root, layout, mount=None):
    """The archive of UPDATE and its target below `root`, with the places where a file system is mounted for
    `layout`; `mount(place)` mounts one on the empty directory `place` before the target is filled."""
    root.mkdir()
    if layout == "new target on a mount point":
        return write_tar(str(root / "old.tar.d" / "net.tar"), UPDATE), root / "old.d" / "net", [root / "old.d"]
    holder = root / "volume" if layout == "target links to a mount point" else root
    places = {"target is a mount point": [root / "net"], "target holds a mount point": [root / "net" / "variables"],
              "target links to a mount point": [root / "volume" / "net"],
              # as bind mounts of one file system are: one device, and no rename from one to the other
              "target holds two mounts of one file system": [root / "net" / "variables", root / "net" / "assets"],
              }[layout]
    if mount is not None:
        for place in places:
            place.mkdir(parents=True)
            mount(place)
    existing_target(holder)
    if holder != root:
        (root / "net").symlink_to("volume/net")
    return write_tar(str(root / "net.tar"), UPDATE), root / "net", places


UPDATED = {"variables": ("directory",), "assets": ("directory",), "extra": ("directory",),
           "keep.txt": ("file", b"mine"), "saved_model.pb": ("file", b"new"),
           "variables/variables.index": ("file", b"new"), "variables/new.data": ("file", b"new"),
           "assets/vocab.txt": ("file", b"new"), "extra/a.txt": ("file", b"new")}
NEW = {name: entry for name, entry in UPDATED.items() if name != "keep.txt"}
LAYOUTS = ["target is a mount point", "target holds a mount point", "target links to a mount point",
           "new target on a mount point", "target holds two mounts of one file system"]


def without_inodes(entries):
    return {name: entry[:-1] for name, entry in entries.items()}


@pytest.mark.parametrize("layout", LAYOUTS)
def test_unpacking_across_file_systems(opt, tmp_path, monkeypatch, layout):
    # Every move into the target crosses file systems: the staged entry is copied beside its place and renamed
    # there, and what it replaces waits aside on its own file system.
    archive, target, mounts = mounted(tmp_path / "root", layout)
    monkeypatch.setattr(os, "rename", across(*map(str, mounts)))
    assert opt.clean_filename(archive) == str(target)
    monkeypatch.undo()
    assert without_inodes(contents(target)) == (NEW if layout.startswith("new") else UPDATED)
    assert not [name for name in contents(tmp_path) if os.path.basename(name).startswith(".")]


@pytest.mark.parametrize("layout, function", [
    (layout, function) for layout in LAYOUTS
    for function in ["os.rename", "os.mkdir", "os.open", "os.write", "os.lseek", "os.close", "os.chmod", "os.utime"]
    if not (layout.startswith("new") and function == "os.open")])  # a new target is a directory, copied whole
@pytest.mark.parametrize("failure", ["EIO", "interrupt"])
def test_failure_across_file_systems_leaves_everything_as_it_was(opt, tmp_path, monkeypatch, layout, function,
                                                                  failure):
    # Each call in turn fails (an interrupt: after it did its work). The unpack then fails and leaves every entry
    # as it was and nothing beside it, or, where the failure is one it passes over (a time or mode the file system
    # does not take, the close of a file only read), goes through whole. A file written over a network may fail
    # only when it is closed.
    module, name = function.split(".")
    module = {"os": os, "shutil": shutil}[module]
    calls = []

    def attempt(call):
        """Unpacks with the `call`-th call failing (none for 0, which counts the calls); whether it failed."""
        root = tmp_path / str(call)
        archive, target, mounts = mounted(root, layout)
        before = contents(root)
        crossing = across(*map(str, mounts))
        monkeypatch.setattr(os, "rename", crossing)
        real = crossing if name == "rename" else getattr(module, name)
        if call == 0:
            monkeypatch.setattr(module, name, lambda *args, **kwargs: calls.append(args) or real(*args, **kwargs))
        elif failure == "EIO":
            monkeypatch.setattr(module, name, failing_on(real, call))
        else:
            monkeypatch.setattr(module, name, done_then_failing(real, call, KeyboardInterrupt()))
        try:
            result = opt.clean_filename(archive)
        except (OSError, KeyboardInterrupt) as error:
            monkeypatch.undo()
            assert isinstance(error, KeyboardInterrupt) if failure == "interrupt" else error.errno == errno.EIO
            assert contents(root) == before, call
            return True
        monkeypatch.undo()
        assert result == str(target)
        assert without_inodes(contents(target)) == (NEW if layout.startswith("new") else UPDATED)
        assert not [entry for entry in contents(root) if os.path.basename(entry).startswith(".")]
        return False

    assert not attempt(0)
    failed = [attempt(call) for call in range(1, len(calls) + 1)]
    # a mode or time the file system refuses leaves the data unpacked, as the tar reader's own extraction does
    assert any(failed) is (failure == "interrupt" or name not in ("chmod", "utime"))
    # any other error is one: a failing question whether a file has holes is no answer that it has none
    assert all(failed) or failure == "interrupt" or name in ("chmod", "utime", "close"), failed


@pytest.mark.parametrize("layout", LAYOUTS[:3])
def test_entry_replaced_across_file_systems_waits_beside_it_under_its_own_name(opt, tmp_path, monkeypatch, layout):
    # Where docs/tar-archives.md says: in a hidden directory in the directory holding the entry, not at its path
    # below the target in one somewhere else on that file system, which would double a deep entry's path.
    archive, target, mounts = mounted(tmp_path / "root", layout)
    crossing, kept = across(*map(str, mounts)), []

    def recording(source, destination):
        crossing(source, destination)
        entry = os.path.relpath(source, target)
        if not any(part.startswith(".") for part in entry.split(os.sep)):
            kept.append((entry, os.path.relpath(destination, target).split(os.sep)))

    monkeypatch.setattr(os, "rename", recording)
    assert opt.clean_filename(archive) == str(target)
    monkeypatch.undo()
    replaced = ["saved_model.pb", "variables/variables.index", "variables/new.data", "assets/vocab.txt"]
    assert sorted(entry for entry, _ in kept) == sorted(replaced)
    for entry, aside in kept:
        if layout == "target holds a mount point" and not entry.startswith("variables/"):
            # on the file system of the directory holding the target: beside the target, at its path below it
            assert aside[0] == ".." and aside[2:] == entry.split("/"), (entry, aside)
        else:
            assert aside[:-2] == entry.split("/")[:-1] and aside[-1] == os.path.basename(entry), (entry, aside)


def test_entries_copied_across_file_systems_keep_the_archives_modes_and_times(opt, tmp_path, monkeypatch):
    # Across file systems entries are copied: a replaced file and a new directory with what it holds get the
    # modes and times the archive gives them, as they do when they are renamed on one file system.
    def timed_as(member, mode, mtime):
        member[0].mode, member[0].mtime = mode, mtime
        return member

    members = [timed_as(regular("saved_model.pb"), 0o750, 1_000_000_000),
               timed_as(special("extra/", tarfile.DIRTYPE), 0o755, 1_100_000_000),
               timed_as(regular("extra/a.txt"), 0o640, 1_200_000_000),
               timed_as(special("extra/deep/", tarfile.DIRTYPE), 0o755, 1_300_000_000),
               timed_as(regular("extra/deep/b.txt"), 0o604, 1_400_000_000)]
    found = {}
    for layout in ["one file system", "target is a mount point"]:
        root = tmp_path / layout.replace(" ", "-")
        root.mkdir()
        target = existing_target(root)
        archive = write_tar(str(root / "net.tar"), members)
        monkeypatch.setattr(os, "rename", across(*([str(target)] if layout != "one file system" else [])))
        assert opt.clean_filename(archive) == str(target)
        monkeypatch.undo()
        found[layout] = {name: (stat.S_IMODE(os.lstat(target / name).st_mode), os.lstat(target / name).st_mtime)
                         for name in ["saved_model.pb", "extra", "extra/a.txt", "extra/deep", "extra/deep/b.txt"]}
    assert found["target is a mount point"] == found["one file system"]
    assert found["one file system"]["saved_model.pb"] == (0o750, 1_000_000_000)
    assert [found["one file system"][name][1] for name in ["extra", "extra/a.txt", "extra/deep", "extra/deep/b.txt"]] \
        == [1_100_000_000, 1_200_000_000, 1_300_000_000, 1_400_000_000]


def test_target_that_is_a_link_in_a_read_only_directory_unpacks(opt, tmp_path, monkeypatch):
    # Staging goes beside the directory the link leads to: nothing is written where the link is kept.
    (tmp_path / "volume" / "net").mkdir(parents=True)
    (tmp_path / "links").mkdir()
    (tmp_path / "links" / "net").symlink_to("../volume/net")
    archive = write_tar(str(tmp_path / "links" / "net.tar"), SAVED_MODEL)

    def read_only(function):
        def refuse(*args, **kwargs):
            if os.path.dirname(os.path.abspath(args[0])) == str(tmp_path / "links"):
                raise OSError(errno.EROFS, "Read-only file system", args[0])
            return function(*args, **kwargs)
        return refuse

    for name in ["mkdir", "rename", "open", "unlink", "rmdir"]:
        monkeypatch.setattr(os, name, read_only(getattr(os, name)))
    assert opt.clean_filename(archive) == str(tmp_path / "links" / "net")
    monkeypatch.undo()
    assert sorted(without_inodes(contents(tmp_path / "volume"))) == ["net", "net/saved_model.pb", "net/variables",
                                                                     "net/variables/variables.index"]


def named_as_the_user_knows_it(error):
    """Whether the OSError `error` names one path, none of its components hidden (the staging directory, an aside
    or a copy)."""
    if error.filename is None or error.filename2 is not None:
        return False
    return not any(part.startswith(".") for part in os.path.abspath(error.filename).split(os.sep))


def paths_given(args):
    return [os.fspath(arg) for arg in args[:2] if isinstance(arg, (str, os.PathLike))]


def touches_hidden(args):
    """Whether a call given `args` is about a hidden entry, or about no path at all (a file descriptor): the calls
    whose failure the unpack must name by a path of the user's. Any other names the user's path itself."""
    paths = paths_given(args)
    return not paths or any(part.startswith(".") for path in paths for part in path.split(os.sep))


def full_disk(function, call):
    """`function`, failing on its `call`-th call about a hidden entry as on a full disk: naming the paths it was
    given, as a copy's error names both its source and its destination."""
    calls = []

    def fail(*args, **kwargs):
        if touches_hidden(args):
            calls.append(args)
            if len(calls) == call:
                paths = paths_given(args)
                raise OSError(errno.ENOSPC, "No space left on device", *(paths[:1] + [None] + paths[1:]))
        return function(*args, **kwargs)

    return fail


@pytest.mark.parametrize("layout, function", [
    (layout, function) for layout in ["one file system"] + LAYOUTS
    for function in ["os.scandir", "os.lstat", "os.stat", "os.write", "os.mkdir", "os.open", "os.rename"]
    if not (layout == "one file system" and function in ("os.write", "os.open"))  # nothing is copied
    and not (layout.startswith("new") and function == "os.open")])  # a new target is a directory, copied whole
def test_error_of_a_failing_step_names_a_path_the_user_knows(opt, tmp_path, monkeypatch, layout, function):
    # Each call about a hidden entry in turn fails as a full disk does; whatever fails, on one file system or across
    # two, the error names the archive, the target or a path below it, never a hidden name of the unpack's own.
    name = function.split(".")[1]
    calls = []

    def attempt(call):
        root = tmp_path / str(call)
        if layout == "one file system":
            root.mkdir()
            existing_target(root)
            archive, mounts = write_tar(str(root / "net.tar"), UPDATE), []
        else:
            archive, _, mounts = mounted(root, layout)
        crossing = across(*map(str, mounts))
        monkeypatch.setattr(os, "rename", crossing)
        real = crossing if name == "rename" else getattr(os, name)
        if call == 0:
            monkeypatch.setattr(os, name, lambda *args, **kwargs: (
                touches_hidden(args) and calls.append(args)) or real(*args, **kwargs))
        else:
            monkeypatch.setattr(os, name, full_disk(real, call))
        try:
            opt.clean_filename(archive)
        except OSError as error:
            monkeypatch.undo()
            assert named_as_the_user_knows_it(error), (call, calls[call - 1], error)
            return True
        monkeypatch.undo()
        return False

    attempt(0)
    assert any([attempt(call) for call in range(1, len(calls) + 1)])


@pytest.mark.parametrize("function, failing", [("mkdir", "extra/deep/deeper"), ("open", "extra/deep/b.txt")])
def test_full_disk_while_a_new_directory_is_copied_names_the_entry_that_failed(opt, tmp_path, monkeypatch, function,
                                                                                failing):
    # extra is new in a target that is a mount point: it is copied whole under a hidden name. The disk fills at
    # `failing`: the error names it at its place in the target, not the directory above it.
    archive, target, mounts = mounted(tmp_path / "root", "target is a mount point")
    write_tar(archive, UPDATE + [special("extra/deep/deeper/", tarfile.DIRTYPE), regular("extra/deep/b.txt")])
    monkeypatch.setattr(os, "rename", across(*map(str, mounts)))
    real = getattr(os, function)

    def full(place, *args, **kwargs):
        parts = os.path.relpath(place, target).split(os.sep)
        if parts[0].startswith(".") and parts[1:] == failing.split("/")[1:]:
            raise OSError(errno.ENOSPC, "No space left on device", place)
        return real(place, *args, **kwargs)

    monkeypatch.setattr(os, function, full)
    with pytest.raises(OSError) as error:
        opt.clean_filename(archive)
    monkeypatch.undo()
    assert (error.value.errno, error.value.filename) == (errno.ENOSPC, str(target / failing))


def undo_failing(monkeypatch, failure, count):
    """Once `failure` was raised, os.unlink and os.rmdir fail: with EIO for `count` None, else with an interrupt
    on their first `count` calls. Returns the failing function, to patch where the unpack is to fail."""
    failed, undone = [], []

    def failing(function):
        def fail(*args, **kwargs):
            if failed and (count is None or len(undone) < count):
                undone.append(args)
                raise KeyboardInterrupt() if count is not None else OSError(errno.EIO, "Input/output error", args[0])
            return function(*args, **kwargs)
        return fail

    for name in ["unlink", "rmdir"]:
        monkeypatch.setattr(os, name, failing(getattr(os, name)))

    def first_failing(function, place):
        def fail(*args, **kwargs):
            if not failed and place(*args):
                failed.append(args)
                raise failure
            return function(*args, **kwargs)
        return fail

    return first_failing


@pytest.mark.parametrize("undo", ["EIO", 2, 3, 4, 5], ids=lambda undo: "EIO" if undo == "EIO" else f"{undo} interrupts")
@pytest.mark.parametrize("step", ["copy", "final rename"])
@pytest.mark.parametrize("layout", LAYOUTS[:3])
def test_leftovers_of_an_undo_across_file_systems_are_named_and_the_users_entries_put_back(
        opt, tmp_path, monkeypatch, capsys, layout, step, undo):
    # A copy into the target fails (the disk is full, or its final rename fails), and then removing what the undo
    # removes fails too (with EIO, or with interrupts). The user's entries go back to their places first; every
    # hidden entry left, in the target or beside it, is named in a warning.
    archive, target, mounts = mounted(tmp_path / "root", layout)
    before = contents(tmp_path / "root")
    crossing = across(*map(str, mounts))
    monkeypatch.setattr(os, "rename", crossing)
    first_failing = undo_failing(monkeypatch, OSError(errno.ENOSPC, "No space left on device"),
                                 None if undo == "EIO" else undo)
    if step == "copy":
        monkeypatch.setattr(os, "write", first_failing(os.write, lambda fd, data: True))
    else:
        monkeypatch.setattr(os, "rename", first_failing(crossing, lambda source, destination: os.path.basename(
            source).startswith(".") and not os.path.basename(destination).startswith(".")))
    with pytest.raises((OSError, KeyboardInterrupt)):
        opt.clean_filename(archive)
    monkeypatch.undo()
    found = contents(tmp_path / "root")
    leftovers = {name for name in found if os.path.basename(name).startswith(".")
                 and not any(part.startswith(".") for part in name.split(os.sep)[:-1])}
    assert {name: entry for name, entry in found.items() if not any(
        part.startswith(".") for part in name.split(os.sep))} == before
    warnings = "\n".join(line for line in capsys.readouterr().out.splitlines() if line.startswith("WARNING"))
    # a hidden name is 8 random hex digits: named wherever it shows, through the target's link too
    assert [name for name in leftovers if f"{os.sep}{os.path.basename(name)}" not in warnings] == []


def unpack_on_real_mounts(base):
    """Run in a mount namespace of its own: each layout on a real tmpfs, whole, then with a copy failing midway."""
    def mount(place):
        subprocess.run(["mount", "-t", "tmpfs", "tmpfs", str(place)], check=True)
        assert os.stat(place).st_dev != os.stat(place.parent).st_dev

    opt = make_optimizer(nx.DiGraph())
    for index, layout in enumerate(LAYOUTS[:3]):
        archive, target, _ = mounted(base / f"{index}-whole", layout, mount)
        assert opt.clean_filename(archive) == str(target)
        assert without_inodes(contents(target)) == UPDATED
        assert not [name for name in contents(base / f"{index}-whole") if os.path.basename(name).startswith(".")]
        archive, target, _ = mounted(base / f"{index}-failing", layout, mount)
        before = contents(base / f"{index}-failing")
        write = os.write
        os.write = failing_on(write, 2)
        try:
            opt.clean_filename(archive)
        except OSError as error:
            assert error.errno == errno.EIO
        finally:
            os.write = write
        assert contents(base / f"{index}-failing") == before
        print("unpacked:", layout)


def test_unpacking_on_a_second_real_file_system(tmp_path):
    # tmpfs mounts in a mount namespace of the test's own (a user namespace lets a user without privileges make
    # one), where the machine allows it.
    output = in_mount_namespace(tmp_path, "unpack_on_real_mounts")
    assert [line for line in output.splitlines() if line.startswith("unpacked:")] == [
        f"unpacked: {layout}" for layout in LAYOUTS[:3]]


@pytest.mark.parametrize("system", ["holes told apart", "short writes", "SEEK_DATA refused", "no SEEK_DATA",
                                    "SEEK_HOLE refused", "SEEK_HOLE not moving on", "SEEK_DATA going back"])
def test_file_copied_across_file_systems_holds_the_members_data(opt, tmp_path, monkeypatch, system):
    # The copy goes by ranges of data where the system tells them from holes, and writes every byte elsewhere;
    # either way the copy holds what the member holds, also when a write takes only part of what it is given, and
    # the copy ends where the system gives answers that would not move it on.
    payload = random.Random(7).randbytes((5 << 20) // 2)  # more than a chunk copied at a time
    archive, target, mounts = mounted(tmp_path / "root", "target is a mount point")
    write_tar(archive, UPDATE + [regular("variables/big.data", payload),
                                 sparse("variables/sparse.data", 8 << 20, at=3 << 20),
                                 sparse("variables/tail.data", 8 << 20, at=(8 << 20) - 2)], format=tarfile.PAX_FORMAT)
    monkeypatch.setattr(os, "rename", across(*map(str, mounts)))
    lseek, write, read, reads = os.lseek, os.write, os.read, []
    # A file is read a chunk at a time, whatever its size: read whole, a large member costs its size in memory.
    monkeypatch.setattr(os, "read", lambda fd, size: reads.append(size) or read(fd, size))
    opened, closed, open_, close = [], [], os.open, os.close
    monkeypatch.setattr(os, "open", lambda *args, **kwargs: opened.append(open_(*args, **kwargs)) or opened[-1])
    monkeypatch.setattr(os, "close", lambda fd: closed.append(fd) or close(fd))
    if system == "short writes":
        monkeypatch.setattr(os, "write", lambda fd, data: write(fd, bytes(data)[:1000]))
    elif system == "SEEK_DATA refused":
        def refusing(fd, offset, whence):
            if whence in (os.SEEK_DATA, os.SEEK_HOLE):
                raise OSError(errno.EINVAL, "Invalid argument")
            return lseek(fd, offset, whence)
        monkeypatch.setattr(os, "lseek", refusing)
    elif system == "no SEEK_DATA":
        monkeypatch.delattr(os, "SEEK_DATA")
    elif system == "SEEK_HOLE refused":  # after SEEK_DATA answered, past the data: neither answer is taken
        def refusing_holes(fd, offset, whence):
            if whence == os.SEEK_HOLE:
                raise OSError(errno.EOPNOTSUPP, "Operation not supported")
            return lseek(fd, offset, whence) + (whence == os.SEEK_DATA)
        monkeypatch.setattr(os, "lseek", refusing_holes)
    elif system == "SEEK_HOLE not moving on":
        monkeypatch.setattr(os, "lseek", lambda fd, offset, whence: offset if whence == os.SEEK_HOLE
                            else lseek(fd, offset, whence))
    elif system == "SEEK_DATA going back":  # to the start, before ranges of one byte: the copy would never end
        monkeypatch.setattr(os, "lseek", lambda fd, offset, whence: 0 if whence == os.SEEK_DATA
                            else offset + 1 if whence == os.SEEK_HOLE else lseek(fd, offset, whence))
    with time_limit(30):
        assert opt.clean_filename(archive) == str(target)
    monkeypatch.undo()
    assert (target / "variables" / "big.data").read_bytes() == payload
    assert (target / "variables" / "sparse.data").read_bytes() == bytes(3 << 20) + b"ab" + bytes((5 << 20) - 2)
    # data after the last hole
    assert (target / "variables" / "tail.data").read_bytes() == bytes((8 << 20) - 2) + b"ab"
    assert reads and max(reads) <= 1 << 20
    assert sorted(closed) == sorted(opened)  # each descriptor closed once


def in_mount_namespace(tmp_path, function):
    """The output of this module's `function`(tmp_path), run in a mount namespace of its own, where the machine
    allows one."""
    if not (shutil.which("unshare") and shutil.which("mount")):
        pytest.skip("unshare or mount is missing")
    probe = subprocess.run(["unshare", "-rm", "mount", "-t", "tmpfs", "tmpfs", str(tmp_path)], capture_output=True)
    if probe.returncode:
        pytest.skip(f"no mount namespace here: {probe.stderr.decode().strip()}")
    code = (f"import sys, pathlib; sys.path.insert(0, {os.path.dirname(__file__)!r}); "
            f"import test_tar_unpacking as t; t.{function}(pathlib.Path({str(tmp_path)!r}))")
    result = subprocess.run(["unshare", "-rm", sys.executable, "-c", code], capture_output=True, text=True,
                            timeout=120)
    assert result.returncode == 0, result.stderr
    return result.stdout


def sparse_member_on_real_mounts(base):
    """Run in a mount namespace of its own: a sparse member unpacked on one tmpfs, and across two into a target
    that is a mount point; prints the blocks it takes in each."""
    subprocess.run(["mount", "-t", "tmpfs", "tmpfs", str(base)], check=True)  # one that keeps holes
    opt = make_optimizer(nx.DiGraph())
    members = UPDATE + [sparse("variables/big.data", 64 << 20, at=32 << 20)]
    for where in ["one file system", "across file systems"]:
        root = base / where.replace(" ", "-")
        (root / "net").mkdir(parents=True)
        if where == "across file systems":
            subprocess.run(["mount", "-t", "tmpfs", "tmpfs", str(root / "net")], check=True)
        archive = write_tar(str(root / "net.tar"), members, format=tarfile.PAX_FORMAT)
        assert opt.clean_filename(archive) == str(root / "net")
        with open(root / "net" / "variables" / "big.data", "rb") as data:
            data.seek((32 << 20) - 1)
            assert data.read(4) == b"\0ab\0"
            info = os.fstat(data.fileno())
        print(f"{where}: {info.st_size} bytes in {info.st_blocks} blocks")


def test_sparse_member_across_file_systems_takes_only_its_datas_blocks(tmp_path):
    # 64 MiB holding 2 bytes: copied across file systems with its holes written out, a small archive could fill
    # the target's file system.
    output = in_mount_namespace(tmp_path, "sparse_member_on_real_mounts")
    blocks = dict(line.split(": ") for line in output.splitlines() if " bytes in " in line)
    sizes = {where: tuple(int(word) for word in text.split() if word.isdigit()) for where, text in blocks.items()}
    assert sizes["one file system"][0] == sizes["across file systems"][0] == 64 << 20
    assert sizes["across file systems"][1] == sizes["one file system"][1] <= 64  # a page or two, 512 bytes each


def long_paths_on_real_mounts(base):
    """Run in a mount namespace of its own: members at long paths unpacked into a target that is a tmpfs mount
    point, and on one file system; prints what became of each."""
    subprocess.run(["mount", "-t", "tmpfs", "tmpfs", str(base)], check=True)
    opt = make_optimizer(nx.DiGraph())
    for case in ["deep entry replaced", "near the limit, across", "near the limit, one file system"]:
        root = base / str(len(os.listdir(base)))
        target = root / "saved_net"  # as long as the staging directory's name
        target.mkdir(parents=True)
        if case != "near the limit, one file system":
            subprocess.run(["mount", "-t", "tmpfs", "tmpfs", str(target)], check=True)
        path_max = os.pathconf(target, "PC_PATH_MAX")
        room = path_max - 1 - len(os.fsencode(os.path.join(target, "")))
        # an entry set aside at its path below the target, in a directory beside it, needs twice its length
        name = long_name(room // 2 + 100) if case == "deep entry replaced" else long_name(room - 5)
        if case == "deep entry replaced":
            (target / name).parent.mkdir(parents=True)
            (target / name).write_bytes(b"old")
        archive = write_tar(str(root / "saved_net.tar"), ["saved_model.pb", stored_name(name)])
        try:
            opt.clean_filename(archive)
            print(f"{case}: {(target / name).read_bytes()}")
        except (OSError, ValueError) as error:
            print(f"{case}: {type(error).__name__}: {error}")
        print(f"{case} left: {sorted(os.listdir(root))}")


def test_paths_vetting_accepts_are_moved_across_file_systems(tmp_path):
    # What vetting accepts unpacks, also across file systems, where a copy beside an entry and an aside for what it
    # replaces need a hidden name more: vetting counts it, and an aside never doubles a path.
    output = in_mount_namespace(tmp_path, "long_paths_on_real_mounts")
    found = dict(line.split(": ", 1) for line in output.splitlines() if ": " in line)
    assert found["deep entry replaced"] == "b'pb'"
    assert found["near the limit, one file system"] == "b'pb'"
    refused, path_max = found["near the limit, across"], os.pathconf(tmp_path, "PC_PATH_MAX")
    assert refused.startswith("ValueError: Refusing to unpack tar archive ") and refused.endswith(
        f"would be moved across file systems to a path of {path_max - 6} bytes, which with the 10 bytes the move "
        f"adds is longer than the file system allows (at most {path_max - 1} bytes); nothing was extracted"), refused
    assert all(found[f"{case} left"] == "['saved_net', 'saved_net.tar']" for case in [
        "deep entry replaced", "near the limit, across", "near the limit, one file system"])


def full_file_system_on_real_mounts(base):
    """Run in a mount namespace of its own: an archive unpacked into a target that is a small tmpfs mount point,
    too small for a member it copies there, into a directory of the target's or in a new directory copied whole;
    prints the error and whether the target holds what it held before."""
    subprocess.run(["mount", "-t", "tmpfs", "tmpfs", str(base)], check=True)
    opt = make_optimizer(nx.DiGraph())
    for case, place in [("files", "variables"), ("tree", "weights/deep")]:
        archive, target, _ = mounted(base / case, "target is a mount point", lambda place: subprocess.run(
            ["mount", "-t", "tmpfs", "-o", "size=1m", "tmpfs", str(place)], check=True))
        # each fits the file system (which vetting checks), but not both
        write_tar(archive, UPDATE + [regular(f"{place}/v{index}.data", random.Random(index).randbytes(700 << 10))
                                     for index in (2, 3)])
        before = contents(base / case)
        try:
            opt.clean_filename(archive)
        except OSError as error:
            print(f"{case} error: {error.errno} {error.filename!r} {error.filename2!r}")
        print(f"{case} as it was: {contents(base / case) == before}")


@pytest.mark.parametrize("case, place", [("files", "variables"), ("tree", "weights/deep")],
                         ids=["files in a directory of the target's", "a new directory copied whole"])
def test_full_file_system_across_file_systems_is_named_as_the_user_knows_it(tmp_path, case, place):
    # The other file system fills up while a member is copied to it: the error is the file system's, naming the
    # member's place in the target (not a directory above it, nor a hidden copy), and the target is left as it was.
    output = [line.split(" ", 1)[1] for line in in_mount_namespace(tmp_path, "full_file_system_on_real_mounts")
              .splitlines() if line.startswith(f"{case} ")]
    assert output in [[f"error: {errno.ENOSPC} {str(tmp_path / case / 'net' / place / name)!r} None",
                       "as it was: True"] for name in ["v2.data", "v3.data"]], output


@pytest.mark.parametrize("function, call", [("rename", 1)] + [("mkdir", call) for call in range(1, 6)])
def test_failure_after_a_step_was_done_for_a_new_target_leaves_nothing(opt, tmp_path, monkeypatch, function, call):
    archive = write_tar(str(tmp_path / "old.tar.d" / "net.tar"), UPDATE)
    monkeypatch.setattr(os, function, done_then_failing(getattr(os, function), call, KeyboardInterrupt()))
    with pytest.raises(KeyboardInterrupt):
        opt.clean_filename(archive)
    monkeypatch.undo()
    assert sorted(contents(tmp_path)) == ["old.tar.d", "old.tar.d/net.tar"]


@pytest.mark.parametrize("function, call", [("rmdir", 1), ("rmdir", 4), ("unlink", 1), ("unlink", 3)])
def test_interrupt_while_tidying_after_a_whole_unpack_leaves_nothing_behind(opt, tmp_path, monkeypatch, function,
                                                                             call):
    # The target is whole once every move is done; the interrupt is raised after the tidying.
    target = existing_target(tmp_path)
    archive = write_tar(str(tmp_path / "net.tar"), UPDATE)
    monkeypatch.setattr(os, function, failing_on(getattr(os, function), call, KeyboardInterrupt()))
    with pytest.raises(KeyboardInterrupt):
        opt.clean_filename(archive)
    monkeypatch.undo()
    assert contents(target)["saved_model.pb"][1] == b"new"
    assert contents(target)["keep.txt"][1] == b"mine"
    assert sorted(os.listdir(tmp_path)) == ["net", "net.tar"]

@pytest.mark.parametrize("above, error", [("file", NotADirectoryError), ("dead link", FileNotFoundError)])
def test_new_target_below_an_entry_that_is_no_directory(opt, tmp_path, monkeypatch, above, error):
    # The error names the target, not the hidden staging directory it was to be renamed from.
    monkeypatch.chdir(tmp_path)
    archive = write_tar("old.tar.d/net.tar", UPDATE)
    if above == "file":
        (tmp_path / "old.d").write_bytes(b"mine")
    else:
        (tmp_path / "old.d").symlink_to("nowhere")
    before = contents(tmp_path)
    with pytest.raises(error) as raised:
        opt.clean_filename(archive)
    assert raised.value.filename == "old.d/net"
    assert contents(tmp_path) == before


@pytest.mark.parametrize("vanishing", ["the archive's directory", "the working directory"])
def test_directory_vanishing_during_the_unpack_is_an_error_not_a_hang(opt, tmp_path, monkeypatch, vanishing):
    # The archive is given by a relative path; after the first member is written its directory (or the working
    # directory itself) is removed. Walking up a relative path from the staging directory must end.
    work = tmp_path / "work"
    work.mkdir()
    monkeypatch.chdir(work)
    archive = write_tar("old/net.tar", UPDATE)
    gone = work / "old" if vanishing == "the archive's directory" else work
    utime = os.utime

    def vanishing_utime(*args, **kwargs):
        utime(*args, **kwargs)
        if gone.exists():
            shutil.rmtree(gone)

    monkeypatch.setattr(os, "utime", vanishing_utime)
    with time_limit(10), pytest.raises(FileNotFoundError) as error:
        opt.clean_filename(archive)
    assert error.value.filename == "old/net/variables/variables.index"


@pytest.mark.parametrize("existing", [False, True], ids=["new target", "existing target"])
@pytest.mark.parametrize("removed, after, missing", [
    ("", "saved_model.pb", "saved_model.pb"),
    ("variables", "variables/variables.index", "variables/variables.index"),
], ids=["the staging directory", "a directory in it"])
def test_staging_directory_removed_while_members_are_extracted_fails_and_leaves_nothing(
        opt, tmp_path, monkeypatch, existing, removed, after, missing):
    # Another process removes it once the member `after` is written. The tar reader makes the directories a member
    # needs, so the members after it would be written into one made anew: the unpack must fail rather than go on
    # without the members written before.
    target = existing_target(tmp_path) if existing else tmp_path / "net"
    archive = write_tar(str(tmp_path / "net.tar"), ["saved_model.pb", "fingerprint.pb", "variables/variables.index",
                                                    "variables/variables.data-00000-of-00001", "zzz.pb"])
    before = contents(tmp_path)
    utime, staged = os.utime, []

    def removing(place, *args, **kwargs):
        utime(place, *args, **kwargs)
        staged[:] = staged or hidden(tmp_path)
        if os.fspath(place) == os.path.join(tmp_path, staged[0], after):
            shutil.rmtree(os.path.join(tmp_path, staged[0], removed))

    monkeypatch.setattr(os, "utime", removing)
    with pytest.raises(FileNotFoundError) as error:
        opt.clean_filename(archive)
    monkeypatch.undo()
    assert error.value.filename == str(target / missing)
    assert contents(tmp_path) == before

@pytest.mark.parametrize("error, detail", [
    (tarfile.ReadError("unexpected end of data"), "its tar stream is damaged (unexpected end of data)"),
    (zlib.error("invalid stored block lengths"), "its gzip stream is corrupt or cut short"),
])
def test_reader_failing_while_extracting_is_the_archives_refusal(opt, tmp_path, monkeypatch, error, detail):
    # As when the file changes after it was checked whole: the target is put back, then the archive refused.
    target = existing_target(tmp_path)
    archive = write_tar(str(tmp_path / "net.tar.gz"), UPDATE, "w:gz")
    before = contents(target)
    monkeypatch.setattr(tarfile.TarFile, "extract", failing_on(tarfile.TarFile.extract, 3, error))
    refusal(opt, archive, None, detail)
    monkeypatch.undo()
    assert contents(target) == before

def test_file_size_limit_during_extraction_leaves_the_target_as_it_was(tmp_path):
    # As when the disk fills: the write of the large member fails with EFBIG (SIGXFSZ ignored).
    target = existing_target(tmp_path)
    archive = write_tar(str(tmp_path / "net.tar"), UPDATE + [regular("variables/variables.data", bytes(200_000))])
    before = contents(target)
    code = "\n".join([
        "import resource, signal, sys",
        "import networkx as nx",
        f"sys.path.insert(0, {os.path.dirname(__file__)!r})",
        "from conftest import make_optimizer",
        "signal.signal(signal.SIGXFSZ, signal.SIG_IGN)",
        "resource.setrlimit(resource.RLIMIT_FSIZE, (65536, 65536))",
        "try:",
        f"    make_optimizer(nx.DiGraph()).clean_filename({archive!r})",
        "except OSError as error:",
        "    print(type(error).__name__, error.errno, error.filename)",
    ])
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
    assert result.stdout.splitlines()[-1] == f"OSError {errno.EFBIG} {target / 'variables' / 'variables.data'}"
    assert contents(target) == before
    assert sorted(os.listdir(tmp_path)) == ["net", "net.tar"]


# --- members that may not be unpacked -------------------------------------------------------------

UNSAFE = [
    ("symbolic link", [special("link", tarfile.SYMTYPE, "/etc/passwd")], "'link' is a symbolic link"),
    ("inner symbolic link", [special("link", tarfile.SYMTYPE, "saved_model.pb")],
     "'link' is a symbolic link"),
    ("hard link", [special("hard", tarfile.LNKTYPE, "saved_model.pb")], "'hard' is a hard link"),
    ("device", [special("dev", tarfile.CHRTYPE)], "'dev' is a device file"),
    ("fifo", [special("pipe", tarfile.FIFOTYPE)], "'pipe' is neither a regular file nor a directory"),
    ("absolute name", [regular("/tmp/planted")], "'/tmp/planted' has an absolute name"),
    ("parent step", [regular("../planted")], "'../planted' steps out of the target with '..'"),
    ("inner parent step", [regular("sub/../../planted")],
     "'sub/../../planted' steps out of the target with '..'"),
    # Regular files that extraction could not write, after the members before them were written.
    ("empty name", [regular("")], "'' is a regular file that resolves to the target directory itself"),
    ("dot", [regular(".")], "'.' is a regular file that resolves to the target directory itself"),
    ("dot slash", [regular("./")], "'./' is a regular file that resolves to the target directory itself"),
    ("inner dot", [regular("sub/.")],
     "'sub/.' is a regular file whose name ends in '.', which names a directory"),
    ("file where a directory is needed", [regular("variables")],
     "'variables' is a regular file where member 'variables/variables.index' needs a directory"),
    ("directory inside a file", [regular("saved_model.pb/inner")],
     "'saved_model.pb/inner' needs a directory where member 'saved_model.pb' is a regular file"),
    ("directory over a file", [special("saved_model.pb", tarfile.DIRTYPE)],
     "'saved_model.pb' needs a directory where member 'saved_model.pb' is a regular file"),
]


@pytest.mark.parametrize("members, detail", [case[1:] for case in UNSAFE], ids=[c[0] for c in UNSAFE])
def test_unsafe_member_refuses_the_whole_archive_before_writing(opt, tmp_path, members, detail):
    archive = write_tar(str(tmp_path / "net.tar"), SAVED_MODEL + members + ["after.pb"])
    with pytest.raises(ValueError) as error:
        opt.clean_filename(archive)
    assert str(error.value) == (f"Refusing to unpack tar archive {shown(archive, 100)}: member {detail}; "
                                "nothing was extracted")
    assert sorted(os.listdir(tmp_path)) == ["net.tar"]


def clash_by_sets(members):
    """The first clash between `members` ((name, is a regular file) pairs, names of plain components), found with sets
    of whole names: (its index, its words), or None."""
    files, needed = {}, {}  # a file's name: its latest member; a directory's: the first member needing it
    for index, (name, is_file) in enumerate(members):
        parts = tuple(name.split("/"))
        if is_file and parts in needed:
            return index, f"is a regular file where member {members[needed[parts]][0]!r} needs a directory"
        for depth in range(len(parts) - is_file, 0, -1):
            if parts[:depth] in needed:
                break
            if parts[:depth] in files:
                return index, f"needs a directory where member {members[files[parts[:depth]]][0]!r} is a regular file"
        for depth in range(1, len(parts) + (not is_file)):
            needed.setdefault(parts[:depth], index)
        if is_file:
            files[parts] = index
    return None


def test_clashes_between_members_are_found_as_sets_of_names_find_them(opt, tmp_path):
    # Names of parts that share their first bytes, some past U+007F: vetting parts and joins them as sets of whole
    # names do, wherever the clash stands. A link last is refused where nothing clashes.
    rng = random.Random(11)
    archive = str(tmp_path / "net.tar")
    for case in range(400):
        members = [("/".join(rng.choice(["a", "ab", "b", "C", "\u00e9", "\u00e9a"]) for _ in range(rng.randint(1, 3))),
                    rng.random() < 0.6) for _ in range(rng.randint(2, 7))]
        write_tar(archive, [regular(name) if is_file else special(name, tarfile.DIRTYPE) for name, is_file in members]
                  + [special("link", tarfile.SYMTYPE, "a")])
        index, detail = clash_by_sets(members) or (len(members), "is a symbolic link")
        name = members[index][0] if index < len(members) else "link"
        with pytest.raises(ValueError) as error:
            opt.clean_filename(archive)
        assert str(error.value) == (f"Refusing to unpack tar archive {shown(archive, 100)}: member {name!r} {detail}; "
                                    "nothing was extracted"), (case, members)


def test_empty_name_first_leaves_no_plain_file_for_the_target(opt, tmp_path):
    archive = write_tar(str(tmp_path / "net.tar"), [regular("", b"z")] + SAVED_MODEL)
    with pytest.raises(ValueError, match="^Refusing to unpack tar archive .*: member '' is a regular file"):
        opt.clean_filename(archive)
    assert sorted(os.listdir(tmp_path)) == ["net.tar"]


@pytest.mark.parametrize("existing, detail", [
    ("directory", "'saved_model.pb' is a regular file where a directory already stands"),
    ("file", "'variables/variables.index' needs a directory where a file already stands"),
])
def test_member_that_cannot_be_written_over_the_existing_target(opt, tmp_path, existing, detail):
    target = tmp_path / "net"
    target.mkdir()
    if existing == "directory":
        (target / "saved_model.pb").mkdir()
    else:
        (target / "variables").write_bytes(b"mine")
    archive = write_tar(str(tmp_path / "net.tar"), ["before.pb"] + SAVED_MODEL)
    with pytest.raises(ValueError) as error:
        opt.clean_filename(archive)
    assert str(error.value) == (f"Refusing to unpack tar archive {shown(archive, 100)}: member {detail}; "
                                "nothing was extracted")
    assert sorted(os.listdir(target)) == ["saved_model.pb" if existing == "directory" else "variables"]


@pytest.mark.parametrize("link, destination, member", [
    ("d", "missing", "d/f"),
    ("d", "missing", special("d", tarfile.DIRTYPE)),
], ids=["directory through it", "directory at it"])
def test_member_meeting_a_dead_link_in_the_existing_target(opt, tmp_path, link, destination, member):
    # Extraction can make no directory through a link that leads nowhere, and a directory member
    # cannot merge into it.
    target = tmp_path / "net"
    target.mkdir()
    (target / link).symlink_to(destination)
    archive = write_tar(str(tmp_path / "net.tar"), ["before.pb"] + SAVED_MODEL + [member])
    name = member if isinstance(member, str) else member[0].name
    refusal(opt, archive, name, "meets a link in the target directory that leads nowhere")
    assert os.listdir(target) == [link]


def plant(target, outside, entry):
    """Puts `entry` in the existing `target`; gives the members that meet it and where the file lands."""
    place = target / "saved_model.pb"
    member = "saved_model.pb/" if entry.endswith("trailing slash") else "saved_model.pb"
    if entry.startswith("hard link to a file outside"):
        os.link(outside, place)
    elif entry.startswith("FIFO"):
        os.mkfifo(place)
    elif entry == "regular file":
        place.write_bytes(b"mine")
    elif entry == "link to a file inside":
        (target / "other.pb").write_bytes(b"mine")
        place.symlink_to("other.pb")
    elif entry == "link to a file outside":
        place.symlink_to(outside)
    elif entry == "link to a directory outside":
        place.symlink_to(outside.parent)
    elif entry == "link to a directory inside":
        (target / "real").mkdir()
        place.symlink_to("real")
    elif entry == "dead link":
        place.symlink_to("nodir/x")
    elif entry == "link loop":
        place.symlink_to("saved_model.pb")
    else:  # a live link to a directory inside the target on the way is followed, and stays
        (target / "real").mkdir()
        (target / "variables").symlink_to("real")
        members = [regular("variables/variables.index", b"new")]
        if entry.endswith("a directory member's place"):
            members.insert(0, special("variables", tarfile.DIRTYPE))
        return members, target / "real" / "variables.index"
    return [regular(member, b"new")], place


@pytest.mark.parametrize("entry", [
    "hard link to a file outside", "hard link to a file outside, member with a trailing slash", "FIFO",
    "FIFO, member with a trailing slash", "regular file", "link to a file inside", "link to a file outside",
    "link to a directory outside", "link to a directory inside", "dead link", "link loop",
    "link to a directory inside on the way", "link to a directory inside at a directory member's place"])
def test_entry_already_at_a_members_path_is_replaced_never_written_through(opt, tmp_path, entry):
    outside = tmp_path / "outside.pb"
    outside.write_bytes(b"mine")
    target = tmp_path / "net"
    target.mkdir()
    members, landing = plant(target, outside, entry)
    archive = str(tmp_path / "net.tar")

    # A refused archive leaves the entry as it was.
    write_tar(archive, members + SAVED_MODEL + [special("link", tarfile.SYMTYPE, "x")])
    refusal(opt, archive, "link", "is a symbolic link")

    # A sound one replaces it with a file of the member's own, every time it is unpacked.
    write_tar(archive, SAVED_MODEL + members)
    for _ in range(2):
        with time_limit(10):
            assert opt.clean_filename(archive) == str(target)
        info = os.lstat(landing)
        assert stat.S_ISREG(info.st_mode) and info.st_nlink == 1 and landing.read_bytes() == b"new"
    assert outside.read_bytes() == b"mine" and sorted(os.listdir(tmp_path)) == ["net", "net.tar", "outside.pb"]
    if entry == "link to a file inside":
        assert (target / "other.pb").read_bytes() == b"mine"
    if entry == "link to a directory inside":
        assert os.listdir(target / "real") == []
    if "on the way" in entry or "directory member" in entry:
        assert os.readlink(target / "variables") == "real"


# --- names the file system cannot take -----------------------------------------------------------

def stored_name(name):
    """A regular member whose name is kept in a PAX header, which holds any character, NUL too."""
    info, data = regular(name)
    info.pax_headers = {"path": name}
    return info, data


def long_name(length):
    """A relative name of `length` bytes whose components stay far below any file-name limit."""
    count = (length - 1) // 201
    return "/".join(["d" * 200] * count + ["f" * (length - 201 * count)])


def name_limits(place):
    """The file system's limits at `place` and the longest name that fits below `place`/saved_net, in bytes.
    The staging directory beside a target has a name of 9 characters: for this target, no longer."""
    name_max, path_max = os.pathconf(place, "PC_NAME_MAX"), os.pathconf(place, "PC_PATH_MAX")
    return name_max, path_max, path_max - 1 - len(os.fsencode(os.path.join(place, "saved_net", "")))


UNENCODABLE = "has a name that the file system encoding cannot represent"


def fs_encodable(name):
    """Whether the file system encoding holds `name`: an ASCII one (LANG=C) holds no "\u00e9"."""
    try:
        os.fsencode(name)
    except UnicodeEncodeError:
        return False
    return True


@pytest.mark.parametrize("case", ["component", "inner component", "multibyte component", "path", "multibyte path",
                                  "path beside a short target", "NUL", "inner NUL"])
def test_name_the_file_system_cannot_take_refuses_the_archive_before_writing(opt, tmp_path, case):
    name_max, path_max, room = name_limits(str(tmp_path))
    component = ("has a name component of {} bytes, longer than the file system allows "
                 f"(at most {name_max} bytes)")
    path = ("would be written at a path of {} bytes, longer than the file system allows "
            f"(at most {path_max - 1} bytes)")
    # fewer characters than the path limit, but more bytes
    wide = "/".join(["\u00e9" * 100] * (room // 201 + 1))
    name, detail = {
        "component": ("a" * (name_max + 1), component.format(name_max + 1)),
        "inner component": (f"sub/{'a' * (name_max + 1)}/saved_model.pb", component.format(name_max + 1)),
        # fewer characters than the limit, but more bytes
        "multibyte component": ("\u00e9" * (name_max // 2 + 1), component.format(2 * (name_max // 2 + 1))),
        "path": (long_name(room + 1), path.format(path_max)),
        "multibyte path": (wide, path.format(path_max - 1 - room + len(wide.encode()))),
        # fits below net, but not below the longer staging directory that extraction writes into
        "path beside a short target": (long_name(room + 1), path.format(path_max)),
        "NUL": ("x\0y", "has a name holding a NUL byte"),
        "inner NUL": ("sub/x\0y.pb", "has a name holding a NUL byte"),
    }[case]
    if not fs_encodable(name):
        detail = UNENCODABLE
    archive_name = "net.tar" if case == "path beside a short target" else "saved_net.tar"
    archive = write_tar(str(tmp_path / archive_name), SAVED_MODEL + [stored_name(name), "after.pb"])
    refusal(opt, archive, name, detail)
    assert sorted(os.listdir(tmp_path)) == [archive_name]


@pytest.mark.parametrize("form", [tarfile.PAX_FORMAT, tarfile.GNU_FORMAT], ids=["PAX", "GNU"])
def test_names_at_the_file_system_limits_are_unpacked(opt, tmp_path, form):
    name_max, _, room = name_limits(str(tmp_path))
    deep = "d/" * (sys.getrecursionlimit() // 2) + "f"  # as deep as extraction makes directories
    multibyte = "\u00e9" * (name_max // 2) + "x" * (name_max % 2)
    names = ["saved_model.pb", "a" * name_max, multibyte,
             long_name(room), "n\udcffe",  # the last holds a byte that is not UTF-8
             "./" + deep]  # "." counts for no directory
    # a file's long name ending in a separator keeps it in the GNU form; extraction does not write it
    slashed = regular(long_name(room).replace("f", "g") + "/")
    # Stored as UTF-8 whatever the encoding here: a GNU header keeps the name's bytes, which are read back in the
    # file system's encoding and written as they are; a PAX header keeps its text, which an ASCII encoding refuses.
    archive = str(tmp_path / "saved_net.tar")
    if form == tarfile.PAX_FORMAT and not fs_encodable(multibyte):
        refusal(opt, write_tar(archive, names + [slashed], format=form, encoding="utf-8"), multibyte, UNENCODABLE)
        names.remove(multibyte)
    write_tar(archive, names + [slashed], format=form, encoding="utf-8")
    assert opt.clean_filename(archive) == str(tmp_path / "saved_net")
    written = [name.encode("utf-8", "surrogateescape") for name in names + [slashed[0].name[:-1]]]
    assert all(os.path.isfile(os.path.join(os.fsencode(tmp_path / "saved_net"), name)) for name in written)
    # shutil.rmtree, which clears old temporary directories, recurses once per level
    while deep:
        (os.remove if deep == names[-1][2:] else os.rmdir)(os.path.join(str(tmp_path / "saved_net"), deep))
        deep = os.path.dirname(deep)


# --- attributes extraction cannot apply ----------------------------------------------------------

def pax(member, headers):
    """`member` with PAX `headers`, which hold any number, negative ones and those a float takes."""
    member[0].pax_headers = headers
    return member


def timed(member, mtime):
    return pax(member, {"mtime": mtime})


def sparse(name, size, at=0, length=2):
    """A GNU sparse member (a PAX map) holding two bytes at `at` (as `length` bytes) and `size` bytes in all."""
    return pax(regular(name, b"ab"), {"GNU.sparse.map": f"{at},{length}", "GNU.sparse.size": str(size)})


def file_limit(place):
    """The largest file extraction writes at `place`: the file system's own size, or what its offsets reach."""
    fs, bits = os.statvfs(place), os.pathconf(place, "PC_FILESIZEBITS")
    return min(fs.f_blocks * fs.f_frsize, 2 ** (min(bits, 64) - 1) - 1)


@pytest.mark.parametrize("case", ["nan", "inf", "-inf", "1e300", "2**63", "directory nan", "too deep",
                                  "sparse 1 PiB", "sparse beyond its size", "sparse beyond its data", "negative size",
                                  "negative sparse size", "negative sparse real size", "negative sparse offset",
                                  "negative sparse length",
                                  "sparse size of 400 digits", "sparse length of 401 digits", "global PAX size"])
def test_member_extraction_cannot_write_refuses_the_archive_before_writing(opt, tmp_path, case):
    time = "has a modification time that cannot be set ({})"
    size = "would be written as a file of {} bytes, larger than the file system allows (at most {} bytes)"
    negative = "has a negative size or sparse map entry, which no file can have"
    file_max = file_limit(str(tmp_path))
    # 1000 directories with the interpreter's default recursion limit (TensorFlow raises it)
    depth = max(1000, sys.getrecursionlimit() // 2 + 1)
    member, detail = {
        "nan": (timed(regular("w.bin"), "nan"), time.format("nan")),
        "inf": (timed(regular("w.bin"), "inf"), time.format("inf")),
        "-inf": (timed(regular("w.bin"), "-inf"), time.format("-inf")),
        "1e300": (timed(regular("w.bin"), "1e300"), time.format("1e+300")),
        "2**63": (timed(regular("w.bin"), str(2 ** 63)), time.format("9.223372036854776e+18")),  # one past time_t
        # directories get their times last, after every file was written
        "directory nan": (timed(special("w.bin", tarfile.DIRTYPE), "nan"), time.format("nan")),
        "too deep": (regular("d/" * depth + "w.bin"), f"has a path {depth} directories deep, deeper than "
                     f"extraction can make (at most {sys.getrecursionlimit() // 2} directories)"),
        "sparse 1 PiB": (sparse("w.bin", 2 ** 50), size.format(2 ** 50, file_max)),
        "sparse beyond its size": (sparse("w.bin", 10, at=2 ** 50), size.format(2 ** 50 + 2, file_max)),
        # the tar reader would copy the next member's header and data into the file
        "sparse beyond its data": (sparse("w.bin", 4000, length=3000),
                                   "has a sparse map of 3000 bytes of data where the archive holds 512 for it"),
        # a size below 0 is damage however little: newer tar readers raise on it, older ones move by it
        "negative size": (pax(regular("w.bin"), {"size": "-5"}), None),
        "negative sparse size": (sparse("w.bin", -10), None),
        "negative sparse real size": (gnu_map(1, realsize=-10), None),
        "negative sparse offset": (sparse("w.bin", 10, at=-5), negative),
        "negative sparse length": (sparse("w.bin", 10, length=-2), negative),
        # a hostile number is shown as a name is, cut in its middle
        # a PAX record of such a number is refused before the tar reader parses it; a map in the data holds it
        "sparse size of 400 digits": (gnu_map(1, [(10 ** 400 - 1, 0)], realsize=10),
                                      size.format("999999999999...999999999999 (a number of 400 digits)", file_max)),
        "sparse length of 401 digits": (gnu_map(1, [(0, 10 ** 400)], realsize=10),
                                        "has a sparse map of 100000000000...000000000000 (a number of 401 digits) "
                                        "bytes of data where the archive holds 0 for it"),
        # applied to every member after the reader found where the next one starts
        "global PAX size": (regular("w.bin"), "has a size of 99999 bytes where the archive holds 512 for it"),
    }[case]
    options = {"format": tarfile.PAX_FORMAT, "pax_headers": {"size": "99999"}} if case == "global PAX size" else {}
    archive = write_tar(str(tmp_path / "net.tar"), ([] if options else SAVED_MODEL) + [member, "after.pb"], **options)
    if detail is None:  # the archive's damage, at the member's first header
        refusal(opt, archive, None, BACK.format(2048))
    else:
        refusal(opt, archive, member[0].name, detail)


def test_times_a_time_t_holds_are_unpacked(opt, tmp_path):
    # A time before 1970 is a whole number below 0, as a size that leads back is: only sizes are refused for it.
    archive = write_tar(str(tmp_path / "net.tar"), SAVED_MODEL + [timed(regular("old.pb"), "-1e18"),
                                                                  timed(regular("new.pb"), "9.2e18"),
                                                                  timed(regular("1969.pb"), "-1")])
    assert opt.clean_filename(archive) == str(tmp_path / "net")


@pytest.mark.parametrize("length", [512, 513])
@pytest.mark.parametrize("followed", [True, False], ids=["followed", "last"])
def test_sparse_map_may_take_the_data_blocks_the_archive_holds_for_it(opt, tmp_path, length, followed):
    # The member stores one block; a member after it would put its header right behind that block.
    member = sparse("w.bin", 4000, length=length)
    archive = write_tar(str(tmp_path / "net.tar"), SAVED_MODEL + [member] + (["after.pb"] if followed else []))
    if length > 512:
        refusal(opt, archive, "w.bin", f"has a sparse map of {length} bytes of data where the archive holds "
                                       "512 for it")
    else:
        assert opt.clean_filename(archive) == str(tmp_path / "net")
        assert os.path.getsize(str(tmp_path / "net" / "w.bin")) == 4000


@pytest.mark.parametrize("blocks, bits, member, size, limit", [
    (1, 64, regular("w.bin", b"x" * 4096), 4096, None),  # fits a file system of one 4096-byte block
    (1, 64, regular("w.bin", b"x" * 4097), 4097, 4096),
    (None, 13, regular("w.bin", b"x" * 4096), 4096, 4095),  # 13-bit signed offsets
    (None, None, sparse("w.bin", 2 ** 63), 2 ** 63, 2 ** 63 - 1),  # without an answer, 64-bit signed offsets
])
def test_file_size_limit_is_read_where_the_target_will_be(opt, tmp_path, monkeypatch, blocks, bits, member, size,
                                                          limit):
    asked, pathconf = [], os.pathconf

    def statvfs(place):
        asked.append(place)
        if blocks is None:
            raise OSError(errno.ENOSYS, "Function not implemented")
        return types.SimpleNamespace(f_blocks=blocks, f_frsize=4096)

    def filesizebits(place, which):
        if which != "PC_FILESIZEBITS":
            return pathconf(place, which)
        if bits is None:
            raise OSError(errno.EINVAL, "Invalid argument")
        return bits

    monkeypatch.setattr(os, "statvfs", statvfs)
    monkeypatch.setattr(os, "pathconf", filesizebits)
    archive = write_tar(str(tmp_path / "net.tar"), SAVED_MODEL + [member])
    if limit is None:
        assert opt.clean_filename(archive) == str(tmp_path / "net")
    else:
        refusal(opt, archive, "w.bin", f"would be written as a file of {size} bytes, larger than the "
                                       f"file system allows (at most {limit} bytes)")
    assert asked == [str(tmp_path)]


@pytest.mark.parametrize("archive, place, answer, name_max", [
    ("models/old.tar.d/net.tar", "models", 20, 20),
    ("net.tar", ".", -1, 255),
    ("net.tar", ".", OSError(errno.EINVAL, "Invalid argument"), 255),
    ("net.tar", ".", OSError(errno.EOPNOTSUPP, "Operation not supported"), 255),
    # a question that fails is no "no limit": the error passes
    ("net.tar", ".", OSError(errno.EIO, "Input/output error"), None),
])
def test_name_limit_is_read_where_the_target_will_be(opt, tmp_path, monkeypatch, archive, place, answer,
                                                      name_max):
    # The limits come from the nearest directory of the target that exists (neither models/old.d/net
    # nor models/old.d does); without an answer there, 255 and 4096 bytes stand.
    asked = []

    def pathconf(where, which):
        asked.append(where)
        if isinstance(answer, Exception):
            raise answer
        return answer if which == "PC_NAME_MAX" else 4096

    monkeypatch.chdir(tmp_path)
    monkeypatch.setattr(os, "pathconf", pathconf)
    long = "a" * ((name_max or 255) + 1)
    write_tar(archive, SAVED_MODEL + [long])
    if name_max is None:
        with pytest.raises(OSError) as error:
            opt.clean_filename(archive)
        assert error.value is answer
    else:
        refusal(opt, archive, long, f"has a name component of {name_max + 1} bytes, longer than the file system "
                                    f"allows (at most {name_max} bytes)")
    assert set(asked) == {place}
    assert sorted(os.listdir(tmp_path)) == [archive.split("/")[0]]


def test_member_name_the_file_system_encoding_cannot_represent(opt, tmp_path, monkeypatch):
    # A reader decoding names by another encoding may give a surrogate that stands for no byte.
    unencodable = "sub/\ud800.pb"

    def renaming_open(name, **options):
        tar = tarfile.open(name, **options)
        tar.getmembers()[-1].name = unencodable
        return tar

    monkeypatch.setattr(optimizer_module, "tarfile",
                        types.SimpleNamespace(is_tarfile=tarfile.is_tarfile, open=renaming_open))
    archive = write_tar(str(tmp_path / "net.tar"), SAVED_MODEL + ["renamed.pb"])
    refusal(opt, archive, unencodable, "has a name that the file system encoding cannot represent")
    assert sorted(os.listdir(tmp_path)) == ["net.tar"]


@pytest.mark.parametrize("existing", [False, True], ids=["new target", "existing target"])
def test_dot_names_that_extraction_can_write_are_unpacked(opt, tmp_path, existing):
    # As "tar -C dir ." writes them: the target itself as "./", names below it, a file stored twice
    # (the later one wins) and a file whose name keeps a trailing separator. A name is written where
    # the file system puts it: "x/" and 1200 times "./" before "f" is x/f, one directory deep.
    if existing:
        (tmp_path / "net").mkdir()
        (tmp_path / "net" / "keep.txt").write_bytes(b"mine")
    dot = tarfile.TarInfo("./")
    dot.type = tarfile.DIRTYPE
    archive = write_tar(str(tmp_path / "net.tar"), [
        (dot, None), regular("./saved_model.pb", b"old"), regular("./variables/./variables.index"),
        regular("./saved_model.pb", b"new"), regular("assets/vocab/"), stored_name("x/" + "./" * 1200 + "f")])
    with time_limit(10):
        target = opt.clean_filename(archive)
    assert (tmp_path / "net" / "saved_model.pb").read_bytes() == b"new" and target == str(tmp_path / "net")
    assert (tmp_path / "net" / "variables" / "variables.index").is_file()
    assert (tmp_path / "net" / "assets" / "vocab").is_file()
    assert (tmp_path / "net" / "x" / "f").read_bytes() == b"pb"
    assert sorted(os.listdir(tmp_path / "net")) == ["assets"] + ["keep.txt"] * existing + [
        "saved_model.pb", "variables", "x"]
    assert sorted(os.listdir(tmp_path)) == ["net", "net.tar"]


def test_archive_path_with_a_byte_that_is_not_utf8(opt, tmp_path):
    # os.fsdecode turns such a byte into a lone surrogate; the path is unpacked like any other.
    archive = write_tar(str(tmp_path / "n\udcffe.tar"), SAVED_MODEL)
    assert opt.clean_filename(archive) == str(tmp_path / "n\udcffe")
    assert os.path.isfile(os.path.join(str(tmp_path / "n\udcffe"), "saved_model.pb"))


@pytest.mark.parametrize("links", [
    {"sub": "OUTSIDE"},
    {"sub": "../outside"},
    # 40 links are as many as one path may pass: the chain is followed, not taken for a loop
    {"sub": "l1", **{f"l{i}": f"l{i + 1}" for i in range(1, 39)}, "l39": "OUTSIDE"},
], ids=["absolute link", "relative link", "chain of 40 links"])
@pytest.mark.parametrize("member", [regular("sub/planted"), special("sub/made/", tarfile.DIRTYPE)],
                         ids=["file", "directory"])
def test_member_resolving_outside_through_an_existing_link(opt, tmp_path, member, links):
    # The target exists already and holds a link out of it: a member written through it is refused.
    outside = tmp_path / "outside"
    outside.mkdir()
    (tmp_path / "net").mkdir()
    for name, destination in links.items():
        (tmp_path / "net" / name).symlink_to(str(outside) if destination == "OUTSIDE" else destination)
    archive = write_tar(str(tmp_path / "net.tar"), SAVED_MODEL + [member])
    with pytest.raises(ValueError, match=rf"member '{member[0].name.rstrip('/')}' resolves outside the target"):
        opt.clean_filename(archive)
    assert os.listdir(outside) == [] and sorted(os.listdir(tmp_path / "net")) == sorted(links)


def test_archive_is_closed_after_success_and_error(opt, tmp_path, monkeypatch):
    opened = []

    def recording_open(name, **options):
        opened.append(tarfile.open(name, **options))
        return opened[-1]

    # The module's `tarfile` is looked up when the operation runs.
    monkeypatch.setattr(optimizer_module, "tarfile",
                        types.SimpleNamespace(is_tarfile=tarfile.is_tarfile, open=recording_open))
    good = write_tar(str(tmp_path / "good.tar"), SAVED_MODEL)
    bad = write_tar(str(tmp_path / "bad.tar"), [special("link", tarfile.SYMTYPE, "x")])
    assert opt.clean_filename(good) == str(tmp_path / "good")
    with pytest.raises(ValueError):
        opt.clean_filename(bad)
    assert len(opened) == 2 and all(tar.closed for tar in opened)


@pytest.mark.parametrize("name", [".tar", "models/.tar.gz", "models/..tar", "models/...tgz"])
def test_name_without_a_directory_of_its_own_is_refused(opt, tmp_path, monkeypatch, capsys, name):
    # Unpacked, these would land in the working directory, beside the archive or one level up,
    # over the files already there.
    work = tmp_path / "work"
    (work / "models").mkdir(parents=True)
    for place in (tmp_path, work, work / "models"):
        (place / "saved_model.pb").write_bytes(b"mine")
    monkeypatch.chdir(work)
    write_tar(name, SAVED_MODEL, "w:gz" if name.endswith("gz") else "w")
    before = sorted(str(p.relative_to(tmp_path)) for p in tmp_path.rglob("*"))

    with pytest.raises(ValueError) as error:
        opt.clean_filename(name)

    assert str(error.value).startswith(f"Refusing to unpack tar archive {name!r}: its name leaves no "
                                       "directory of its own to unpack into")
    assert str(error.value).endswith("; nothing was extracted")
    assert sorted(str(p.relative_to(tmp_path)) for p in tmp_path.rglob("*")) == before
    assert all((place / "saved_model.pb").read_bytes() == b"mine"
               for place in (tmp_path, work, work / "models"))
    assert capsys.readouterr().out == ""


@pytest.fixture(params=["with extraction filters", "without extraction filters"])
def tar_reader(request, monkeypatch):
    """The tar reader as it is, and as it was before extraction filters (Python 3.11.2 and older): its extract
    takes no filter, and it applies the archive's owner, group and mode bits as they stand."""
    if request.param == "without extraction filters" and hasattr(tarfile.TarFile, "extraction_filter"):
        extract = tarfile.TarFile.extract

        def unfiltered(self, member, path="", set_attrs=True, *, numeric_owner=False):
            return extract(self, member, path, set_attrs, numeric_owner=numeric_owner, filter="fully_trusted")

        monkeypatch.setattr(tarfile.TarFile, "extract", unfiltered)
        monkeypatch.delattr(tarfile.TarFile, "extraction_filter")
    return request.param


def test_members_are_written_as_plain_data(opt, tmp_path, tar_reader):
    def owned(info, mode, mtime=1_000_000_000):
        info.mode, info.uid, info.gid, info.uname, info.gname = mode, 4321, 4321, "someone", "others"
        info.mtime = mtime
        return info

    tool, data = regular("bin/tool", b"#!/bin/sh\n")
    shared = tarfile.TarInfo("shared")
    shared.type = tarfile.DIRTYPE
    pb, pb_data = regular("saved_model.pb")
    private, private_data = regular("shared/private.pb")
    script, script_data = regular("bin/script", b"#!/bin/sh\n")
    closed = tarfile.TarInfo("closed")
    closed.type = tarfile.DIRTYPE
    archive = write_tar(str(tmp_path / "net.tar"), [
        (owned(pb, 0o666), pb_data), (owned(tool, 0o6777), data), (owned(shared, 0o1777, 1_200_000_000), None),
        (owned(private, 0o400, 1_100_000_000), private_data), (owned(script, 0o655), script_data),
        (owned(closed, 0o700), None)])
    (tmp_path / "made").mkdir()  # the mode a new directory gets

    target = opt.clean_filename(archive)

    for name in ("saved_model.pb", "bin/tool", "shared", "shared/private.pb", "bin/script", "closed"):
        info = os.stat(os.path.join(target, name))
        assert (info.st_uid, info.st_gid) == (os.getuid(), os.getgid()), name
        assert info.st_mode & (stat.S_ISUID | stat.S_ISGID | stat.S_ISVTX) == 0, (name, oct(info.st_mode))
    modes = {name: stat.S_IMODE(os.stat(os.path.join(target, name)).st_mode)
             for name in ("saved_model.pb", "bin/tool", "shared", "shared/private.pb", "bin/script", "closed")}
    # what the owner may do with a file stays as the archive says, others may not write it, its owner may read
    # and write it, and no one may run what its owner may not; a directory gets the mode any new one gets, as the
    # umask has it
    made = stat.S_IMODE(os.stat(tmp_path / "made").st_mode)
    assert modes == {"saved_model.pb": 0o644, "bin/tool": 0o755, "shared/private.pb": 0o600, "bin/script": 0o644,
                     "shared": made, "closed": made}
    # times are the archive's, a directory's too, set after its files were written
    assert {name: os.stat(os.path.join(target, name)).st_mtime for name in ("saved_model.pb", "shared",
                                                                              "shared/private.pb")} == {
        "saved_model.pb": 1_000_000_000, "shared": 1_200_000_000, "shared/private.pb": 1_100_000_000}
