/*
 * Turns the centroidal momentum into a six-row task. update takes the momentum matrix at the
 * model's current configuration and velocity and multiplies it by that velocity. The error is
 * target minus current momentum and the Jacobian is the matrix itself, both scaled row by row by
 * the same selection built from the axis mask.
 */
#include "core_interface/centroidal_momentum_task.hpp"

#include <utility>

#include "core/shared/task_math.hpp"
#include "core_interface/robot_model.hpp"

namespace kivarno {

CentroidalMomentumTask::CentroidalMomentumTask(const std::string &name,
                                               std::shared_ptr<RobotModel> model, int priority,
                                               double weight)
    : Task(name, priority, weight), model_(std::move(model)) {
  if (!model_) task_math::reject(name, "the robot model is missing");
  remember_model(*model_);
  CentroidalMomentumTask::update(*model_);
}

void CentroidalMomentumTask::update(const RobotModel &model) {
  check_model(model, *model_);
  // Ag(q) and h = Ag(q) v of the current state, computed together.
  const Eigen::VectorXd &q = model.get_current_configuration();
  const Eigen::VectorXd &v = model.get_current_velocity();
  // Because h = Ag v is linear in v, Ag also serves as the task Jacobian.
  momentum_matrix_ = model.compute_centroidal_momentum_matrix(q, v);
  current_momentum_ = momentum_matrix_ * v;
}

Eigen::VectorXd CentroidalMomentumTask::get_error() const {
  Eigen::VectorXd error = target_momentum_ - current_momentum_;
  // Error and Jacobian get the same row scaling, so each masked axis stays consistent between
  // them.
  task_math::scale_rows(error, task_math::selection_from_mask(axis_mask_));
  return error;
}

Eigen::MatrixXd CentroidalMomentumTask::get_jacobian() const {
  Eigen::MatrixXd jacobian = momentum_matrix_;
  task_math::scale_rows(jacobian, task_math::selection_from_mask(axis_mask_));
  zero_excluded_columns(jacobian);
  return jacobian;
}

void CentroidalMomentumTask::setTargetMomentum(const Vector6 &momentum) {
  task_math::require_finite(momentum, name(), "target momentum");
  target_momentum_ = momentum;
}

void CentroidalMomentumTask::setAxisMask(const Vector6 &mask) {
  // Only finiteness is checked here, and how entries scale rows is left to selection_from_mask.
  task_math::require_finite(mask, name(), "axis mask");
  axis_mask_ = mask;
}

}  // namespace kivarno
