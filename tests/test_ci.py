"""CI's promises, kept by `.ci/run` itself: it is run against stand-in interpreters whose venvs record what
they are asked and answer pip and pytest with canned output, so that no build and no download is needed."""

import os
import re
import shlex
import shutil
import stat
import subprocess
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[1]
CI = ROOT / ".ci" / "run"
WERROR = "--config-settings=cmake.define.QV_WARNINGS_AS_ERRORS=ON"
PASSED = "........\n8 passed in 0.12s\n"
SKIPPED_TENSORFLOW = ("........\n=========================== short test summary info ============================\n"
                      "SKIPPED [1] tests/conftest.py:75: qv_nowhere is not installed\n8 passed, 1 skipped in 0.12s\n")

pytestmark = pytest.mark.skipif(not os.path.exists("/bin/bash"), reason="bash is missing")


def executable(path, text):
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(text)
    path.chmod(path.stat().st_mode | stat.S_IXUSR)
    return path


def readme_command(name):
    lines = (ROOT / "README.md").read_text().splitlines()
    return lines[lines.index(f"<!-- .ci/run: {name} -->") + 2]


# pytest's report of a run (--junitxml, from the options given first), as the stand-ins write it: a test in each
# module the run names, or else in each tests/test_*.py, or none where the second argument is not "collects".
REPORT = """import glob, shlex, sys
report = [option.split("=", 1)[1] for option in shlex.split(sys.argv[1]) if option.startswith("--junitxml=")][-1]
modules = [arg for arg in sys.argv[3:] if arg.endswith(".py")] or sorted(glob.glob("tests/test_*.py"))
modules = modules if sys.argv[2] == "collects" else []
cases = "".join('<testcase classname="%s" name="test_a" />' % module[:-3].replace("/", ".") for module in modules)
open(report, "w").write('<testsuites><testsuite name="pytest">%s</testsuite></testsuites>' % cases)
"""


# Packages that are installed but fail to import, in every stand-in venv. The module qv_broken misses is named
# like the start of its own name, but is no package holding it.
BROKEN_PACKAGES = {"qv_broken": "import qv_brok\n", "qv_raising": "raise RuntimeError('broken')\n"}
ROOT_USER, USER_ALONE, USER_IN_GROUPS = (0, 0, [0]), (1000, 1000, [1000]), (1000, 1000, [1000, 100])


# Stand-ins for the newer tar readers' packages: what CI checks of a reader (the offset refusal of the releases that
# mend it) and, in the newest, the name os.path.ALLOW_MISSING, which older Pythons lack.
READER = ("class TarError(Exception):\n    pass\n\n\nclass InvalidHeaderError(TarError):\n    pass\n\n\n"
          "class TarInfo:\n    def _block(self, count):\n        if count < 0:\n"
          "            raise InvalidHeaderError('invalid offset')\n        return count\n")
OLD_READER = READER.replace("if count < 0:", "if False:")
NEWEST_READER = "import os\n\nALLOW_MISSING = os.path.ALLOW_MISSING\n" + READER
READERS = {"libpython3.11-stdlib": ("3.11.2-6+deb12u9", READER), "libpython3.14-stdlib": ("3.14.10-1", NEWEST_READER)}
TAR_TESTS = "tests/test_tar_unpacking.py"


def deb(folder, package, version, tarfile):
    """A Debian package `package` of `version` holding the Python library's tarfile.py (none where it is None)."""
    tree = folder / f"{package}-{version}"
    executable(tree / "DEBIAN" / "control", f"Package: {package}\nVersion: {version}\nArchitecture: all\n"
               "Maintainer: CI stand-in <ci@example.invalid>\nDescription: stand-in\n").chmod(0o644)
    minor = package[len("libpython"):-len("-stdlib")]
    (tree / "usr" / "lib" / f"python{minor}").mkdir(parents=True)
    if tarfile is not None:
        (tree / "usr" / "lib" / f"python{minor}" / "tarfile.py").write_text(tarfile)
    path = folder / f"{package}_{version}_all.deb"
    subprocess.run(["dpkg-deb", "--root-owner-group", "-Zgzip", "--build", str(tree), str(path)], check=True,
                   capture_output=True)
    return path


