"""Balance constraints of KinematicsSolver on Talos (free-flyer): the CoM
support polygon with its speed and braking limits and proximity filter,
centroidal momentum bounds, the capture point and the velocity ZMP, checked
every step against Pinocchio's own centroidal quantities; the evaluation
dictionaries and the refusal of bad settings."""

import math

import numpy as np
import pinocchio as pin
import pytest
from support.collision_oracle import OBSTACLE_ARM
from kivarno import _kivarno_impl as k

DT = 0.01
FEET = ("left_sole_link", "right_sole_link")
GRAVITY = 9.81


# The session's Talos (conftest) is loaded once; every scene sets its own
# configuration first.
@pytest.fixture
def talos_model(talos):
    return talos.model


@pytest.fixture
def talos_pin(talos):
    return talos.pin_model, talos.pin_data


class Standing:
    """Talos on bent knees, soles on the ground plane z = 0, feet held by
    pose tasks; a CoM task (priority 1) pulls the CoM by `pull`."""

    def __init__(self, model, pull=(0.3, 0.0, 0.0)):
        self.model = model
        q = self.model.neutral_configuration()
        for side in ("left", "right"):
            for joint, value in ((3, -0.5), (4, 1.0), (5, -0.5)):
                q[self.model.get_joint_config_index(f"leg_{side}_{joint}_joint")] = value
        self.model.update_configuration(q)
        q[2] -= self.model.get_frame_pose(FEET[0]).translation[2]
        self.model.update_configuration(q)
        self.q = q
        self.solver = k.KinematicsSolver(self.model)
        self.solver.dt = DT
        for name in FEET:
            pose = self.model.get_frame_pose(name)
            task = self.solver.add_frame_task(name, name)
            task.set_target_pose(pose.translation, pose.rotation)
            task.weight = 10.0
        com = self.solver.add_com_task("com")
        com.priority = 1
        com.weight = 5.0
        com.set_target_position(self.model.get_com_position() + np.array(pull))
        self.solver.add_posture_task("posture").set_target_configuration(q)
        left = self.model.get_frame_pose(FEET[0]).translation
        right = self.model.get_frame_pose(FEET[1]).translation
        # A rectangle around both feet, counter-clockwise.
        x0, x1 = left[0] - 0.08, left[0] + 0.12
        y0, y1 = right[1] - 0.05, left[1] + 0.05
        self.polygon = np.array([[x0, y0], [x1, y0], [x1, y1], [x0, y1]])
        self.normals = np.array([[0.0, -1.0], [1.0, 0.0], [0.0, 1.0], [-1.0, 0.0]])
        self.offsets = np.array([-y0, x1, y1, -x0])

    def shrunk_offsets(self, margin):
        centroid = self.polygon.mean(axis=0)
        char_size = np.mean(np.linalg.norm(self.polygon - centroid, axis=1))
        return self.offsets - margin * char_size

    def run(self, steps, each, with_state=False):
        q, dq = self.q.copy(), np.zeros(self.model.nv)
        for step in range(steps):
            if with_state:
                result = self.solver.solve_velocity_with_state(q, dq)
            else:
                result = self.solver.solve_velocity(q)
            assert result.status == k.SolverStatus.SUCCESS, result.status_message
            each(step, q, dq, result.joint_velocities)
            dq = result.joint_velocities
            q = self.model.integrate(q, dq, DT)
            self.model.update_configuration(q)
        return q


def com_state(pin_pair, q):
    model, data = pin_pair
    jacobian = pin.jacobianCenterOfMass(model, data, q, False)
    return data.com[0].copy(), jacobian


# --- CoM support polygon ------------------------------------------------------------


def test_unconstrained_pull_leaves_the_polygon(talos_model, talos_pin):
    scene = Standing(talos_model)
    final = scene.run(150, lambda *args: None)
    com, _ = com_state(talos_pin, final)
    assert com[0] > scene.offsets[1]  # beyond the front edge


