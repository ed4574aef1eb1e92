/*
 * Holds the centre of mass at a target position. update caches the position and its 3-by-nv
 * Jacobian. write_error and write_jacobian fill caller buffers, and get_error and get_jacobian
 * wrap them in new ones. The constructor sets the target to the current position, so a new task
 * has zero error until a target is set.
 */
#include "core_interface/com_task.hpp"

#include <utility>

#include "core/shared/task_math.hpp"
#include "core_interface/robot_model.hpp"

namespace kivarno {

COMTask::COMTask(const std::string &name, std::shared_ptr<RobotModel> model, int priority,
                 double weight)
    : Task(name, priority, weight), model_(std::move(model)) {
  if (!model_) task_math::reject(name, "the robot model is missing");
  remember_model(*model_);
  COMTask::update(*model_);
  // The target is set after update, so it reads the position just computed.
  target_position_ = current_position_;
}

void COMTask::update(const RobotModel &model) {
  check_model(model, *model_);
  current_position_ = model.get_com_position();
  // The buffer is only resized when the shape changes, so repeated updates reuse it.
  if (com_jacobian_.rows() != 3 || com_jacobian_.cols() != model.nv())
    com_jacobian_.resize(3, model.nv());
  model.write_com_jacobian(com_jacobian_);
}

Eigen::VectorXd COMTask::get_error() const {
  Eigen::VectorXd error(3);
  COMTask::write_error(error);
  return error;
}

Eigen::MatrixXd COMTask::get_jacobian() const {
  Eigen::MatrixXd jacobian(3, com_jacobian_.cols());
  COMTask::write_jacobian(jacobian);
  return jacobian;
}

void COMTask::write_error(Eigen::Ref<Eigen::VectorXd> error) const {
  error = target_position_ - current_position_;
  for (int i = 0; i < 3; ++i) {
    // Only an entry of exactly 0 drops an axis, and any other value keeps the row unscaled.
    if (position_mask_[i] == 0.0) error[i] = 0.0;
  }
}

void COMTask::write_jacobian(Eigen::Ref<Eigen::MatrixXd> jacobian) const {
  jacobian = com_jacobian_;
  for (int i = 0; i < 3; ++i) {
    if (position_mask_[i] == 0.0) jacobian.row(i).setZero();
  }
  // Columns of excluded joints are zeroed after the masked rows.
  zero_excluded_columns(jacobian);
}

void COMTask::setTargetPosition(const Eigen::Vector3d &position) {
  task_math::require_finite(position, name(), "target centre-of-mass position");
  target_position_ = position;
}

}  // namespace kivarno
