"""RobotModel's Python interface: member registration order and method docstrings."""

import pytest
from kivarno import _kivarno_impl as k

# Registration order of the class members (overloads of __init__ share one entry).
MEMBER_ORDER = [
    "__init__",
    "from_xacro",
    "update_configuration",
    "update_kinematics",
    "get_frame_pose",
    "get_frame_jacobian",
    "get_com_position",
    "get_com_velocity",
    "get_com_jacobian",
    "get_total_mass",
    "get_centroidal_momentum_matrix",
    "get_centroidal_momentum",
    "get_centroidal_momentum_matrix_time_variation",
    "get_centroidal_momentum_matrix_bias",
    "compute_centroidal_momentum_matrix",
    "compute_centroidal_momentum",
    "compute_centroidal_momentum_matrix_time_variation",
    "compute_centroidal_momentum_matrix_bias",
    "get_frame_names",
    "get_joint_names",
    "get_joint_limits",
    "set_joint_limits",
    "get_velocity_limits",
    "get_acceleration_limits",
    "set_acceleration_limits",
    "get_effort_limits",
    "has_frame",
    "has_joint",
    "get_joint_id",
    "get_joint_config_index",
    "get_joint_config_size",
    "get_joint_velocity_index",
    "get_joint_velocity_size",
    "integrate",
    "difference",
    "neutral_configuration",
    "random_configuration",
    "normalize",
    "compute_generalized_gravity",
    "rnea",
    "compute_mass_matrix",
    "compute_coriolis",
    "set_gravity",
    "get_gravity",
    "check_collision",
    "get_current_configuration",
    "get_current_velocity",
    "nq",
    "nv",
    "is_floating_base",
    "_pinocchio_model",
    "_pinocchio_data",
    "visual_model",
    "collision_model",
    "collision_data",
    "visual_data",
    "get_collision_geometry_names",
    "get_collision_pair_names",
    "has_collision_geometry",
    "get_collision_geometries",
    "apply_collision_exclusions",
    "compute_min_collision_distance",
    "compute_collision_distances",
    "urdf_path",
    "controlled_joint_names",
    "controlled_joint_indices",
    "__repr__",
]


def test_members_are_registered_in_interface_order():
    members = [name for name in k.RobotModel.__dict__ if name in set(MEMBER_ORDER)]
    assert members == MEMBER_ORDER


