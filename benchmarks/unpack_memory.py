"""How much a fresh process grows while the optimizer unpacks tar archives of many shapes of header.

For each shape an archive of N members is written (after a saved_model.pb, so that a whole unpack returns), then
a fresh Python unpacks it with QuorvaneOptimizer.clean_filename, and the table shows the bytes its headers carry
(every header block, extended header and sparse map as the tar reader reads them), the process's peak resident
growth while it unpacks (VmHWM minus VmRSS at the start, the peak reset first), that peak against the bytes the
headers carry, the outcome and the time.

    python benchmarks/unpack_memory.py                      every shape at its own member count
    python benchmarks/unpack_memory.py --count-scale 0.1 plain deep-pax
    python benchmarks/unpack_memory.py --count 5000 xattrs  a member count of your own
    python benchmarks/unpack_memory.py --largest plain      the largest count accepted, by bisection
"""

import argparse
import io
import json
import lzma
import os
import subprocess
import sys
import tarfile
import tempfile

if not __package__:
    # Run by path, the script's folder is on the path, not the repository root that holds benchmarks/.
    sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

from benchmarks.run import started_as  # noqa: E402

BLOCK = 512
MIB = 1 << 20


# --- writing headers ---------------------------------------------------------------------------------------------

def blocks(data):
    return data + bytes(-len(data) % BLOCK)


def checksummed(header):
    header[148:156] = b" " * 8
    header[148:156] = b"%06o\0 " % sum(header)
    return bytes(header)


def header(name, size=0, kind=tarfile.REGTYPE, form=tarfile.USTAR_FORMAT, **fields):
    info = tarfile.TarInfo(name)
    info.size, info.type, info.mtime, info.mode = size, kind, 1_700_000_000, 0o644
    for field, value in fields.items():
        setattr(info, field, value)
    return info.tobuf(form, "utf-8", "surrogateescape")


def record(key, value):
    """One PAX record, its length counting itself."""
    body = f" {key}={value}\n".encode("utf-8", "surrogateescape")
    length = len(body) + 1
    while len(str(length)) + len(body) != length:
        length += 1
    return str(length).encode() + body


def extended(records, kind=tarfile.XHDTYPE):
    """A PAX header (or, with kind XGLTYPE, a global one) of `records` ((key, value) pairs, repeats kept)."""
    body = b"".join(record(key, value) for key, value in records)
    return header("././@PaxHeader", len(body), kind) + blocks(body)


def member(name, data=b"", records=()):
    """A regular file as a ustar header after a PAX header of `records` where there are any; a name the ustar
    header cannot hold is one of the records."""
    try:
        head = header(name, len(data))
    except ValueError:  # too long for ustar
        records, head = [("path", name), *records], header("pax-named", len(data))
    return (extended(records) if records else b"") + head + blocks(data)


def directory(name):
    return header(name, 0, tarfile.DIRTYPE)


def old_gnu_sparse(name, extension_blocks):
    """An old GNU sparse member of one byte in every KiB, its map of 4 + 21 entries per extension block held in
    its header and its extension blocks."""
    entries = 4 + 21 * extension_blocks
    fields = [b"%011o\0%011o\0" % ((i + 1) * 1024, 1) for i in range(entries)]
    head = bytearray(header(name, entries, tarfile.GNUTYPE_SPARSE, tarfile.GNU_FORMAT))
    head[386:482] = b"".join(fields[:4])
    head[482] = extension_blocks > 0
    head[483:495] = b"%011o\0" % ((entries + 1) * 1024)
    chain = b"".join(b"".join(fields[4 + 21 * at:4 + 21 * (at + 1)]) + bytes([at + 1 < extension_blocks]) + bytes(7)
                     for at in range(extension_blocks))
    return checksummed(head) + chain + blocks(bytes(entries))


