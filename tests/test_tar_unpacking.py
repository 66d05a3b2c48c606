"""Tar archives holding a SavedModel: where they are unpacked, where the SavedModel is found, and the
refusal of members that would land outside the unpacked directory or that extraction could not write."""

import errno
import io
import os
import stat
import tarfile
import types

import networkx as nx
import pytest

import quorvane_vqz.optimizer as optimizer_module
from conftest import make_optimizer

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


def write_tar(path, members, mode="w"):
    """Writes `members` ((TarInfo, bytes or None) pairs, or names of regular files) to `path`."""
    os.makedirs(os.path.dirname(path) or ".", exist_ok=True)
    with tarfile.open(path, mode) as tar:
        for member in members:
            info, data = regular(member) if isinstance(member, str) else member
            tar.addfile(info, io.BytesIO(data) if data is not None else None)
    return path


@pytest.fixture
def opt():
    return make_optimizer(nx.DiGraph())


def refusal(opt, archive, member, detail):
    """Checks that unpacking `archive` is refused for `member` (a name) with `detail`."""
    with pytest.raises(ValueError) as error:
        opt.clean_filename(archive)
    assert str(error.value) == (f"Refusing to unpack tar archive {archive!r}: member {member!r} {detail}; "
                                "nothing was extracted")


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


def test_archive_without_a_suffix_cannot_be_unpacked_over_itself(opt, tmp_path, capsys):
    archive = write_tar(str(tmp_path / "net.archive"), SAVED_MODEL)
    with pytest.raises(OSError):
        opt.clean_filename(archive)
    assert capsys.readouterr().out == f"EXTRACTING TAR FILE TO -> {archive}\n"


def test_construction_goes_on_with_the_unpacked_directory(tmp_path):
    archive = write_tar(str(tmp_path / "net.tar"), SAVED_MODEL)
    seen = []

    class Recorder(optimizer_module.QuorvaneOptimizer):
        def get_importer(self, filename, *args):
            seen.append(filename)
            self.importer = types.SimpleNamespace(run=lambda: (nx.DiGraph(), [], []))

    Recorder(archive)
    assert seen == [str(tmp_path / "net")]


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
    assert str(error.value) == (f"Refusing to unpack tar archive {archive!r}: member {detail}; "
                                "nothing was extracted")
    assert sorted(os.listdir(tmp_path)) == ["net.tar"]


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
    assert str(error.value) == (f"Refusing to unpack tar archive {archive!r}: member {detail}; "
                                "nothing was extracted")
    assert sorted(os.listdir(target)) == ["saved_model.pb" if existing == "directory" else "variables"]


@pytest.mark.parametrize("link, destination, member", [
    ("d", "missing", "d/f"),
    ("d", "missing", special("d", tarfile.DIRTYPE)),
    ("f", "nodir/x", "f"),
    ("loop", "loop", "loop"),
], ids=["directory through it", "directory at it", "file at it", "loop"])
def test_member_meeting_a_dead_link_in_the_existing_target(opt, tmp_path, link, destination, member):
    # Extraction can neither make directories through a link that leads nowhere, nor a directory
    # where it stands, nor write a file at it when its destination has no directory.
    target = tmp_path / "net"
    target.mkdir()
    (target / link).symlink_to(destination)
    archive = write_tar(str(tmp_path / "net.tar"), ["before.pb"] + SAVED_MODEL + [member])
    name = member if isinstance(member, str) else member[0].name
    refusal(opt, archive, name, "meets a link in the target directory that leads nowhere")
    assert os.listdir(target) == [link]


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
    """The file system's limits at `place` and the longest name that fits below `place`/net, in bytes."""
    name_max, path_max = os.pathconf(place, "PC_NAME_MAX"), os.pathconf(place, "PC_PATH_MAX")
    return name_max, path_max, path_max - 1 - len(os.fsencode(os.path.join(place, "net", "")))


@pytest.mark.parametrize("case", ["component", "inner component", "multibyte component", "path", "NUL",
                                  "inner NUL"])
