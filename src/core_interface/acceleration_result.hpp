/*
 * Declares what solve and solve_with_velocity_collision return and what capabilities reports. The
 * result extends SolverResult with timings, the motion, saturation lists, per-task and per-family
 * diagnostics, and collision counters. The capability record lists features as flags that all
 * start false.
 */
#pragma once

// Outcome of one acceleration solve, and what the acceleration solver
// supports. Member order is part of the core library's interface.

#include <cstddef>
#include <vector>

#include <Eigen/Core>

#include "core_interface/acceleration_diagnostics.hpp"
#include "core_interface/solver_result.hpp"

namespace kivarno {

struct AccelerationSolverResult : SolverResult {
  double preprocessing_time_ms = 0.0;
  double backend_computation_time_ms = 0.0;
  double postprocessing_time_ms = 0.0;
  // Holds ddq. A result for bad input carries no motion, so this vector and the next two are then
  // empty.
  Eigen::VectorXd joint_accelerations;
  // Holds dq + dt ddq, from which q_solution follows by the semi-implicit step.
  Eigen::VectorXd joint_velocities_next;
  Eigen::VectorXd q_solution;
  bool acceleration_limits_applied = false;
  bool state_box_task_fallback_applied = false;
  std::vector<int> saturated_acceleration_indices;
  std::vector<int> saturated_velocity_indices;
  // Lists joints that cannot stop before a position limit when braking at their acceleration
  // limit. They brake at that limit, and the message says how far past it they come to rest.
  std::vector<int> saturated_position_indices;
  // Holds RNEA(q, dq, ddq), the torques that effort limits bound.
  Eigen::VectorXd predicted_torques;
  bool effort_limits_applied = false;
  std::vector<int> saturated_effort_indices;
  // Has one entry per task, in the order the tasks were added; inactive tasks report scale 1.
  std::vector<AccelerationTaskDiagnostics> task_diagnostics;
  AccelerationAllocationDiagnostics allocation_diagnostics;
  std::vector<CentroidalMomentumRateDiagnostics> centroidal_momentum_rate_diagnostics;
  std::vector<CapturePointAccelerationDiagnostics> capture_point_diagnostics;
  std::vector<ZmpAccelerationDiagnostics> zmp_diagnostics;
  // The flags and counters from here to collision_lift_row_exact_queries describe the lift and
  // step validation of solve_with_velocity_collision, which samples the pairs at
  // validation_substeps substeps.
  bool velocity_collision_lift_applied = false;
  bool collision_endpoint_validated = false;
  // Set when no validation sample falls below min(the kinematics solver's minimum distance, the
  // distance at q) - 1e-4 m.
  bool collision_step_certified = false;
  std::size_t collision_validation_samples = 0;
  std::size_t collision_validation_allowed_pairs = 0;
  std::size_t collision_validation_pairs_checked = 0;
  std::size_t collision_validation_exact_queries = 0;
  std::size_t collision_validation_initial_exact_queries = 0;
  std::size_t collision_validation_sample_exact_queries = 0;
  std::size_t collision_validation_conservative_checks = 0;
  std::size_t collision_validation_conservative_certified_pairs = 0;
  std::size_t collision_validation_kinematics_updates = 0;
  std::size_t collision_validation_geometry_updates = 0;
  bool collision_validation_initial_certificate_reused = false;
  std::size_t collision_lift_pairs_considered = 0;
  std::size_t collision_lift_row_pairs = 0;
  std::size_t collision_lift_row_exact_queries = 0;
  bool native_collision_constraint_applied = false;
  std::vector<AccelerationAnalyticCollisionPairDiagnostics> native_collision_diagnostics;
  std::size_t native_collision_pair_evaluations = 0;
  std::size_t native_collision_path_visited_nodes = 0;
  std::size_t native_collision_certified_intervals = 0;
};

struct AccelerationSolverCapabilities {
  // capabilities() is static, so support can be checked before a solver is built.
  bool supports_fixed_base_scalar_joints = false;
  bool supports_floating_base = false;
  bool supports_scale_elastic = false;
  bool supports_collision_constraints = false;
  bool supports_analytic_sphere_collision_constraints = false;
  bool supports_effort_constraints = false;
  bool supports_fixed_base_contact_kinematics = false;
  bool supports_tight_point_constraints = false;
  bool supports_tight_frame_pose_constraints = false;
  bool supports_relative_pose_constraints = false;
  bool supports_torso_pose_bound_constraints = false;
  bool supports_com_support_polygon_constraints = false;
  bool supports_fixed_base_capture_point_constraints = false;
  bool supports_fixed_base_zmp_constraints = false;
  bool supports_fixed_base_centroidal_momentum_rate_objective = false;
  bool supports_fixed_base_centroidal_momentum_rate_bounds = false;
  bool supports_floating_base_centroidal_momentum_rate = false;
  bool supports_velocity_collision_lift = false;
  bool supports_dynamic_contact = false;
  bool supports_dynamic_balance = false;
};

}  // namespace kivarno
