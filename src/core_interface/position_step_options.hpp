/*
 * A plain aggregate of step options with defaults and no checks of its own. The only nested type
 * is TorsoPoseConstraintOptions, the same struct that solve_position's options hold. Zero and
 * negative defaults are left to the solver to read. Any change to member order or types changes
 * what the core library reads through its const reference.
 */
#pragma once

// Options of KinematicsSolver::solve_position_step. Shared with the core
// library by const reference: member order and types are its interface.

#include <cstdint>
#include <string>
#include <vector>

#include <Eigen/Core>

#include "core_interface/position_ik_options.hpp"
#include "core_interface/task_enums.hpp"

namespace kivarno {

struct PositionStepOptions {
  double position_gain = 1.0;
  double orientation_gain = 1.0;
  int max_steps = 1;
  double dt = -1.0;  // <= 0 uses the solver's dt
  Eigen::VectorXd current_joint_velocity;
  double max_linear_speed = 0.0;
  double max_angular_speed = 0.0;
  double max_configuration_step_norm = 0.0;
  std::string continuity_reference_frame;
  std::int64_t continuity_command_revision = -1;
  // Same type as PositionIKOptions::torso_constraint, so one torso setup serves both kinds of
  // solve.
  TorsoPoseConstraintOptions torso_constraint;
  std::vector<int> excluded_joint_indices;
  std::vector<int> locked_joint_indices;
  std::vector<int> integration_zero_velocity_indices;
  bool stall_recovery = false;
  bool elastic_band = false;
  bool limit_change_from_seed = false;
  int no_progress_max_steps = 0;
  double no_progress_error_tolerance = 1e-8;
  double no_progress_dq_norm_tolerance = 1e-8;
  bool adaptive_dt = false;
  double adaptive_dt_max_scale = 5.0;
  double adaptive_dt_reference_distance = 0.05;
  TaskSolveMode primary_solve_mode = TaskSolveMode::SCALE;
  bool primary_allow_min_error_fallback = false;
  std::vector<int> preferred_locked_joint_indices;
  TaskSolveMode preferred_lock_solve_mode = TaskSolveMode::MIN_ERROR;
  double preferred_lock_tracking_tolerance = 0.035;
  double preferred_lock_orientation_tolerance = 0.25;
  double preferred_lock_max_step_norm = 0.35;
  double preferred_lock_min_error_reduction_ratio = 0.02;
};

}  // namespace kivarno
