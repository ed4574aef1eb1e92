"""The module core's classes: docstrings, bases and registration order."""

import pytest
from kivarno import _kivarno_impl as k

CLASSES = [
    ("BasicSolverConfig", None, "Basic configuration for solver"),
    ("JointConfiguration", None, "Joint positions container"),
    ("SolverResult", None, "Result from IK solve step"),
    ("VelocitySolverResult", "SolverResult", "Extended result for velocity-level solving"),
    ("VelocityBoxHeadroomPolicy", None, "Shared velocity-box minimum-headroom policy"),
    ("TorsoPoseConstraintOptions", None,
     "Optional torso orientation tracking and 6D torso pose bounds for position IK"),
    ("PositionIKOptions", None, "Options for position-level IK solving"),
    ("PositionStepOptions", None,
     ("Options for solve_position_step(): gains, timestep, and optional joint controls. Field "
      "names match PositionIKOptions where applicable (excluded_joint_indices uses the same nv "
      "convention as PositionIKOptions and Task.set_excluded_joint_indices). SCALE-family "
      "primary targets that are soft-infeasible and only induce self-motion return NO_PROGRESS "
      "with q_solution held at current_q.")),
    ("TaskTarget", None, "Per-task target and gains for multi-task solve_position_step()"),
    ("SolveDiagnostics", None, "Bundled diagnostics copied from a single PositionIKResult."),
    ("SolverRuntimeConfig", None, "Bundled runtime defaults for interactive solver loops."),
    ("PositionIKResult", "VelocitySolverResult", "Result from position-level IK solving"),
]

# Names the module body registers before any other subsystem, in order.
MODULE_CORE_NAMES = [
    "SolverStatus", "CollisionTuningMode", "TaskLayout", "SPLIT", "MERGED",
    "SolverRecoveryStage", "PRIORITIZED", "WEIGHTED_FALLBACK",
    *[name for name, _, _ in CLASSES],
    "pose_error_norm",
    "computeMultiObjectiveVelocitySolutionEigen",
    "computeConstrainedWeightedVelocitySolutionEigen",
    "__version__", "DEFAULT_REGULARIZATION",
]


@pytest.mark.parametrize("name, base, doc", CLASSES, ids=[c[0] for c in CLASSES])
def test_class_docstring_base_and_module(name, base, doc):
    cls = getattr(k, name)
    assert cls.__doc__ == doc
    assert cls.__module__ == k.__name__
    assert cls.__bases__ == ((getattr(k, base),) if base else (object,))


def test_module_core_names_come_first_and_in_order():
    names = [n for n in vars(k) if n not in ("__name__", "__doc__", "__package__", "__loader__",
                                              "__spec__", "__file__")]
    assert names[: len(MODULE_CORE_NAMES)] == MODULE_CORE_NAMES
