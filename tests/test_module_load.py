"""The module's load, its public names and the class's table of operations."""

import math
import os
import pydoc
import re
import shutil
import subprocess
import sys
import tarfile
import textwrap
import types

import networkx
import numpy as np
import pytest

import quorvane_vqz.optimizer as optimizer
import quorvane_vqz.tflite_importer
import quorvane_vqz.utils
from conftest import PROBE_INSTALL, build_graph, const, facade_probe, installed_module, make_optimizer

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

OPERATIONS = [
    ("__init__", "filename nnef_format skip_optimizations panel_shuffle default_shape user_ops "
                 "quantize input_type output_type samples num_samples model_input_type "
                 "subgraph_names quant_tensor quant_channel force_quant_tensor quant_norm "
                 "activation_datatype transpose_conv_filter_datatype onnx_input_format"),
    ("clean_filename", "filename"),
    ("get_importer", "filename nnef_format user_ops subgraph_names quantize samples num_samples "
                     "model_input_type quant_norm"),
    ("import_binary_model", "filename subgraph_names user_ops"),
    ("import_keras_model", "filename quantize subgraph_names samples num_samples model_input_type "
                           "quant_norm"),
    ("import_saved_model", "filename quantize subgraph_names samples num_samples model_input_type "
                           "quant_norm"),
    ("import_tf_1_x_model", "filename quantize subgraph_names samples num_samples "
                            "model_input_type quant_norm user_ops"),
    ("import_pytorch_model", "filename user_ops"),
    ("import_mmdnn_model", "filename user_ops"),
    ("import_mxnet_model", "filename user_ops"),
    ("import_caffe_model", "filename user_ops"),
    ("optimize", ""),
    ("print_network", "print_constants print_tensors"),
    ("populate_tensors", ""),
    ("optimize_network", ""),
    ("to_tensor_quant", ""),
    ("to_channel_quant", ""),
    ("rewire_out_edges", "previous_node new_node"),
] + [(name, "") for name in """
    const_unary_binary_optimization shared_filter_split_optimization shared_bias_split_optimization
    pow_to_mult_optimization prelu_to_relu_optimization relu6_optimization rsqrt_eps_optimization
    matmul_batchnorm_folding_optimization conv_mul_fold_optimization conv_add_bias_optimization
    fold_padding_optimization conv_batchnorm_folding_optimization panel_shuffle_optimization
    conv_add_zero_bias conv_activation_folding_optimization transpose_conv_rotation_optimization
    batchnorm_removal_optimization conv_padding_slice_optimization matmul_add_optimization
    matmul_add_zero_bias matmul_activation_folding_optimization squish_constants_optimization
    linear_to_dense_optimization mean_reduce_to_avg_pool_optimization quantize_pool
    concat_to_resize_optimization_form1 concat_to_resize_optimization_form2
    replace_transpose_reshape_optimization remove_additional_reshape_optimization
    concat_n_split_optimization scale_zero_to_list sigmoid_expansion_optimization
    quantize_dequant_ops_optimization adjust_transpose_conv_filter_datatype adjust_input_type
    adjust_output_type clean_zero_point update_alt_inputs force_activations_to_uint8""".split()]

DEFAULTS = {
    "__init__": {"nnef_format": "'nhwc'", "skip_optimizations": "None", "panel_shuffle": "None",
                 "default_shape": "None", "user_ops": "[]", "quantize": "False",
                 "input_type": "'none'", "output_type": "'none'", "samples": "None",
                 "num_samples": "10", "model_input_type": "<class 'numpy.float32'>",
                 "subgraph_names": "[]", "quant_tensor": "False", "quant_channel": "False",
                 "force_quant_tensor": "False", "quant_norm": "'unsigned'",
                 "activation_datatype": "'none'", "transpose_conv_filter_datatype": "'none'",
                 "onnx_input_format": "'none'"},
    "get_importer": {"num_samples": "10", "model_input_type": "<class 'numpy.float32'>",
                     "quant_norm": "'unsigned'"},
    "print_network": {"print_constants": "True", "print_tensors": "True"},
}


def signature(function):
    """Parameter names and default texts from the binding's signature line."""
    line = function.__doc__.splitlines()[0]
    inner = line[line.index("(") + 1:line.rindex(")")]
    params = {}
    for part in re.split(r", (?=\w+: )", inner):
        name, _, rest = part.partition(": ")
        params[name] = rest.partition(" = ")[2] or None
    return params


def run_python(code):
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True,
                          text=True, timeout=120)


def test_names_are_bound_in_order():
    public = [name for name in vars(optimizer) if not name.startswith("__")]
    assert public == ["TFLiteImporter", "os", "math", "nx", "np", "tarfile", "utils",
                      "convert_format", "QuorvaneOptimizer"]
    assert optimizer.TFLiteImporter is quorvane_vqz.tflite_importer.TFLiteImporter
    assert optimizer.utils is quorvane_vqz.utils
    assert (optimizer.os, optimizer.math, optimizer.nx, optimizer.np, optimizer.tarfile) == (
        os, math, networkx, np, tarfile)


