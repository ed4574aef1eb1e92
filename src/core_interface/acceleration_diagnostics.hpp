#pragma once

// What one acceleration solve reports, per task and per constraint family.
// Filled by the solver only.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <Eigen/Core>

#include "core_interface/task_enums.hpp"

namespace kivarno {

enum class AccelerationCollisionRegime : std::int32_t {
  UNKNOWN = 0,
  STRICT_INTERIOR = 1,
  EXACT_FLOOR = 2,
  BELOW_LIMIT_RECOVERY = 3,
};

// Task-space quantities of one task, in its rows:
//   reference_acceleration  the task acceleration asked for,
//   jacobian_bias           dJ dq, the task acceleration at ddq = 0,
//   achieved_acceleration   J ddq + dJ dq,
//   residual                reference - achieved.
struct AccelerationTaskDiagnostics {
  std::string task_name;
  Eigen::VectorXd reference_acceleration;
  Eigen::VectorXd jacobian_bias;
  Eigen::VectorXd achieved_acceleration;
  Eigen::VectorXd residual;
  double scale = 1.0;
  TaskSolveMode effective_mode = TaskSolveMode::SCALE;
  bool used_min_error_fallback = false;
};

struct AccelerationAllocationDiagnostics {
  bool applied = false;
  Eigen::VectorXd physical_metric_diagonal;
  Eigen::VectorXd reference_acceleration;
  // sqrt(metric) * (ddq - reference), per joint.
  Eigen::VectorXd weighted_physical_residual;
  // Half the squared norm of that residual.
  double objective_value = 0.0;
};

struct CentroidalMomentumRateDiagnostics {
  std::string source_id;
  Eigen::VectorXd target_momentum;
  Eigen::VectorXd reference_momentum_rate;
  Eigen::VectorXd current_momentum;
  Eigen::VectorXd bias_momentum_rate;
  Eigen::VectorXd achieved_momentum_rate;
  Eigen::VectorXd residual;
  std::vector<bool> selected_axes;
  double scale = 1.0;
  TaskSolveMode effective_mode = TaskSolveMode::SCALE;
  bool used_min_error_fallback = false;
};

struct CapturePointAccelerationDiagnostics {
  std::string source_id;
  Eigen::Vector2d predicted_point_xy = Eigen::Vector2d::Zero();
  Eigen::VectorXd half_plane_slacks;
  double min_slack = 0.0;
  double frozen_omega = 0.0;
  bool postvalidated = false;
};

struct ZmpAccelerationDiagnostics {
  std::string source_id;
  Eigen::Vector2d predicted_point_xy = Eigen::Vector2d::Zero();
  Eigen::VectorXd half_plane_slacks;
  double min_slack = 0.0;
  double force_z = 0.0;
  bool postvalidated = false;
};

struct AccelerationAnalyticCollisionPairDiagnostics {
  std::size_t pair_index = 0;
  std::string pair_key;
  std::string object_a;
  std::string object_b;
  AccelerationCollisionRegime regime = AccelerationCollisionRegime::UNKNOWN;
  double minimum_distance = 0.0;
  double current_signed_distance = 0.0;
  double current_signed_distance_lower_bound = 0.0;
  double current_signed_distance_upper_bound = 0.0;
  double current_rate_lower_bound = 0.0;
  double current_rate_upper_bound = 0.0;
  double endpoint_signed_distance_lower_bound = 0.0;
  double lowest_path_signed_distance_lower_bound = 0.0;
  bool state_rate_shaping_active = false;
  bool braking_witness_required = false;
  bool step_certified = false;
};

}  // namespace kivarno
