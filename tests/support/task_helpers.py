"""Robot paths, the test-only task hooks and a finite-difference helper shared
by the task tests (their fixtures are in task_fixtures)."""

import pathlib
import sys
import sysconfig

import numpy as np
import pytest

# Loaded first, so that the hooks share the installed core library and find
# the task types registered.
from kivarno import _kivarno_impl  # noqa: F401

MODELS = pathlib.Path(__file__).parent.parent / "models"
PLANAR_ARM = str(MODELS / "planar_arm.urdf")
MIXED_JOINTS = str(MODELS / "mixed_joints.urdf")

sys.path.insert(0, str(pathlib.Path(__file__).parent.parent / "native"))
try:
    import _kivarno_test_tasks as hooks
except ImportError:  # built by the project's CMake build next to the tests
    hooks = None

needs_hooks = pytest.mark.skipif(
    hooks is None, reason="test-only task hooks (tests/native) were not built")


def example_robot(relative_path):
    """Path of a robot of the example-robot-data package (installed as data
    under the cmeel prefix); the test is skipped without it."""
    root = pathlib.Path(sysconfig.get_paths()["purelib"]) / "cmeel.prefix"
    path = root / "share" / "example-robot-data" / "robots" / relative_path
    if not path.exists():
        pytest.skip(f"example-robot-data has no {relative_path}")
    return str(path)


PANDA_ARM_JOINTS = [f"panda_joint{i}" for i in range(1, 8)]


def random_configuration(model, seed):
    """A reproducible configuration inside the limits (floating base included)."""
    rng = np.random.default_rng(seed)
    q = model.neutral_configuration()
    tangent = rng.uniform(-0.6, 0.6, model.nv)
    return model.integrate(q, tangent)


def finite_difference_jacobian(task, model, q, step=1e-6):
    """-de/dq by central differences, perturbing q with RobotModel.integrate."""
    columns = []
    for i in range(model.nv):
        offset = np.zeros(model.nv)
        offset[i] = step
        model.update_configuration(model.integrate(q, offset))
        task.update(model)
        forward = task.get_error()
        model.update_configuration(model.integrate(q, -offset))
        task.update(model)
        backward = task.get_error()
        columns.append(-(forward - backward) / (2.0 * step))
    model.update_configuration(q)
    task.update(model)
    return np.column_stack(columns)