def test_class_has_its_57_operations_in_order():
    cls = optimizer.QuorvaneOptimizer
    assert cls.__bases__ == (object,)
    assert cls.__module__ == "quorvane_vqz.optimizer"
    operations = [name for name, value in vars(cls).items() if callable(value)]
    assert operations == [name for name, _ in OPERATIONS]
    assert [name for name in vars(cls) if name not in operations] == [
        "__module__", "__doc__", "__dict__", "__weakref__"]
    for name, params in OPERATIONS:
        found = signature(getattr(cls, name))
        assert list(found) == ["self"] + params.split(), name
        assert {k: v for k, v in found.items() if v is not None} == DEFAULTS.get(name, {}), name
    assert signature(optimizer.convert_format) == {
        "convert_list": None, "in_format": "'nhwc'", "out_format": "'nchw'"}


# Every public name: the module, the class, convert_format and each operation of the class.
PUBLIC = [("module", optimizer), ("QuorvaneOptimizer", optimizer.QuorvaneOptimizer),
          ("convert_format", optimizer.convert_format)] + [
    (name, value) for name, value in vars(optimizer.QuorvaneOptimizer).items() if callable(value)]


@pytest.mark.parametrize("name, obj", PUBLIC, ids=[name for name, _ in PUBLIC])
def test_every_public_name_has_text_beyond_its_signature(name, obj):
    lines = obj.__doc__.splitlines()
    if name not in ("module", "QuorvaneOptimizer"):
        # pybind11's signature line stays first; the text follows it after an empty line.
        assert lines[0].startswith(f"{name}(") and lines[1] == ""
        lines = lines[2:]
    assert len(" ".join(lines).split()) >= 8, obj.__doc__


def test_help_describes_each_constructor_parameter_with_its_default():
    text = pydoc.render_doc(optimizer.QuorvaneOptimizer, renderer=pydoc.plaintext)
    body = optimizer.QuorvaneOptimizer.__init__.__doc__.split("\n\n", 1)[1]
    # A parameter's entry: its name alone on a line, its description indented below it.
    entries = dict(re.findall(r"^(\w+)\n((?:    .*\n)+)", body, re.M))
    params = OPERATIONS[0][1].split()
    assert list(entries) == params
    for param in params:
        assert f" |      {param}\n |          " in text, param
        assert ("required" if param == "filename" else "Default") in entries[param], param


def test_loads_without_frameworks():
    result = run_python("""
        import sys
        BLOCKED = {"tensorflow", "tensorflow_hub", "tf_keras", "keras", "torch", "mxnet", "caffe",
                   "quorvane", "onnx"}

        class Block:
            def find_spec(self, name, path=None, target=None):
                if name.split(".")[0] in BLOCKED:
                    raise ModuleNotFoundError(f"No module named {name!r}", name=name)

        sys.meta_path.insert(0, Block())
        import quorvane_vqz.optimizer as m
        print(m.QuorvaneOptimizer.__name__, m.convert_format([1, 2, 3, 4]))
        print(sorted(n for n in sys.modules if n.split(".")[0] in BLOCKED))
    """)
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == ["QuorvaneOptimizer [1, 4, 2, 3]", "[]"]


def test_exports_only_its_init_entry():
    if shutil.which("nm") is None:
        pytest.skip("nm is not installed")
    result = subprocess.run(["nm", "-D", "--defined-only", optimizer.__file__],
                            capture_output=True, text=True, check=True)
    symbols = [line.split()[-1] for line in result.stdout.splitlines() if line.strip()]
    assert symbols == ["PyInit_optimizer"]


def test_uses_multi_phase_initialisation():
    # Multi-phase: creating the module object binds nothing; executing it runs the load.
    result = run_python("""
        import importlib.util
        spec = importlib.util.find_spec("quorvane_vqz.optimizer")
        module = importlib.util.module_from_spec(spec)
        print(module.__name__, hasattr(module, "np"), hasattr(module, "QuorvaneOptimizer"))
        spec.loader.exec_module(module)
        print(hasattr(module, "np"), hasattr(module, "QuorvaneOptimizer"))
    """)
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == ["quorvane_vqz.optimizer False False", "True True"]


def test_module_names_are_looked_up_when_an_operation_runs(monkeypatch):
    seen = []

    class CountingNumpy:
        def __getattr__(self, name):
            seen.append(name)
            return getattr(np, name)

    monkeypatch.setattr(optimizer, "np", CountingNumpy())
    opt = make_optimizer(build_graph([("w", const([1.0, 2.0]))]))
    assert "asarray" in seen
    assert isinstance(opt.tensor_dict["w"], np.ndarray)


