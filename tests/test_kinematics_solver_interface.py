"""KinematicsSolver's Python interface: registration order, docstrings,
defaults, argument conversions, construction and the plain properties."""

import math

import numpy as np
import pytest
from kivarno import _kivarno_impl as k

pytest_plugins = ["support.task_fixtures"]

# Registration order of the members built so far; members of the other
# concerns are registered between them and are not listed here.
MEMBER_ORDER = [
    "__init__",
    "add_frame_task",
    "add_com_task",
    "add_centroidal_momentum_task",
    "add_posture_task",
    "add_manipulability_task",
    "add_joint_limit_avoidance_task",
    "add_joint_task",
    "add_relative_frame_task",
    "add_absolute_frame_task",
    "add_pose_task_group",
    "pose_task_group",
    "remove_task",
    "clear_tasks",
    "clear_all_target_velocities",
    "get_task",
    "solve_velocity",
    "solve_velocity_with_state",
    "solve_velocity_dq",
    "enable_velocity_limits",
    "set_joint_velocity_limit",
    "clear_joint_velocity_limit_overrides",
    "set_joint_metric_weights",
    "clear_joint_metric_weights",
    "enable_position_limits",
    "enable_acceleration_limits",
    "set_acceleration_limits",
    "set_previous_joint_velocities",
    "get_previous_joint_velocities",
    "set_base_position_bounds",
    "set_base_orientation_bounds",
    "clear_base_bounds",
    "dt",
    "set_tolerance",
    "set_regularization_epsilon",
    "set_constraint_tolerance",
    "enable_timing_breakdown",
    "set_max_iterations",
    "set_damping",
    "configure_runtime",
    "reset_adaptive_state",
    "runtime_config",
    "make_position_step_options",
    "set_limit_recovery_gain",
    "set_limit_recovery_hysteresis",
    "set_limit_exit_release_margin",
    "enable_saturation_exit_behavior",
    "saturation_exit_behavior_enabled",
    "set_solver_recovery_enabled",
    "solver_recovery_enabled",
    "enable_position_ik_debug",
    "calculate_velocity_box_constraint",
    "robot",
    "tasks",
    "__repr__",
]


def test_members_are_registered_in_interface_order():
    members = [name for name in k.KinematicsSolver.__dict__ if name in set(MEMBER_ORDER)]
    assert members == MEMBER_ORDER


def test_class_docstring():
    assert k.KinematicsSolver.__doc__ == (
        "High-level kinematics solver providing simple API for IK problems")


