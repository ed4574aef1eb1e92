"""Results that must not depend on earlier calls, and input that has no sound
result: each is either computed right (checked against Pinocchio or exact
arithmetic) or refused with a ValueError that names the problem."""

import itertools
from fractions import Fraction

import numpy as np
import pinocchio as pin
import pytest
from kivarno import _kivarno_impl as k
from support.task_helpers import PLANAR_ARM, example_robot, hooks, needs_hooks

ROBOTS = {
    "planar_arm": (PLANAR_ARM, False),
    "panda": ("panda_description/urdf/panda.urdf", False),
    "solo12": ("solo_description/robots/solo12.urdf", True),
}


class CentroidalCase:
    """A robot loaded by kivarno and by Pinocchio, with one state (q, v)."""

    def __init__(self, name):
        path, floating = ROBOTS[name]
        if not path.startswith("/"):
            path = example_robot(path)
        self.model = k.RobotModel(path, floating)
        self.pin_model = (pin.buildModelFromUrdf(path, pin.JointModelFreeFlyer()) if floating
                          else pin.buildModelFromUrdf(path))
        rng = np.random.default_rng(7)
        nv = self.pin_model.nv
        self.q = pin.integrate(self.pin_model, pin.neutral(self.pin_model), rng.normal(size=nv))
        self.v = rng.normal(size=nv)
        # A second state, so that an earlier call leaves something different behind.
        self.other_q = pin.integrate(self.pin_model, self.q, rng.normal(size=nv))
        self.other_v = 3.0 * rng.normal(size=nv)

    def oracle(self, query, q, v):
        """The quantity from Pinocchio on a fresh Data, so nothing is left over."""
        data = self.pin_model.createData()
        if query == "matrix":
            return pin.computeCentroidalMap(self.pin_model, data, q)
        if query == "momentum":
            return pin.computeCentroidalMomentum(self.pin_model, data, q, v).vector
        # dccrba computes the CoM velocity that dAg reads (computeCentroidalMapTimeVariation
        # on a fresh Data takes it as zero).
        time_variation = pin.dccrba(self.pin_model, data, q, v)
        return time_variation if query == "time_variation" else time_variation @ v


QUERIES = ["matrix", "momentum", "time_variation", "bias"]
COMPUTE = {
    "matrix": "compute_centroidal_momentum_matrix",
    "momentum": "compute_centroidal_momentum",
    "time_variation": "compute_centroidal_momentum_matrix_time_variation",
    "bias": "compute_centroidal_momentum_matrix_bias",
}
GET = {query: name.replace("compute_", "get_", 1) for query, name in COMPUTE.items()}


@pytest.fixture(scope="module", params=sorted(ROBOTS))
def centroidal(request):
    return CentroidalCase(request.param)


# --- Centroidal quantities do not depend on the calls made before them ----------------


@pytest.mark.parametrize("first, second", list(itertools.permutations(QUERIES, 2)))
def test_compute_queries_do_not_depend_on_call_order(centroidal, first, second):
    case = centroidal
    getattr(case.model, COMPUTE[first])(case.other_q, case.other_v)
    got = getattr(case.model, COMPUTE[second])(case.q, case.v)
    np.testing.assert_allclose(got, case.oracle(second, case.q, case.v), atol=1e-9,
                               err_msg=f"{second} after {first}")


@pytest.mark.parametrize("first, second", list(itertools.permutations(QUERIES, 2)))
def test_get_queries_do_not_depend_on_call_order(centroidal, first, second):
    case = centroidal
    case.model.update_kinematics(case.q, case.v)
    getattr(case.model, GET[first])()
    getattr(case.model, COMPUTE[first])(case.other_q, case.other_v)
    got = getattr(case.model, GET[second])()
    np.testing.assert_allclose(got, case.oracle(second, case.q, case.v), atol=1e-9,
                               err_msg=f"{second} after {first}")


@pytest.mark.parametrize("query", QUERIES)
@pytest.mark.parametrize("extreme_query", QUERIES)
def test_an_extreme_configuration_leaves_nothing_behind(extreme_query, query):
    case = CentroidalCase("planar_arm")
    # Finite, so accepted; its sines and cosines are whatever they are.
    getattr(case.model, COMPUTE[extreme_query])(np.full(2, 1e308), np.full(2, 1e308))
    got = getattr(case.model, COMPUTE[query])(case.q, case.v)
    np.testing.assert_allclose(got, case.oracle(query, case.q, case.v), atol=1e-9)


