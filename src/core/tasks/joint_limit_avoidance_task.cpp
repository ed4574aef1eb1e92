#include "core_interface/joint_limit_avoidance_task.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include "core/shared/task_math.hpp"
#include "core_interface/robot_model.hpp"

namespace kivarno {

namespace {

bool has_scalar_position(const pinocchio::Model &model, pinocchio::JointIndex joint) {
  return model.nqs[joint] == 1 && model.nvs[joint] == 1;
}

// Row of a joint: with b and a how deep q lies inside the activation band
// above the lower and below the upper limit (0 outside the band), the error
// (b^2 - a^2) / margin and its Jacobian entry 2 (b + a) / margin. Factored as
// (b - a) (b / margin + a / margin), no square of a depth is formed, so a
// margin of 1e200 stays finite. When q lies in both bands, b - a is taken as
// lower + upper - 2 q: subtracting the two rounded depths would lose it.
struct BandRow {
  double error = 0.0;
  double jacobian = 0.0;
};

BandRow band_row(double q, double lower, double upper, double margin) {
  const double below = std::max(0.0, (lower - q) + margin);
  const double above = std::max(0.0, (q - upper) + margin);
  if (below == 0.0 && above == 0.0) return {};
  const double difference =
      (below > 0.0 && above > 0.0) ? (lower - q) + (upper - q) : below - above;
  const double depth_ratio = below / margin + above / margin;
  return {difference * depth_ratio, 2.0 * depth_ratio};
}

}  // namespace

JointLimitAvoidanceTask::JointLimitAvoidanceTask(const std::string &name,
                                                 std::shared_ptr<RobotModel> model,
                                                 const std::vector<int> &controlled_joint_indices,
                                                 int priority, double weight)
    : Task(name, priority, weight), model_(std::move(model)) {
  if (!model_) task_math::reject(name, "the robot model is missing");
  setControlledJointIndices(controlled_joint_indices);
  remember_model(*model_);
  JointLimitAvoidanceTask::update(*model_);
}

void JointLimitAvoidanceTask::setControlledJointIndices(const std::vector<int> &indices) {
  const pinocchio::Model &kinematics = model_->pinocchio_model();
  task_math::require_velocity_indices(indices, kinematics, name());
  std::vector<int> effective;
  if (indices.empty()) {
    for (pinocchio::JointIndex joint = 1;
         joint < static_cast<pinocchio::JointIndex>(kinematics.njoints); ++joint)
      if (has_scalar_position(kinematics, joint)) effective.push_back(kinematics.idx_vs[joint]);
  } else {
    for (const int index : indices) {
      const task_math::ScalarJoint joint = task_math::scalar_joint_at(kinematics, index, name());
      if (joint.config_size != 1)
        task_math::reject(name(), "joint index " + std::to_string(index) +
                                      " belongs to a continuous joint, which has no limits");
      effective.push_back(index);
    }
  }
  controlled_joint_indices_ = indices;
  effective_indices_ = std::move(effective);
  current_values_.resize(0);
  limits_.resize(2, 0);
  // Rows change with the list: refresh them from the model's current state.
  JointLimitAvoidanceTask::update(*model_);
}

void JointLimitAvoidanceTask::setActivationMargin(double activation_margin) {
  if (!(activation_margin > 0.0) || !std::isfinite(activation_margin))
    task_math::reject(name(), "the activation margin must be positive and finite");
  activation_margin_ = activation_margin;
}

void JointLimitAvoidanceTask::update(const RobotModel &model) {
  check_model(model, *model_);
  const pinocchio::Model &kinematics = model.pinocchio_model();
  const Eigen::VectorXd &q = model.get_current_configuration();
  const auto rows = static_cast<Eigen::Index>(effective_indices_.size());
  current_values_.resize(rows);
  limits_.resize(2, rows);
  for (Eigen::Index row = 0; row < rows; ++row) {
    const task_math::ScalarJoint joint =
        task_math::scalar_joint_at(kinematics, effective_indices_[row], name());
    current_values_[row] = q[joint.config_index];
    limits_(0, row) = kinematics.lowerPositionLimit[joint.config_index];
    limits_(1, row) = kinematics.upperPositionLimit[joint.config_index];
  }
}

Eigen::VectorXd JointLimitAvoidanceTask::get_error() const {
  const Eigen::Index rows = current_values_.size();
  Eigen::VectorXd error = Eigen::VectorXd::Zero(rows);
  const double margin = activation_margin_;
  for (Eigen::Index row = 0; row < rows; ++row) {
    const double lower = limits_(0, row);
    const double upper = limits_(1, row);
    if (!std::isfinite(upper - lower)) continue;
    error[row] = band_row(current_values_[row], lower, upper, margin).error;
  }
  return error;
}

Eigen::MatrixXd JointLimitAvoidanceTask::get_jacobian() const {
  const Eigen::Index rows = current_values_.size();
  Eigen::MatrixXd jacobian = Eigen::MatrixXd::Zero(rows, model_->nv());
  const double margin = activation_margin_;
  for (Eigen::Index row = 0; row < rows; ++row) {
    const double lower = limits_(0, row);
    const double upper = limits_(1, row);
    if (!std::isfinite(upper - lower)) continue;
    jacobian(row, effective_indices_[row]) =
        band_row(current_values_[row], lower, upper, margin).jacobian;
  }
  zero_excluded_columns(jacobian);
  return jacobian;
}

}  // namespace kivarno