def test_an_operation_once_the_module_left_sys_modules_reads_the_module_this_interpreter_imported(monkeypatch,
                                                                                                    tmp_path):
    # The module is found once per interpreter and kept in that interpreter's own state: a module object put in
    # its place later, or none, changes nothing of what the operations read.
    opt = make_optimizer(build_graph([("w", const([1.0, 2.0]))]))
    monkeypatch.delitem(sys.modules, "quorvane_vqz.optimizer")
    model = str(tmp_path / "net.onnx")
    assert opt.clean_filename(model) is model
    monkeypatch.setitem(sys.modules, "quorvane_vqz.optimizer", types.ModuleType("quorvane_vqz.optimizer"))
    assert opt.clean_filename(model) is model


@pytest.mark.parametrize("source, outcome", [
    (None, pytest.skip.Exception),
    # Installed, but a dependency of its own is gone (tensorflow_hub without pkg_resources): a failure.
    ("import qv_gone_dependency", ModuleNotFoundError),
    ("VALUE = 1", None),
], ids=["absent", "fails to import", "imports"])
def test_optional_module_is_skipped_only_where_it_is_absent(monkeypatch, tmp_path, source, outcome):
    if source is not None:
        (tmp_path / "qv_optional").mkdir()
        (tmp_path / "qv_optional" / "__init__.py").write_text(source)
    monkeypatch.syspath_prepend(str(tmp_path))
    # Whatever the import leaves in sys.modules goes with the test.
    monkeypatch.setitem(sys.modules, "qv_optional", None)
    monkeypatch.delitem(sys.modules, "qv_optional")
    if outcome is None:
        assert installed_module("qv_optional").VALUE == 1
        return
    # A skip is no exception pytest.raises(ModuleNotFoundError) would catch: name both, then tell them apart.
    with pytest.raises((ModuleNotFoundError, pytest.skip.Exception)) as raised:
        installed_module("qv_optional")
    assert raised.type is outcome
    raised.match("qv_gone_dependency" if outcome is ModuleNotFoundError else "qv_optional is not installed")


@pytest.mark.parametrize("required, outcome", [(None, pytest.skip.Exception), ("1", pytest.fail.Exception)],
                         ids=["skipped", "failed in CI"])
def test_a_missing_facade_probe_names_the_install_that_builds_it(monkeypatch, required, outcome):
    monkeypatch.setitem(sys.modules, "quorvane_vqz._facade_probe", None)
    if required:
        monkeypatch.setenv("QV_REQUIRE_FACADE_PROBE", required)
    else:
        monkeypatch.delenv("QV_REQUIRE_FACADE_PROBE", raising=False)
    with pytest.raises(outcome, match=re.escape(PROBE_INSTALL)):
        facade_probe()
    # The command named is the README's test install, which CI reads from the README and runs as written
    # (adding only warnings as errors), requiring the probe.
    with open(os.path.join(ROOT, "README.md"), encoding="utf-8") as readme:
        assert f"{PROBE_INSTALL} && python -m pytest -q" in readme.read()
    with open(os.path.join(ROOT, ".ci", "run"), encoding="utf-8") as ci:
        assert "QV_REQUIRE_FACADE_PROBE=1" in ci.read()
    ci = subprocess.run(["bash", os.path.join(ROOT, ".ci", "run"), "--commands"],
                        capture_output=True, text=True, check=True).stdout
    werror = "--config-settings=cmake.define.QV_WARNINGS_AS_ERRORS=ON"
    assert ci.splitlines() == [f"pip install . {werror} && python examples/run_optimizer.py",
                               f"{PROBE_INSTALL} {werror} && python -m pytest -q"]


def test_a_failed_load_in_another_interpreter_leaves_the_module_working_here(tmp_path):
    # A legacy sub-interpreter whose import of the module fails (NumPy cannot load there) runs its load the module's
    # way too: what the module uses must be this interpreter's own, not what that load left behind.
    pytest.importorskip("_interpreters")
    archive = tmp_path / "net.tar"
    with tarfile.open(archive, "w") as tar:
        tar.add(__file__, arcname="saved_model.pb")
    script = textwrap.dedent(f"""
        import _interpreters
        from quorvane_vqz.optimizer import QuorvaneOptimizer
        other = _interpreters.create("legacy")
        _interpreters.exec(other, "import sys\\nsys.modules['numpy'] = None\\n"
                                  "try:\\n    import quorvane_vqz.optimizer\\nexcept ImportError:\\n    pass\\n")
        _interpreters.destroy(other)
        print(QuorvaneOptimizer.__new__(QuorvaneOptimizer).clean_filename({str(archive)!r}))
    """)
    result = subprocess.run([sys.executable, "-W", "ignore", "-c", script], capture_output=True, text=True,
                            timeout=120)
    assert (result.returncode, result.stderr) == (0, "")
    assert result.stdout.splitlines()[-1] == str(tmp_path / "net")