class StandIns:
    """Interpreters that answer the version question and make venvs whose pip and python write each call
    to `record`, and whose python answers the example with `try_status` and pytest with `output` and
    `status` (with `reader_output` and `reader_status` where a tar reader is on its PYTHONPATH), writing a report
    of one test in each module it runs (or, with `real_pytest`, running pytest itself). Programs in `bin` come first
    on CI's PATH; its apt-get answers downloads from `registry` and records what apt configuration it was given."""

    def __init__(self, root, debs):
        self.root, self.record = root, root / "record"
        self.bin = root / "bin"
        self.bin.mkdir()
        self.registry = root / "registry"
        self.registry.mkdir()
        for path in debs:
            self.publish(path)
        self.apt_get()

    def publish(self, path):
        for old in self.registry.glob(path.name.split("_")[0] + "_*.deb"):
            old.unlink()
        (self.registry / path.name).write_bytes(path.read_bytes())

    def apt_get(self, update="exit 0"):
        """apt-get that records each call and the configuration it was given, with the sources list it names and
        what the real apt makes of it (`apt-config dump`, where apt is here)."""
        record, seen = shlex.quote(str(self.root / "apt.record")), shlex.quote(str(self.root / "apt"))
        executable(self.bin / "apt-get", rf"""#!/bin/bash
echo "APT_CONFIG=$APT_CONFIG apt-get $*" >> {record}
mkdir -p {seen}
cp "$APT_CONFIG" {seen}/apt.conf && cp "$(sed -n 's/^Dir::Etc::SourceList "\(.*\)";$/\1/p' "$APT_CONFIG")" {seen}/sources.list
command -v apt-config >/dev/null && apt-config dump > {seen}/dump
[[ $2 == update ]] && {{ {update}; }}
[[ $2 == download ]] || exit 0
for deb in {shlex.quote(str(self.registry))}/"${{3%%/*}}"_*.deb; do
    [[ -e $deb ]] && cp "$deb" . && exit 0
done
echo "E: Unable to locate package ${{3%%/*}}"
exit 100
""")

    def python(self, path, version, answers=None, try_status=0, output=PASSED, status=0, user=None,
               reader_output=PASSED, reader_status=0, reader_collects=True, real_pytest=False):
        kit = self.root / "kits" / f"{version}-{len(list(self.root.glob('kits/*')))}"
        (kit / "output").parent.mkdir(parents=True)
        (kit / "output").write_text(output)
        (kit / "reader_output").write_text(reader_output)
        site = kit / "site"
        for name, source in BROKEN_PACKAGES.items():
            (site / name).mkdir(parents=True)
            (site / name / "__init__.py").write_text(source)
        if user:
            (site / "sitecustomize.py").write_text(
                "import os\nos.geteuid, os.getegid, os.getgroups = (lambda: {}), (lambda: {}), (lambda: {})\n"
                .format(*user))
        record = shlex.quote(str(self.record))
        executable(kit / "pip", f"""#!/bin/bash
[[ $1 == --version ]] && {{ echo "pip 23.0.1 (stand-in)"; exit 0; }}
echo "{version} pip $*" >> {record}
""")
        # A report of the run as pytest's --junitxml writes it: a test in each module named, or else in each
        # tests/test_*.py.
        (kit / "report.py").write_text(REPORT)
        real = shlex.quote(sys.executable)
        pytest = (f'exec {real} -m pytest -p no:cacheprovider "${{@:3}}"' if real_pytest else
                  f'collects=collects\n    [[ -n $PYTHONPATH ]] && collects={"collects" if reader_collects else "none"}\n'
                  f'    {real} {shlex.quote(str(kit / "report.py"))} "$PYTEST_ADDOPTS" "$collects" "$@"\n'
                  f'    cat {shlex.quote(str(kit))}/${{PYTHONPATH:+reader_}}output\n'
                  f'    [[ -n $PYTHONPATH ]] && exit {reader_status}\n    exit {status}')
        # The checks read the log and the report with the venv's python from its standard input: the real one
        # reads them, with the packages of `site` installed and as the user `user` (euid, egid, groups) where one is
        # given, after what CI puts on its PYTHONPATH.
        executable(kit / "python", f"""#!/bin/bash
[[ $1 == - ]] && PYTHONPATH=${{PYTHONPATH:+$PYTHONPATH:}}{shlex.quote(str(site))} exec {real} "$@"
echo "{version} python $*" >> {record}
if [[ $1 == -m && $2 == pytest ]]; then
    echo "{version} PYTEST_ADDOPTS=$PYTEST_ADDOPTS" >> {record}
    [[ -n $PYTHONPATH ]] && echo "{version} PYTHONPATH=$PYTHONPATH holds" $(ls "$PYTHONPATH") >> {record}
    {pytest}
fi
[[ $1 == examples/run_optimizer.py ]] && exit {try_status}
exit 0
""")
        executable(path, f"""#!/bin/bash
if [[ $1 == -c ]]; then echo {answers or version}; exit 0; fi
if [[ $1 == -m && $2 == venv ]]; then mkdir -p "$3/bin" && cp {shlex.quote(str(kit))}/pip {shlex.quote(str(kit))}/python "$3/bin/"; exit; fi
exit 99
""")
        return path

    def pyenv(self, version, **kwargs):
        return self.python(self.root / "pyenv" / "versions" / version / "bin" / "python3", version, **kwargs)

    def distribution(self, **kwargs):
        return self.python(self.root / "usr" / "bin" / "python3", "3.11.2", **kwargs)

    def run(self, *args, ci=CI, archives=True):
        # The machine's apt sources, in both forms apt reads, each naming one of the archives the readers come from.
        sources = self.root / "apt-sources"
        sources.mkdir(exist_ok=True)
        (sources / "debian.sources").write_text("Types: deb\nURIs: http://mirror.invalid/other/\n")
        if archives:
            (sources / "debian.sources").write_text("Types: deb\nURIs: http://mirror.invalid/debian/\nSuites: bookworm\n")
            (sources / "security.list").write_text("deb [arch=amd64] http://mirror.invalid/debian-security "
                                                   "bookworm main\n")
        env = dict(os.environ, PYENV_ROOT=str(self.root / "pyenv"), TMPDIR=str(self.root),
                   QV_CI_DISTRIBUTION_PYTHON=str(self.root / "usr" / "bin" / "python3"),
                   # a path that is not there among them, as a machine may have no sources.list
                   QV_CI_APT_SOURCES=f"{self.root / 'sources.list'} {sources}", PATH=f"{self.bin}:/usr/bin:/bin")
        env.pop("PYTHONPATH", None)
        done = subprocess.run(["bash", str(ci), *args], capture_output=True, text=True, env=env, timeout=120)
        return done.returncode, done.stdout + done.stderr

    def calls(self, version):
        if not self.record.exists():
            return []
        return [line.split(" ", 1)[1] for line in self.record.read_text().splitlines()
                if line.startswith(version + " ")]