def test_time_variation_is_the_rate_of_the_momentum_matrix(centroidal):
    # Independent of any Pinocchio centroidal derivative: central differences along v.
    case = centroidal
    step = 1e-6

    def matrix_at(t):
        return case.model.compute_centroidal_momentum_matrix(
            case.model.integrate(case.q, case.v, t), case.v)

    rate = (matrix_at(step) - matrix_at(-step)) / (2 * step)
    time_variation = case.model.compute_centroidal_momentum_matrix_time_variation(case.q, case.v)
    np.testing.assert_allclose(time_variation, rate, atol=1e-6)
    np.testing.assert_allclose(case.model.compute_centroidal_momentum_matrix_bias(case.q, case.v),
                               rate @ case.v, atol=1e-6)


# --- Input with no sound result is refused -----------------------------------------------

URDF = """<robot name="r">
  <link name="base"/>
  <link name="l1">
    <inertial><mass value="1"/><inertia ixx="1" iyy="1" izz="1" ixy="0" ixz="0" iyz="0"/></inertial>
  </link>
  <joint name="{joint}" type="{kind}">
    <parent link="base"/><child link="l1"/><axis xyz="{axis}"/>
    <limit lower="{lower}" upper="{upper}" effort="1" velocity="1"/>
  </joint>
</robot>
"""


def write_urdf(tmp_path, joint="hinge", kind="revolute", axis="0 0 1", lower=-1, upper=1):
    path = tmp_path / "robot.urdf"
    path.write_text(URDF.format(joint=joint, kind=kind, axis=axis, lower=lower, upper=upper))
    return str(path)


def floating_arm():
    return k.RobotModel(PLANAR_ARM, True)


def with_quaternion(model, quaternion_xyzw):
    q = model.neutral_configuration()
    q[3:7] = quaternion_xyzw
    return q


ZERO_QUATERNION = [0.0, 0.0, 0.0, 0.0]
FLOATING, FIXED = True, False  # the planar arm with or without a free-flyer root