@pytest.mark.parametrize("margin,vel_max,acc_max,proximity", [
    (0.2, 0.4, 0.1, 0.0),
    (0.0, 0.1, 0.5, 0.0),
    (0.1, 0.4, 0.1, 0.5),
])
def test_com_stays_in_the_shrunk_polygon_within_its_speed_limits(
        talos_model, talos_pin, margin, vel_max, acc_max, proximity):
    scene = Standing(talos_model)
    scene.solver.configure_com_constraint(scene.polygon, margin, "world", vel_max, acc_max, True,
                                          proximity)
    offsets = scene.shrunk_offsets(margin)
    slacks = []

    def check(step, q, dq_previous, dq):
        com, jacobian = com_state(talos_pin, q)
        slack = offsets - scene.normals @ com[:2]
        outward = scene.normals @ (jacobian @ dq)[:2]
        limit = np.minimum(np.minimum(slack / DT, vel_max), np.sqrt(2 * acc_max * np.maximum(slack, 0)))
        near = slack < proximity * 0.1 if proximity > 0 else np.ones(4, bool)
        assert np.all(outward[near] <= limit[near] + 1e-6), step
        slacks.append(slack.min())

    final = scene.run(150, check)
    com, _ = com_state(talos_pin, final)
    assert np.all(scene.normals @ com[:2] <= offsets + 1e-4)
    assert min(slacks) < 0.02  # the CoM did reach the boundary region


def test_proximity_threshold(talos_model):
    scene = Standing(talos_model)
    solver = scene.solver
    assert solver.get_com_proximity_threshold() == 0.0
    solver.configure_com_constraint(scene.polygon, proximity_fraction=0.5)
    # Inradius from the centroid of the 0.2 x 0.27 rectangle: 0.1.
    assert solver.get_com_proximity_threshold() == pytest.approx(0.05)
    solver.clear_com_constraint()
    assert solver.get_com_proximity_threshold() == 0.0


def test_far_from_every_edge_the_filtered_constraint_adds_no_rows(talos_model):
    # The first step pulls hard (com_vel_max would bind) but the CoM starts
    # 0.1 m from every edge: with a 0.03 m activation distance there are no
    # rows, and the answer is the unconstrained one.
    free = Standing(talos_model, pull=(3.0, 0.0, 0.0))
    expected = free.solver.solve_velocity(free.q).joint_velocities
    scene = Standing(talos_model, pull=(3.0, 0.0, 0.0))
    scene.solver.configure_com_constraint(scene.polygon, com_vel_max=0.01,
                                          proximity_fraction=0.3)
    np.testing.assert_array_equal(scene.solver.solve_velocity(scene.q).joint_velocities, expected)
    scene.solver.configure_com_constraint(scene.polygon, com_vel_max=0.01)
    assert not np.array_equal(scene.solver.solve_velocity(scene.q).joint_velocities, expected)


# --- Centroidal momentum bounds ---------------------------------------------------------


def test_momentum_bounds_hold_every_step(talos_model, talos_pin):
    scene = Standing(talos_model)
    lower = np.array([-2.0, -1.0, -1e300, -np.inf, -np.inf, -0.5])
    upper = np.array([2.0, 1.0, 1e300, np.inf, np.inf, 0.5])
    mask = np.array([1.0, 1.0, 0.0, 0.0, 0.0, 1.0])
    scene.solver.configure_centroidal_momentum_bounds(lower, upper, mask)
    reached = []

    def check(step, q, dq_previous, dq):
        model, data = talos_pin
        momentum = pin.computeCentroidalMap(model, data, q) @ dq
        selected = mask == 1.0
        assert np.all(momentum[selected] >= lower[selected] - 1e-6)
        assert np.all(momentum[selected] <= upper[selected] + 1e-6)
        reached.append(abs(momentum[0]))

    scene.run(120, check)
    assert max(reached) == pytest.approx(2.0, abs=1e-6)  # the bound did act


def test_momentum_bound_getters(talos_model):
    solver = Standing(talos_model).solver
    lower, upper = -np.arange(1.0, 7.0), np.arange(1.0, 7.0)
    solver.configure_centroidal_momentum_bounds(lower, upper)
    got = solver.get_centroidal_momentum_bounds()
    assert isinstance(got, tuple) and len(got) == 3
    np.testing.assert_array_equal(got[0], lower)
    np.testing.assert_array_equal(got[1], upper)
    assert got[2].shape == (0,)  # no mask given: every axis
    solver.clear_centroidal_momentum_bounds()
    cleared = solver.get_centroidal_momentum_bounds()
    assert isinstance(cleared, tuple) and all(a.shape == (0,) for a in cleared)


