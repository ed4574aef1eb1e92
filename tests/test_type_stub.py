"""The installed package carries a type stub of its native module, and a
type checker accepts ordinary use of the solvers through it."""

import importlib.util
import pathlib
import re
import subprocess
import sys
import textwrap

import pytest
from kivarno import _kivarno_impl as k
from support.task_helpers import MIXED_JOINTS, PLANAR_ARM

SCRIPT = textwrap.dedent(
    """
    import numpy as np
    import numpy.typing as npt

    import kivarno
    from kivarno import _kivarno_impl as impl

    model = kivarno.RobotModel(URDF)
    lower, upper = model.get_joint_limits()
    q: npt.NDArray[np.float64] = 0.5 * (lower + upper)
    model.update_configuration(q)

    solver = kivarno.KinematicsSolver(model)
    tool = solver.add_frame_task("tool", "tool", kivarno.TaskType.FRAME_POSITION)
    tool.set_target_position(model.get_frame_pose("tool").translation + np.array([0.0, 0.05, 0.0]))
    result = solver.solve_velocity(q)
    status: kivarno.SolverStatus = result.status
    q = model.integrate(q, result.joint_velocities, 0.01)

    accelerations = impl.AccelerationSolver(model)
    accelerations.add_frame_task("tool", "tool", impl.TaskType.FRAME_POSITION)
    accelerations.set_task_reference("tool", impl.AccelerationTaskReference())
    options = impl.AccelerationSolveOptions()
    answer = accelerations.solve(q, np.zeros(model.nv), 0.01, options)
    ddq: npt.NDArray[np.float64] = answer.joint_accelerations
    done: bool = answer.status == kivarno.SolverStatus.SUCCESS and status == answer.status
    """
)


# What the stub once refused or left untyped: arrays of other dtypes where the
# module converts them, arrays where it takes sequences, the optional array
# fields, the dictionaries and tuples of results, and the geometry properties.
TYPED_SCRIPT = textwrap.dedent(
    """
    import numpy as np
    import numpy.typing as npt

    import kivarno

    model = kivarno.RobotModel(URDF)
    lower, upper = model.get_joint_limits()
    q32 = (0.5 * (lower + upper)).astype(np.float32)
    q: npt.NDArray[np.float64] = model.integrate(q32, np.zeros(model.nv, dtype=np.int64), 0.01)
    v: npt.NDArray[np.float64] = model.difference(q, q32)
    model.update_configuration(np.zeros(model.nq, dtype=np.int32))

    solver = kivarno.KinematicsSolver(model)
    solver.add_posture_task("posture").set_target_configuration(q32)
    dq: npt.NDArray[np.float64] = solver.solve_velocity_dq(q32)

    error: float = kivarno.pose_error_norm(np.zeros(3), np.ones(3, dtype=np.float32))
    joints = kivarno.JointConfiguration()
    joints.positions = np.linspace(0.0, 1.0, 3)
    positions: list[float] = joints.positions
    weighted = kivarno.computeConstrainedWeightedVelocitySolutionEigen(
        [np.ones(2)], [np.eye(2)], np.zeros((0, 2)), np.zeros(0), np.zeros(0),
        objective_weights=np.ones(1, dtype=np.float32),
    )
    status: kivarno.SolverStatus = weighted.status

    options = kivarno.PositionIKOptions()
    options.nullspace_bias = q32
    options.nullspace_joint_weights = None
    options.nullspace_active_joints = np.arange(2)
    bias = options.nullspace_bias
    if bias is not None:
        first: float = float(bias[0])
    torso = options.torso_constraint
    torso.target_orientation = np.eye(3, dtype=np.float32)
    torso.pose_bounds_reference_pose = np.eye(4)
    torso.pose_lower_bounds = -np.ones(6)
    torso.pose_upper_bounds = np.ones(6, dtype=np.int64)
    orientation = torso.target_orientation
    rotation: npt.NDArray[np.float64] = np.eye(3) if orientation is None else orientation

    for geometry in model.get_collision_geometries():
        name: str = geometry["name"]
        translation: npt.NDArray[np.float64] = geometry["placement_translation"]
        radius: float | None = geometry["params"].get("radius")
    lower_h, upper_h, mask = solver.get_centroidal_momentum_bounds()
    size: int = lower_h.size + upper_h.size + mask.size
    evaluation = solver.evaluate_capture_point_constraint(q, np.zeros(model.nv))
    evaluation_status: kivarno.SolverStatus = evaluation["status"]
    point: npt.NDArray[np.float64] = evaluation["point"]
    force: float = evaluation["force_z"] + len(evaluation["message"])

    no_geometry = kivarno.RobotModel(MESH_FREE)
    # None here; Pinocchio's object (or a TypeError) where geometry exists.
    geometry_model: object = no_geometry.collision_model
    assert geometry_model is None
    """
)