# (method, signature line after "name(self", docstring)
METHODS = [
    ("add_frame_task", ", name: str, frame_name: str, task_type: kivarno._kivarno_impl.TaskType = TaskType.FRAME_POSE) -> kivarno._kivarno_impl.FrameTask",
     "Add a frame tracking task"),
    ("add_com_task", ", name: str) -> kivarno._kivarno_impl.COMTask", "Add a center of mass tracking task"),
    ("add_centroidal_momentum_task", ", name: str) -> kivarno._kivarno_impl.CentroidalMomentumTask",
     "Add an absolute centroidal momentum tracking task"),
    ("add_manipulability_task", ", name: str, frame_name: str, frame_task_type: kivarno._kivarno_impl.TaskType = TaskType.FRAME_POSITION) -> kivarno._kivarno_impl.ManipulabilityTask",
     "Add a regularized frame manipulability gradient task"),
    ("add_joint_limit_avoidance_task", ", name: str, controlled_joint_indices: collections.abc.Sequence[int] = []) -> kivarno._kivarno_impl.JointLimitAvoidanceTask",
     "Add a smooth joint-limit avoidance task"),
    ("add_joint_task", ", name: str, joint_name: str, target_value: float = 0.0) -> kivarno._kivarno_impl.JointTask",
     "Add a single joint tracking task"),
    ("add_relative_frame_task", ", name: str, frame_a: str, frame_b: str) -> kivarno._kivarno_impl.RelativeFrameTask",
     "Add a relative frame task (tracks T_a^{-1} * T_b)"),
    ("add_absolute_frame_task", ", name: str, frame_a: str, frame_b: str, alpha: float = 0.5) -> kivarno._kivarno_impl.AbsoluteFrameTask",
     "Add an absolute frame task (weighted average of two frames)"),
    ("add_pose_task_group", ", name: str, tcp_frame: str, base_priority: int = 0, rotation_priority_offset: int = 1, merged_pose: bool = False, auto_switch: bool = False) -> kivarno._kivarno_impl.PoseTaskGroup",
     "Add a pose task group adapter backed by regular frame tasks"),
    ("pose_task_group", ", name: str) -> kivarno._kivarno_impl.PoseTaskGroup", "Get a pose task group by name"),
    ("remove_task", ", name: str) -> None", "Remove a task by name"),
    ("clear_tasks", ") -> None", "Remove all tasks"),
    ("clear_all_target_velocities", ") -> None", "Clear direct target velocities on all registered tasks."),
    ("get_task", ", name: str) -> kivarno._kivarno_impl.Task", "Get a task by name"),
    ("solve_velocity", ", current_q: numpy.ndarray[dtype=float64, shape=(*), order='C'] = array([], dtype=float64), apply_limits: bool = True, stall_recovery: bool = False) -> kivarno._kivarno_impl.VelocitySolverResult",
     "Solve for joint velocities without integration. Returns velocities and identifies saturated joints. When stall_recovery=True, enables automatic stall detection and collision-margin relaxation / restoration. The handler stays active across calls so stall counts accumulate correctly in user loops."),
    ("solve_velocity_with_state", ", current_q: numpy.ndarray[dtype=float64, shape=(*), order='C'], current_dq: numpy.ndarray[dtype=float64, shape=(*), order='C'], apply_limits: bool = True, stall_recovery: bool = False) -> kivarno._kivarno_impl.VelocitySolverResult",
     "Solve velocity IK with explicit current joint velocity state. Required when velocity-ZMP constraints are enabled."),
    ("solve_velocity_dq", ", current_q: numpy.ndarray[dtype=float64, shape=(*), order='C'] = array([], dtype=float64), apply_limits: bool = True, stall_recovery: bool = False) -> numpy.ndarray[dtype=float64, shape=(*), order='C']",
     "Solve for joint velocities and return only dq as a NumPy array. When stall_recovery=True, enables automatic stall handler."),
    ("enable_velocity_limits", ", enable: bool) -> None", "Enable or disable velocity limit constraints"),
    ("set_joint_velocity_limit", ", nv_idx: int, limit: float) -> None",
     "Override one joint's velocity limit (nv index); throttles that joint so the solver recruits other DOFs to keep tracking"),
    ("clear_joint_velocity_limit_overrides", ") -> None", "Clear all per-joint velocity-limit overrides"),
    ("set_joint_metric_weights", ", weights: numpy.ndarray[dtype=float64, shape=(*), order='C']) -> None",
     "Soft per-joint joint-space metric (size nv): higher weight => that joint contributes less to the achieved task motion (weighted least-norm). All-ones is a no-op. Torso-vs-arm contribution knob."),
    ("clear_joint_metric_weights", ") -> None", "Clear the joint-space metric (restore unweighted solve)"),
    ("enable_position_limits", ", enable: bool) -> None", "Enable or disable position limit constraints"),
    ("enable_acceleration_limits", ", enable: bool) -> None", "Enable or disable inter-tick acceleration limit constraints"),
    ("set_acceleration_limits", ", limits: numpy.ndarray[dtype=float64, shape=(*), order='C']) -> None",
     "Set per-joint acceleration limits (rad/s^2)"),
    ("set_previous_joint_velocities", ", velocities: numpy.ndarray[dtype=float64, shape=(*), order='C']) -> None",
     "Synchronize acceleration state to the joint velocity applied by the outer controller"),
    ("get_previous_joint_velocities", ") -> numpy.ndarray[dtype=float64, shape=(*), order='C']",
     "Return the joint velocity used as the acceleration reference"),
    ("set_base_position_bounds", ", lower: numpy.ndarray[dtype=float64, shape=(3), order='C'], upper: numpy.ndarray[dtype=float64, shape=(3), order='C']) -> None",
     "Set floating-base position bounds (3D)"),
    ("set_base_orientation_bounds", ", lower: numpy.ndarray[dtype=float64, shape=(3), order='C'], upper: numpy.ndarray[dtype=float64, shape=(3), order='C']) -> None",
     "Set floating-base orientation bounds (3D, in velocity space)"),
    ("clear_base_bounds", ") -> None", "Clear floating-base bounds (use unlimited bounds)"),
    ("set_tolerance", ", tolerance: float) -> None",
     "Set singular-value damping threshold for the regularized pseudoinverse (default 0.1)."),
    ("set_regularization_epsilon", ", epsilon: float) -> None",
     "Alias of set_tolerance(): set singular-value damping threshold for the regularized pseudoinverse."),
    ("set_constraint_tolerance", ", epsilon: float) -> None",
     "Set constraint violation deadband and COD pseudoinverse relative threshold (VelocitySolverConfig.epsilon)."),
    ("enable_timing_breakdown", ", enable: bool) -> None", "Enable/disable detailed timing breakdown fields in VelocitySolverResult"),
    ("set_max_iterations", ", max_iter: int) -> None", "Set maximum solver iterations"),
    ("set_damping", ", damping: float) -> None", "Set singularity robust damping factor"),
    ("configure_runtime", ", config: kivarno._kivarno_impl.SolverRuntimeConfig) -> None",
     "Apply bundled runtime defaults. Stamps damping immediately and stores position-step defaults for make_position_step_options()."),
    ("reset_adaptive_state", ") -> None",
     "Reset default-off stateful runtime adapters without changing the stored runtime configuration."),
    ("runtime_config", ") -> kivarno._kivarno_impl.SolverRuntimeConfig", "Return the last-applied runtime defaults."),
    ("make_position_step_options", ") -> kivarno._kivarno_impl.PositionStepOptions",
     "Return fresh PositionStepOptions populated from runtime defaults."),
    ("set_limit_recovery_gain", ", gain: float) -> None", "Set joint limit recovery gain in [0, 1]"),
    ("set_limit_recovery_hysteresis", ", enter_epsilon: float, exit_epsilon: float) -> None",
     "Set enter/exit hysteresis epsilons for joint-limit recovery."),
    ("set_limit_exit_release_margin", ", margin: float) -> None",
     "Set release margin that relaxes tiny post-limit recovery forcing."),
    ("enable_saturation_exit_behavior", ", enable: bool) -> None",
     "Enable velocity-box softening near limits (disabled by default)."),
    ("saturation_exit_behavior_enabled", ") -> bool", "Return whether saturation-exit softening is enabled."),
    ("set_solver_recovery_enabled", ", enable: bool) -> None", "Deprecated no-op. Recovery state machine has been removed."),
    ("solver_recovery_enabled", ") -> bool", "Deprecated no-op. Always returns False."),
    ("enable_position_ik_debug", ", enable: bool) -> None", "Enable verbose logging for position IK iterations"),
    ("calculate_velocity_box_constraint", ", position_margin_lower: float, position_margin_upper: float, velocity_limit: float, acceleration_limit: float, dt: float, min_velocity_headroom: float = -1.0, headroom_activation_margin: float = 0.01) -> tuple[float, float]",
     "Compute velocity bounds from position/velocity/acceleration limits."),
]


