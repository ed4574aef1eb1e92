"""The installed package carries a type stub of its native module, and a
type checker accepts ordinary use of the solvers through it."""

import importlib.util
import pathlib
import subprocess
import sys
import textwrap

from task_helpers import PLANAR_ARM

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
            str(script),
            str(misuse),
        ],
        capture_output=True,
        text=True,
        timeout=120,
    )
    errors = checked.stdout.splitlines()
    assert len(errors) == 1 and errors[0].startswith(str(misuse)), checked.stdout + checked.stderr
    assert '"solve_velocity" of "KinematicsSolver" has incompatible type "str"' in errors[0]