@pytest.fixture(scope="module")
def debs(tmp_path_factory):
    if shutil.which("dpkg-deb") is None:
        pytest.skip("dpkg-deb is missing")
    folder = tmp_path_factory.mktemp("debs")
    return [deb(folder, package, version, tarfile) for package, (version, tarfile) in READERS.items()]


@pytest.fixture
def stand_ins(tmp_path, debs):
    return StandIns(tmp_path, debs)


def with_werror(command):
    return re.sub(r"(pip install [^&]*[^ &])", rf"\1 {WERROR}", command)


def test_ci_runs_the_readme_commands_on_the_named_pythons_and_the_distributions(stand_ins):
    for version in ("3.9.18", "3.13.0"):
        stand_ins.pyenv(version)
    stand_ins.distribution(output=SKIPPED_TENSORFLOW)
    status, out = stand_ins.run()
    assert status == 0, out
    try_install = with_werror(readme_command("try")).split(" && ")[0]
    test_install = with_werror(readme_command("test")).split(" && ")[0]
    readme = [try_install.replace("'", ""), "python examples/run_optimizer.py", test_install.replace("'", ""),
              "python -m pytest -q"]
    # Each command once, as the README has it, with warnings as errors, and the pip of the venv as it came: no
    # other pip call, such as an upgrade of pip. Then the archive tests, in the test venv, with each newer tar
    # reader the Python's minor version runs: its folder holds the reader alone, and the stand-in for
    # os.path.ALLOW_MISSING where the reader names it.
    work = re.search(r"PYTHONPATH=(\S+)/readers/", stand_ins.record.read_text())[1]
    with_reader = [f"python -m pytest -q {TAR_TESTS}", f"PYTHONPATH={work}/readers/{{}} holds {{}}"]
    only = [part.format("debian-3.11", "tarfile.py") for part in with_reader]
    newest = [part.format("cpython-3.14", "sitecustomize.py tarfile.py") for part in with_reader]
    for version, runs in (("3.9.18", []), ("3.11.2", only + newest), ("3.13.0", newest)):
        calls = [call.replace("__pycache__ ", "") for call in stand_ins.calls(version)
                 if not call.startswith("PYTEST_ADDOPTS=")]
        assert calls == readme + runs, version
    summary = out.splitlines()[-4:]
    assert [line.split()[:2] for line in summary[:3]] == [["3.9.18", "pass"], ["3.11.2", "pass"],
                                                           ["3.13.0", "pass"]]
    assert "8 passed, 1 skipped in 0.12s; tarfile 3.11.2-6+deb12u9: 8 passed in 0.12s; tarfile 3.14.10-1: 8 passed " \
           "in 0.12s [" in summary[1]
    assert "tests: 8 passed in 0.12s; tarfile 3.14.10-1: 8 passed in 0.12s [" in summary[2]
    # The last line is the closing line of the whole suite's run on the last Python.
    assert summary[3] == "8 passed in 0.12s"