@pytest.mark.parametrize("name, signature, doc", METHODS, ids=[m[0] for m in METHODS])
def test_method_signature_and_docstring(name, signature, doc):
    line, text = getattr(k.KinematicsSolver, name).__doc__.split("\n\n", 1)
    assert line == name + "(self" + signature
    assert text == doc


def test_posture_overloads_in_order():
    doc = k.KinematicsSolver.add_posture_task.__doc__
    assert doc.endswith(
        "1. ``add_posture_task(self, name: str) -> kivarno._kivarno_impl.PostureTask``\n\n"
        "Add a posture regularization task for all joints\n\n"
        "2. ``add_posture_task(self, name: str, controlled_joints: "
        "collections.abc.Sequence[int]) -> kivarno._kivarno_impl.PostureTask``\n\n"
        "Add a posture regularization task for specific joints")


@pytest.mark.parametrize("prop, doc", [("dt", "Time step for velocity integration"),
                                       ("robot", "Get the robot model"),
                                       ("tasks", "Get all tasks")])
def test_property_docstrings(prop, doc):
    assert getattr(k.KinematicsSolver, prop).__doc__ == doc


@pytest.fixture
def solver(planar):
    return k.KinematicsSolver(planar)


def test_construction_keeps_the_model_object(planar):
    solver = k.KinematicsSolver(planar)
    assert solver.robot is planar
    assert repr(solver) == "KinematicsSolver(tasks=0)"
    assert solver.tasks == []