METHOD_DOCSTRINGS = [
    ("from_xacro", "Create robot model from XACRO file"),
    ("get_collision_geometries",
     "Get collision geometries as list of dicts with name, parent_frame, placement, geometry_type, and params"),
    ("update_configuration", "Update robot configuration and compute forward kinematics"),
    ("update_kinematics", "Update robot configuration and optionally velocity"),
    ("get_frame_pose", "Get pose of specified frame as SE3 transformation"),
    ("get_frame_jacobian", "Get 6xN Jacobian of specified frame"),
    ("get_frame_names", "Get list of all frame names"),
    ("has_frame", "Check if frame exists"),
    ("get_com_position", "Get center of mass position"),
    ("get_com_velocity", "Get center of mass velocity"),
    ("get_com_jacobian", "Get 3xN center of mass Jacobian"),
    ("get_total_mass", "Get total model mass in kilograms (kg)"),
    ("get_centroidal_momentum_matrix",
     "Get current centroidal momentum matrix Ag(q), row-ordered [linear; angular]. Multiplying by generalized velocity returns [kg*m/s; kg*m^2/s]."),
    ("get_centroidal_momentum",
     "Get current centroidal momentum h = Ag(q) @ v, row-ordered [linear; angular] with units [kg*m/s; kg*m^2/s]."),
    ("get_centroidal_momentum_matrix_time_variation",
     "Get current dAg(q, v), row-ordered [linear; angular], used in hdot = Ag(q) @ a + dAg(q, v) @ v."),
    ("get_centroidal_momentum_matrix_bias",
     "Get current centroidal bias dAg(q, v) @ v, row-ordered [linear; angular] with units [N; N*m]."),
    ("compute_centroidal_momentum_matrix",
     "Compute centroidal momentum matrix Ag(q), row-ordered [linear; angular]. If v is omitted, zero velocity is used."),
    ("compute_centroidal_momentum",
     "Compute centroidal momentum h = Ag(q) @ v, row-ordered [linear; angular] with units [kg*m/s; kg*m^2/s]."),
    ("compute_centroidal_momentum_matrix_time_variation",
     "Compute dAg(q, v), row-ordered [linear; angular], used in hdot = Ag(q) @ a + dAg(q, v) @ v."),
    ("compute_centroidal_momentum_matrix_bias",
     "Compute centroidal bias dAg(q, v) @ v, row-ordered [linear; angular] with units [N; N*m]."),
    ("get_joint_names", "Get list of all joint names"),
    ("has_joint", "Check if joint exists"),
    ("get_joint_id",
     "Get joint index by name\n\nReturns:\n    Joint index (0-based, excluding universe joint)\n\nRaises:\n    RuntimeError: If joint not found"),
    ("get_joint_config_index",
     "Get configuration-space index for a joint\n\nReturns the starting index in the configuration vector q where\nthis joint's configuration variables begin.\n\nArgs:\n    joint_name: Name of the joint\n\nReturns:\n    Starting index in q (idx_q)\n\nRaises:\n    RuntimeError: If joint not found"),
    ("get_joint_config_size",
     "Get number of configuration variables for a joint\n\nFor revolute joints this is typically 1, for continuous joints\nit is 2 (cos θ, sin θ representation).\n\nArgs:\n    joint_name: Name of the joint\n\nReturns:\n    Number of configuration variables (nq)\n\nRaises:\n    RuntimeError: If joint not found"),
    ("get_joint_velocity_index",
     "Get velocity-space index for a joint\n\nReturns the starting index in the velocity vector v where\nthis joint's velocity variables begin.\n\nArgs:\n    joint_name: Name of the joint\n\nReturns:\n    Starting index in v (idx_v)\n\nRaises:\n    RuntimeError: If joint not found"),
    ("get_joint_velocity_size",
     "Get number of velocity variables for a joint\n\nFor most joints this is 1 (single velocity DOF).\n\nArgs:\n    joint_name: Name of the joint\n\nReturns:\n    Number of velocity variables (nv)\n\nRaises:\n    RuntimeError: If joint not found"),
    ("get_joint_limits", "Get joint position limits as (lower, upper) pair"),
    ("set_joint_limits", "Set joint position limits"),
    ("get_velocity_limits", "Get joint velocity limits"),
    ("get_acceleration_limits", "Get joint acceleration limits (returns defaults if not specified in URDF)"),
    ("set_acceleration_limits", "Set custom joint acceleration limits"),
    ("get_effort_limits", "Get joint effort/torque limits"),
    ("integrate",
     "Integrate velocity into configuration using Lie group operations.\n\nFor standard revolute/prismatic joints this is equivalent to q + v*dt,\nbut for floating-base (SE3), spherical (quaternion), and other\nnon-Euclidean joint types it performs the correct manifold\nintegration (e.g. quaternion exponential map).\n\nArgs:\n    q: Current configuration vector (size nq)\n    v: Velocity / tangent vector (size nv)\n    dt: Time step (default 1.0, i.e. v is already scaled)\n\nReturns:\n    Integrated configuration vector (size nq)"),
    ("difference",
     "Compute the tangent-vector difference between two configurations.\n\nReturns the velocity v such that q1 = integrate(q0, v).\nFor Euclidean joints this is simply q1 - q0, but for quaternion /\nfloating-base joints the result lives in the tangent space (size nv).\n\nArgs:\n    q0: Start configuration (size nq)\n    q1: End configuration (size nq)\n\nReturns:\n    Tangent vector v (size nv)"),
    ("neutral_configuration",
     "Return the neutral (zero / home) configuration.\n\nFor floating-base robots this includes a valid unit quaternion\nfor the base orientation rather than all-zeros.\n\nReturns:\n    Neutral configuration vector (size nq)"),
    ("random_configuration",
     "Generate a random valid configuration within joint limits.\n\nUses Pinocchio's randomConfiguration which respects the joint\ntopology (e.g. generates valid quaternions for floating-base).\n\nReturns:\n    Random configuration vector (size nq)"),
    ("normalize",
     "Normalize a configuration vector.\n\nFor joints on a manifold (quaternion components of floating-base\nor spherical joints) this re-normalizes the quaternion part.\nFor standard revolute/prismatic joints this is a no-op.\n\nArgs:\n    q: Configuration vector (size nq)\n\nReturns:\n    Normalized configuration vector (size nq)"),
    ("compute_generalized_gravity",
     "Compute the generalized gravity torque vector g(q).\n\nReturns the joint torques required to compensate gravity at the\ngiven configuration (equivalent to RNEA with zero velocity and\nacceleration).\n\nArgs:\n    q: Joint configuration vector (size nq)\n\nReturns:\n    Gravity torque vector (size nv)"),
    ("rnea",
     "Compute inverse dynamics using the Recursive Newton-Euler Algorithm.\n\nReturns tau = M(q)*a + C(q,v)*v + g(q).\n\nCommon usage patterns:\n  - Gravity only:   rnea(q, zeros, zeros)\n  - Coriolis+grav:  rnea(q, v, zeros)\n  - Full dynamics:  rnea(q, v, a)\n\nArgs:\n    q: Joint configuration vector (size nq)\n    v: Joint velocity vector (size nv)\n    a: Joint acceleration vector (size nv)\n\nReturns:\n    Joint torque vector tau (size nv)"),
    ("compute_mass_matrix",
     "Compute the joint-space mass/inertia matrix M(q).\n\nUses the Composite Rigid Body Algorithm (CRBA). The returned\nmatrix is symmetric positive-definite.\n\nArgs:\n    q: Joint configuration vector (size nq)\n\nReturns:\n    Mass matrix M(q) (size nv x nv)"),
    ("compute_coriolis",
     "Compute the Coriolis + centrifugal torque vector C(q,v)*v.\n\nArgs:\n    q: Joint configuration vector (size nq)\n    v: Joint velocity vector (size nv)\n\nReturns:\n    Coriolis torque vector (size nv)"),
    ("set_gravity",
     "Set the gravity vector for the model.\n\nDefault is [0, 0, -9.81]. Affects gravity torque computations.\n\nArgs:\n    gravity: 3D gravity vector (e.g. [0, 0, -9.81])"),
    ("get_gravity", "Get the current gravity vector.\n\nReturns:\n    3D gravity vector"),
    ("check_collision",
     "Check whether any collision pair has distance below a threshold.\n\nReturns True if any pair has distance <= min_distance.\nWith default min_distance=0.0, checks for actual contact/overlap.\n\nArgs:\n    min_distance: Distance threshold (default 0.0)\n\nReturns:\n    True if collision detected, False otherwise"),
    ("get_collision_geometry_names", "Return the list of collision geometry object names"),
    ("get_collision_pair_names", "Return the list of collision pairs as name tuples"),
    ("apply_collision_exclusions", "Disable the provided collision pairs using an SRDF-style specification"),
    ("compute_min_collision_distance",
     "Compute minimum collision distance at current configuration.\n\nReturns:\n    Minimum distance across all collision pairs, or inf if no collision geometry"),
    ("compute_collision_distances",
     "Compute collision distances for all pairs at current configuration.\n\nReturns:\n    List of distances for each collision pair"),
    ("get_current_configuration", "Get current joint configuration"),
    ("get_current_velocity", "Get current joint velocities"),
    ("has_collision_geometry", "Check if collision geometry is available"),
]