@pytest.mark.parametrize("args", [
    (np.zeros(5), np.ones(6)),
    (np.zeros(6), np.ones(6), np.ones(3)),
    (np.full(6, np.nan), np.ones(6)),
    (np.ones(6), np.zeros(6)),  # lower above upper
    (np.zeros(6), np.ones(6), np.full(6, 0.5)),  # a mask of 0 or 1 only
])
def test_bad_momentum_bounds_are_refused(talos_model, args):
    solver = Standing(talos_model).solver
    with pytest.raises(ValueError):
        solver.configure_centroidal_momentum_bounds(*args)
    assert solver.get_centroidal_momentum_bounds()[0].shape == (0,)


def test_inverted_bounds_on_a_free_axis_are_ignored(talos_model):
    solver = Standing(talos_model).solver
    lower, upper = np.zeros(6), np.ones(6)
    lower[3] = 5.0
    solver.configure_centroidal_momentum_bounds(lower, upper, np.array([1, 1, 1, 0, 1, 1.0]))


# --- Capture point ----------------------------------------------------------------------


@pytest.mark.parametrize("omega", [-1.0, 4.0])
def test_capture_point_stays_inside(talos_model, talos_pin, omega):
    scene = Standing(talos_model)
    scene.solver.configure_capture_point_constraint(scene.polygon, 0.1, omega=omega)
    offsets = scene.shrunk_offsets(0.1)

    def check(step, q, dq_previous, dq):
        com, jacobian = com_state(talos_pin, q)
        w = omega if omega > 0 else math.sqrt(GRAVITY / com[2])
        point = com[:2] + (jacobian @ dq)[:2] / w
        assert np.all(scene.normals @ point <= offsets + 1e-6), step
        evaluation = scene.solver.evaluate_capture_point_constraint(q, dq)
        assert evaluation["status"] == k.SolverStatus.SUCCESS
        np.testing.assert_allclose(evaluation["point"], point, atol=1e-9)
        np.testing.assert_allclose(evaluation["slacks"], offsets - scene.normals @ point,
                                   atol=1e-9)
        assert evaluation["force_z"] == pytest.approx(
            pin.computeTotalMass(talos_pin[0]) * GRAVITY)

    scene.run(80, check)


def test_capture_point_evaluation_outside_and_its_dictionary(talos_model):
    scene = Standing(talos_model)
    solver = scene.solver
    not_configured = solver.evaluate_capture_point_constraint(scene.q, np.zeros(scene.model.nv))
    assert list(not_configured) == ["status", "message", "point", "slacks", "force_z"]
    assert not_configured["status"] == k.SolverStatus.INVALID_INPUT
    assert not_configured["slacks"].shape == (0,)
    solver.configure_capture_point_constraint(scene.polygon, height=0.8)
    fast = np.zeros(scene.model.nv)
    fast[0] = 3.0  # the base rushing forward: the capture point leaves
    evaluation = solver.evaluate_capture_point_constraint(scene.q, fast)
    assert list(evaluation) == ["status", "message", "point", "slacks", "force_z"]
    assert evaluation["status"] == k.SolverStatus.INFEASIBLE
    assert evaluation["point"].shape == (2,) and evaluation["slacks"].shape == (4,)
    assert evaluation["slacks"][1] < 0  # beyond the front edge
    com = scene.model.get_com_position()
    assert evaluation["point"][0] == pytest.approx(com[0] + 3.0 / math.sqrt(GRAVITY / 0.8))
    bad = solver.evaluate_capture_point_constraint(scene.q, np.zeros(3))
    assert bad["status"] == k.SolverStatus.INVALID_INPUT
    nan_q = scene.q.copy()
    nan_q[7] = np.nan
    assert solver.evaluate_capture_point_constraint(nan_q, fast)["status"] == \
        k.SolverStatus.NON_FINITE_INPUT
    # Evaluations leave the model where it was.
    np.testing.assert_array_equal(scene.model.get_current_configuration(), scene.q)


# --- Velocity ZMP ----------------------------------------------------------------------


