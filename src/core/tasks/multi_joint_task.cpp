/*
 * Drives a list of scalar joints toward per-joint targets, one error row and one Jacobian row per
 * joint, each row scaled by a non-negative joint weight. The constructors collect velocity
 * indices, given or looked up by joint name, and resolve_joints validates them, caches each
 * joint's configuration index and size, builds a constant selection Jacobian, sets all weights to
 * one and reads the current values. Those values become the first targets, so a task built without
 * targets starts at zero error.
 */
#include "core_interface/multi_joint_task.hpp"

#include <stdexcept>
#include <unordered_set>
#include <utility>

#include "core/shared/task_math.hpp"
#include "core_interface/robot_model.hpp"

namespace kivarno {

MultiJointTask::MultiJointTask(const std::string &name, std::shared_ptr<RobotModel> model,
                               const std::vector<int> &joint_indices,
                               const Eigen::VectorXd &target_values, int priority, double weight)
    : Task(name, priority, weight), model_(std::move(model)), joint_indices_(joint_indices) {
  if (!model_) task_math::reject(name, "the robot model is missing");
  resolve_joints();
  // An empty target vector keeps the current values as targets; any other length must match the
  // joint count.
  if (target_values.size() != 0) setTargetValues(target_values);
}

MultiJointTask::MultiJointTask(const std::string &name, std::shared_ptr<RobotModel> model,
                               const std::vector<std::string> &joint_names,
                               const Eigen::VectorXd &target_values, int priority, double weight)
    : Task(name, priority, weight), model_(std::move(model)) {
  if (!model_) task_math::reject(name, "the robot model is missing");
  for (const std::string &joint_name : joint_names)
    joint_indices_.push_back(
        task_math::scalar_joint_named(model_->pinocchio_model(), joint_name, name)
            .velocity_index);
  resolve_joints();
  if (target_values.size() != 0) setTargetValues(target_values);
}

void MultiJointTask::resolve_joints() {
  const pinocchio::Model &kinematics = model_->pinocchio_model();
  task_math::require_velocity_indices(joint_indices_, kinematics, name());
  const auto joints = static_cast<Eigen::Index>(joint_indices_.size());
  jacobian_ = Eigen::MatrixXd::Zero(joints, model_->nv());
  for (Eigen::Index row = 0; row < joints; ++row) {
    const task_math::ScalarJoint joint =
        task_math::scalar_joint_at(kinematics, joint_indices_[row], name());
    // resolve_joints runs only from a constructor, so these caches start empty and end with one
    // entry per joint.
    config_indices_.push_back(joint.config_index);
    config_sizes_.push_back(joint.config_size);
    jacobian_(row, joint.velocity_index) = 1.0;
  }
  joint_weights_ = Eigen::VectorXd::Ones(joints);
  remember_model(*model_);
  MultiJointTask::update(*model_);
  // Also fixes the length of target_values_ to the joint count, which later size checks compare
  // against.
  target_values_ = current_values_;
}

void MultiJointTask::update(const RobotModel &model) {
  check_model(model, *model_);
  const Eigen::VectorXd &q = model.get_current_configuration();
  current_values_.resize(static_cast<Eigen::Index>(joint_indices_.size()));
  for (std::size_t k = 0; k < joint_indices_.size(); ++k)
    current_values_[static_cast<Eigen::Index>(k)] = task_math::joint_value(
        {joint_indices_[k], config_indices_[k], config_sizes_[k]}, q);
}

Eigen::VectorXd MultiJointTask::get_error() const {
  Eigen::VectorXd error(static_cast<Eigen::Index>(joint_indices_.size()));
  for (std::size_t k = 0; k < joint_indices_.size(); ++k) {
    const auto row = static_cast<Eigen::Index>(k);
    error[row] = task_math::joint_error({joint_indices_[k], config_indices_[k], config_sizes_[k]},
                                        target_values_[row], current_values_[row]);
  }
  // The weight scales error and Jacobian rows alike: weight 0.5 turns an error of 0.4 into 0.2 and
  // that row's 1 into 0.5, and weight 0 silences the joint.
  task_math::scale_rows(error, joint_weights_);
  return error;
}

Eigen::MatrixXd MultiJointTask::get_jacobian() const {
  Eigen::MatrixXd jacobian = jacobian_;
  task_math::scale_rows(jacobian, joint_weights_);
  zero_excluded_columns(jacobian);
  return jacobian;
}

void MultiJointTask::setTargetValues(const Eigen::VectorXd &values) {
  // The length must equal the joint count, and every value must be finite.
  task_math::require_size(values.size(), target_values_.size(), name(), "target values");
  task_math::require_finite(values, name(), "target values");
  // Same length: assigned in place, so views of the stored values stay valid.
  target_values_ = values;
}

void MultiJointTask::setTargetValue(int idx, double value) {
  // Out-of-range indices raise std::out_of_range, not the task's usual rejection.
  if (idx < 0 || idx >= target_values_.size())
    throw std::out_of_range(name() + ": joint " + std::to_string(idx) +
                            " is outside the task's joints [0, " +
                            std::to_string(target_values_.size()) + ")");
  task_math::require_finite(Eigen::Matrix<double, 1, 1>::Constant(value), name(),
                            "target value");
  target_values_[idx] = value;
}

void MultiJointTask::setJointWeights(const Eigen::VectorXd &weights) {
  task_math::require_size(weights.size(), joint_weights_.size(), name(), "joint weights");
  // Zero is allowed and drops the joint's row; negative or non-finite weights are refused.
  if (!weights.allFinite() || !(weights.array() >= 0.0).all())
    task_math::reject(name(), "joint weights must be finite and non-negative");
  joint_weights_ = weights;
}

}  // namespace kivarno
