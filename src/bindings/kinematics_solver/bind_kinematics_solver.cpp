// Python class KinematicsSolver over kivarno::KinematicsSolver, registered
// with its members in the interface's fixed order. Each method forwards to
// the core member of the same concern; the core checks sizes and names.

#include <nanobind/stl/optional.h>
#include <nanobind/stl/pair.h>
#include <nanobind/stl/shared_ptr.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include "bindings/kinematics_solver/balance_conversions.hpp"
#include "bindings/kinematics_solver/kinematics_solver_bindings.hpp"
#include "bindings/kinematics_solver/kinematics_solver_helpers.hpp"
#include "core_interface/absolute_frame_task.hpp"
#include "core_interface/centroidal_momentum_task.hpp"
#include "core_interface/com_task.hpp"
#include "core_interface/frame_task.hpp"
#include "core_interface/joint_limit_avoidance_task.hpp"
#include "core_interface/joint_task.hpp"
#include "core_interface/kinematics_solver.hpp"
#include "core_interface/manipulability_task.hpp"
#include "core_interface/pose_task_group.hpp"
#include "core_interface/posture_task.hpp"
#include "core_interface/relative_frame_task.hpp"
#include "module/registration.hpp"

namespace nb = nanobind;
using namespace nb::literals;

namespace kivarno::bindings {

namespace {

namespace helpers = kinematics_solver_helpers;
namespace balance_conversions = bindings::balance_conversions;
using KS = KinematicsSolver;

// The name-only posture overload hands the core an empty joint list.
std::shared_ptr<PostureTask> add_posture_task_all_joints(KS &solver, const std::string &name) {
  // This is a free function whose first parameter is the solver by reference, so nanobind binds it
  // as a method with the Python instance as solver. The {} value-initialises the member's
  // joint-list parameter. What that empty list selects is decided by the core member, not here.
  return solver.add_posture_task(name, {});
}

// The SE3 overload reaches the same core member with SE3.homogeneous().
PositionIKResult solve_position_step_se3(KS &solver, const Eigen::VectorXd &current_q,
                                         const pinocchio::SE3 &target_pose,
                                         const std::string &frame_task_name,
                                         const PositionStepOptions &options) {
  // toHomogeneousMatrix() yields the pose as a 4x4 matrix, so this call resolves to the Matrix4d
  // overload of the core member. The frame task name and options pass through untouched, and the
  // result is returned exactly as that overload returns it.
  return solver.solve_position_step(current_q, target_pose.toHomogeneousMatrix(), frame_task_name,
                                    options);
}

// Adding, finding and removing tasks; the relative pose constraint between
// two frames sits among them in the interface's order.
void bind_task_management(nb::class_<KS> &cls) {
  // A size-0 vector is the default of axis_mask. nanobind casts each default into a Python object
  // when def runs, so this local may go out of scope once the function returns. Every call that
  // omits the argument is handed that one converted object.
  const Eigen::VectorXd not_given;
  // The default of controlled_joint_indices is converted once at registration like the other
  // defaults. An omitted argument reaches add_joint_limit_avoidance_task as a list with no
  // indices.
  const std::vector<int> no_indices;
  // Defaults such as TaskType::FRAME_POSE and TaskType::FRAME_POSITION are cast while these defs
  // run, so TaskType must already be registered by then or registration throws. The two
  // add_posture_task forms share one Python name and are tried in registration order. Since
  // controlled_joints has no default, a call with only name can match the first form alone, and a
  // call with two arguments can match only the second.
  cls.def("add_frame_task", &KS::add_frame_task, "name"_a, "frame_name"_a,
          "task_type"_a = TaskType::FRAME_POSE, "Add a frame tracking task")
      .def("add_com_task", &KS::add_com_task, "name"_a, "Add a center of mass tracking task")
      .def("add_centroidal_momentum_task", &KS::add_centroidal_momentum_task, "name"_a,
           "Add an absolute centroidal momentum tracking task")
      .def("add_posture_task", &add_posture_task_all_joints, "name"_a,
           "Add a posture regularization task for all joints")
      .def("add_posture_task", &KS::add_posture_task, "name"_a, "controlled_joints"_a,
           "Add a posture regularization task for specific joints")
      .def("add_manipulability_task", &KS::add_manipulability_task, "name"_a, "frame_name"_a,
           "frame_task_type"_a = TaskType::FRAME_POSITION,
           "Add a regularized frame manipulability gradient task")
      .def("add_joint_limit_avoidance_task", &KS::add_joint_limit_avoidance_task, "name"_a,
           "controlled_joint_indices"_a = no_indices, "Add a smooth joint-limit avoidance task")
      .def("add_joint_task", &KS::add_joint_task, "name"_a, "joint_name"_a, "target_value"_a = 0.0,
           "Add a single joint tracking task")
      .def("add_relative_frame_task", &KS::add_relative_frame_task, "name"_a, "frame_a"_a,
           "frame_b"_a, "Add a relative frame task (tracks T_a^{-1} * T_b)")
      .def("add_absolute_frame_task", &KS::add_absolute_frame_task, "name"_a, "frame_a"_a,
           "frame_b"_a, "alpha"_a = 0.5,
           "Add an absolute frame task (weighted average of two frames)")
      .def("add_pose_task_group", &KS::add_pose_task_group, "name"_a, "tcp_frame"_a,
           "base_priority"_a = 0, "rotation_priority_offset"_a = 1, "merged_pose"_a = false,
           "auto_switch"_a = false, "Add a pose task group adapter backed by regular frame tasks")
      .def("pose_task_group", &KS::pose_task_group, "name"_a, "Get a pose task group by name")

      // Relative pose constraint.
      .def("configure_relative_pose_constraint", &KS::configure_relative_pose_constraint,
           "frame_a"_a, "frame_b"_a, "lower_bounds"_a, "upper_bounds"_a, "axis_mask"_a = not_given,
           "Configure a relative pose inequality constraint.\n\nConstrains each masked axis of "
           "T_a^{-1} * T_b to stay within\nthe given bounds. Uses relative Jacobian as QP "
           "inequality rows.\n\nArgs:\n  frame_a: Reference frame name\n  frame_b: Target frame "
           "name\n  lower_bounds: 6D lower bounds (pos xyz + ori xyz)\n  upper_bounds: 6D upper "
           "bounds (pos xyz + ori xyz)\n  axis_mask: 6D mask (1=constrained, 0=free). Empty = all.")
      .def("clear_relative_pose_constraint", &KS::clear_relative_pose_constraint,
           "Disable relative pose constraint")

      .def("remove_task", &KS::remove_task, "name"_a, "Remove a task by name")
      .def("clear_tasks", &KS::clear_tasks, "Remove all tasks")
      .def("clear_all_target_velocities", &KS::clear_all_target_velocities,
           "Clear direct target velocities on all registered tasks.")
      .def("get_task", &KS::get_task, "name"_a, "Get a task by name");
}

// Velocity solves.
void bind_velocity_solves(nb::class_<KS> &cls) {
  // This is the default current_q of solve_velocity and solve_velocity_dq. Both can be called with
  // no configuration, and both then hand the core the same size-0 vector.
  const Eigen::VectorXd not_given;
  // The three velocity solves declare the same apply_limits and stall_recovery defaults, so an
  // identical call text sets the same flags in each. solve_velocity_with_state gives current_q and
  // current_dq no default, so both must always be passed. solve_velocity_dq is a helper that takes
  // the solver as its first parameter, and nanobind binds it as a method like the members around
  // it.
  cls.def("solve_velocity", &KS::solve_velocity, "current_q"_a = not_given,
          "apply_limits"_a = true, "stall_recovery"_a = false,
          "Solve for joint velocities without integration. Returns velocities and identifies "
          "saturated joints. When stall_recovery=True, enables automatic stall detection and "
          "collision-margin relaxation / restoration. The handler stays active across calls so "
          "stall counts accumulate correctly in user loops.")
      .def("solve_velocity_with_state", &KS::solve_velocity_with_state, "current_q"_a,
           "current_dq"_a, "apply_limits"_a = true, "stall_recovery"_a = false,
           "Solve velocity IK with explicit current joint velocity state. Required when "
           "velocity-ZMP constraints are enabled.")
      .def("solve_velocity_dq", &helpers::solve_velocity_dq, "current_q"_a = not_given,
           "apply_limits"_a = true, "stall_recovery"_a = false,
           "Solve for joint velocities and return only dq as a NumPy array. When "
           "stall_recovery=True, enables automatic stall handler.");
}

// Joint limits and metric.
void bind_joint_limits(nb::class_<KS> &cls) {
  // None of these members has a default argument, so each Python call must pass every value.
  // Keyword calls match the strings given here (nv_idx, limit, weights, enable, limits,
  // velocities, lower, upper). Renaming one breaks callers that pass that argument by name, even
  // though the C++ member is unchanged.
  cls.def("enable_velocity_limits", &KS::enable_velocity_limits, "enable"_a,
          "Enable or disable velocity limit constraints")
      .def("set_joint_velocity_limit", &KS::set_joint_velocity_limit, "nv_idx"_a, "limit"_a,
           "Override one joint's velocity limit (nv index); throttles that joint so the solver "
           "recruits other DOFs to keep tracking")
      .def("clear_joint_velocity_limit_overrides", &KS::clear_joint_velocity_limit_overrides,
           "Clear all per-joint velocity-limit overrides")
      .def("set_joint_metric_weights", &KS::set_joint_metric_weights, "weights"_a,
           "Soft per-joint joint-space metric (size nv): higher weight => that joint contributes "
           "less to the achieved task motion (weighted least-norm). All-ones is a no-op. "
           "Torso-vs-arm contribution knob.")
      .def("clear_joint_metric_weights", &KS::clear_joint_metric_weights,
           "Clear the joint-space metric (restore unweighted solve)")
      .def("enable_position_limits", &KS::enable_position_limits, "enable"_a,
           "Enable or disable position limit constraints")
      .def("enable_acceleration_limits", &KS::enable_acceleration_limits, "enable"_a,
           "Enable or disable inter-tick acceleration limit constraints")
      .def("set_acceleration_limits", &KS::set_acceleration_limits, "limits"_a,
           "Set per-joint acceleration limits (rad/s^2)")
      .def("set_previous_joint_velocities", &KS::set_previous_joint_velocities, "velocities"_a,
           "Synchronize acceleration state to the joint velocity applied by the outer controller")
      .def("get_previous_joint_velocities", &KS::get_previous_joint_velocities,
           "Return the joint velocity used as the acceleration reference")
      .def("set_base_position_bounds", &KS::set_base_position_bounds, "lower"_a, "upper"_a,
           "Set floating-base position bounds (3D)")
      .def("set_base_orientation_bounds", &KS::set_base_orientation_bounds, "lower"_a, "upper"_a,
           "Set floating-base orientation bounds (3D, in velocity space)")
      .def("clear_base_bounds", &KS::clear_base_bounds,
           "Clear floating-base bounds (use unlimited bounds)");
}

// Balance constraints.
void bind_balance_constraints(nb::class_<KS> &cls) {
  // This is the axis_mask default of configure_centroidal_momentum_bounds. An omitted mask reaches
  // the core as a size-0 vector, the same convention the relative pose and tight frame pose masks
  // use.
  const Eigen::VectorXd not_given;
  // get_centroidal_momentum_bounds and both evaluate methods are free functions from
  // balance_conversions that take the solver first, so they bind as methods but return the tuple
  // and dicts built there instead of the core's result types. The capture-point and velocity-ZMP
  // configure calls share the defaults margin 0.0, frame_name "world" and gravity_z -9.81.
  // Switching an omitted-argument call between them keeps those values.
  cls.def("configure_centroidal_momentum_bounds", &KS::configure_centroidal_momentum_bounds,
          "lower_h"_a, "upper_h"_a, "axis_mask"_a = not_given,
          "Configure hard selected-axis bounds on Ag(q) @ dq_command")
      .def("clear_centroidal_momentum_bounds", &KS::clear_centroidal_momentum_bounds,
           "Disable hard centroidal momentum bounds")
      .def("get_centroidal_momentum_bounds", &balance_conversions::centroidal_momentum_bounds,
           "Return (lower_h, upper_h, axis_mask) for configured hard centroidal momentum bounds")
      .def("configure_capture_point_constraint", &KS::configure_capture_point_constraint,
           "support_polygon"_a, "margin"_a = 0.0, "frame_name"_a = "world", "height"_a = -1.0,
           "omega"_a = -1.0, "gravity_z"_a = -9.81,
           "Configure capture-point support-polygon constraint on commanded CoM velocity. The "
           "support frame must be world or structurally root-fixed.")
      .def("clear_capture_point_constraint", &KS::clear_capture_point_constraint,
           "Disable capture-point constraint")
      .def("configure_velocity_zmp_constraint", &KS::configure_velocity_zmp_constraint,
           "support_polygon"_a, "margin"_a = 0.0, "frame_name"_a = "world", "fz_min"_a = 1.0,
           "gravity_z"_a = -9.81,
           "Configure physical finite-difference velocity-ZMP support rows. Subsequent solves "
           "must use solve_velocity_with_state() with explicit current_dq.")
      .def("clear_velocity_zmp_constraint", &KS::clear_velocity_zmp_constraint,
           "Disable velocity-ZMP constraint")
      .def("evaluate_capture_point_constraint", &balance_conversions::evaluate_capture_point,
           "current_q"_a, "dq_command"_a,
           "Evaluate capture-point constraint debug data without mutating solver state")
      .def("evaluate_velocity_zmp_constraint", &balance_conversions::evaluate_velocity_zmp,
           "current_q"_a, "current_dq"_a, "dq_command"_a,
           "Evaluate velocity-ZMP debug data without mutating solver state");
}

// Position solves and steps.
void bind_position_solves(nb::class_<KS> &cls) {
  // Both option defaults are built once here and cast when def runs, so PositionIKOptions and
  // PositionStepOptions must be registered before this function. Every call that omits options
  // receives that same Python object. The three solve_position_step forms are tried in the order
  // below, first without implicit conversions and then with them: the Matrix4d form, the SE3 form,
  // then the TaskTarget list form, which alone lacks frame_task_name. overload_cast names the
  // exact parameter list, because the address of an overloaded member needs one.
  cls.def("solve_position", &KS::solve_position, "seed_q"_a, "target_pose"_a, "frame_name"_a,
          "options"_a = PositionIKOptions(),
          "Solve position-level IK to reach target pose. With "
          "options.classify_stagnation_as_no_progress=True, stagnation exits return "
          "SolverStatus.NO_PROGRESS.")
      .def("solve_position_step",
           nb::overload_cast<const Eigen::VectorXd &, const Eigen::Matrix4d &, const std::string &,
                             const PositionStepOptions &>(&KS::solve_position_step),
           "current_q"_a, "target_pose"_a, "frame_task_name"_a, "options"_a = PositionStepOptions(),
           "Stepping position IK using the solver's registered tasks. Sets the target pose on the "
           "named FrameTask, computes pose error internally, scales it by position_gain / "
           "orientation_gain, calls solve_velocity() up to max_steps times, integrating after "
           "each step. The task weight is left untouched. Unlike solve_position(), this does not "
           "create temporary tasks. The recovery state machine (stuck detection, collision "
           "homotopy, etc.) is automatically exercised. Optional no-progress detection can "
           "return SolverStatus.NO_PROGRESS. If a SCALE-family primary task is soft-infeasible, "
           "keeps a large residual, and only produces self-motion, the step returns "
           "SolverStatus.NO_PROGRESS with q_solution held at current_q. Preferred-lock "
           "candidate/fallback policy handoffs are evaluated as a single integration step from "
           "the entry configuration.")
      .def("solve_position_step", &solve_position_step_se3, "current_q"_a, "target_pose"_a,
           "frame_task_name"_a, "options"_a = PositionStepOptions(),
           "Stepping position IK overload that accepts SE3/Rt directly. Equivalent to passing "
           "target_pose.homogeneous().")
      .def("solve_position_step",
           nb::overload_cast<const Eigen::VectorXd &, const std::vector<TaskTarget> &,
                             const PositionStepOptions &>(&KS::solve_position_step),
           "current_q"_a, "targets"_a, "options"_a = PositionStepOptions(),
           "Stepping position IK for multiple registered pose tasks. Each TaskTarget carries "
           "task_name, target_pose, and per-task position/orientation gains. For each step, all "
           "task target velocities are computed from pose errors, then solve_velocity() is "
           "called once to preserve coordinated multi-task behavior. If the primary SCALE-family "
           "target is soft-infeasible, keeps a large residual, and only produces self-motion, the "
           "step returns SolverStatus.NO_PROGRESS with q_solution held at current_q. "
           "Preferred-lock candidate/fallback policy handoffs are evaluated as a single "
           "integration step from the entry configuration.")
      .def("solve_position_in_tcp", &KS::solve_position_in_tcp, "seed_q"_a, "relative_target"_a,
           "frame_name"_a, "options"_a = PositionIKOptions(),
           "Solve position-level IK with target relative to TCP frame")

      .def_rw("dt", &KS::dt, "Time step for velocity integration");
}

// Runtime configuration and tuning.
void bind_runtime_configuration(nb::class_<KS> &cls) {
  // runtime_config and saturation_exit_behavior_enabled bind members whose C++ names start with
  // get_, so a search for the Python name won't find the member. The two solver-recovery entries
  // go through helpers rather than KS members, with the solver as first parameter. Apart from
  // those two, each line forwards to the member of the same concern with no conversion in this
  // layer.
  cls.def("set_tolerance", &KS::set_tolerance, "tolerance"_a,
          "Set singular-value damping threshold for the regularized pseudoinverse (default "
          "0.1).")
      .def("set_regularization_epsilon", &KS::set_regularization_epsilon, "epsilon"_a,
           "Alias of set_tolerance(): set singular-value damping threshold for the regularized "
           "pseudoinverse.")
      .def("set_constraint_tolerance", &KS::set_constraint_tolerance, "epsilon"_a,
           "Set constraint violation deadband and COD pseudoinverse relative threshold "
           "(VelocitySolverConfig.epsilon).")
      .def("enable_timing_breakdown", &KS::enable_timing_breakdown, "enable"_a,
           "Enable/disable detailed timing breakdown fields in VelocitySolverResult")
      .def("set_max_iterations", &KS::set_max_iterations, "max_iter"_a,
           "Set maximum solver iterations")
      .def("set_damping", &KS::set_damping, "damping"_a, "Set singularity robust damping factor")
      .def("configure_runtime", &KS::configure_runtime, "config"_a,
           "Apply bundled runtime defaults. Stamps damping immediately and stores position-step "
           "defaults for make_position_step_options().")
      .def("reset_adaptive_state", &KS::reset_adaptive_state,
           "Reset default-off stateful runtime adapters without changing the stored runtime "
           "configuration.")
      .def("runtime_config", &KS::get_runtime_config, "Return the last-applied runtime defaults.")
      .def("make_position_step_options", &KS::make_position_step_options,
           "Return fresh PositionStepOptions populated from runtime defaults.")
      .def("set_limit_recovery_gain", &KS::set_limit_recovery_gain, "gain"_a,
           "Set joint limit recovery gain in [0, 1]")
      .def("set_limit_recovery_hysteresis", &KS::set_limit_recovery_hysteresis, "enter_epsilon"_a,
           "exit_epsilon"_a, "Set enter/exit hysteresis epsilons for joint-limit recovery.")
      .def("set_limit_exit_release_margin", &KS::set_limit_exit_release_margin, "margin"_a,
           "Set release margin that relaxes tiny post-limit recovery forcing.")
      .def("enable_saturation_exit_behavior", &KS::enable_saturation_exit_behavior, "enable"_a,
           "Enable velocity-box softening near limits (disabled by default).")
      .def("saturation_exit_behavior_enabled", &KS::get_saturation_exit_behavior_enabled,
           "Return whether saturation-exit softening is enabled.")
      .def("set_solver_recovery_enabled", &helpers::set_solver_recovery_enabled, "enable"_a,
           "Deprecated no-op. Recovery state machine has been removed.")
      .def("solver_recovery_enabled", &helpers::solver_recovery_enabled,
           "Deprecated no-op. Always returns False.")
      .def("enable_position_ik_debug", &KS::enable_position_ik_debug, "enable"_a,
           "Enable verbose logging for position IK iterations");
}

// Collision avoidance and its tuning.
void bind_collision_avoidance(nb::class_<KS> &cls) {
  // This empty list of name pairs is the default for both include_pairs and exclude_pairs. Casting
  // it needs the std::pair and std::vector casters included at the top of the file. If either
  // include is dropped, registration fails when this default is converted.
  const std::vector<std::pair<std::string, std::string>> no_pairs;
  // Most set_ members here have their matching getter bound right after them, some with no
  // docstring. The per-pair overrides take link_a then link_b, and their docstring has them follow
  // configure_collision_constraint. Keywords such as metres, mps and budget_us carry the unit in
  // the name, so renaming one changes what Python callers must write.
  cls.def("configure_collision_constraint", &KS::configure_collision_constraint, "min_distance"_a,
          "include_pairs"_a = no_pairs, "exclude_pairs"_a = no_pairs,
          "nearest_points_all_pairs"_a = true, "max_constraints"_a = 1,
          "Enable collision avoidance with optional include/exclude geometry pair filters.\n\n"
          "Args:\n"
          "  min_distance: Minimum separation distance to enforce (metres).\n"
          "  include_pairs: List of (geom_a, geom_b) tuples to consider (empty = all).\n"
          "  exclude_pairs: List of (geom_a, geom_b) tuples to ignore.\n"
          "  nearest_points_all_pairs: If False, compute nearest points only for the selected "
          "pair.\n"
          "  max_constraints: Nominal QP collision-row budget. Each row protects one of the "
          "closest pairs independently. Penetrating pairs and pairs at a non-worsening recovery "
          "floor remain active even when that exceeds the budget. Defaults to 1. Values of 3-5 "
          "are recommended for complex robots with multiple tight-clearance regions (e.g. "
          "base/leg and arm/torso simultaneously).")
      .def("add_collision_constraint", &KS::add_collision_constraint, "link_pairs"_a,
           "min_distance"_a = 0.05,
           "Convenience helper to enable collision avoidance using a specific set of link pairs.")
      .def("set_collision_min_distance", &KS::set_collision_min_distance, "min_distance"_a,
           "Update only the min_distance of an already-configured collision constraint without "
           "rebuilding pair masks. Returns True if updated, False if no constraint exists.")
      .def("get_collision_min_distance", &KS::get_collision_min_distance,
           "Read the current collision min_distance. Returns -1 if no collision constraint is "
           "active.")
      .def("set_proximity_gated_collision_activation_enabled",
           &KS::set_proximity_gated_collision_activation_enabled, "enabled"_a,
           "Enable/disable proximity-gated collision-row activation without changing multiplier "
           "or margin values.")
      .def("get_proximity_gated_collision_activation_enabled",
           &KS::get_proximity_gated_collision_activation_enabled,
           "Get whether proximity-gated collision-row activation is enabled.")
      .def("set_collision_constraint_activation_multiplier",
           &KS::set_collision_constraint_activation_multiplier, "multiplier"_a,
           "Set proximity-gated collision-row activation multiplier.\n\n"
           "Effective activation margin is multiplier * min_distance.\n"
           "Values <= 0 disable gating and preserve legacy row-emission behavior.")
      .def("get_collision_constraint_activation_multiplier",
           &KS::get_collision_constraint_activation_multiplier,
           "Get collision-row activation multiplier.")
      .def("get_collision_constraint_activation_margin",
           &KS::get_collision_constraint_activation_margin,
           "Get effective collision-row activation margin in meters.")
      .def("clear_collision_constraint", &KS::clear_collision_constraint,
           "Disable collision avoidance constraint.")
      .def("set_collision_pair_min_distance", &KS::set_collision_pair_min_distance, "link_a"_a,
           "link_b"_a, "min_distance"_a, "activate_when_clear"_a = true,
           "Set a custom minimum distance for all collision geometry pairs whose\n"
           "parent frame name contains link_a and link_b respectively.\n\n"
           "activate_when_clear=True (default): the override is pending until the\n"
           "pair first achieves the desired clearance during a solve, then latches\n"
           "on permanently. Safe to call from any starting configuration.\n\n"
           "activate_when_clear=False: override takes effect immediately (use when\n"
           "the robot is already above the threshold and you need instant effect).\n\n"
           "Call after configure_collision_constraint().")
      .def("clear_collision_pair_min_distance", &KS::clear_collision_pair_min_distance, "link_a"_a,
           "link_b"_a,
           "Remove per-pair min_distance overrides for link_a/link_b geometry pairs.\n"
           "Affected pairs revert to the global min_distance.")
      .def("get_collision_pair_min_distance_overrides",
           &KS::get_collision_pair_min_distance_overrides,
           "Return list of (pair_key, min_distance) tuples for all active per-pair overrides.")
      .def("set_collision_repulsion_deadband", &KS::set_collision_repulsion_deadband, "metres"_a,
           "Width (m) of the no-braking zone above min_distance. Defaults to 0, which keeps the "
           "velocity bound continuous at the boundary.")
      .def("get_collision_repulsion_deadband", &KS::get_collision_repulsion_deadband)
      .def("set_collision_recovery_scale", &KS::set_collision_recovery_scale, "scale"_a,
           "Fraction of desired recovery velocity applied inside min_distance.  Default 0.2.")
      .def("get_collision_recovery_scale", &KS::get_collision_recovery_scale)
      .def("set_non_worsening_collision_floor_enabled",
           &KS::set_non_worsening_collision_floor_enabled, "enable"_a,
           "Enable the per-pair non-worsening (ratcheting) collision recovery floor.  When "
           "enabled, links that rest closer than min_distance are maintained at their achievable "
           "distance instead of triggering an infeasible recovery.  Off by default on a new "
           "solver; the bimanual teleop app opts in.")
      .def("get_non_worsening_collision_floor_enabled",
           &KS::get_non_worsening_collision_floor_enabled)
      .def("set_collision_structural_floor", &KS::set_collision_structural_floor, "metres"_a,
           "Minimum clearance (m) maintained for structurally-close pairs when the non-worsening "
           "floor is enabled. Default 0.005 m.")
      .def("get_collision_structural_floor", &KS::get_collision_structural_floor,
           "Return the structural collision recovery floor distance (m).")
      .def("set_collision_max_separation_speed_nonpenetrating",
           &KS::set_collision_max_separation_speed_nonpenetrating, "mps"_a,
           "Max separation speed (m/s) for non-penetrating recovery.  Default 0.15 m/s.")
      .def("get_collision_max_separation_speed_nonpenetrating",
           &KS::get_collision_max_separation_speed_nonpenetrating)
      .def("enable_collision_pair_cache", &KS::enable_collision_pair_cache, "enable"_a,
           "full_refresh_interval"_a = 20, "candidate_distance_margin"_a = 0.03,
           "max_cached_candidates"_a = 128,
           "Enable conservative collision pair candidate caching.\n\n"
           "When enabled, collision distance queries are evaluated on cached\n"
           "active/near-active candidate pairs between periodic full scans.\n"
           "This is intended for teleop loops where active pairs evolve\n"
           "smoothly over time.\n\n"
           "Args:\n"
           "  enable: Enable/disable candidate caching.\n"
           "  full_refresh_interval: Steps between mandatory full pair scans.\n"
           "  candidate_distance_margin: Extra margin (m) above min_distance\n"
           "    for retaining near-active pairs in the candidate cache.\n"
           "  max_cached_candidates: Cap on cached pair indices.")
      .def("set_collision_refinement_time_budget_us", &KS::set_collision_refinement_time_budget_us,
           "budget_us"_a,
           "Set optional exact collision refinement budget per solve in microseconds. Values <= "
           "0 disable budgeting.")
      .def("get_collision_refinement_time_budget_us", &KS::get_collision_refinement_time_budget_us,
           "Get exact collision refinement budget per solve (microseconds).")
      .def("set_collision_tuning_mode", &KS::set_collision_tuning_mode, "mode"_a,
           "Apply high-level collision tuning preset.\n\n"
           "Modes:\n"
           "  PRECISE  - full exact checks (highest accuracy, highest cost)\n"
           "  BALANCED - conservative cache cadence without time budget\n"
           "  SPEED    - fastest teleop-oriented path")
      .def("get_collision_tuning_mode", &KS::get_collision_tuning_mode,
           "Get the active high-level collision tuning preset.")
      .def("enable_sphere_broadphase", &KS::enable_sphere_broadphase, "enable"_a,
           "Enable sphere-based broadphase culling for collision queries.\n\n"
           "When enabled, cheap sphere-sphere distance bounds skip expensive\n"
           "GJK/EPA calls for pairs whose bounding spheres are far apart.\n"
           "Spheres are auto-computed from collision geometry AABBs.")
      .def("sphere_broadphase_enabled", &KS::get_sphere_broadphase_enabled,
           "Whether sphere broadphase culling is enabled.");
}

// Stall handler.
void bind_stall_handler(nb::class_<KS> &cls) {
  // enable_stall_handler requires nominal_min_distance. configure_stall_handler's three tuning
  // values all have defaults (5, 0.005, 0.3), so calling configure with no arguments hands the
  // core those values rather than the current ones. The last three getters bind
  // get_stall_handler_* members under names without the get_ prefix.
  cls.def("enable_stall_handler", &KS::enable_stall_handler, "nominal_min_distance"_a,
          "Enable the automatic stall handler. Detects consecutive stalled velocity solves "
          "(non-success with near-zero ||dq||) and applies collision margin "
          "relaxation/restoration to break out of stalls.")
      .def("disable_stall_handler", &KS::disable_stall_handler,
           "Disable the stall handler and restore nominal parameters.")
      .def("stall_handler_enabled", &KS::stall_handler_enabled,
           "Return True if the stall handler is enabled.")
      .def("configure_stall_handler", &KS::configure_stall_handler, "stall_threshold"_a = 5,
           "restore_rate"_a = 0.005, "floor_fraction"_a = 0.3,
           "Configure stall handler tuning parameters.")
      .def("stall_handler_is_relaxed", &KS::stall_handler_is_relaxed,
           "Return True if collision margin is currently relaxed.")
      .def("stall_handler_current_min_distance", &KS::stall_handler_current_min_distance,
           "Return the current effective collision min_distance.")
      .def("stall_handler_consecutive_stall_steps", &KS::stall_handler_consecutive_stall_steps,
           "Return the number of consecutive stall steps.")
      .def("stall_handler_threshold", &KS::get_stall_handler_threshold,
           "Return the current stall threshold.")
      .def("stall_handler_restore_rate", &KS::get_stall_handler_restore_rate,
           "Return the current stall-handler restore rate.")
      .def("stall_handler_floor_fraction", &KS::get_stall_handler_floor_fraction,
           "Return the current stall-handler floor fraction.");
}

// Elastic band.
void bind_elastic_band(nb::class_<KS> &cls) {
  // enable_elastic_band and configure_elastic_band declare the same delta_max default of 0.05, so
  // omitting it gives the core the same value through either call. configure's other defaults
  // (0.01, 0.2, 3, true) are passed in full on every call that leaves them out, not only on the
  // first.
  cls.def("enable_elastic_band", &KS::enable_elastic_band, "delta_max"_a = 0.05,
          "Enable elastic band joint limit expansion for limit-dominated stalls. Temporarily "
          "expands joint limit margins to keep more DOFs active in the SNS solver.")
      .def("disable_elastic_band", &KS::disable_elastic_band,
           "Disable elastic band and reset expansion state.")
      .def("elastic_band_enabled", &KS::elastic_band_enabled,
           "Return True if elastic band is enabled.")
      .def("configure_elastic_band", &KS::configure_elastic_band, "delta_max"_a = 0.05,
           "expand_rate"_a = 0.01, "decay_rate"_a = 0.2, "stall_threshold"_a = 3,
           "expand_only_saturated"_a = true, "Configure elastic band tuning parameters.")
      .def("elastic_band_max_delta", &KS::elastic_band_max_delta,
           "Return the maximum delta currently active across all joints.")
      .def("elastic_band_deltas", &KS::elastic_band_deltas,
           "Return per-joint delta vector (size == nv).")
      .def("elastic_band_is_expanded", &KS::elastic_band_is_expanded,
           "Return True if any joint has nonzero expansion.");
}

// CoM support polygon.
void bind_com_support_polygon(nb::class_<KS> &cls) {
  // Every argument except support_polygon has a default, and omitted ones are passed again on each
  // call. A reconfigure that names only support_polygon therefore hands the core com_vel_max 0.4,
  // com_acc_max 0.1 and proximity_fraction 0.0, not the earlier values.
  // get_com_proximity_threshold reads what the last configure_com_constraint computed, so it
  // reflects only calls made before it.
  cls.def("configure_com_constraint", &KS::configure_com_constraint, "support_polygon"_a,
          "margin"_a = 0.0, "frame_name"_a = "world", "com_vel_max"_a = 0.4, "com_acc_max"_a = 0.1,
          "use_acceleration_limits"_a = true, "proximity_fraction"_a = 0.0,
          "Configure a CoM support-polygon inequality constraint.\n\n"
          "Keeps the 2D projection of the center of mass inside the given\n"
          "convex polygon. Velocity and acceleration limits are applied to\n"
          "smoothly saturate CoM velocity near the polygon boundary,\n"
          "bounding tipping energy.\n\n"
          "Args:\n"
          "  support_polygon: Nx2 or Nx3 array of polygon vertices in the\n"
          "    XY plane of frame_name (Z column is ignored if Nx3).\n"
          "  margin: Fractional inward shrink in [0, 1]. Applied as margin *\n"
          "    char_size (mean distance centroid\u2192vertices). Matches feasibility check.\n"
          "  frame_name: Frame in which vertices are expressed.\n"
          "  com_vel_max: Maximum CoM velocity (m/s).\n"
          "  com_acc_max: Maximum CoM acceleration (m/s\u00b2).\n"
          "  use_acceleration_limits: If True, clamp approach velocity by\n"
          "    sqrt(2 * com_acc_max * margin) near boundary.\n"
          "  proximity_fraction: Fraction of the polygon inradius used as\n"
          "    the per-row activation distance.  A half-plane row is only\n"
          "    added to the QP when the CoM slack for that row is less than\n"
          "    proximity_fraction * inradius.  The inradius (minimum\n"
          "    perpendicular distance from centroid to any edge) is computed\n"
          "    automatically from the vertices.  Set to 0 (default) to\n"
          "    disable proximity filtering and always include every row.\n"
          "    Use get_com_proximity_threshold() to read back the computed\n"
          "    threshold in metres.")
      .def("get_com_proximity_threshold", &KS::get_com_proximity_threshold,
           "Return the proximity threshold (m) computed by the last call to\n"
           "configure_com_constraint().  Equals proximity_fraction * inradius\n"
           "where the inradius is the minimum perpendicular distance from the\n"
           "polygon centroid to any edge.  Returns 0 if no constraint is set.")
      .def("clear_com_constraint", &KS::clear_com_constraint,
           "Disable CoM support-polygon constraint.");
}

// Linear velocity, contact and tight constraints.
void bind_motion_constraints(nb::class_<KS> &cls) {
  // This is the default axis_mask of add_tight_frame_pose_constraint: a size-0 vector. The tight
  // point constraint below differs, since its default is an explicit three-axis value.
  const Eigen::VectorXd not_given;
  // This is the default axis_mask of add_tight_point_constraint: (1, 1, 1). An omitted mask is a
  // fixed-size value naming each of the three axes, and it is cast once at registration like the
  // other defaults.
  const Eigen::Vector3d all_axes = Eigen::Vector3d::Ones();
  // The linear constraint set and append calls take C, lower_bounds and upper_bounds with no
  // defaults. The ContactType defaults of add_contact_frame and configure_contact_frames are cast
  // while these defs run. That works only because bind_kinematics_solver registers the ContactType
  // enum before it creates the class and calls this function.
  cls.def("set_linear_velocity_constraints", &KS::set_linear_velocity_constraints, "C"_a,
          "lower_bounds"_a, "upper_bounds"_a,
          "Replace user-defined linear velocity constraints.\n\nEnforces lower_bounds <= C @ dq "
          "<= upper_bounds.")
      .def("append_linear_velocity_constraints", &KS::append_linear_velocity_constraints, "C"_a,
           "lower_bounds"_a, "upper_bounds"_a, "Append user-defined linear velocity constraints.")
      .def("clear_linear_velocity_constraints", &KS::clear_linear_velocity_constraints,
           "Clear all user-defined linear velocity constraints.")
      .def("get_linear_velocity_constraint_rows", &KS::get_linear_velocity_constraint_rows,
           "Return active user-defined linear constraint row count.")
      .def("add_contact_frame", &KS::add_contact_frame, "frame_name"_a,
           "contact_type"_a = ContactType::RIGID_CONTACT,
           "Add a contact frame for contact-root Jacobian projection.\n\nPOINT_CONTACT "
           "constrains linear velocity only (3 rows).\nRIGID_CONTACT constrains full spatial "
           "velocity (6 rows).")
      .def("configure_contact_frames", &KS::configure_contact_frames, "frame_names"_a,
           "contact_type"_a = ContactType::RIGID_CONTACT,
           "Clear and configure multiple contact frames with a shared contact type.")
      .def("clear_contact_frames", &KS::clear_contact_frames,
           "Disable contact-root Jacobian projection.")
      .def("has_contact_frames", &KS::has_contact_frames,
           "Return true if contact-root projection is active.")
      .def("add_tight_frame_pose_constraint", &KS::add_tight_frame_pose_constraint, "frame_name"_a,
           "target_pose"_a, "position_epsilon"_a = 1e-05, "orientation_epsilon"_a = 0.0001,
           "axis_mask"_a = not_given, "Add a tight 6D frame pose epsilon-box constraint.")
      .def("clear_tight_frame_pose_constraints", &KS::clear_tight_frame_pose_constraints,
           "Clear all tight frame pose constraints.")
      .def("add_tight_point_constraint", &KS::add_tight_point_constraint, "frame_name"_a,
           "target_point"_a, "position_epsilon"_a = 1e-05, "axis_mask"_a = all_axes,
           "Add a tight 3D point epsilon-box constraint.")
      .def("clear_tight_point_constraints", &KS::clear_tight_point_constraints,
           "Clear all tight point constraints.");
}

// Collision debugging.
void bind_collision_debugging(nb::class_<KS> &cls) {
  // This is the default current_q of evaluate_collision_debug and evaluate_min_collision_distance:
  // a size-0 vector. evaluate_post_step_collision_distance gives current_q no default, so it must
  // always be passed.
  const Eigen::VectorXd not_given;
  // Results here go through nanobind's casters when each method returns, so the types they carry
  // must be registered by then. bind_kinematics_solver calls bind_collision_debug_info before it
  // creates this class. The Python names equal the member names throughout this group.
  cls.def("get_last_collision_debug", &KS::get_last_collision_debug,
          "Retrieve debug information for the closest active collision pair after the last "
          "solve, if available. When max_constraints > 1, use get_last_collision_debug_list() "
          "for all active pairs.")
      .def("get_last_collision_debug_list", &KS::get_last_collision_debug_list,
           "Retrieve debug information for all active collision constraint pairs after the last "
           "solve (one entry per constraint row). Safety-critical rows can exceed the nominal "
           "max_constraints budget. Returns an empty list when no collision constraint is "
           "configured or no solve has been performed.")
      .def("evaluate_collision_debug", &KS::evaluate_collision_debug, "current_q"_a = not_given,
           "Evaluate collisions at the provided configuration and return debug info "
           "(side-effect free).")
      .def("evaluate_post_step_collision_distance", &KS::evaluate_post_step_collision_distance,
           "current_q"_a,
           "Evaluate the scalar collision distance used by post-step safety checks. Prefers "
           "cached / targeted collision data before falling back to a global scan.")
      .def("get_last_post_step_collision_exact_distance_queries",
           &KS::get_last_post_step_collision_exact_distance_queries,
           "Return exact post-step collision queries from the latest outer position step.")
      .def("get_last_post_step_collision_motion_bound_culled_pairs",
           &KS::get_last_post_step_collision_motion_bound_culled_pairs,
           "Return post-step pair checks certified by cached rigid-body motion bounds in the "
           "latest outer position step.")
      .def("evaluate_min_collision_distance", &KS::evaluate_min_collision_distance,
           "current_q"_a = not_given,
           "Evaluate minimum collision distance at the given configuration. If current_q is "
           "empty, uses the current configuration.")
      .def("get_active_collision_pairs", &KS::get_active_collision_pairs,
           "Return the list of collision pairs currently considered by the solver.");
}

// The velocity box helper, the robot and task views, the repr.
void bind_velocity_box_and_views(nb::class_<KS> &cls) {
  // calculate_velocity_box_constraint takes five required arguments and two defaulted ones. The
  // defaults -1.0 and 0.01 are passed exactly as written whenever they are omitted, and the core
  // decides what they mean. The robot property's lambda returns the member by value, so the caster
  // receives a copy of it, not a reference into the solver.
  cls.def("calculate_velocity_box_constraint", &KS::calculate_velocity_box_constraint,
          "position_margin_lower"_a, "position_margin_upper"_a, "velocity_limit"_a,
          "acceleration_limit"_a, "dt"_a, "min_velocity_headroom"_a = -1.0,
          "headroom_activation_margin"_a = 0.01,
          "Compute velocity bounds from position/velocity/acceleration limits.")

      .def_prop_ro(
          "robot", [](const KS &solver) { return solver.robot; }, "Get the robot model")
      .def_prop_ro(
          "tasks",
          [](const KS &solver) -> const std::vector<std::shared_ptr<Task>> & {
            // The explicit const-reference return type keeps the vector from being copied before
            // the cast. The list caster then builds a new Python list on each read, so appending
            // to or removing from it never changes solver.tasks. Its elements are shared_ptr and
            // pass through the shared_ptr caster included at the top, so they are the solver's own
            // task objects, not copies.
            return solver.tasks;
          },
          "Get all tasks")
      .def("__repr__", &helpers::repr);
}

}  // namespace

// Registers, in order, what bind_collision_debug_info adds, then the ContactType enum, then the
// KinematicsSolver class with its members. The order matters because defaults such as
// ContactType::RIGID_CONTACT are cast as each def runs, so their types must exist first. TaskType
// and the option structs used as defaults come from elsewhere and must likewise be registered
// before this function is called.
void bind_kinematics_solver(nb::module_ &m) {
  // This runs first, so whatever it registers exists before any solver member is defined.
  bind_collision_debug_info(m);

  // The enum is registered on the module rather than nested in the class, so Python reaches
  // ContactType as a module attribute beside KinematicsSolver.
  nb::enum_<ContactType>(m, "ContactType")
      .value("POINT_CONTACT", ContactType::POINT_CONTACT)
      .value("RIGID_CONTACT", ContactType::RIGID_CONTACT);

  // This single class object is passed by reference to each bind_* step below, and every step adds
  // members to this one Python type.
  nb::class_<KS> cls(m, "KinematicsSolver",
                     "High-level kinematics solver providing simple API for IK problems");
  // The constructor takes the robot as std::shared_ptr, so through the shared_ptr caster the C++
  // solver and the Python robot object share the same model. The robot property reads it back from
  // the solver.
  cls.def(nb::init<std::shared_ptr<RobotModel>>(), "robot"_a,
          "Create a kinematics solver for the given robot model");
  // Members by concern, in the interface's order.
  bind_task_management(cls);
  // No Python name is defined in two groups, so moving a group call changes only definition order.
  // add_posture_task and solve_position_step have several forms each, but they stay within one
  // group, where their order decides which form is tried first.
  bind_velocity_solves(cls);
  bind_joint_limits(cls);
  bind_balance_constraints(cls);
  // This group casts PositionIKOptions() and PositionStepOptions() as defaults, so it fails at
  // import if those types are not yet registered on the module.
  bind_position_solves(cls);
  bind_runtime_configuration(cls);
  // This group's pair-list defaults are converted here, so the stl pair and vector casters must
  // stay included for import to succeed.
  bind_collision_avoidance(cls);
  bind_stall_handler(cls);
  bind_elastic_band(cls);
  bind_com_support_polygon(cls);
  bind_motion_constraints(cls);
  bind_collision_debugging(cls);
  // This comes last, so the robot and tasks views and __repr__ are added after every method;
  // running it earlier would change only definition order.
  bind_velocity_box_and_views(cls);
}

}  // namespace kivarno::bindings