@pytest.mark.parametrize("name, doc", METHOD_DOCSTRINGS, ids=[name for name, _ in METHOD_DOCSTRINGS])
def test_method_docstrings(name, doc):
    # nanobind puts the signature line before the docstring.
    signature, text = getattr(k.RobotModel, name).__doc__.split("\n\n", 1)
    assert signature.startswith(name + "(")
    assert text == doc


def test_class_and_repr_have_no_docstring():
    assert k.RobotModel.__doc__ is None
    assert k.RobotModel.__repr__.__doc__ == "__repr__(self) -> str"


def test_constructor_overloads_and_their_docstrings():
    doc = k.RobotModel.__init__.__doc__
    first = ("1. ``__init__(self, urdf_path: str, floating_base: bool = False) -> None``\n\n"
             "Load robot model from URDF file\n\n")
    second = (
        "2. ``__init__(self, urdf_path: str, actuated_joint_names: collections.abc.Sequence[str], "
        "floating_base: bool = False) -> None``\n\n"
        "Load reduced robot model with only actuated joints.\n\n"
        "Builds a reduced model by locking all joints not in actuated_joint_names\n"
        "at their neutral configuration. model.nq/nv match the actuated joint\n"
        "count, eliminating index mapping when integrating with external systems."
    )
    assert doc.endswith(first + second)