REFUSED = [
    # Configuration-space operations refuse a zero quaternion as update_configuration does.
    ("difference from zero quaternion", FLOATING, lambda m: m.difference(with_quaternion(m, ZERO_QUATERNION), m.neutral_configuration()), "q0 has a zero quaternion"),
    ("difference to zero quaternion", FLOATING, lambda m: m.difference(m.neutral_configuration(), with_quaternion(m, ZERO_QUATERNION)), "q1 has a zero quaternion"),
    ("integrate zero quaternion", FLOATING, lambda m: m.integrate(with_quaternion(m, ZERO_QUATERNION), np.zeros(m.nv)), "q has a zero quaternion"),
    ("normalize zero quaternion", FLOATING, lambda m: m.normalize(with_quaternion(m, ZERO_QUATERNION)), "q has a zero quaternion"),
    ("update zero quaternion", FLOATING, lambda m: m.update_configuration(with_quaternion(m, ZERO_QUATERNION)), "q has a zero quaternion"),
    ("underflowing quaternion", FLOATING, lambda m: m.normalize(with_quaternion(m, [1e-200, 0, 0, 0])), "q has a zero quaternion"),
    ("overflowing quaternion", FLOATING, lambda m: m.normalize(with_quaternion(m, [1e200, 1e200, 0, 0])), "q has a zero quaternion"),
    ("centroidal zero quaternion", FLOATING, lambda m: m.compute_centroidal_momentum(with_quaternion(m, ZERO_QUATERNION), np.zeros(m.nv)), "q has a zero quaternion"),
    ("mass matrix zero quaternion", FLOATING, lambda m: m.compute_mass_matrix(with_quaternion(m, ZERO_QUATERNION)), "q has a zero quaternion"),
    ("integrate overflowing step", FLOATING, lambda m: m.integrate(m.neutral_configuration(), np.full(m.nv, 1e200), 1e200), "v \\* dt overflows"),
    # Tasks: non-finite targets and weights.
    ("joint task nan target", FIXED, lambda m: k.JointTask("j", m, "shoulder", np.nan), "j: the target value must be finite"),
    ("joint task inf target by index", FIXED, lambda m: k.JointTask("j", m, 1, np.inf), "j: the target value must be finite"),
    ("joint task nan weight", FIXED, lambda m: k.JointTask("j", m, "shoulder", 0.0, 0, np.nan), "j: the weight must be finite"),
    ("frame task inf weight", FIXED, lambda m: k.FrameTask("f", m, "tool", k.TaskType.FRAME_POSE, 0, np.inf), "f: the weight must be finite"),
    # Settings whose results leave double range.
    ("tiny regularization", FIXED, lambda m: k.ManipulabilityTask("mt", m, "tool").set_regularization(1e-300), "mt: the regularization must be positive, finite and at least 1e-12"),
    ("tiny epsilon gradient", FIXED, lambda m: k.joint_limit_distance_gradient(np.array([0.0]), np.array([0.0]), np.array([1e-9]), 1e-300), "joint_limit_distance_gradient: the gradient of joint 0 overflows"),
    ("tiny epsilon cost", FIXED, lambda m: k.joint_limit_distance(np.array([1.5]), np.array([-1.0]), np.array([1.0]), 1e-300), "joint_limit_distance: the cost of joint 0 overflows"),
    ("far beyond a tiny range", FIXED, lambda m: k.joint_limit_distance(np.array([1e300]), np.array([0.0]), np.array([1e-300])), "joint_limit_distance: the clearance of joint 0 overflows"),
    ("log3 zero first column", FIXED, lambda m: k.log3(np.diag([0.0, 1.0, 1.0])), "log3: column 0 of rotation is zero"),
    ("log3 zero second column", FIXED, lambda m: k.log3(np.diag([1.0, 0.0, 1.0])), "log3: column 1 of rotation is zero"),
    ("log3 parallel columns", FIXED, lambda m: k.log3(np.array([[1.0, 2.0, 0.0], [0.0, 0.0, 0.0], [0.0, 0.0, 1.0]])), "log3: the first two columns of rotation are parallel"),
    ("log3 non-finite", FIXED, lambda m: k.log3(np.diag([1.0, np.inf, 1.0])), "log3: rotation has non-finite entries"),
]


@pytest.mark.parametrize("floating, call, message", [case[1:] for case in REFUSED],
                         ids=[case[0] for case in REFUSED])
def test_input_without_sound_result_is_refused(floating, call, message):
    model = k.RobotModel(PLANAR_ARM, floating)
    with pytest.raises(ValueError, match=message):
        call(model)


@pytest.mark.parametrize("description, message", [
    (dict(axis="0 0 0"), "joint 'hinge' has a zero axis"),
    (dict(kind="prismatic", axis="0 0 0"), "joint 'hinge' has a zero axis"),
    (dict(kind="continuous", axis="0 0 0"), "joint 'hinge' has a zero axis"),
    (dict(lower=1, upper=-1), "joint 'hinge': lower limit 1 exceeds upper limit -1"),
    (dict(kind="prismatic", lower=0.5, upper=0.25), "joint 'hinge': lower limit 0.5 exceeds upper limit 0.25"),
])
def test_descriptions_that_are_no_robot_are_refused(tmp_path, description, message):
    with pytest.raises(ValueError, match=message):
        k.RobotModel(write_urdf(tmp_path, **description))


@pytest.mark.parametrize("description", [dict(axis="0 0 2"), dict(kind="prismatic", axis="0 3 4"),
                                         dict(lower=0.5, upper=0.5)])
def test_sound_descriptions_still_load(tmp_path, description):
    model = k.RobotModel(write_urdf(tmp_path, **description))
    model.update_configuration(np.array([0.5]))
    rotation = model.get_frame_pose("l1").rotation
    np.testing.assert_allclose(rotation @ rotation.T, np.eye(3), atol=1e-12)


# --- Quaternion helpers normalise without squaring the raw components ------------------

X_QUARTER_TURN = np.array([[1.0, 0.0, 0.0], [0.0, 0.0, -1.0], [0.0, 1.0, 0.0]])


