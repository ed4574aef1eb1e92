/*
 * Solver outcome records nest by inheritance: a PositionIKResult is a VelocitySolverResult, which
 * is a SolverResult, so code that reads only the base fields accepts any of the three.
 * SolveDiagnostics stands apart. It repeats the diagnostic fields of the two derived records by
 * value, plus an any_intervention flag, so it can be kept after the result is gone. Each status
 * defaults to INVALID_INPUT, and the advisory and lock-candidate metrics default to quiet NaN. A
 * record no solver has written therefore reads as a failure rather than as a success with zero
 * error.
 */
#pragma once

// Results of the solvers. SolverResult is filled by the compiled-in velocity
// QP solvers and by the core library's solvers; VelocitySolverResult and
// PositionIKResult by the core library's kinematics solver. Member order is
// part of the interface with the core library.

#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <Eigen/Core>

#include "core_interface/solver_enums.hpp"
#include "core_interface/task_enums.hpp"

namespace kivarno {

struct SolverResult {
  std::vector<double> solution;
  // Starts as INVALID_INPUT rather than SUCCESS, so a result returned before any status is
  // assigned does not read as a solved problem.
  SolverStatus status = SolverStatus::INVALID_INPUT;
  double computation_time_ms = 0.0;
  std::uint32_t iterations = 0;
  double final_error = 0.0;
  std::vector<double> task_scales;
  std::vector<double> task_errors;
  std::vector<TaskSolveMode> task_modes_effective;
  std::vector<bool> task_used_fallback;
  std::string status_message;
  // Defaults to 1, the condition number of a perfectly conditioned matrix, rather than 0, which no
  // matrix has.
  double condition_number = 1.0;
};

// Velocity-level result of the kinematics solver: the base outcome plus
// per-stage timings, collision counters and the advisor, layout, recovery and
// preferred-lock diagnostics.
struct VelocitySolverResult : SolverResult {
  std::vector<int> saturated_joints;
  bool limits_applied = false;
  Eigen::VectorXd joint_velocities;
  double pinocchio_kinematics_time_ms = 0.0;
  double collision_constraint_time_ms = 0.0;
  double task_update_time_ms = 0.0;
  double solver_computation_time_ms = 0.0;
  double constraint_setup_time_ms = 0.0;
  std::size_t collision_pairs_considered = 0;
  std::size_t collision_exact_distance_queries = 0;
  std::size_t collision_bound_culled_pairs = 0;
  bool collision_budget_exhausted = false;
  std::size_t collision_sphere_culled_pairs = 0;
  bool weighted_advisory_available = false;
  bool weighted_fallback_used = false;
  // Quiet NaN compares false with every number, so a threshold test such as "norm < limit" never
  // passes on a metric that was left at its default.
  double weighted_advisory_v_norm = std::numeric_limits<double>::quiet_NaN();
  double weighted_advisory_pos_task_error_norm = std::numeric_limits<double>::quiet_NaN();
  double weighted_advisory_ori_task_error_norm = std::numeric_limits<double>::quiet_NaN();
  double weighted_advisory_condition_number = std::numeric_limits<double>::quiet_NaN();
  double advisor_position_weight_scale_current = 1.0;
  bool advisor_scale_adapt_active = false;
  TaskLayout active_task_layout = TaskLayout::SPLIT;
  SolverRecoveryStage recovery_stage = SolverRecoveryStage::PRIORITIZED;
  double binding_score = 0.0;
  bool preferred_lock_attempted = false;
  bool preferred_lock_used = false;
  bool preferred_lock_fallback_used = false;
  // Defaults to INVALID_INPUT like the base status, so an unattempted lock candidate never reports
  // SUCCESS.
  SolverStatus preferred_lock_candidate_status = SolverStatus::INVALID_INPUT;
  double preferred_lock_candidate_position_error = std::numeric_limits<double>::quiet_NaN();
  double preferred_lock_candidate_orientation_error = std::numeric_limits<double>::quiet_NaN();
  double preferred_lock_candidate_step_norm = std::numeric_limits<double>::quiet_NaN();
  double preferred_lock_candidate_time_ms = 0.0;
};

// Outcome of a position-level solve or position step.
struct PositionIKResult : VelocitySolverResult {
  Eigen::VectorXd q_solution;
  // A homogeneous transform: rotation in the top-left 3x3 block, translation in the last column.
  // It is the identity until a solve writes it.
  Eigen::Matrix4d achieved_pose = Eigen::Matrix4d::Identity();
  double position_error = 0.0;
  double orientation_error = 0.0;
  // A separate int counter, distinct from the inherited unsigned iterations field; the two are
  // stored independently.
  int iterations_used = 0;
  std::vector<double> position_error_trace;
  std::vector<double> orientation_error_trace;
  int collision_rejection_count = 0;
  int stall_escape_count = 0;
  bool position_step_hold_active = false;
};

// Detached copy of the diagnostic fields of one PositionIKResult.
struct SolveDiagnostics {
  // The defaults match the PositionIKResult fields they mirror, so a default-constructed
  // SolveDiagnostics equals one copied from a default result, any_intervention aside.
  int collision_rejection_count = 0;
  int stall_escape_count = 0;
  double condition_number = 1.0;
  std::vector<double> task_scales;
  std::vector<bool> task_used_fallback;
  std::vector<TaskSolveMode> task_modes_effective;
  // The only field here with no counterpart in PositionIKResult: it is not copied, and it starts
  // false.
  bool any_intervention = false;
  bool weighted_advisory_available = false;
  bool weighted_fallback_used = false;
  double weighted_advisory_v_norm = std::numeric_limits<double>::quiet_NaN();
  double weighted_advisory_pos_task_error_norm = std::numeric_limits<double>::quiet_NaN();
  double weighted_advisory_ori_task_error_norm = std::numeric_limits<double>::quiet_NaN();
  double weighted_advisory_condition_number = std::numeric_limits<double>::quiet_NaN();
  double advisor_position_weight_scale_current = 1.0;
  bool advisor_scale_adapt_active = false;
  TaskLayout active_task_layout = TaskLayout::SPLIT;
  SolverRecoveryStage recovery_stage = SolverRecoveryStage::PRIORITIZED;
  double binding_score = 0.0;
  bool preferred_lock_attempted = false;
  bool preferred_lock_used = false;
  bool preferred_lock_fallback_used = false;
  SolverStatus preferred_lock_candidate_status = SolverStatus::INVALID_INPUT;
  double preferred_lock_candidate_position_error = std::numeric_limits<double>::quiet_NaN();
  double preferred_lock_candidate_orientation_error = std::numeric_limits<double>::quiet_NaN();
  double preferred_lock_candidate_step_norm = std::numeric_limits<double>::quiet_NaN();
  double preferred_lock_candidate_time_ms = 0.0;
};

}  // namespace kivarno
