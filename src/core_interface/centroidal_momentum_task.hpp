#pragma once

// CentroidalMomentumTask: drives the centroidal momentum h = Ag(q) v,
// [linear; angular] about the centre of mass, towards a target. It is a
// velocity-level task: its error is h_target - Ag(q) v for the model's
// current (q, v) and its Jacobian is Ag(q) = -de/dv, so a velocity solve
// Ag qdot = h_target tracks the target momentum. The target starts at zero.
// Axis mask entries: nonzero = selected.

#include <memory>
#include <string>

#include <Eigen/Core>

#include "core_interface/task.hpp"

namespace kivarno {

class CentroidalMomentumTask : public Task {
 public:
  using Vector6 = Eigen::Matrix<double, 6, 1>;

  CentroidalMomentumTask(const std::string &name, std::shared_ptr<RobotModel> model,
                         int priority = 0, double weight = 1.0);

  void update(const RobotModel &model) override;
  Eigen::VectorXd get_error() const override;
  Eigen::MatrixXd get_jacobian() const override;
  int get_dimension() const override { return 6; }
  TaskType get_type() const override { return TaskType::CENTROIDAL_MOMENTUM; }

  // Non-finite values throw std::invalid_argument.
  void setTargetMomentum(const Vector6 &momentum);
  void setAxisMask(const Vector6 &mask);

  const std::shared_ptr<RobotModel> &model() const { return model_; }
  const Vector6 &target_momentum() const { return target_momentum_; }
  Vector6 &target_momentum() { return target_momentum_; }
  const Vector6 &axis_mask() const { return axis_mask_; }
  Vector6 &axis_mask() { return axis_mask_; }

 private:
  std::shared_ptr<RobotModel> model_;
  Vector6 target_momentum_ = Vector6::Zero();
  // Momentum at the last update.
  Vector6 current_momentum_ = Vector6::Zero();
  Vector6 axis_mask_ = Vector6::Ones();
  // Centroidal momentum matrix at the last update.
  Eigen::MatrixXd momentum_matrix_;
};

}  // namespace kivarno