def test_model_outlives_its_python_name():
    from support.task_helpers import PLANAR_ARM

    solver = k.KinematicsSolver(k.RobotModel(PLANAR_ARM))
    assert solver.robot.nv == 2


@pytest.mark.parametrize("argument", [None, "planar_arm.urdf", 3])
def test_construction_needs_a_robot_model(argument):
    with pytest.raises(TypeError):
        k.KinematicsSolver(argument)


def test_solver_cannot_be_copied(solver):
    import copy

    with pytest.raises(TypeError):
        copy.copy(solver)


def test_tasks_property_lists_most_derived_objects_in_order(solver):
    frame = solver.add_frame_task("f", "tool")
    com = solver.add_com_task("c")
    posture = solver.add_posture_task("p")
    assert repr(solver) == "KinematicsSolver(tasks=3)"
    tasks = solver.tasks
    assert [type(t) for t in tasks] == [k.FrameTask, k.COMTask, k.PostureTask]
    assert tasks[0] is frame and tasks[1] is com and tasks[2] is posture
    solver.remove_task("c")
    assert len(tasks) == 3, "a list already returned does not follow the solver"


@pytest.mark.parametrize("value, stored", [(1, 1.0), (-0.5, -0.5), (0.02, 0.02)])
def test_dt_stores_any_number(solver, value, stored):
    solver.dt = value
    assert solver.dt == stored


def test_dt_stores_nan_and_rejects_strings(solver):
    solver.dt = math.nan
    assert math.isnan(solver.dt)
    with pytest.raises(TypeError):
        solver.dt = "0.01"


# Conversions: strict booleans, 32-bit integers without floats, enumerations by value.
REJECTED_CALLS = [
    ("enable_velocity_limits", (1,)),
    ("enable_position_limits", (np.bool_(True),)),
    ("enable_timing_breakdown", (0,)),
    ("set_solver_recovery_enabled", (1,)),
    ("set_max_iterations", (2.0,)),
    ("set_max_iterations", (2**31,)),
    ("set_joint_velocity_limit", (-(2**31) - 1, 1.0)),
    ("set_tolerance", ("0.1",)),
    ("solve_velocity", (np.zeros(2), 1)),
    ("add_frame_task", ("f", "tool", 7)),
    ("add_pose_task_group", ("g", "tool", 0, 1, 1)),
    ("add_posture_task", ("p", "01")),
]


@pytest.mark.parametrize("name, args", REJECTED_CALLS, ids=[f"{n}{a!r}" for n, a in REJECTED_CALLS])
def test_arguments_that_do_not_convert_are_rejected(solver, name, args):
    with pytest.raises(TypeError):
        getattr(solver, name)(*args)


def test_integer_and_enumeration_conversions(solver):
    solver.set_max_iterations(True)  # an int subclass counts as 1
    task = solver.add_frame_task("f", "tool", 0)
    assert task.get_type() == k.TaskType.FRAME_POSITION
    manipulability = solver.add_manipulability_task("m", "tool")
    assert isinstance(manipulability, k.ManipulabilityTask)


def test_default_task_types(solver):
    assert solver.add_frame_task("f", "tool").get_type() == k.TaskType.FRAME_POSE


def test_solve_velocity_dq_matches_the_result(solver, planar):
    task = solver.add_frame_task("f", "tool", k.TaskType.FRAME_POSITION)
    q = np.array([0.3, 0.6])
    planar.update_configuration(q)
    task.set_target_position(planar.get_frame_pose("tool").translation + [0.05, -0.02, 0.0])
    dq = solver.solve_velocity_dq(q)
    result = solver.solve_velocity(q)
    np.testing.assert_array_equal(dq, result.joint_velocities)
    dq[:] = 7.0
    np.testing.assert_array_equal(solver.solve_velocity_dq(q), result.joint_velocities)


def test_solve_velocity_without_q_uses_the_model_state(solver, planar):
    task = solver.add_frame_task("f", "tool", k.TaskType.FRAME_POSITION)
    q = np.array([0.3, 0.6])
    planar.update_configuration(q)
    task.set_target_position(planar.get_frame_pose("tool").translation + [0.05, -0.02, 0.0])
    given = solver.solve_velocity(q).joint_velocities
    planar.update_configuration(q)
    np.testing.assert_allclose(solver.solve_velocity().joint_velocities, given, atol=1e-15)
