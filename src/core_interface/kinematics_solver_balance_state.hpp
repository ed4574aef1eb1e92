#pragma once

// Balance constraint state of the kinematics solver, read and written by
// kinematics_solver_balance.cpp only, and the evaluation record it returns.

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

// Balance constraints: centroidal momentum bounds, capture point, velocity
// ZMP and the CoM support polygon (balance source file).
struct BalanceConstraints {
  Eigen::VectorXd momentum_lower;
  Eigen::VectorXd momentum_upper;
  Eigen::VectorXd momentum_axis_mask;
  bool momentum_bounds_enabled = false;

  bool capture_point_enabled = false;
  Eigen::MatrixXd capture_point_polygon;
  double capture_point_margin = 0.0;
  std::string capture_point_frame = "world";
  double capture_point_height = -1.0;
  double capture_point_omega = -1.0;
  double capture_point_gravity_z = -9.81;

  bool velocity_zmp_enabled = false;
  Eigen::MatrixXd velocity_zmp_polygon;
  double velocity_zmp_margin = 0.0;
  std::string velocity_zmp_frame = "world";
  double velocity_zmp_fz_min = 1.0;
  double velocity_zmp_gravity_z = -9.81;

  bool com_enabled = false;
  Eigen::MatrixXd com_polygon;
  double com_margin = 0.0;
  std::string com_frame = "world";
  double com_vel_max = 0.4;
  double com_acc_max = 0.1;
  bool com_use_acceleration_limits = true;
  double com_proximity_fraction = 0.0;
  double com_proximity_threshold = 0.0;
};

}  // namespace kivarno
