// Python class KinematicsSolver over kivarno::KinematicsSolver, registered
// with its members in the interface's fixed order. Each method forwards to
// the core member of the same concern; the core checks sizes and names.

#include <nanobind/eigen/dense.h>
#include <nanobind/stl/pair.h>
#include <nanobind/stl/shared_ptr.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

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
using KS = KinematicsSolver;

// The name-only posture overload hands the core an empty joint list.
std::shared_ptr<PostureTask> add_posture_task_all_joints(KS &solver, const std::string &name) {
  return solver.add_posture_task(name, {});
}

}  // namespace

void bind_kinematics_solver(nb::module_ &m) {
  // Defaults are built once, here, and shared by every call that omits them.
  const Eigen::VectorXd not_given;
  const std::vector<int> no_indices;

  nb::class_<KS>(m, "KinematicsSolver",
                 "High-level kinematics solver providing simple API for IK problems")
      .def(nb::init<std::shared_ptr<RobotModel>>(), "robot"_a,
           "Create a kinematics solver for the given robot model")

      // Task management.
      .def("add_frame_task", &KS::add_frame_task, "name"_a, "frame_name"_a,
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

      .def("remove_task", &KS::remove_task, "name"_a, "Remove a task by name")
      .def("clear_tasks", &KS::clear_tasks, "Remove all tasks")
      .def("clear_all_target_velocities", &KS::clear_all_target_velocities,
           "Clear direct target velocities on all registered tasks.")
      .def("get_task", &KS::get_task, "name"_a, "Get a task by name")

      // Velocity solves.
      .def("solve_velocity", &KS::solve_velocity, "current_q"_a = not_given,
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
           "stall_recovery=True, enables automatic stall handler.")

      // Joint limits and metric.
      .def("enable_velocity_limits", &KS::enable_velocity_limits, "enable"_a,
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
           "Clear floating-base bounds (use unlimited bounds)")

      .def_rw("dt", &KS::dt, "Time step for velocity integration")

      // Runtime configuration and tuning.
      .def("set_tolerance", &KS::set_tolerance, "tolerance"_a,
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
           "Enable verbose logging for position IK iterations")

      .def("calculate_velocity_box_constraint", &KS::calculate_velocity_box_constraint,
           "position_margin_lower"_a, "position_margin_upper"_a, "velocity_limit"_a,
           "acceleration_limit"_a, "dt"_a, "min_velocity_headroom"_a = -1.0,
           "headroom_activation_margin"_a = 0.01,
           "Compute velocity bounds from position/velocity/acceleration limits.")

      .def_prop_ro(
          "robot", [](const KS &solver) { return solver.robot; }, "Get the robot model")
      .def_prop_ro(
          "tasks",
          [](const KS &solver) -> const std::vector<std::shared_ptr<Task>> & {
            return solver.tasks;
          },
          "Get all tasks")
      .def("__repr__", &helpers::repr);
}

}  // namespace kivarno::bindings
