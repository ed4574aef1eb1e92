#pragma once

// JointLimitAvoidanceTask: pushes joints out of a band of width
// activation_margin next to their position limits, smoothly.
//
// One row per controlled joint. With l, u the joint's limits, m the margin,
// d_l = max(0, l + m - q) and d_u = max(0, q - (u - m)) the depths inside the
// two bands, the error is e = (d_l^2 - d_u^2) / m: 0 away from the limits, m
// on a limit, positive near the lower limit (move up) and negative near the
// upper one. The Jacobian row holds -de/dq = 2 (d_l + d_u) / m in the joint's
// column: both are continuous, so the push starts smoothly at the band edge.
// A joint without finite limits gives a zero row.
//
// The controlled joint indices are velocity-space indices of joints with one
// configuration and one velocity variable (revolute, prismatic); an empty list
// means all such joints.

#include <memory>
#include <string>
#include <vector>

#include <Eigen/Core>

#include "core_interface/task.hpp"

namespace kivarno {

class JointLimitAvoidanceTask : public Task {
 public:
  static constexpr double kDefaultActivationMargin = 0.1;

  JointLimitAvoidanceTask(const std::string &name, std::shared_ptr<RobotModel> model,
                          const std::vector<int> &controlled_joint_indices = {},
                          int priority = 10, double weight = 0.01);

  void update(const RobotModel &model) override;
  Eigen::VectorXd get_error() const override;
  Eigen::MatrixXd get_jacobian() const override;
  int get_dimension() const override { return static_cast<int>(effective_indices_.size()); }
  TaskType get_type() const override { return TaskType::POSTURE; }

  void setControlledJointIndices(const std::vector<int> &indices);
  // Must be positive and finite (joint configuration units).
  void setActivationMargin(double activation_margin);

  const std::shared_ptr<RobotModel> &model() const { return model_; }
  const std::vector<int> &controlled_joint_indices() const { return controlled_joint_indices_; }
  double activation_margin() const { return activation_margin_; }

 private:
  std::shared_ptr<RobotModel> model_;
  std::vector<int> controlled_joint_indices_;
  // The controlled list with an empty list spelled out.
  std::vector<int> effective_indices_;
  double activation_margin_ = kDefaultActivationMargin;
  // Values and limits (lower; upper) of the controlled joints at the last
  // update.
  Eigen::VectorXd current_values_;
  Eigen::MatrixXd limits_;
};

}  // namespace kivarno
