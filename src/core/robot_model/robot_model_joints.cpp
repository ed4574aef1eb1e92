// Joint lookups and joint limits.

#include "core_interface/robot_model.hpp"

#include <stdexcept>

#include <pinocchio/multibody.hpp>

#include "core/robot_model/robot_model_checks.hpp"

namespace kivarno {

namespace {

// Pinocchio's id of a named joint; the universe joint is not a joint here.
pinocchio::JointIndex find_joint(const pinocchio::Model &model, const std::string &joint_name) {
  const auto id = model.getJointId(joint_name);
  // Id 0 is the universe. Pinocchio returns an id not below njoints for a name it does not know,
  // so both cases count as unknown.
  if (id == 0 || id >= static_cast<pinocchio::JointIndex>(model.njoints)) {
    throw std::runtime_error("unknown joint '" + joint_name + "'");
  }
  return id;
}

}  // namespace

std::vector<std::string> RobotModel::get_joint_names() const {
  // names[0] is the universe and is skipped, so position k here matches the k returned by
  // get_joint_id.
  return std::vector<std::string>(model_->names.begin() + 1, model_->names.end());
}

bool RobotModel::has_joint(const std::string &joint_name) const {
  const auto id = model_->getJointId(joint_name);
  return id != 0 && id < static_cast<pinocchio::JointIndex>(model_->njoints);
}

std::size_t RobotModel::get_joint_id(const std::string &joint_name) const {
  // The id is shifted down by one, so the first real joint, Pinocchio id 1, becomes 0.
  return find_joint(*model_, joint_name) - 1;
}

int RobotModel::get_joint_config_index(const std::string &joint_name) const {
  // Returns the joint's first coordinate in q. A free-flyer uses 7 entries of q but 6 of v, so
  // after one, the configuration and velocity indices differ.
  return model_->idx_qs[find_joint(*model_, joint_name)];
}

int RobotModel::get_joint_config_size(const std::string &joint_name) const {
  return model_->nqs[find_joint(*model_, joint_name)];
}

int RobotModel::get_joint_velocity_index(const std::string &joint_name) const {
  return model_->idx_vs[find_joint(*model_, joint_name)];
}

int RobotModel::get_joint_velocity_size(const std::string &joint_name) const {
  return model_->nvs[find_joint(*model_, joint_name)];
}

std::pair<Eigen::VectorXd, Eigen::VectorXd> RobotModel::get_joint_limits() const {
  return {model_->lowerPositionLimit, model_->upperPositionLimit};
}

void RobotModel::set_joint_limits(const Eigen::VectorXd &lower, const Eigen::VectorXd &upper) {
  detail::require_size(lower, nq_, "lower", "nq");
  detail::require_size(upper, nq_, "upper", "nq");
  for (Eigen::Index i = 0; i < lower.size(); ++i) {
    // Infinite bounds stand for unbounded coordinates; NaN fails this test too.
    if (!(lower[i] <= upper[i])) {
      throw std::invalid_argument("joint limits: lower[" + std::to_string(i) +
                                  "] must not exceed upper[" + std::to_string(i) + "]");
    }
  }
  // Limits are assigned only after every coordinate has passed, so a rejected call leaves the old
  // limits in place.
  model_->lowerPositionLimit = lower;
  model_->upperPositionLimit = upper;
}

// URDF limits are symmetric; Pinocchio keeps them as upper and lower vectors.
Eigen::VectorXd RobotModel::get_velocity_limits() const { return model_->upperVelocityLimit; }

Eigen::VectorXd RobotModel::get_acceleration_limits() const {
  if (acceleration_limits_) return *acceleration_limits_;
  // Until limits are set, every velocity coordinate reports kDefaultAccelerationLimit.
  return Eigen::VectorXd::Constant(nv_, kDefaultAccelerationLimit);
}

void RobotModel::set_acceleration_limits(const Eigen::VectorXd &accel_limits) {
  detail::require_size(accel_limits, nv_, "acceleration limits", "nv");
  // Zero is accepted. Negative, infinite or NaN entries throw, and the stored limits then stay
  // unchanged.
  if (!accel_limits.allFinite() || (accel_limits.array() < 0.0).any()) {
    throw std::invalid_argument("acceleration limits must be finite and non-negative");
  }
  acceleration_limits_ = accel_limits;
}

Eigen::VectorXd RobotModel::get_effort_limits() const { return model_->upperEffortLimit; }

}  // namespace kivarno