def zmp_by_pin(pin_pair, q, dq_previous, dq, fz_gravity=GRAVITY):
    model, data = pin_pair
    ag = pin.computeCentroidalMap(model, data, q)
    rate = ag @ (dq - dq_previous) / DT
    mass = data.mass[0]
    com = data.com[0]
    force = rate[:3] + np.array([0.0, 0.0, mass * fz_gravity])
    moment = rate[3:]
    point = np.array([com[0] - (moment[1] + com[2] * force[0]) / force[2],
                      com[1] + (moment[0] - com[2] * force[1]) / force[2]])
    return point, force[2]


def test_velocity_zmp_needs_the_current_velocity(talos_model):
    scene = Standing(talos_model)
    scene.solver.configure_velocity_zmp_constraint(scene.polygon)
    result = scene.solver.solve_velocity(scene.q)
    assert result.status == k.SolverStatus.INVALID_INPUT
    assert "solve_velocity_with_state" in result.status_message
    assert np.all(result.joint_velocities == 0.0)
    scene.solver.clear_velocity_zmp_constraint()
    assert scene.solver.solve_velocity(scene.q).status == k.SolverStatus.SUCCESS


def test_velocity_zmp_stays_inside_with_enough_force(talos_model, talos_pin):
    scene = Standing(talos_model)
    scene.solver.configure_velocity_zmp_constraint(scene.polygon, 0.1, fz_min=200.0)
    offsets = scene.shrunk_offsets(0.1)

    def check(step, q, dq_previous, dq):
        point, force_z = zmp_by_pin(talos_pin, q, dq_previous, dq)
        assert force_z >= 200.0 - 1e-3
        assert np.all(scene.normals @ point <= offsets + 1e-6), step
        evaluation = scene.solver.evaluate_velocity_zmp_constraint(q, dq_previous, dq)
        assert evaluation["status"] == k.SolverStatus.SUCCESS, evaluation["message"]
        np.testing.assert_allclose(evaluation["point"], point, atol=1e-9)
        assert evaluation["force_z"] == pytest.approx(force_z)

    scene.run(25, check, with_state=True)


def test_velocity_zmp_evaluation_without_support_force(talos_model):
    scene = Standing(talos_model)
    solver = scene.solver
    solver.configure_velocity_zmp_constraint(scene.polygon, fz_min=1.0)
    falling = np.zeros(scene.model.nv)
    falling[2] = -1.0  # the base dropping at 1 m/s in one step: free fall and more
    evaluation = solver.evaluate_velocity_zmp_constraint(scene.q, np.zeros(scene.model.nv),
                                                         falling)
    assert list(evaluation) == ["status", "message", "point", "slacks", "force_z"]
    assert evaluation["status"] == k.SolverStatus.INFEASIBLE
    assert evaluation["force_z"] < 0
    assert np.all(np.isnan(evaluation["point"])) and evaluation["slacks"].shape == (4,)
    standing = solver.evaluate_velocity_zmp_constraint(scene.q, np.zeros(scene.model.nv),
                                                       np.zeros(scene.model.nv))
    assert standing["status"] == k.SolverStatus.SUCCESS
    mass = scene.model.get_total_mass()
    assert standing["force_z"] == pytest.approx(mass * GRAVITY)
    np.testing.assert_allclose(standing["point"], scene.model.get_com_position()[:2], atol=1e-12)


# --- Settings ---------------------------------------------------------------------------


SQUARE = np.array([[0.3, -0.2], [0.6, -0.2], [0.6, 0.2], [0.3, 0.2]])


@pytest.fixture
def arm_solver():
    model = k.RobotModel(OBSTACLE_ARM)
    return k.KinematicsSolver(model)


@pytest.mark.parametrize("polygon", [
    SQUARE[::-1],                                   # clockwise
    np.hstack([SQUARE, np.full((4, 1), np.nan)]),   # z ignored
    np.array([[0.3, -0.2], [0.6, -0.2], [0.6, 0.0], [0.6, 0.2], [0.3, 0.2]]),  # collinear
])
def test_polygons_accepted(arm_solver, polygon):
    arm_solver.configure_com_constraint(polygon, 0.5)
    arm_solver.configure_capture_point_constraint(polygon, 0.5)
    arm_solver.configure_velocity_zmp_constraint(polygon, 0.5)


