import ast
import logging
import pathlib
import re
import sys

import pytest

import kova_tofcam_native as kova
from kova_tofcam_native import replay, virtual

STUB = pathlib.Path(__file__).resolve().parents[2] / "python" / "kova_tofcam_native.pyi"


def test_module_identity():
    assert kova.__doc__ == "Python bindings for the libkovatofcam library"
    assert re.fullmatch(r"\d+\.\d+\.\d+", kova.__version__)
    assert kova.logger is logging.getLogger("kova_tofcam_native")


def test_virtual_submodule_is_importable_by_its_full_name():
    assert sys.modules["kova_tofcam_native.virtual"] is virtual
    assert kova.virtual is virtual
    import kova_tofcam_native.virtual as again
    assert again is virtual


@pytest.mark.parametrize("cls", [kova.TOFMetadata, kova.TOFFrame])
def test_records_have_no_constructor(cls):
    with pytest.raises(TypeError, match=": No constructor defined!$"):
        cls()


def test_timestamp_docstring_names_its_unit():
    assert kova.TOFMetadata.timestamp.__doc__ == "Frame timestamp in milliseconds since the Unix epoch."


def _public(names):
    return {n for n in names if not n.startswith("_")} | ({"__version__"} & set(names))


def _stub_names(body):
    names = set()
    for node in body:
        if isinstance(node, (ast.ClassDef, ast.FunctionDef)):
            names.add(node.name)
        elif isinstance(node, ast.AnnAssign):
            names.add(node.target.id)
        elif isinstance(node, ast.Assign):
            names.update(t.id for t in node.targets)
    return names


def _stub_classes(body):
    return {node.name: node for node in body if isinstance(node, ast.ClassDef)}


def _runtime_members(cls):
    if isinstance(cls, type) and issubclass(cls, __import__("enum").Enum):
        return set(cls.__members__)
    return {n for n in vars(cls) if not n.startswith("_")}


def _stub_enum_values(node):
    return [(a.targets[0].id, a.value.value) for a in node.body if isinstance(a, ast.Assign)]


def _check_namespace(stub_body, runtime, ignore=()):
    runtime_names = _public(dir(runtime)) - set(ignore)
    stub_names = _stub_names(stub_body) - set(ignore)
    assert stub_names == runtime_names
    for name, node in _stub_classes(stub_body).items():
        if name in ignore:
            continue
        members = {n for n in _stub_names(node.body) if not n.startswith("_")}
        cls = getattr(runtime, name)
        assert members == _runtime_members(cls), name
        if isinstance(cls, type) and issubclass(cls, __import__("enum").Enum):
            assert _stub_enum_values(node) == [(m.name, m.value) for m in cls], name


def test_stub_matches_the_module():
    tree = ast.parse(STUB.read_text())
    # The submodule is described by a class of the same name (see the stub).
    _check_namespace(tree.body, kova, ignore={"virtual", "replay"})
    _check_namespace(_stub_classes(tree.body)["virtual"].body, virtual)
    _check_namespace(_stub_classes(tree.body)["replay"].body, replay)
