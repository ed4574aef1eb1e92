#pragma once

// Balance constraint state of the kinematics solver, read and written by
// kinematics_solver_balance.cpp only, and the evaluation record it returns.

#include <cstddef>
#include <string>

#include <Eigen/Core>

#include "core_interface/solver_enums.hpp"

namespace kivarno {

// Result of a support-polygon constraint evaluation (capture point or
// velocity ZMP).
struct SupportConstraintEvaluation {
  SolverStatus status = SolverStatus::SUCCESS;
  std::string message;
  Eigen::Vector2d point = Eigen::Vector2d::Zero();
  Eigen::VectorXd slacks;
  double force_z = 0.0;
};

// A convex support polygon as half-planes normals * p <= offsets in the xy
// plane of its frame (outward unit normals, one per edge), the offsets
// already shrunk by the margin.
struct SupportRegion {
  Eigen::MatrixXd normals;  // N x 2
  Eigen::VectorXd offsets;
  double inradius = 0.0;  // of the given polygon, from its centroid
  std::string frame = "world";
  bool world = true;
  std::size_t frame_id = 0;
};

// Balance constraints: centroidal momentum bounds, capture point, velocity
// ZMP and the CoM support polygon (balance source file).
struct BalanceConstraints {
  Eigen::VectorXd momentum_lower;
  Eigen::VectorXd momentum_upper;
  Eigen::VectorXd momentum_axis_mask;
  bool momentum_bounds_enabled = false;

  bool capture_point_enabled = false;
  SupportRegion capture_point;
  double capture_point_height = -1.0;
  double capture_point_omega = -1.0;
  double capture_point_gravity_z = -9.81;

  bool velocity_zmp_enabled = false;
  SupportRegion velocity_zmp;
  double velocity_zmp_fz_min = 1.0;
  double velocity_zmp_gravity_z = -9.81;

  bool com_enabled = false;
  SupportRegion com;
  double com_vel_max = 0.4;
  double com_acc_max = 0.1;
  bool com_use_acceleration_limits = true;
  double com_proximity_threshold = 0.0;
};

}  // namespace kivarno