def pax_sparse(name, version, entries=8):
    """A GNU sparse member described in PAX (0.0, 0.1 or 1.0) of one byte in every KiB, `entries` of them."""
    pairs = [((i + 1) * 1024, 1) for i in range(entries)]
    realsize = (entries + 1) * 1024
    data = bytes(entries)
    if version == "0.0":
        records = [("GNU.sparse.size", realsize), ("GNU.sparse.numblocks", entries)]
        records += [item for offset, length in pairs
                    for item in (("GNU.sparse.offset", offset), ("GNU.sparse.numbytes", length))]
    elif version == "0.1":
        records = [("GNU.sparse.size", realsize), ("GNU.sparse.numblocks", entries),
                   ("GNU.sparse.map", ",".join(f"{offset},{length}" for offset, length in pairs))]
    else:
        records = [("GNU.sparse.major", 1), ("GNU.sparse.minor", 0), ("GNU.sparse.name", name),
                   ("GNU.sparse.realsize", realsize)]
        data = blocks(b"%d\n" % entries + b"".join(b"%d\n%d\n" % pair for pair in pairs)) + data
        name = f"GNUSparseFile.0/{os.path.basename(name)}"
    return extended(records) + header(name, len(data)) + blocks(data)


# --- the shapes: each gives the bytes of N members ---------------------------------------------------------------

def git_like(i):
    """What `git archive` writes of a source tree: ustar members, a directory before its files, PAX for a long
    name."""
    folder = f"src/package{i // 1000}/module{i // 50}/"
    return (directory(folder) if i % 50 == 0 else b"") + member(folder + f"file{i}.py", b"x = %d\n" % i)


SHAPES = {
    # name: (default member count, how member i is written, what comes before the members)
    "plain": (20_000, lambda i: member(f"m/{i}"), b""),
    "dot": (20_000, lambda i: member(f"./m/./{i}"), b""),
    "long-240": (10_000, lambda i: member(f"{i:09d}/" + "n" * 230), b""),
    "deep-ustar": (10_000, lambda i: member(f"{i:05d}/" + "a/" * 123 + "f"), b""),
    "deep-pax": (200, lambda i: member(f"{i:05d}/" + "dddddd/" * 478 + "f"), b""),
    "pax-distinct": (10_000, lambda i: member(f"m/{i}", records=[("comment", f"{i:064d}"), ("uname", f"u{i}")]),
                     b""),
    "pax-repeated": (10_000, lambda i: member(f"m/{i}", records=[("comment", "c" * 64), ("uname", "user")]), b""),
    "gnu-long": (10_000, lambda i: header("././@LongLink", 171, tarfile.GNUTYPE_LONGNAME, tarfile.GNU_FORMAT)
                 + blocks(f"m/{i:09d}{'l' * 160}".encode()) + header("long", 0, form=tarfile.GNU_FORMAT), b""),
    "sparse-old": (2_000, lambda i: old_gnu_sparse(f"s/{i}", 2), b""),
    "sparse-0.0": (2_000, lambda i: pax_sparse(f"s/{i}", "0.0"), b""),
    "sparse-0.1": (2_000, lambda i: pax_sparse(f"s/{i}", "0.1"), b""),
    "sparse-1.0": (2_000, lambda i: pax_sparse(f"s/{i}", "1.0"), b""),
    "xattrs": (10_000, lambda i: member(f"m/{i}", records=[(f"SCHILY.xattr.user.k{k}", f"{i}-{k}")
                                                           for k in range(4)]), b""),
    "global-then-many": (20_000, lambda i: member(f"m/{i}"),
                         extended([(f"key{k:03d}", "v" * 40) for k in range(10)], tarfile.XGLTYPE)),
    "mix": (10_000, None, b""),  # one member of each shape above in turn
    "git-70k": (70_000, git_like, extended([("comment", "3364a99be4584606e89bc6f54b34e5ebbb23c421")],
                                           tarfile.XGLTYPE)),
    "plain-100k": (100_000, lambda i: member(f"m/{i}"), b""),
}
MIXED = [name for name in SHAPES if name not in ("mix", "git-70k", "plain-100k", "global-then-many")]
SHAPES["mix"] = (10_000, lambda i: SHAPES[MIXED[i % len(MIXED)]][1](i), b"")
SOUND = ("git-70k", "plain-100k")