def mypy_errors(tmp_path, *scripts):
    """mypy --strict's error lines for the scripts."""
    checked = subprocess.run(
        [
            sys.executable,
            "-m",
            "mypy",
            "--strict",
            "--no-incremental",
            "--no-error-summary",
            "--cache-dir",
            str(tmp_path / "cache"),
            *map(str, scripts),
        ],
        capture_output=True,
        text=True,
        timeout=120,
    )
    return checked.stdout.splitlines(), checked.stdout + checked.stderr


def test_typed_script_runs_and_mypy_accepts_it_but_not_a_list_for_an_array(tmp_path):
    script = tmp_path / "typed_use.py"
    script.write_text(f"URDF = {PLANAR_ARM!r}\nMESH_FREE = {MIXED_JOINTS!r}\n" + TYPED_SCRIPT)
    subprocess.run([sys.executable, str(script)], check=True, timeout=60)
    # The list that the module rejects, the checker rejects too.
    misuse = tmp_path / "list_for_array.py"
    misuse.write_text("import kivarno\nkivarno.PositionIKOptions().nullspace_bias = [0.0, 1.0]\n")
    errors, output = mypy_errors(tmp_path, script, misuse)
    assert len(errors) == 1 and errors[0].startswith(str(misuse)), output
    assert 'Incompatible types in assignment (expression has type "list[float]"' in errors[0]


OPTIONAL_ARRAYS = [
    ("PositionIKOptions", "nullspace_bias", "shape=(*), order='C'"),
    ("PositionIKOptions", "nullspace_joint_weights", "shape=(*), order='C'"),
    ("TorsoPoseConstraintOptions", "target_orientation", "shape=(3, 3), order='F'"),
    ("TorsoPoseConstraintOptions", "pose_bounds_reference_pose", "shape=(4, 4), order='F'"),
    ("TorsoPoseConstraintOptions", "pose_lower_bounds", "shape=(*), order='C'"),
    ("TorsoPoseConstraintOptions", "pose_upper_bounds", "shape=(*), order='C'"),
]


@pytest.mark.parametrize("cls_name, name, shape", OPTIONAL_ARRAYS)
def test_a_wrong_assignment_is_a_type_error_naming_the_type(cls_name, name, shape):
    options = getattr(k, cls_name)()
    expected = f"numpy.ndarray[dtype=float64, {shape}] | None"
    with pytest.raises(TypeError, match=re.escape(f"arg: {expected}, /")) as refused:
        setattr(options, name, [1.0, 2.0, 3.0])
    assert "bad_cast" not in str(refused.value)
    assert getattr(options, name) is None
    assert getattr(type(options), name).fget.__doc__.startswith(f"(self) -> {expected}")


def test_stub_is_installed_beside_the_module_and_accepted_by_mypy(tmp_path):
    module = importlib.util.find_spec("kivarno._kivarno_impl")
    assert module is not None and module.origin is not None
    stub = pathlib.Path(module.origin).parent / "_kivarno_impl.pyi"
    assert "class KinematicsSolver:" in stub.read_text()

    script = tmp_path / "use_solvers.py"
    script.write_text(f"URDF = {PLANAR_ARM!r}\n" + SCRIPT)
    # The script runs as well as it type-checks.
    subprocess.run([sys.executable, str(script)], check=True, timeout=60)
    # A misuse beside it shows that the checker reads the stub.
    misuse = tmp_path / "misuse.py"
    misuse.write_text(script.read_text() + "solver.solve_velocity('q')\n")
    errors, output = mypy_errors(tmp_path, script, misuse)
    assert len(errors) == 1 and errors[0].startswith(str(misuse)), output
    assert '"solve_velocity" of "KinematicsSolver" has incompatible type "str"' in errors[0]
