"""The binding edge: every binding file sees the module's own Eigen casters
(one definition of each caster class in the program), the module's
signatures keep the plain containers the interface fixes while the type stub
types their contents, and the stub types the geometry properties as what
they can return."""

import importlib.util
import pathlib
import re

import pytest
from kivarno import _kivarno_impl as k
from support.task_helpers import PLANAR_ARM

SRC = pathlib.Path(__file__).resolve().parents[1] / "src"
INCLUDE = re.compile(r'#include\s+[<"]([^>"]+)[>"]')


def reached_headers(path, seen):
    names = set(INCLUDE.findall(path.read_text()))
    for name in list(names):
        local = SRC / name
        if local.is_file() and local not in seen:
            seen.add(local)
            names |= reached_headers(local, seen)
    return names


def binding_files():
    files = list((SRC / "bindings").rglob("*.cpp")) + list((SRC / "module").glob("*.cpp"))
    return sorted(files + [SRC / "velocity_qp" / "bind_velocity_qp.cpp"])


@pytest.mark.parametrize("path", binding_files(), ids=lambda p: str(p.relative_to(SRC)))
def test_every_binding_file_reaches_the_module_casters(path):
    reached = reached_headers(path, set())
    assert "module/registration.hpp" in reached, f"{path.name} does not include module/registration.hpp"
    assert "module/eigen_arguments.hpp" in reached


def test_only_the_caster_header_includes_nanobinds_stock_eigen_caster():
    including = sorted(
        str(p.relative_to(SRC))
        for p in SRC.rglob("*.[ch]pp")
        if "nanobind/eigen/dense.h" in INCLUDE.findall(p.read_text())
    )
    assert including == ["module/eigen_arguments.hpp"]


def installed_stub():
    origin = importlib.util.find_spec("kivarno._kivarno_impl").origin
    return (pathlib.Path(origin).parent / "_kivarno_impl.pyi").read_text()


def stub_class(name):
    return installed_stub().split(f"class {name}", 1)[1].split("\nclass ", 1)[0]


ARRAY = "Annotated[NDArray[numpy.float64], dict(shape=(None,), order='C')]"


@pytest.mark.parametrize(
    "name, plain, typed",
    [
        ("get_centroidal_momentum_bounds", "tuple", f"tuple[{ARRAY}, {ARRAY}, {ARRAY}]"),
        ("evaluate_capture_point_constraint", "dict", "SupportConstraintEvaluation"),
        ("evaluate_velocity_zmp_constraint", "dict", "SupportConstraintEvaluation"),
    ],
)
def test_module_signature_is_plain_and_the_stub_typed(name, plain, typed):
    signature = getattr(k.KinematicsSolver, name).__doc__.split("\n")[0]
    assert signature.rsplit("->", 1)[1].strip() == plain, signature
    stubbed = re.search(rf"def {name}\(.*\) -> (.*):\n", stub_class("KinematicsSolver"))
    assert stubbed is not None and stubbed.group(1) == typed


@pytest.mark.parametrize("name", ["visual_model", "collision_model", "collision_data", "visual_data"])
def test_a_geometry_property_is_typed_as_what_it_can_return(name):
    stubbed = re.search(rf"@property\n\s+def {name}\(self\) -> (.*):", stub_class("RobotModel"))
    assert stubbed is not None and stubbed.group(1) == "object"
    # A model with collision geometry: Pinocchio's object, or TypeError where no
    # extension registered its type; never the None the stub once promised.
    model = k.RobotModel(PLANAR_ARM)
    if name.startswith("collision"):
        with pytest.raises(TypeError):
            getattr(model, name)
