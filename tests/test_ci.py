"""CI's promises, kept by `.ci/run` itself: it is run against stand-in interpreters whose venvs record what
they are asked and answer pip and pytest with canned output, so that no build and no download is needed."""

import os
import re
import shlex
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


# Packages that are installed but fail to import, in every stand-in venv. The module qv_broken misses is named
# like the start of its own name, but is no package holding it.
BROKEN_PACKAGES = {"qv_broken": "import qv_brok\n", "qv_raising": "raise RuntimeError('broken')\n"}
ROOT_USER, USER_ALONE, USER_IN_GROUPS = (0, 0, [0]), (1000, 1000, [1000]), (1000, 1000, [1000, 100])


class StandIns:
    """Interpreters that answer the version question and make venvs whose pip and python write each call
    to `record`, and whose python answers the example with `try_status` and pytest with `output` and
    `status`. Programs in `bin` come first on CI's PATH."""

    def __init__(self, root):
        self.root, self.record = root, root / "record"
        self.bin = root / "bin"
        self.bin.mkdir()

    def python(self, path, version, answers=None, try_status=0, output=PASSED, status=0, user=None):
        kit = self.root / "kits" / f"{version}-{len(list(self.root.glob('kits/*')))}"
        (kit / "output").parent.mkdir(parents=True)
        (kit / "output").write_text(output)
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
        # The skip check reads the log with the venv's python from its standard input: the real one reads it,
        # with the packages of `site` installed and as the user `user` (euid, egid, groups) where one is given.
        executable(kit / "python", f"""#!/bin/bash
[[ $1 == - ]] && PYTHONPATH={shlex.quote(str(site))} exec {shlex.quote(sys.executable)} "$@"
echo "{version} python $*" >> {record}
if [[ $1 == -m && $2 == pytest ]]; then
    echo "{version} PYTEST_ADDOPTS=$PYTEST_ADDOPTS" >> {record}
    cat {shlex.quote(str(kit / "output"))}
    exit {status}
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

    def run(self, *args):
        env = dict(os.environ, PYENV_ROOT=str(self.root / "pyenv"), TMPDIR=str(self.root),
                   QV_CI_DISTRIBUTION_PYTHON=str(self.root / "usr" / "bin" / "python3"),
                   PATH=f"{self.bin}:/usr/bin:/bin")
        done = subprocess.run(["bash", str(CI), *args], capture_output=True, text=True, env=env, timeout=120)
        return done.returncode, done.stdout + done.stderr

    def calls(self, version):
        if not self.record.exists():
            return []
        return [line.split(" ", 1)[1] for line in self.record.read_text().splitlines()
                if line.startswith(version + " ")]


@pytest.fixture
def stand_ins(tmp_path):
    return StandIns(tmp_path)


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
    for version in ("3.9.18", "3.11.2", "3.13.0"):
        # Each command once, as the README has it, with warnings as errors, and the pip of the venv as it
        # came: no other pip call, such as an upgrade of pip.
        calls = [call for call in stand_ins.calls(version) if not call.startswith("PYTEST_ADDOPTS=")]
        assert calls == [try_install.replace("'", ""), "python examples/run_optimizer.py",
                         test_install.replace("'", ""), "python -m pytest -q"], version
    summary = out.splitlines()[-4:]
    assert [line.split()[:2] for line in summary[:3]] == [["3.9.18", "pass"], ["3.11.2", "pass"],
                                                           ["3.13.0", "pass"]]
    assert summary[3] == "8 passed in 0.12s"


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