def test_name_the_file_system_cannot_take_refuses_the_archive_before_writing(opt, tmp_path, case):
    name_max, path_max, room = name_limits(str(tmp_path))
    component = ("has a name component of {} bytes, longer than the file system allows "
                 f"(at most {name_max} bytes)")
    name, detail = {
        "component": ("a" * (name_max + 1), component.format(name_max + 1)),
        "inner component": (f"sub/{'a' * (name_max + 1)}/saved_model.pb", component.format(name_max + 1)),
        # fewer characters than the limit, but more bytes
        "multibyte component": ("\u00e9" * (name_max // 2 + 1), component.format(2 * (name_max // 2 + 1))),
        "path": (long_name(room + 1), f"would be written at a path of {path_max} bytes, longer than the file "
                                      f"system allows (at most {path_max - 1} bytes)"),
        "NUL": ("x\0y", "has a name holding a NUL byte"),
        "inner NUL": ("sub/x\0y.pb", "has a name holding a NUL byte"),
    }[case]
    archive = write_tar(str(tmp_path / "net.tar"), SAVED_MODEL + [stored_name(name), "after.pb"])
    refusal(opt, archive, name, detail)
    assert sorted(os.listdir(tmp_path)) == ["net.tar"]


def test_names_at_the_file_system_limits_are_unpacked(opt, tmp_path):
    name_max, _, room = name_limits(str(tmp_path))
    names = ["saved_model.pb", "a" * name_max, "\u00e9" * (name_max // 2) + "x" * (name_max % 2),
             long_name(room), "n\udcffe"]  # the last holds a byte that is not UTF-8
    assert opt.clean_filename(write_tar(str(tmp_path / "net.tar"), names)) == str(tmp_path / "net")
    assert all(os.path.isfile(os.path.join(str(tmp_path / "net"), name)) for name in names)


@pytest.mark.parametrize("archive, place, answer, name_max", [
    ("models/old.tar.d/net.tar", "models", 20, 20),
    ("net.tar", ".", -1, 255),
    ("net.tar", ".", OSError(errno.EINVAL, "Invalid argument"), 255),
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
    long = "a" * (name_max + 1)
    write_tar(archive, SAVED_MODEL + [long])
    refusal(opt, archive, long, f"has a name component of {name_max + 1} bytes, longer than the file system "
                                f"allows (at most {name_max} bytes)")
    assert set(asked) == {place}
    assert sorted(os.listdir(tmp_path)) == [archive.split("/")[0]]


def test_member_name_the_file_system_encoding_cannot_represent(opt, tmp_path, monkeypatch):
    # A reader decoding names by another encoding may give a surrogate that stands for no byte.
    unencodable = "sub/\ud800.pb"

    def renaming_open(name):
        tar = tarfile.open(name)
        tar.getmembers()[-1].name = unencodable
        return tar

    monkeypatch.setattr(optimizer_module, "tarfile",
                        types.SimpleNamespace(is_tarfile=tarfile.is_tarfile, open=renaming_open))
    archive = write_tar(str(tmp_path / "net.tar"), SAVED_MODEL + ["renamed.pb"])
    refusal(opt, archive, unencodable, "has a name that the file system encoding cannot represent")
    assert sorted(os.listdir(tmp_path)) == ["net.tar"]


def test_dot_names_that_extraction_can_write_are_unpacked(opt, tmp_path):
    # As "tar -C dir ." writes them: the target itself as "./", names below it, a file stored twice
    # (the later one wins) and a file whose name keeps a trailing separator.
    dot = tarfile.TarInfo("./")
    dot.type = tarfile.DIRTYPE
    archive = write_tar(str(tmp_path / "net.tar"), [
        (dot, None), regular("./saved_model.pb", b"old"), regular("./variables/./variables.index"),
        regular("./saved_model.pb", b"new"), regular("assets/vocab/")])
    target = opt.clean_filename(archive)
    assert (tmp_path / "net" / "saved_model.pb").read_bytes() == b"new" and target == str(tmp_path / "net")
    assert (tmp_path / "net" / "variables" / "variables.index").is_file()
    assert (tmp_path / "net" / "assets" / "vocab").is_file()


def test_archive_path_with_a_byte_that_is_not_utf8(opt, tmp_path):
    # os.fsdecode turns such a byte into a lone surrogate; the path is unpacked like any other.
    archive = write_tar(str(tmp_path / "n\udcffe.tar"), SAVED_MODEL)
    assert opt.clean_filename(archive) == str(tmp_path / "n\udcffe")
    assert os.path.isfile(os.path.join(str(tmp_path / "n\udcffe"), "saved_model.pb"))


def test_member_resolving_outside_through_an_existing_link(opt, tmp_path):
    # The target exists already and holds a link out of it: a member written through it is refused.
    outside = tmp_path / "outside"
    outside.mkdir()
    (tmp_path / "net").mkdir()
    (tmp_path / "net" / "sub").symlink_to(outside)
    archive = write_tar(str(tmp_path / "net.tar"), SAVED_MODEL + ["sub/planted"])
    with pytest.raises(ValueError, match=r"member 'sub/planted' resolves outside the target directory"):
        opt.clean_filename(archive)
    assert os.listdir(outside) == [] and sorted(os.listdir(tmp_path / "net")) == ["sub"]


def test_archive_is_closed_after_success_and_error(opt, tmp_path, monkeypatch):
    opened = []

    def recording_open(name):
        opened.append(tarfile.open(name))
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


def test_members_are_written_as_plain_data(opt, tmp_path):
    def owned(info, mode):
        info.mode, info.uid, info.gid, info.uname, info.gname = mode, 4321, 4321, "someone", "others"
        return info

    tool, data = regular("bin/tool", b"#!/bin/sh\n")
    shared = tarfile.TarInfo("shared")
    shared.type = tarfile.DIRTYPE
    pb, pb_data = regular("saved_model.pb")
    archive = write_tar(str(tmp_path / "net.tar"), [
        (owned(pb, 0o666), pb_data), (owned(tool, 0o6777), data), (owned(shared, 0o1777), None)])

    target = opt.clean_filename(archive)

    for name in ("saved_model.pb", "bin/tool", "shared"):
        info = os.stat(os.path.join(target, name))
        assert (info.st_uid, info.st_gid) == (os.getuid(), os.getgid()), name
        assert info.st_mode & (stat.S_ISUID | stat.S_ISGID | stat.S_ISVTX | stat.S_IWGRP | stat.S_IWOTH) == 0, (
            name, oct(info.st_mode))
    # what the owner may do with a file stays as the archive says
    assert os.stat(os.path.join(target, "bin/tool")).st_mode & 0o777 == 0o755
