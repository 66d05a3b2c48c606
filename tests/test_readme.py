"""The README against what it describes: its table of options against the constructor's own help, and its
links, and those of docs/, against the files and headings they point at."""

import ast
import importlib
import re
from pathlib import Path

import pytest

from quorvane_vqz.optimizer import QuorvaneOptimizer

ROOT = Path(__file__).resolve().parents[1]
PAGES = [ROOT / "README.md", *sorted((ROOT / "docs").glob("*.md"))]
FENCED = re.compile(r"^```.*?^```", re.S | re.M)


def value(source):
    """The object a default is spelled as: a literal, or a dotted name such as numpy.float32."""
    try:
        return ast.literal_eval(source)
    except (ValueError, SyntaxError):
        module, _, name = source.rpartition(".")
        return getattr(importlib.import_module(module), name)


def constructor():
    """The constructor's options in order, each with its default (as source, None where it has none) and the
    paragraph help() gives it."""
    doc = QuorvaneOptimizer.__init__.__doc__
    # The signature line pybind11 writes first; a class default shows as <class 'numpy.float32'>.
    signature = re.sub(r"<class '([\w.]+)'>", r"\1", doc.splitlines()[0])
    arguments = ast.parse(f"def {signature}: pass").body[0].args
    names = [argument.arg for argument in arguments.args][1:]
    defaults = [None] * (len(names) - len(arguments.defaults)) + [ast.unparse(d) for d in arguments.defaults]
    paragraphs = dict(re.findall(r"^(\w+)\n((?:    .*\n?)+)", doc, re.M))
    return [(name, default, paragraphs[name]) for name, default in zip(names, defaults)]


def table():
    lines = (ROOT / "README.md").read_text(encoding="utf-8").splitlines()
    start = lines.index("| Option | Values | Default | What it does |") + 2
    rows = []
    for line in lines[start:]:
        if not line.startswith("|"):
            break
        rows.append([cell.strip() for cell in line.strip("|").split("|")])
    return rows


def quoted(text):
    return set(re.findall(r'"([^"]*)"', text))


def test_the_options_table_says_what_help_says():
    rows = table()
    options = constructor()
    assert [row[0] for row in rows] == [f"`{name}`" for name, _, _ in options]
    for (name, default, paragraph), (_, values, default_cell, what) in zip(options, rows):
        if default is None:
            assert default_cell == "required" and "(required)" in paragraph, name
        else:
            # The cell's first code span is the default; what follows it says what it stands for.
            assert value(re.match(r"`([^`]+)`", default_cell).group(1)) == value(default), name
        # The string values the row names, the default's among them, are those help() names, no more and no fewer.
        assert quoted(values + default_cell + what) == quoted(paragraph), name
        assert what, name


def test_the_skip_keys_are_those_help_lists():
    doc = QuorvaneOptimizer.__init__.__doc__
    listed = re.findall(r"^    (\w+): step \d+", doc.split("Skip keys")[1].split("Steps that")[0], re.M)
    readme = (ROOT / "README.md").read_text(encoding="utf-8")
    named = re.findall(r"`(\w+)`", readme.split("\nSkip keys")[1].split("\n\n")[0].split(". ")[0])
    assert named == listed


def slug(heading):
    """The anchor a heading gets: lower case, punctuation but - and _ dropped, spaces as -."""
    return re.sub(r"[^\w\- ]", "", heading.strip().lower()).replace(" ", "-")


def anchors(page):
    text = FENCED.sub("", page.read_text(encoding="utf-8"))
    return {slug(heading) for heading in re.findall(r"^#+ (.*)$", text, re.M)}


@pytest.mark.parametrize("page", PAGES, ids=[str(page.relative_to(ROOT)) for page in PAGES])
def test_every_link_resolves(page):
    text = FENCED.sub("", page.read_text(encoding="utf-8"))
    links = re.findall(r"\]\(([^)\s]+)\)", text)
    local = [link for link in links if not re.match(r"[a-z]+:", link)]
    assert local, page
    for link in local:
        path, _, anchor = link.partition("#")
        target = (page.parent / path).resolve() if path else page
        assert target.is_file(), link
        if anchor:
            assert anchor in anchors(target), link