@pytest.mark.parametrize("scale", [1e-200, 1e-160, 1.0, 1e160, 1e200])
def test_quaternion_helpers_normalise_extreme_norms(scale):
    np.testing.assert_allclose(k.quaternion_wxyz_to_matrix(scale, scale, 0.0, 0.0),
                               X_QUARTER_TURN, atol=1e-15)
    np.testing.assert_allclose(k.quaternion_xyzw_to_matrix(scale, 0.0, 0.0, scale),
                               X_QUARTER_TURN, atol=1e-15)


@pytest.mark.parametrize("scale", [1e-200, 1e200])
def test_log3_normalises_extreme_columns(scale):
    np.testing.assert_allclose(k.log3(scale * X_QUARTER_TURN), [np.pi / 2, 0.0, 0.0], atol=1e-15)


# --- Non-unit quaternions are normalised, the same way everywhere ----------------------


def test_non_unit_quaternion_is_normalised_consistently():
    model = floating_arm()
    pin_model = pin.buildModelFromUrdf(PLANAR_ARM, pin.JointModelFreeFlyer())
    rng = np.random.default_rng(3)
    unit = pin.randomConfiguration(pin_model, -np.ones(pin_model.nq), np.ones(pin_model.nq))
    scaled = unit.copy()
    scaled[3:7] *= 3.0
    v = rng.normal(size=model.nv)

    model.update_configuration(scaled)
    np.testing.assert_allclose(model.get_current_configuration(), unit, atol=1e-15)
    assert np.linalg.det(model.get_frame_pose("tool").rotation) == pytest.approx(1.0)
    np.testing.assert_allclose(model.normalize(scaled), unit, atol=1e-15)
    np.testing.assert_allclose(model.integrate(scaled, v), pin.integrate(pin_model, unit, v),
                               atol=1e-12)
    np.testing.assert_allclose(model.difference(scaled, model.neutral_configuration()),
                               pin.difference(pin_model, unit, pin.neutral(pin_model)), atol=1e-12)
    np.testing.assert_allclose(model.compute_centroidal_momentum_matrix(scaled),
                               pin.computeCentroidalMap(pin_model, pin_model.createData(), unit),
                               atol=1e-12)
    np.testing.assert_allclose(model.compute_generalized_gravity(scaled),
                               pin.computeGeneralizedGravity(pin_model, pin_model.createData(), unit),
                               atol=1e-9)


def test_unit_quaternion_is_stored_bit_for_bit():
    model = floating_arm()
    q = model.integrate(model.neutral_configuration(), np.linspace(-1.0, 1.0, model.nv))
    model.update_configuration(q)
    np.testing.assert_array_equal(model.get_current_configuration(), q)


# --- Open limits ---------------------------------------------------------------------


@pytest.mark.parametrize("bound", [1.7e308, 1e308, 1e16])
def test_random_configuration_treats_huge_limits_as_open(tmp_path, bound):
    from_urdf = k.RobotModel(write_urdf(tmp_path, kind="prismatic", lower=-bound, upper=bound))
    from_setter = k.RobotModel(PLANAR_ARM)
    from_setter.set_joint_limits(np.array([-bound, 0.0]), np.array([bound, 0.5]))
    for _ in range(20):
        sample = from_urdf.random_configuration()
        assert np.isfinite(sample).all() and abs(sample[0]) <= 1.0
        sample = from_setter.random_configuration()
        assert np.isfinite(sample).all() and abs(sample[0]) <= 1.0 and 0.0 <= sample[1] <= 0.5


# --- Tasks whose setters store any value: the solvers' reading refuses it ---------------


def test_joint_task_refuses_a_non_finite_target_when_read():
    model = k.RobotModel(PLANAR_ARM)
    task = k.JointTask("j", model, "shoulder", 0.25)
    task.set_target_value(np.nan)  # the setter never fails
    for read in (task.get_error, task.get_velocity):
        with pytest.raises(ValueError, match="j: the target value must be finite"):
            read()
    task.set_target_value(0.25)
    np.testing.assert_allclose(task.get_error(), [0.25])