def test_ci_stops_where_the_machine_names_no_archive_of_the_tar_readers(stand_ins):
    stand_ins.pyenv("3.13.0")
    stand_ins.distribution()
    status, out = stand_ins.run(str(stand_ins.root / "usr" / "bin" / "python3"), archives=False)
    assert status == 2, out
    assert "name no archive whose address ends in /debian-security" in out
    assert not (stand_ins.root / "apt.record").exists()


def test_the_tar_readers_are_fetched_with_an_apt_configuration_of_cis_own(stand_ins):
    stand_ins.pyenv("3.13.0")
    stand_ins.distribution()
    status, out = stand_ins.run(str(stand_ins.root / "usr" / "bin" / "python3"), str(stand_ins.root / "pyenv" /
                                                                                        "versions/3.13.0/bin/python3"))
    assert status == 0, out
    apt = re.search(r'Dir::Etc::SourceList "(\S+)/sources.list";', (stand_ins.root / "apt" / "apt.conf").read_text())[1]
    assert apt.startswith(f"{stand_ins.root}/quorvane-ci.")
    assert [line.split(" ", 1)[1] for line in (stand_ins.root / "apt.record").read_text().splitlines()] == [
        "apt-get -q update", "apt-get -q download libpython3.11-stdlib/bookworm-security",
        "apt-get -q download libpython3.14-stdlib/unstable"]
    keyring = "[signed-by=/usr/share/keyrings/debian-archive-keyring.gpg]"
    assert (stand_ins.root / "apt" / "sources.list").read_text() == (
        f"deb {keyring} http://mirror.invalid/debian-security bookworm-security main\n"
        f"deb {keyring} http://mirror.invalid/debian unstable main\n")
    assert "--- tar reader debian-3.11: libpython3.11-stdlib 3.11.2-6+deb12u9 from bookworm-security" in out
    dump = stand_ins.root / "apt" / "dump"
    if not dump.exists():
        pytest.skip("apt-config is missing")
    # What the real apt reads of that configuration: every place it keeps or reads state is CI's own, and none of
    # the machine's configuration parts is read, whose hooks (APT::Update::Post-Invoke...) would run.
    settings = dict(re.fullmatch(r'(\S+) "(.*)";', line).groups() for line in dump.read_text().splitlines()
                    if re.fullmatch(r'\S+ ".*";', line))
    for key in ("Dir::State", "Dir::State::status", "Dir::Cache", "Dir::Log", "Dir::Etc::sourcelist",
                "Dir::Etc::sourceparts", "Dir::Etc::parts", "Dir::Etc::main", "Dir::Etc::preferences",
                "Dir::Etc::preferencesparts", "Dir::Etc::trusted", "Dir::Etc::trustedparts", "Dir::Etc::netrc",
                "Dir::Etc::netrcparts"):
        assert settings[key].startswith(apt + "/"), key
    assert not [key for key in settings if "Invoke" in key]