def archive_bytes(shape, count, probe=False):
    """The archive of `count` members of `shape`; as a probe, with a link last, which the unpack refuses once it has
    read and vetted every header before it, so that nothing is written."""
    _, write, before = SHAPES[shape]
    saved_model = member("saved_model.pb", b"pb")
    link = header("link", 0, tarfile.SYMTYPE, linkname="saved_model.pb") if probe else b""
    return saved_model + before + b"".join(write(i) for i in range(count)) + link + bytes(2 * BLOCK)


def header_bytes(data):
    """The bytes the headers carry, as the tar reader reads them: every header block, every extended header, old
    GNU sparse extension blocks, and a GNU 1.0 sparse map before the data it maps."""
    with tarfile.open(fileobj=io.BytesIO(data)) as tar:
        carried = sum(info.offset_data - info.offset for info in tar)
    # a global header is no member's: it stands between one member's data and the next header
    at = 0
    while data[at:at + BLOCK].strip(b"\0"):
        kind, size = data[at + 156:at + 157], tarfile.nti(data[at + 124:at + 136])
        if kind == tarfile.XGLTYPE:
            carried += BLOCK + len(blocks(bytes(size)))
        at += BLOCK + (len(blocks(bytes(size))) if kind in (tarfile.XGLTYPE, tarfile.XHDTYPE, tarfile.GNUTYPE_LONGNAME,
                                                            tarfile.REGTYPE, tarfile.AREGTYPE) else 0)
        if kind == tarfile.GNUTYPE_SPARSE:
            extends = data[at - BLOCK + 482]
            while extends:
                at, extends = at + BLOCK, data[at + 504]
            at += len(blocks(bytes(size)))
    return carried


# --- measuring ----------------------------------------------------------------------------------------------------

MEASURE = r"""
import contextlib, io, json, sys, time
from quorvane_vqz.optimizer import QuorvaneOptimizer
optimizer = QuorvaneOptimizer.__new__(QuorvaneOptimizer)

def status(field):
    with open("/proc/self/status") as lines:
        return next(int(line.split()[1]) << 10 for line in lines if line.startswith(field + ":"))

try:
    with open("/proc/self/clear_refs", "w") as clear:
        clear.write("5")  # resets VmHWM to what is resident now
except OSError:
    pass
before = status("VmRSS")
start = time.perf_counter()
try:
    with contextlib.redirect_stdout(io.StringIO()):
        optimizer.clean_filename(sys.argv[1])
    outcome = "unpacked"
except ValueError as error:
    outcome = "refused: " + str(error).split(": ", 1)[-1].replace("; nothing was extracted", "")
except MemoryError:
    outcome = "MemoryError"
print(json.dumps({"peak": status("VmHWM") - before, "seconds": time.perf_counter() - start,
                  "outcome": outcome}))
"""


def measure(shape, count, python, probe=False):
    data = archive_bytes(shape, count, probe)
    carried = header_bytes(data)
    with tempfile.TemporaryDirectory() as place:
        path = os.path.join(place, f"{shape}.tar.xz")
        with open(path, "wb") as archive:
            archive.write(lzma.compress(data, preset=1))
        del data
        result = subprocess.run([python, "-c", MEASURE, path], capture_output=True, text=True)
        subprocess.run(["rm", "-rf", os.path.join(place, shape)])  # faster than shutil on a million directories
    if result.returncode != 0:
        said = {"peak": 0, "seconds": 0.0, "outcome": f"died ({result.returncode}): " +
                (result.stderr.strip().splitlines() or ["?"])[-1]}
    else:
        said = json.loads(result.stdout.splitlines()[-1])
    return dict(shape=shape, members=count, carried=carried, **said)


