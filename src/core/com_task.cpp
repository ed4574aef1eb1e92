/*
 * Keeps a centre-of-mass task: update copies the model's CoM position and CoM Jacobian into the
 * task. get_error returns target minus current, and get_jacobian returns the stored Jacobian. Both
 * scale their rows by the selection built from position_mask_, and the Jacobian also passes
 * through zero_excluded_columns.
 */
#include "core_interface/com_task.hpp"

#include <utility>

#include "core/task_math.hpp"
#include "core_interface/robot_model.hpp"

namespace kivarno {

COMTask::COMTask(const std::string &name, std::shared_ptr<RobotModel> model, int priority,
                 double weight)
    : Task(name, priority, weight), model_(std::move(model)) {
  if (!model_) task_math::reject(name, "the robot model is missing");
  remember_model(*model_);
  COMTask::update(*model_);
  // The target copies the position update has just read, so a new task has zero error until
  // setTargetPosition moves it.
  target_position_ = current_position_;
}

void COMTask::update(const RobotModel &model) {
  check_model(model, *model_);
  current_position_ = model.get_com_position();
  com_jacobian_ = model.get_com_jacobian();
}

Eigen::VectorXd COMTask::get_error() const {
  Eigen::VectorXd error = target_position_ - current_position_;
  task_math::scale_rows(error, task_math::selection_from_mask(position_mask_));
  return error;
}

Eigen::MatrixXd COMTask::get_jacobian() const {
  Eigen::MatrixXd jacobian = com_jacobian_;
  task_math::scale_rows(jacobian, task_math::selection_from_mask(position_mask_));
  zero_excluded_columns(jacobian);
  return jacobian;
}

void COMTask::setTargetPosition(const Eigen::Vector3d &position) {
  task_math::require_finite(position, name(), "target centre-of-mass position");
  target_position_ = position;
}

}  // namespace kivarno