BAD_POLYGONS = [
    SQUARE[:2],                                                  # fewer than three points
    np.array([[0.0, 0.0], [1.0, 0.0], [2.0, 0.0]]),              # no area
    np.array([[0.0, 0.0], [1.0, 0.0], [np.nan, 1.0]]),           # NaN
    np.array([[0, 0], [2, 0], [2, 2], [1, 0.5], [0, 2.0]]),      # not convex
    np.array([[0, 0], [2, 0], [0, 2], [2, 2.0]]),                # crossing itself
    np.array([[0, 0], [1, 0], [1, 0], [0, 1.0]]),                # a repeated vertex
    np.zeros((4, 4)),                                            # four columns
]


@pytest.mark.parametrize("polygon", BAD_POLYGONS)
@pytest.mark.parametrize("method", ["configure_com_constraint",
                                    "configure_capture_point_constraint",
                                    "configure_velocity_zmp_constraint"])
def test_bad_polygons_are_refused(arm_solver, method, polygon):
    with pytest.raises(ValueError):
        getattr(arm_solver, method)(polygon)


@pytest.mark.parametrize("method", ["configure_com_constraint",
                                    "configure_capture_point_constraint",
                                    "configure_velocity_zmp_constraint"])
@pytest.mark.parametrize("margin,ok", [
    (0.0, True), (0.59, True),
    # The inradius from the centroid is 0.15; char_size is 0.25.
    (0.6, False), (0.61, False), (1.5, False), (-0.1, False), (float("nan"), False),
])
def test_margin_may_not_invert_the_polygon(arm_solver, method, margin, ok):
    if ok:
        getattr(arm_solver, method)(SQUARE, margin)
    else:
        with pytest.raises(ValueError):
            getattr(arm_solver, method)(SQUARE, margin)


@pytest.mark.parametrize("kwargs", [
    {"height": 0.0}, {"height": -0.5}, {"omega": 0.0}, {"omega": -3.0},
    {"height": float("nan")}, {"omega": float("inf")}, {"gravity_z": 9.81},
    {"gravity_z": float("nan")}, {"frame_name": "link3"}, {"frame_name": "nope"},
])
def test_bad_capture_point_settings_are_refused(arm_solver, kwargs):
    with pytest.raises(ValueError):
        arm_solver.configure_capture_point_constraint(SQUARE, **kwargs)
    # Nothing configured: the evaluation says so.
    status = arm_solver.evaluate_capture_point_constraint(np.zeros(3), np.zeros(3))["status"]
    assert status == k.SolverStatus.INVALID_INPUT


def test_capture_point_frame_fixed_to_the_universe_is_accepted(arm_solver):
    arm_solver.configure_capture_point_constraint(SQUARE, frame_name="link10", height=0.5)
    arm_solver.configure_capture_point_constraint(SQUARE, frame_name="base_link", omega=3.0)


@pytest.mark.parametrize("method,kwargs", [
    ("configure_com_constraint", {"com_vel_max": 0.0}),
    ("configure_com_constraint", {"com_acc_max": -1.0}),
    ("configure_com_constraint", {"com_vel_max": float("nan")}),
    ("configure_com_constraint", {"proximity_fraction": -0.1}),
    ("configure_com_constraint", {"frame_name": "nope"}),
    ("configure_velocity_zmp_constraint", {"fz_min": -1.0}),
    ("configure_velocity_zmp_constraint", {"fz_min": float("nan")}),
    ("configure_velocity_zmp_constraint", {"gravity_z": 0.0}),
    ("configure_velocity_zmp_constraint", {"frame_name": "nope"}),
])
def test_bad_support_settings_are_refused(arm_solver, method, kwargs):
    with pytest.raises(ValueError):
        getattr(arm_solver, method)(SQUARE, **kwargs)


def test_com_constraint_in_a_moving_frame_is_accepted(arm_solver):
    arm_solver.configure_com_constraint(SQUARE - 0.45, frame_name="link3")
    arm_solver.configure_velocity_zmp_constraint(SQUARE - 0.45, frame_name="link3")


def test_boolean_argument_stays_boolean(arm_solver):
    with pytest.raises(TypeError):
        arm_solver.configure_com_constraint(SQUARE, use_acceleration_limits=1)