def test_the_options_ci_gives_pytest_list_failures_as_well_as_skips(stand_ins, tmp_path):
    assert stand_ins.run(str(stand_ins.pyenv("3.9.18")))[0] == 0
    options = stand_ins.calls("3.9.18")[-1].split("=", 1)[1]
    (tmp_path / "test_sample.py").write_text("import pytest\n\ndef test_fails():\n    assert False\n\n"
                                             "def test_skips():\n    pytest.skip('off for now')\n")
    done = subprocess.run([sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider", "test_sample.py"],
                          capture_output=True, text=True, cwd=tmp_path, env=dict(os.environ, PYTEST_ADDOPTS=options))
    assert "FAILED test_sample.py::test_fails" in done.stdout
    assert "SKIPPED [1] test_sample.py:7: off for now" in done.stdout


FAILED = "F.......\nFAILED tests/test_x.py::test_y - assert 1 == 2\n1 failed, 7 passed in 0.12s\n"


# Three skips of one test at one place, listed as one line, and the closing line counting {} skips.
GROUPED = ("........\nSKIPPED [3] tests/test_x.py:12: qv_nowhere is not installed\n"
           "8 passed, {} skipped in 0.12s\n")
# A passing run that warns, where a test's name and its warning name SKIPPED, though not at a line's start.
WARNED = ("........\n=============================== warnings summary ===============================\n"
          "tests/test_x.py::test_lists_SKIPPED\n"
          "  tests/test_x.py:5: UserWarning: a line reads SKIPPED [1] off for now\n"
          "8 passed, 1 warning in 0.12s\n")
PROC_STATUS, LINUX = os.path.exists("/proc/self/status"), sys.platform.startswith("linux")


def skipped(*reasons, count=None):
    """pytest's output where the summary lists one skip for each reason and the closing line counts `count`
    (by default as many); pytest names no count of 0."""
    lines = "".join(f"SKIPPED [1] tests/test_x.py:{3 + index}: {reason}\n" for index, reason in enumerate(reasons))
    count = len(reasons) if count is None else count
    return f"........\n{lines}8 passed{f', {count} skipped' if count else ''} in 0.12s\n"


@pytest.mark.parametrize("on_3_9, programs, passes, shown", [
    pytest.param(dict(try_status=1), {}, False, "3.9.18  FAIL try-it FAIL tests: 8 passed in 0.12s",
                 id="the example fails"),
    pytest.param(dict(output=FAILED, status=1), {}, False, "3.9.18  FAIL try-it ok   tests: 1 failed, 7 passed in "
                 "0.12s", id="a test fails"),
    # A skip for a reason no one checks hides its tests, and so does one that only starts or ends like a reason CI
    # knows, or names nothing where it names a module or a program.
    pytest.param(dict(output=skipped("off for now")), {}, False, "skipped for a reason that does not hold here: "
                 "SKIPPED [1] tests/test_x.py:3: off for now", id="a skip for another reason"),
    pytest.param(dict(output=skipped("qv_nowhere is not installed yet")), {}, False, "tests/test_x.py:3: qv_nowhere "
                 "is not installed yet", id="a known reason and more"),
    pytest.param(dict(output=skipped("no mount namespace here, refused")), {"unshare": 1}, False,
                 "tests/test_x.py:3: no mount namespace here, refused", id="a known reason and more of another form"),
    pytest.param(dict(output=skipped("so qv_nowhere is not installed")), {}, False, "tests/test_x.py:3: so "
                 "qv_nowhere is not installed", id="a known reason after more"),
    pytest.param(dict(output=skipped(" is not installed")), {}, False, "tests/test_x.py:3:  is not installed",
                 id="no module named"),
    pytest.param(dict(output=skipped("could not import ''")), {}, False, "tests/test_x.py:3: could not import ''",
                 id="no module named that pytest could not import"),
    pytest.param(dict(output=skipped(" is missing")), {}, False, "tests/test_x.py:3:  is missing",
                 id="no program named"),
    pytest.param(dict(output=skipped("unshare or  is missing")), {"unshare": 0}, False, "tests/test_x.py:3: unshare "
                 "or  is missing", id="a program named and one not"),
    # Each known reason with a name of one character, with no detail or with detail that looks like a place.
    pytest.param(dict(output=skipped("z is not installed", "could not import 'z'", "z is missing", "qv_nowhere or z "
                                     "is missing")), {}, True, None, id="names of one character"),
    pytest.param(dict(output=skipped("could not import 'qv_nowhere'", "no mount namespace here", "no user namespace "
                                     "here", "no user namespace here: unshare:1: refused", "the process is not root "
                                     "and belongs to no group but its own"), user=USER_ALONE), {"unshare": 1}, True,
                 None, id="reasons with no detail and with a place in it"),
    # A module or program named as not installed must be absent: json is there, and so is nm here. A package that
    # is there but fails to import is there: the skip would hide that it is broken.
    pytest.param(dict(output=skipped("json is not installed")), {}, False, "tests/test_x.py:3: json is not "
                 "installed", id="an installed module"),
    pytest.param(dict(output=skipped("could not import 'json': it failed")), {}, False, "could not import 'json'",
                 id="an installed module pytest could not import"),
    pytest.param(dict(output=skipped("qv_broken is not installed")), {}, False, "tests/test_x.py:3: qv_broken is "
                 "not installed", id="a broken package"),
    pytest.param(dict(output=skipped("could not import 'qv_broken': No module named 'qv_brok'")), {},
                 False, "tests/test_x.py:3: could not import 'qv_broken'", id="a broken package pytest could not "
                 "import"),
    # Looking for a module in a package imports the package: one that fails to import is there all the same.
    pytest.param(dict(output=skipped("could not import 'qv_broken.sub': No module named 'qv_brok'")),
                 {}, False, "tests/test_x.py:3: could not import 'qv_broken.sub'", id="a module of a broken package"),
    pytest.param(dict(output=skipped("qv_raising.sub is not installed")), {}, False, "tests/test_x.py:3: "
                 "qv_raising.sub is not installed", id="a module of a package that raises"),
    pytest.param(dict(output=skipped("qv_nowhere is not installed", "could not import 'qv_nowhere.sub': No module "
                                     "named 'qv_nowhere'")), {}, True, None, id="absent modules"),
    pytest.param(dict(output=skipped("nm is not installed")), {"nm": 0}, False, "tests/test_x.py:3: nm is not "
                 "installed", id="a program that is there"),
    pytest.param(dict(output=skipped("unshare or mount is missing")), {"unshare": 0, "mount": 0}, False, "is missing",
                 id="programs that are there"),
    pytest.param(dict(output=skipped("unshare or qv_nowhere is missing", "qv_nowhere is missing", "qv_a or qv_b or "
                                     "qv_c is missing")), {"unshare": 0}, True, None, id="programs of which one is "
                 "missing"),
    # A facility the machine lacks is probed again; here unshare stands in for the machine's.
    pytest.param(dict(output=skipped("no mount namespace here: refused", "no user namespace here: refused")),
                 {"unshare": 1}, True, None, id="namespaces the machine lacks"),
    pytest.param(dict(output=skipped("no user namespace here: killed")), {"unshare": "kill -KILL $$"}, True, None,
                 id="a namespace probe killed"),
    pytest.param(dict(output=skipped("no mount namespace here: refused")), {"unshare": 0}, False,
                 "no mount namespace", id="a mount namespace the machine has"),
    pytest.param(dict(output=skipped("no user namespace here: refused")), {"unshare": 0}, False, "no user namespace",
                 id="a user namespace the machine has"),
    # Reasons that hold for other users only: CI may run as root, or as a user in other groups.
    pytest.param(dict(output=skipped("only root may give a file to another user"), user=USER_ALONE), {}, True, None,
                 id="only root may chown, not root"),
    pytest.param(dict(output=skipped("only root may give a file to another user"), user=ROOT_USER), {}, False,
                 "tests/test_x.py:3: only root may give a file to another user", id="only root may chown, as root"),
    pytest.param(dict(output=skipped("the process is not root and belongs to no group but its own: no file"),
                      user=USER_ALONE), {}, True, None, id="no group but its own"),
    pytest.param(dict(output=skipped("the process is not root and belongs to no group but its own: no file"),
                      user=USER_IN_GROUPS), {}, False, "tests/test_x.py:3: the process is not root",
                 id="no group but its own, in another group"),
    pytest.param(dict(output=skipped("the process is not root and belongs to no group but its own: no file"),
                      user=ROOT_USER), {}, False, "tests/test_x.py:3: the process is not root",
                 id="no group but its own, as root"),
    # ... and reasons that hold for other machines only: this one has Linux's /proc.
    pytest.param(dict(output=skipped("measures the resident memory of a process as Linux's /proc states it")), {},
                 not PROC_STATUS, None if not PROC_STATUS else "tests/test_x.py:3: measures the resident memory",
                 id="no /proc"),
    pytest.param(dict(output=skipped("limits the memory of a Linux process")), {}, not LINUX,
                 None if not LINUX else "tests/test_x.py:3: limits the memory of a Linux process", id="not Linux"),
    # Skips that the summary does not list are skips no one checked; pytest lists skips of one reason at one place
    # once, with their number.
    pytest.param(dict(output=skipped("qv_nowhere is not installed", count=2)), {}, False, "the closing line counts 2 "
                 "skipped, the summary lists 1", id="skips not listed"),
    pytest.param(dict(output=skipped("qv_nowhere is not installed", "qv_nowhere is not installed", count=1)), {},
                 False, "the closing line counts 1 skipped, the summary lists 2", id="more skips listed than counted"),
    pytest.param(dict(output=skipped("qv_nowhere is not installed", count=0)), {}, False, "the closing line counts "
                 "0 skipped, the summary lists 1", id="skips listed and none counted"),
    pytest.param(dict(output=GROUPED.format(3)), {}, True, None, id="skips listed as a group"),
    pytest.param(dict(output=GROUPED.format(1)), {}, False, "the closing line counts 1 skipped, the summary lists 3",
                 id="a group counted as one skip"),
    # A summary line of another form than pytest's is no skip CI knows, and lines that only name SKIPPED are none.
    pytest.param(dict(output=skipped("qv_nowhere is not installed").replace("[1]", "[]")), {}, False,
                 "does not hold here: SKIPPED [] tests/test_x.py:3:", id="a summary line with no count"),
    pytest.param(dict(output=skipped("qv_nowhere is not installed").replace("tests/test_x.py", "")), {}, False,
                 "does not hold here: SKIPPED [1] :3:", id="a summary line with no file"),
    pytest.param(dict(output=skipped("qv_nowhere is not installed").replace(":3:", "::")), {}, False,
                 "does not hold here: SKIPPED [1] tests/test_x.py:: qv_nowhere", id="a summary line with no line"),
    pytest.param(dict(output=skipped("qv_nowhere is not installed").replace("SKIPPED", "SKIPPED: SKIPPED")), {},
                 False, "does not hold here: SKIPPED: SKIPPED [1]", id="a summary line after more"),
    pytest.param(dict(output=WARNED), {}, True, None, id="a warning naming SKIPPED"),
    # A test deselected is not run, and one marked xfail passes CI whether it fails or not: the suite has neither.
    pytest.param(dict(output="........\n8 passed, 1 xfailed in 0.12s\n"), {}, False, "the closing line counts 1 "
                 "xfailed: CI runs every test, none deselected and none marked xfail", id="a test expected to fail"),
    pytest.param(dict(output="........\n8 passed, 1 xpassed in 0.12s\n"), {}, False, "the closing line counts 1 "
                 "xpassed", id="a test expected to fail that passes"),
    pytest.param(dict(output="........\n8 passed, 222 deselected in 0.12s\n"), {}, False, "the closing line counts "
                 "222 deselected", id="tests deselected"),
])
def test_ci_fails_when_a_command_fails_or_a_skip_does_not_hold(stand_ins, on_3_9, programs, passes, shown):
    # The failure is on the first Python: the two after it pass, and the run fails all the same.
    for name, status in programs.items():  # an exit status, or what the program does
        executable(stand_ins.bin / name, f"#!/bin/sh\n{status if isinstance(status, str) else f'exit {status}'}\n")
    pythons = [stand_ins.pyenv("3.9.18", **on_3_9), stand_ins.distribution(), stand_ins.pyenv("3.13.0")]
    status, out = stand_ins.run(*map(str, pythons))
    assert status == (0 if passes else 1), out
    assert [line.split()[1] for line in out.splitlines()[-4:-1]] == ["pass" if passes else "FAIL", "pass", "pass"]
    if shown:
        assert shown in out


@pytest.mark.parametrize("place", ["pyenv", "PATH"])
def test_another_release_of_a_named_python_is_not_taken_for_it(stand_ins, place):
    stand_ins.pyenv("3.13.0")
    stand_ins.distribution()
    if place == "pyenv":
        stand_ins.pyenv("3.9.18", answers="3.9.17")
    else:
        stand_ins.python(stand_ins.bin / "python3.9", "3.9.17")
    status, out = stand_ins.run()
    assert (status, out) == (2, ".ci/run: Python 3.9.18, which the README names, is not on this machine\n")
    assert not stand_ins.record.exists()


def test_ci_needs_the_distributions_python(stand_ins):
    stand_ins.pyenv("3.9.18")
    stand_ins.pyenv("3.13.0")
    status, out = stand_ins.run()
    assert status == 2
    assert out == f".ci/run: the distribution's Python, {stand_ins.root}/usr/bin/python3, is not on this machine\n"


@pytest.mark.parametrize("change, shown", [
    (dict(update="exit 100"), "could not fetch the index of the tar readers' packages"),
    (dict(update="echo 'E: Release file for http://mirror.invalid/debian/dists/unstable/InRelease is expired'"),
     "could not fetch the index of the tar readers' packages:\nE: Release file"),
    (dict(unpublished="libpython3.14-stdlib"), "could not fetch the tar reader cpython-3.14, libpython3.14-stdlib from "
     "unstable:\nE: Unable to locate package libpython3.14-stdlib"),
    (dict(published=("libpython3.11-stdlib", "3.11.4-1", READER)), "the tar reader debian-3.11 is not "
     "libpython3.11-stdlib 3.11.2-6+deb12u* from bookworm-security, but: Package: libpython3.11-stdlib Version: 3.11.4-1"),
    (dict(published=("libpython3.14-stdlib", "3.14.10-1", None)), "holds no usr/lib/python3.14/tarfile.py"),
], ids=["the index fails", "the index fails and apt-get says so only", "a package is not there",
        "another release", "a package without the reader"])
def test_ci_stops_before_any_build_when_a_tar_reader_cannot_be_had(stand_ins, tmp_path, change, shown):
    stand_ins.pyenv("3.9.18")
    stand_ins.pyenv("3.13.0")
    stand_ins.distribution()
    if "update" in change:
        stand_ins.apt_get(update=change["update"])
    if "unpublished" in change:
        for path in stand_ins.registry.glob(change["unpublished"] + "_*"):
            path.unlink()
    if "published" in change:
        (tmp_path / "new").mkdir()
        stand_ins.publish(deb(tmp_path / "new", *change["published"]))
    status, out = stand_ins.run()
    assert status == 2, out
    assert shown in out
    assert not stand_ins.record.exists()


@pytest.mark.parametrize("distribution, shown", [
    (dict(reader_output=FAILED, reader_status=1), "3.11.2  FAIL try-it ok   tests: 8 passed in 0.12s; tarfile "
     "3.11.2-6+deb12u9: 1 failed, 7 passed in 0.12s (FAIL); tarfile 3.14.10-1: 1 failed, 7 passed in 0.12s (FAIL)"),
    (dict(reader_output=skipped("off for now")), "skipped for a reason that does not hold here: SKIPPED [1] "
     "tests/test_x.py:3: off for now"),
    (dict(reader_output="........\n8 passed, 3 deselected in 0.12s\n"), "the closing line counts 3 deselected"),
    (dict(reader_collects=False), f"--- {TAR_TESTS} collected no test in this run"),
], ids=["a test fails", "a skip for another reason", "tests deselected", "the module collects no test"])
def test_ci_fails_when_a_run_with_a_newer_tar_reader_fails(stand_ins, distribution, shown):
    stand_ins.pyenv("3.9.18")
    stand_ins.pyenv("3.13.0")
    stand_ins.distribution(**distribution)
    status, out = stand_ins.run()
    assert status == 1, out
    assert [line.split()[1] for line in out.splitlines()[-4:-1]] == ["pass", "FAIL", "pass"]
    assert shown in out


def test_ci_fails_when_the_tar_reader_fetched_does_not_refuse_a_negative_offset(stand_ins, tmp_path):
    # Debian's first 3.11.2 update is such a release: its version is one CI takes, its reader is not the one it means.
    stand_ins.publish(deb(tmp_path, "libpython3.11-stdlib", "3.11.2-6+deb12u6", OLD_READER))
    stand_ins.pyenv("3.13.0")
    stand_ins.distribution()
    status, out = stand_ins.run(str(stand_ins.root / "usr" / "bin" / "python3"), str(stand_ins.root / "pyenv" /
                                                                                        "versions/3.13.0/bin/python3"))
    assert status == 1, out
    assert "--- the tar reader fetched does not refuse a negative offset ('invalid offset')" in out
    assert [line.split()[1] for line in out.splitlines()[-3:-1]] == ["FAIL", "pass"]
    assert "readers/debian-3.11" not in stand_ins.record.read_text()
    assert "readers/cpython-3.14" in stand_ins.record.read_text()


# A checkout of two test modules, run by the real pytest: each change hides the tests of the second without a skip.
HIDDEN = {
    "collect_ignore in a conftest.py": {"tests/conftest.py": "collect_ignore = ['test_b.py']\n"},
    "__test__ = False in a module": {"tests/test_b.py": "__test__ = False\n\n\ndef test_b():\n    pass\n"},
    "a module whose tests are all removed": {"tests/test_b.py": "def helper():\n    pass\n"},
}


@pytest.mark.parametrize("change, hidden", [
    pytest.param({}, False, id="every module has tests"),
    # A module skipped whole is seen: the skip check judges its reason.
    pytest.param({"tests/test_b.py": "import pytest\n\npytest.skip('qv_nowhere is not installed', "
                                     "allow_module_level=True)\n"}, False, id="a module skipped whole"),
    *[pytest.param(change, True, id=name) for name, change in HIDDEN.items()],
])
def test_ci_fails_when_a_test_module_of_the_checkout_collects_no_test(stand_ins, tmp_path, change, hidden):
    checkout = tmp_path / "checkout"
    for path, text in {".ci/run": CI.read_text(), "README.md": (ROOT / "README.md").read_text(),
                       "tests/test_a.py": "def test_a():\n    pass\n", "tests/test_b.py": "def test_b():\n    pass\n",
                       **change}.items():
        (checkout / path).parent.mkdir(parents=True, exist_ok=True)
        (checkout / path).write_text(text)
    status, out = stand_ins.run(str(stand_ins.pyenv("3.9.18", real_pytest=True)), ci=checkout / ".ci" / "run")
    assert status == (1 if hidden else 0), out
    assert ("--- tests/test_b.py collected no test in this run" in out) == hidden
    assert "tests/test_a.py collected" not in out
    assert out.splitlines()[-2].split()[:2] == ["3.9.18", "FAIL" if hidden else "pass"]
    if hidden:
        assert "a test module collected no test" in out.splitlines()[-2]