def largest(shape, start, python, precision, most):
    """The largest member count accepted (up to `precision` of it) and the first refused, found by probes that read
    and vet the headers but write nothing: doubling from `start` until one is refused, then bisecting. None where
    even one member is refused; `most` and None where that many are accepted."""
    def accepted(count):
        outcome = measure(shape, count, python, probe=True)["outcome"]
        print(f"  {shape} {count}: {outcome[:100]}", file=sys.stderr, flush=True)
        return outcome.endswith("member 'link' is a symbolic link")

    low, high = (start, None) if accepted(start) else (0, start)
    while high is None:
        if low >= most:
            return most, None
        if accepted(min(low * 2, most)):
            low = min(low * 2, most)
        else:
            high = min(low * 2, most)
    while high - low > max(1, int(low * precision)):
        middle = (low + high) // 2
        low, high = (middle, high) if accepted(middle) else (low, middle)
    return (low or None), high


def table(rows):
    lines = [f"{'shape':<17} {'members':>8} {'headers MiB':>11} {'peak MiB':>9} {'bound MiB':>9} {'peak/bound':>10}"
             f" {'seconds':>8}  outcome"]
    for row in rows:
        bound = 2 * row["carried"] + 16 * MIB
        lines.append(f"{row['shape']:<17} {row['members']:>8} {row['carried'] / MIB:>11.2f} {row['peak'] / MIB:>9.1f}"
                     f" {bound / MIB:>9.1f} {row['peak'] / bound:>10.2f} {row['seconds']:>8.2f}  {row['outcome']}")
    return "\n".join(lines)


def main(argv=None, prog="python benchmarks/unpack_memory.py"):
    parser = argparse.ArgumentParser(prog=prog, description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("shapes", nargs="*", metavar="SHAPE", help=f"from: {', '.join(SHAPES)} (default: all)")
    parser.add_argument("--count-scale", type=float, default=1.0, help="scales each shape's member count")
    parser.add_argument("--count", type=int, help="the member count of every shape named")
    parser.add_argument("--largest", action="store_true",
                        help="bisect the member count up to where the archive is refused (probes that write nothing),"
                             " then unpack the largest count accepted")
    parser.add_argument("--precision", type=float, default=0.02, help="of --largest, as a share of the count")
    parser.add_argument("--most", type=int, default=400_000, help="of --largest, the largest count tried")
    parser.add_argument("--probe", action="store_true",
                        help="measure archives with a link last: the unpack reads and vets every header, then refuses"
                             " the link and writes nothing (for counts whose directories would fill the disk)")
    parser.add_argument("--python", default=sys.executable, help="the Python that unpacks (default: this one)")
    options = parser.parse_args(argv)
    unknown = [shape for shape in options.shapes if shape not in SHAPES]
    if unknown:
        parser.error(f"no shape {', '.join(unknown)}; the shapes are {', '.join(SHAPES)}")
    print("bound: twice the bytes the headers carry plus 16 MiB; peak: the process's resident growth while it unpacks")
    rows = []
    for shape in options.shapes or SHAPES:
        count = options.count or max(1, int(SHAPES[shape][0] * options.count_scale))
        if options.largest:
            count, refused_at = largest(shape, count, options.python, options.precision, options.most)
            if count is None:
                print(f"{shape}: refused at {refused_at} members already", flush=True)
                continue
            row = measure(shape, count, options.python, options.probe)
            row["outcome"] += f" (refused at {refused_at})" if refused_at else " (none refused up to --most)"
        else:
            row = measure(shape, count, options.python, options.probe)
        rows.append(row)
        print(table([row]).splitlines()[1], flush=True)
    print()
    print(table(rows))
    return 0


if __name__ == "__main__":
    sys.exit(main(prog=started_as(__spec__)))
