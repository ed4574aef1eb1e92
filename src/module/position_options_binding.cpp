// Options of position-level IK and of position stepping, with the nested
// torso constraint and its headroom policy.

#include "core_interface/position_ik_options.hpp"
#include "core_interface/position_step_options.hpp"
#include "module/field_accessors.hpp"
#include "module/registration.hpp"

namespace nb = nanobind;

namespace kivarno::bindings {

// bind_module registers this type before TorsoPoseConstraintOptions, which embeds one as
// velocity_box_headroom. That order then continues through the torso options into both option
// classes further down.
void bind_velocity_box_headroom_policy(nb::module_ &m) {
  using T = VelocityBoxHeadroomPolicy;
  nb::class_<T> cls(m, "VelocityBoxHeadroomPolicy", "Shared velocity-box minimum-headroom policy");
  // Only the default constructor is exposed. A Python object therefore starts from the C++
  // struct's member initial values and is changed one attribute at a time; there is no keyword
  // constructor.
  cls.def(nb::init<>());
  // Each call pairs a Python attribute name with a member pointer. Python code uses only the
  // string, so renaming a member leaves the attribute name unchanged. In this file every string
  // equals the name of its member, and a renamed member needs its string edited by hand to keep
  // that match.
  option_fields(cls)
      .flag("enabled", &T::enabled, "Enable minimum velocity headroom away from nearby limits")
      .number("fraction", &T::fraction,
              "Fraction in [0, 1] of velocity limit used as minimum headroom")
      .number("activation_margin", &T::activation_margin,
              "Position-margin threshold above which headroom can be injected");
}

// Both PositionIKOptions and PositionStepOptions embed this type as torso_constraint, so it must
// be registered before either of them.
void bind_torso_pose_constraint_options(nb::module_ &m) {
  using T = TorsoPoseConstraintOptions;
  nb::class_<T> cls(m, "TorsoPoseConstraintOptions",
                    "Optional torso orientation tracking and 6D torso pose bounds for position IK");
  cls.def(nb::init<>());
  // pose_bound_softening_enabled and pose_bound_softening_fraction are bound to their own members,
  // not to the fields of velocity_box_headroom. Nothing in this binding copies values between an
  // alias and the headroom policy, so the two can hold different values.
  option_fields(cls)
      .flag("enabled", &T::enabled, "Enable torso secondary objective/constraints")
      .text("frame_name", &T::frame_name, "Torso frame name")
      .optional_array("target_orientation", &T::target_orientation,
                      "Optional torso target orientation (3x3 rotation matrix). None => seed "
                      "torso orientation")
      .fixed_view("orientation_mask", &T::orientation_mask,
                  "Orientation mask [roll, pitch, yaw] in radians (1=enabled, 0=disabled)")
      .number("orientation_gain", &T::orientation_gain,
              "Secondary torso orientation objective gain")
      .optional_array("pose_bounds_reference_pose", &T::pose_bounds_reference_pose,
                      "Optional 4x4 homogeneous torso reference for pose bounds only. None => "
                      "use torso frame at seed_q. Fixed for all inner iterations; use in teleop "
                      "to anchor bounds to session start (not each tick's seed).")
      .optional_array("pose_lower_bounds", &T::pose_lower_bounds,
                      "Optional 6D lower torso pose bounds vs pose reference (see "
                      "pose_bounds_reference_pose). Order/units: [x,y,z,rx,ry,rz] = "
                      "[m,m,m,rad,rad,rad]")
      .optional_array("pose_upper_bounds", &T::pose_upper_bounds,
                      "Optional 6D upper torso pose bounds vs pose reference (see "
                      "pose_bounds_reference_pose). Order/units: [x,y,z,rx,ry,rz] = "
                      "[m,m,m,rad,rad,rad]")
      .vector_view("pose_axis_mask", &T::pose_axis_mask,
                   "6D axis mask for torso pose bounds [x,y,z,rx,ry,rz]")
      .vector_view("velocity_limits", &T::velocity_limits,
                   "Per-axis torso pose bound velocity limits (6D). Units: "
                   "[m/s,m/s,m/s,rad/s,rad/s,rad/s]")
      .vector_view("acceleration_limits", &T::acceleration_limits,
                   "Per-axis torso pose bound acceleration limits (6D). Units: "
                   "[m/s^2,m/s^2,m/s^2,rad/s^2,rad/s^2,rad/s^2]")
      .nested_record("velocity_box_headroom", &T::velocity_box_headroom,
                     "Shared velocity-box minimum-headroom policy for torso pose bound rows")
      .flag("pose_bound_softening_enabled", &T::pose_bound_softening_enabled,
            "Deprecated alias for velocity_box_headroom.enabled")
      .number("pose_bound_softening_fraction", &T::pose_bound_softening_fraction,
              "Deprecated alias for velocity_box_headroom.fraction");
}

// Options for solve_position. It reaches TorsoPoseConstraintOptions through torso_constraint, and
// bind_module registers that type earlier. The first four fields carry no docstring, so Python's
// help lists them without a description.
void bind_position_ik_options(nb::module_ &m) {
  using T = PositionIKOptions;
  nb::class_<T> cls(m, "PositionIKOptions", "Options for position-level IK solving");
  cls.def(nb::init<>());
  // excluded_joint_indices is registered right after torso_constraint.
  option_fields(cls)
      .number("position_tolerance", &T::position_tolerance)
      .number("orientation_tolerance", &T::orientation_tolerance)
      .number("max_iterations", &T::max_iterations)
      .number("dt", &T::dt)
      .number("stagnation_tolerance", &T::stagnation_tolerance,
              "Minimum improvement required per iteration to avoid early termination")
      .number("stagnation_iterations", &T::stagnation_iterations,
              "Number of consecutive stagnant iterations before aborting")
      .flag("classify_stagnation_as_no_progress", &T::classify_stagnation_as_no_progress,
            "Default True. When enabled, stagnation-triggered exits return NO_PROGRESS instead "
            "of INFEASIBLE")
      .flag("limit_change_from_seed", &T::limit_change_from_seed,
            "When True, tighten each solve_position iteration so q stays within seed_q \u00b1 "
            "velocity_limit*dt")
      .optional_array("nullspace_bias", &T::nullspace_bias,
                      "Target configuration for nullspace control (optional)")
      .number("nullspace_gain", &T::nullspace_gain, "Nullspace task gain/weight")
      .list("nullspace_active_joints", &T::nullspace_active_joints,
            "List of joint indices for nullspace control (empty = all joints)")
      .optional_array("nullspace_joint_weights", &T::nullspace_joint_weights,
                      "Optional per-joint nullspace weights. Size must match nv (all joints) or "
                      "len(nullspace_active_joints)")
      .nested_record("torso_constraint", &T::torso_constraint,
                     "Optional torso orientation task and torso pose bounds for "
                     "secondary-objective enforcement")
      .list("excluded_joint_indices", &T::excluded_joint_indices,
            "Nv-indices excluded from the temporary frame and nullspace posture tasks in "
            "solve_position (same convention as Task.set_excluded_joint_indices and "
            "PositionStepOptions.excluded_joint_indices)")
      .number("max_linear_step", &T::max_linear_step, "Maximum linear step per iteration (meters)")
      .number("max_angular_step", &T::max_angular_step,
              "Maximum angular step per iteration (radians)")
      .number("position_gain", &T::position_gain, "Linear error gain used by position IK")
      .number("orientation_gain", &T::orientation_gain, "Angular error gain used by position IK")
      .enumeration("primary_solve_mode", &T::primary_solve_mode,
                   "Primary end-effector solve mode used by position IK")
      .flag("primary_allow_min_error_fallback", &T::primary_allow_min_error_fallback,
            "Allow SCALE primary task to fall back to MIN_ERROR in position IK")
      .flag("stall_recovery", &T::stall_recovery,
            "When True, enable automatic stall recovery. Detects consecutive stalled velocity "
            "solves (non-success with near-zero ||dq||) and temporarily relaxes/restores the "
            "effective collision min_distance. Default False.");
}

// Options for solve_position_step. Many attribute names equal those of PositionIKOptions, but the
// two are separate C++ types bound without a common base. A field added to one must therefore be
// bound in the other separately.
void bind_position_step_options(nb::module_ &m) {
  using T = PositionStepOptions;
  nb::class_<T> cls(
      m, "PositionStepOptions",
      "Options for solve_position_step(): gains, timestep, and optional joint controls. Field "
      "names match PositionIKOptions where applicable (excluded_joint_indices uses the same nv "
      "convention as PositionIKOptions and Task.set_excluded_joint_indices). SCALE-family "
      "primary targets that are soft-infeasible and only induce self-motion return NO_PROGRESS "
      "with q_solution held at current_q.");
  // The defaults quoted in the docstrings below, such as 1.0, -1, 5.0 and 0.05, are only text. The
  // values Python sees come from the struct's initializers through this default constructor, so a
  // changed initializer needs its docstring updated by hand.
  cls.def(nb::init<>());
  // The docstrings describe sentinel values: dt at or below 0 falls back to solver.dt, speed and
  // step limits at or below 0 mean unlimited, and continuity_command_revision at -1 disables the
  // override. No code in this file interprets these values; it only names the attributes.
  option_fields(cls)
      .number("position_gain", &T::position_gain,
              "Multiplier on the linear pose error (default 1.0)")
      .number("orientation_gain", &T::orientation_gain,
              "Multiplier on the angular pose error (default 1.0)")
      .number("max_steps", &T::max_steps, "Number of velocity-IK iterations per call (default 1)")
      .number("dt", &T::dt, "Integration timestep per step; <=0 uses solver.dt (default -1)")
      .vector_view("current_joint_velocity", &T::current_joint_velocity,
                   "Optional caller-owned current generalized velocity (size nv). Required when "
                   "velocity-ZMP constraints are enabled; empty keeps the legacy stateless "
                   "position-step path.")
      .number("max_linear_speed", &T::max_linear_speed,
              "Maximum linear speed magnitude in solve_position_step (m/s); <=0 means unlimited")
      .number("max_angular_speed", &T::max_angular_speed,
              "Maximum angular speed magnitude in solve_position_step (rad/s); <=0 means "
              "unlimited")
      .number("max_configuration_step_norm", &T::max_configuration_step_norm,
              "Maximum configuration-space delta for the whole solve_position_step call; <=0 "
              "means unlimited")
      .text("continuity_reference_frame", &T::continuity_reference_frame,
            "Optional frame used to compare targets for stationary continuity without changing "
            "the IK target")
      .number("continuity_command_revision", &T::continuity_command_revision,
              "Optional caller-owned command revision; values >= 0 override pose-derived "
              "continuity identity and must change with the source command (default -1 "
              "disables the override)")
      .nested_record("torso_constraint", &T::torso_constraint,
                     "Optional torso orientation task and torso pose bounds for step IK")
      .list("excluded_joint_indices", &T::excluded_joint_indices,
            "Same role as PositionIKOptions.excluded_joint_indices: merged into exclusions on "
            "the driven pose task(s) and all PostureTasks for each inner solve_velocity "
            "(restored after the step).")
      .list("locked_joint_indices", &T::locked_joint_indices,
            "Nv-indices forced to v=0 inside the velocity QP (bounds + zeroed Jacobian "
            "columns). Preferred for consistent diagnostics. Out-of-range \u2192 InvalidInput.")
      .list("integration_zero_velocity_indices", &T::integration_zero_velocity_indices,
            "Nv-indices zeroed on joint_velocities after each inner solve_velocity and before "
            "integrate (legacy post-QP mask). Out-of-range \u2192 InvalidInput.")
      .flag("stall_recovery", &T::stall_recovery,
            "When True, enable automatic stall recovery. Detects consecutive stalled velocity "
            "solves (non-success with near-zero ||dq||) and temporarily relaxes/restores the "
            "effective collision min_distance. Default False.")
      .flag("elastic_band", &T::elastic_band,
            "When True, enable elastic band joint limit expansion. Temporarily expands joint "
            "position limit margins when the solver is overconstrained by joint limits, keeping "
            "more DOFs active. Uses proven defaults (delta_max=0.05). Default False.")
      .flag("limit_change_from_seed", &T::limit_change_from_seed,
            "When True, tighten each inner step so q stays within current_q(at entry) \u00b1 "
            "velocity_limit*dt")
      .number("no_progress_max_steps", &T::no_progress_max_steps,
              "Consecutive low-progress inner steps before returning NO_PROGRESS (<=0 disables)")
      .number("no_progress_error_tolerance", &T::no_progress_error_tolerance,
              "Threshold on change in combined pose error used by no-progress detection")
      .number("no_progress_dq_norm_tolerance", &T::no_progress_dq_norm_tolerance,
              "Threshold on ||dq|| used by no-progress detection")
      .flag("adaptive_dt", &T::adaptive_dt,
            "Enable adaptive integration timestep. Scales dt by (position_error / "
            "reference_distance), clamped to [1x, max_scale]. Improves large-jump convergence "
            "without requiring gain tuning.")
      .number("adaptive_dt_max_scale", &T::adaptive_dt_max_scale,
              "Maximum dt multiplier when adaptive_dt=True (default 5.0)")
      .number("adaptive_dt_reference_distance", &T::adaptive_dt_reference_distance,
              "Position error (m) at which dt scale = 1.0 (default 0.05)")
      .enumeration("primary_solve_mode", &T::primary_solve_mode,
                   "Primary pose-task solve mode for active step targets")
      .flag("primary_allow_min_error_fallback", &T::primary_allow_min_error_fallback,
            "Re-run solve_position_step once in MIN_ERROR when SCALE collapses under active "
            "constraints")
      .list("preferred_locked_joint_indices", &T::preferred_locked_joint_indices,
            "Nv-indices to try locked in one extra candidate solve before the normal step. "
            "Accepted when continuity passes and each active target error is within tolerance "
            "or still making progress.")
      .enumeration("preferred_lock_solve_mode", &T::preferred_lock_solve_mode,
                   "Primary pose-task solve mode used only by the preferred-lock candidate")
      .number("preferred_lock_tracking_tolerance", &T::preferred_lock_tracking_tolerance,
              "Maximum active-target position error for accepting the preferred locked "
              "candidate (metres)")
      .number("preferred_lock_orientation_tolerance", &T::preferred_lock_orientation_tolerance,
              "Maximum active-target orientation error for accepting the preferred locked "
              "candidate (radians); <=0 disables this gate")
      .number("preferred_lock_max_step_norm", &T::preferred_lock_max_step_norm,
              "Maximum configuration step norm for accepting the preferred locked candidate; "
              "<=0 disables this gate")
      .number("preferred_lock_min_error_reduction_ratio",
              &T::preferred_lock_min_error_reduction_ratio,
              "Minimum fractional active-target error reduction for accepting a preferred "
              "locked candidate that is still outside final tracking tolerance");
}

}  // namespace kivarno::bindings
