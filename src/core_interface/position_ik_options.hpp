#pragma once

// Options of position-level IK. The core library receives them by const
// reference, so member order and member types are part of its interface.

#include <optional>
#include <string>
#include <vector>

#include <Eigen/Core>

#include "core_interface/task_enums.hpp"

namespace kivarno {

// Minimum velocity headroom kept away from nearby limits.
struct VelocityBoxHeadroomPolicy {
  bool enabled = false;
  double fraction = 0.1;
  double activation_margin = 0.01;
};

// Torso orientation objective and 6D torso pose bounds ([x, y, z, rx, ry, rz]).
struct TorsoPoseConstraintOptions {
  bool enabled = false;
  std::string frame_name;
  std::optional<Eigen::Matrix3d> target_orientation;
  Eigen::Vector3d orientation_mask = Eigen::Vector3d(1.0, 1.0, 0.0);
  double orientation_gain = 1.0;
  std::optional<Eigen::Matrix4d> pose_bounds_reference_pose;
  std::optional<Eigen::VectorXd> pose_lower_bounds;
  std::optional<Eigen::VectorXd> pose_upper_bounds;
  Eigen::VectorXd pose_axis_mask = Eigen::VectorXd::Ones(6);
  Eigen::VectorXd velocity_limits = Eigen::VectorXd::Constant(6, 0.5);
  Eigen::VectorXd acceleration_limits = Eigen::VectorXd::Ones(6);
  VelocityBoxHeadroomPolicy velocity_box_headroom;
  // Deprecated aliases kept as members of their own; they do not mirror
  // velocity_box_headroom.
  bool pose_bound_softening_enabled = false;
  double pose_bound_softening_fraction = 0.1;
};

// Options of KinematicsSolver::solve_position and solve_position_in_tcp.
struct PositionIKOptions {
  double position_tolerance = 0.001;
  double orientation_tolerance = 0.001;
  int max_iterations = 100;
  double dt = 0.01;
  double stagnation_tolerance = 1e-6;
  int stagnation_iterations = 5;
  bool classify_stagnation_as_no_progress = true;
  bool limit_change_from_seed = false;
  std::optional<Eigen::VectorXd> nullspace_bias;
  double nullspace_gain = 0.1;
  std::vector<int> nullspace_active_joints;
  std::optional<Eigen::VectorXd> nullspace_joint_weights;
  TorsoPoseConstraintOptions torso_constraint;
  double max_linear_step = 0.3;
  double max_angular_step = 0.3;
  double position_gain = 1.0;
  double orientation_gain = 1.0;
  TaskSolveMode primary_solve_mode = TaskSolveMode::SCALE;
  bool primary_allow_min_error_fallback = false;
  std::vector<int> excluded_joint_indices;
  bool stall_recovery = false;
};

}  // namespace kivarno
