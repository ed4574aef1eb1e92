/*
 * Drives one scalar joint of a shared robot model toward a finite target value. Each constructor
 * settles a velocity index, then resolve_joint caches the joint's configuration index and size,
 * builds a constant 1 x nv Jacobian and reads the current value. update and record_configuration
 * refresh only that cached value, which get_error compares with the target while get_jacobian
 * hands out the fixed row.
 */
#include "core_interface/joint_task.hpp"

#include <cmath>
#include <string>
#include <utility>

#include "core/shared/task_math.hpp"
#include "core_interface/robot_model.hpp"

namespace kivarno {

namespace {

// Rejects NaN and both infinities, naming the task in the message.
void require_finite_target(double value, const std::string &task) {
  if (!std::isfinite(value))
    task_math::reject(task, "the target value must be finite, got " + std::to_string(value));
}

}  // namespace

JointTask::JointTask(const std::string &name, std::shared_ptr<RobotModel> model,
                     const std::string &joint_name, double target_value, int priority,
                     double weight)
    : Task(name, priority, weight), model_(std::move(model)), target_value_(target_value) {
  if (!model_) task_math::reject(name, "the robot model is missing");
  require_finite_target(target_value, name);
  // The named joint is reduced to its velocity index here; the index constructor stores its index
  // as given and leaves the check to resolve_joint.
  joint_index_ =
      task_math::scalar_joint_named(model_->pinocchio_model(), joint_name, name).velocity_index;
  resolve_joint();
}

JointTask::JointTask(const std::string &name, std::shared_ptr<RobotModel> model, int joint_index,
                     double target_value, int priority, double weight)
    : Task(name, priority, weight),
      model_(std::move(model)),
      joint_index_(joint_index),
      target_value_(target_value) {
  if (!model_) task_math::reject(name, "the robot model is missing");
  require_finite_target(target_value, name);
  resolve_joint();
}

void JointTask::resolve_joint() {
  const task_math::ScalarJoint joint =
      task_math::scalar_joint_at(model_->pinocchio_model(), joint_index_, name());
  config_index_ = joint.config_index;
  config_size_ = joint.config_size;
  jacobian_ = Eigen::MatrixXd::Zero(1, model_->nv());
  // The joint's value moves one for one with its own velocity variable, so this row is fixed and
  // update never rebuilds it.
  jacobian_(0, joint_index_) = 1.0;
  remember_model(*model_);
  JointTask::update(*model_);
}

void JointTask::update(const RobotModel &model) {
  check_model(model, *model_);
  const task_math::ScalarJoint joint{joint_index_, config_index_, config_size_};
  current_value_ = task_math::joint_value(joint, model.get_current_configuration());
}

// Unlike update, takes q directly and skips check_model.
void JointTask::record_configuration(const Eigen::VectorXd &q) {
  const task_math::ScalarJoint joint{joint_index_, config_index_, config_size_};
  current_value_ = task_math::joint_value(joint, q);
}

Eigen::VectorXd JointTask::get_error() const {
  // setTargetValue() stores any value; a non-finite one is refused here,
  // where every solver reads it, instead of coming back as a NaN error.
  require_finite_target(target_value_, name());
  const task_math::ScalarJoint joint{joint_index_, config_index_, config_size_};
  return Eigen::VectorXd::Constant(1, task_math::joint_error(joint, target_value_, current_value_));
}

Eigen::MatrixXd JointTask::get_jacobian() const {
  // Copied so zeroing excluded columns never touches the cached row.
  Eigen::MatrixXd jacobian = jacobian_;
  zero_excluded_columns(jacobian);
  return jacobian;
}

}  // namespace kivarno