@needs_hooks
@pytest.mark.parametrize("spoil, message", [
    (lambda t: setattr(t, "weight", np.nan), "j: the weight must be finite"),
    (lambda t: setattr(t, "weight", -np.inf), "j: the weight must be finite"),
    (lambda t: t.set_target_velocity(np.array([np.nan])), "j: the target velocity has non-finite entries"),
    (lambda t: t.set_target_velocity(np.array([1.0, 2.0])), "j: the target velocity has 2 entries, the task 1"),
    (lambda t: t.set_target_velocity(np.array([])), "j: the target velocity has 0 entries, the task 1"),
    (lambda t: t.set_target_value(np.inf), "j: the target value must be finite"),
])
def test_solvers_read_no_non_finite_task_velocity(spoil, message):
    task = k.JointTask("j", k.RobotModel(PLANAR_ARM), "shoulder", 0.25, 0, 2.0)
    np.testing.assert_array_equal(hooks.checked_velocity(task), task.get_velocity())
    spoil(task)
    with pytest.raises(ValueError, match=message):
        hooks.checked_velocity(task)


@needs_hooks
def test_a_finite_target_velocity_is_read_whatever_the_weight():
    task = k.JointTask("j", k.RobotModel(PLANAR_ARM), "shoulder")
    task.weight = np.nan
    task.set_target_velocity(np.array([0.5]))
    np.testing.assert_array_equal(hooks.checked_velocity(task), [0.5])


# --- Joint-limit avoidance and manipulability stay finite -------------------------------


def band_row_exact(q, lower, upper, margin):
    """Error (b^2 - a^2) / m and Jacobian 2 (b + a) / m in exact rational arithmetic."""
    q, lower, upper, margin = map(Fraction, (q, lower, upper, margin))
    below = max(Fraction(0), lower + margin - q)
    above = max(Fraction(0), q - upper + margin)
    return float((below**2 - above**2) / margin), float(2 * (below + above) / margin)


@pytest.mark.parametrize("margin", [0.1, 1.5, 1e10, 1e200, 1e300])
@pytest.mark.parametrize("q", [[0.0, 0.0], [2.45, -2.9], [-1.0, 2.99]])
def test_joint_limit_avoidance_is_finite_for_any_margin(margin, q):
    model = k.RobotModel(PLANAR_ARM)
    task = k.JointLimitAvoidanceTask("jl", model)
    task.set_activation_margin(margin)
    model.update_configuration(np.array(q))
    task.update(model)
    lower, upper = model.get_joint_limits()
    exact = [band_row_exact(q[i], lower[i], upper[i], margin) for i in range(2)]
    np.testing.assert_allclose(task.get_error(), [row[0] for row in exact], rtol=1e-12, atol=1e-12)
    np.testing.assert_allclose(np.diag(task.get_jacobian()), [row[1] for row in exact], rtol=1e-12)


def test_manipulability_refuses_a_score_that_overflows():
    model = k.RobotModel(PLANAR_ARM)
    task = k.ManipulabilityTask("mt", model, "tool")
    task.set_joint_limit_penalty(1e6)
    error = task.get_error()
    model.set_joint_limits(np.array([-0.1, -0.1]), np.array([0.1, 0.1]))
    model.update_configuration(np.array([2.0, 0.0]))  # far beyond the new limits
    with pytest.raises(ValueError, match="mt: the manipulability score overflows"):
        task.update(model)
    np.testing.assert_array_equal(task.get_error(), error)  # the last sound state is kept


NO_JOINT_URDF = """<robot name="r"><link name="base">
  <inertial><mass value="1"/><inertia ixx="1" iyy="1" izz="1" ixy="0" ixz="0" iyz="0"/></inertial>
</link></robot>
"""


@pytest.mark.parametrize("floating", [False, True])
def test_manipulability_without_controlled_columns(tmp_path, floating):
    # nv = 0, or a floating base alone: J has no controlled column, so
    # m = 1/2 log det(eps I) and nothing moves.
    path = tmp_path / "body.urdf"
    path.write_text(NO_JOINT_URDF)
    model = k.RobotModel(str(path), floating)
    task = k.ManipulabilityTask("mt", model, "base", k.TaskType.FRAME_POSE)
    task.update(model)
    assert task.score == pytest.approx(3.0 * np.log(1e-3))
    np.testing.assert_allclose(task.get_error(), [1e-3 ** -3.0])
    assert task.get_jacobian().shape == (1, model.nv)
    assert not task.get_jacobian().any()
