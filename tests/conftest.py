"""Shared fixtures: models are built as an importer would build them and handed to the real
constructor through a stand-in importer."""

import importlib
import importlib.util
import os
from pathlib import Path

import networkx as nx
import numpy as np
import pytest

from harness import ROLE_KEYS
from quorvane_vqz.optimizer import QuorvaneOptimizer


class GraphImporter:
    """Importer stand-in whose run() yields a graph built in the test."""

    def __init__(self, graph, inputs, outputs):
        self.graph, self.inputs, self.outputs = graph, inputs, outputs

    def run(self):
        return self.graph, self.inputs, self.outputs


def graph_optimizer_class(graph, inputs, outputs, base=QuorvaneOptimizer):
    class GraphOptimizer(base):
        def get_importer(self, *args):
            self.importer = GraphImporter(graph, inputs, outputs)

    return GraphOptimizer


def make_optimizer(graph, inputs=(), outputs=(), **options):
    """Constructs an optimizer around `graph` through the real constructor."""
    cls = graph_optimizer_class(graph, list(inputs), list(outputs))
    return cls("model.test", **options)


def build_graph(nodes, edges=None):
    """A DiGraph from (name, record) pairs. Edges default to those implied by the role keys."""
    g = nx.DiGraph()
    for name, record in nodes:
        g.add_node(name, **record)
    if edges is None:
        edges = []
        for name, record in nodes:
            for key in ROLE_KEYS:
                value = record.get(key)
                if isinstance(value, str):
                    edges.append((value, name))
            for value in record.get("values", []):
                edges.append((value, name))
    for u, v in edges:
        g.add_edge(u, v)
    return g


def const(array, dtype=np.float32, **record):
    """A constant node record carrying its data as an importer hands it over."""
    array = np.asarray(array, dtype=dtype)
    return dict(op="constant", np_tensor=array, output_shape=list(array.shape), **record)


@pytest.fixture
def optimizer_for():
    return make_optimizer


def installed_module(name):
    """The module `name`, which only some installs bring (TensorFlow and its kin). Its tests are skipped
    only where it is absent: one that is there but fails to import (a dependency of its own missing)
    fails them, where pytest.importorskip would hide the fault as a skip."""
    if importlib.util.find_spec(name) is None:
        pytest.skip(f"{name} is not installed", allow_module_level=True)
    return importlib.import_module(name)


PROBE_INSTALL = "pip install '.[test]' --config-settings=cmake.define.QV_FACADE_PROBE=ON"


def facade_probe():
    """The test module that exposes the C++ graph facade, which only the test install builds. Without it
    the test is skipped, naming that install; where QV_REQUIRE_FACADE_PROBE is set (CI) it fails."""
    try:
        return importlib.import_module("quorvane_vqz._facade_probe")
    except ModuleNotFoundError as error:
        if error.name != "quorvane_vqz._facade_probe":
            raise
    reason = ("the test module quorvane_vqz._facade_probe is not installed; the test install builds it: "
              + PROBE_INSTALL)
    if os.environ.get("QV_REQUIRE_FACADE_PROBE"):
        pytest.fail(reason, pytrace=False)
    pytest.skip(reason, allow_module_level=True)


@pytest.fixture
def probe():
    return facade_probe()


CHECKOUT = Path(__file__).resolve().parents[1]


def checkout_entries():
    """The files and directories of the checkout, but for those that Python, pytest and the build write
    themselves, and any venv in it."""
    entries = set()
    for place, dirs, names in os.walk(CHECKOUT):
        dirs[:] = [name for name in dirs if name not in ("__pycache__", ".pytest_cache", ".git")
                   and not (place == str(CHECKOUT) and name == "build")
                   and not os.path.exists(os.path.join(place, name, "pyvenv.cfg"))]
        entries.update(os.path.relpath(os.path.join(place, name), CHECKOUT) for name in dirs + names)
    return entries


@pytest.fixture(scope="session", autouse=True)
def checkout_left_as_it_was():
    """Tests write under their temporary directories only: a checkout may be read-only, and what a test writes
    there stays behind. An entry the suite adds to it fails the run. (Files changed in place are not
    looked for: a developer may edit the checkout while the suite runs.)"""
    before = checkout_entries()
    yield
    added = sorted(checkout_entries() - before)
    assert not added, f"the tests left these in the checkout: {added}"
