/*
 * Holds the shared checks of the Task base class. At construction a task records a fingerprint of
 * its model's structure, and check_model compares that fingerprint whenever update is given a
 * different model object. The write and velocity helpers validate a task's outputs before copying
 * them into the caller's storage, and zero_excluded_columns blanks the Jacobian columns of
 * excluded joints.
 */
#include "core_interface/task.hpp"

#include <cmath>
#include <functional>
#include <stdexcept>
#include <string>

#include <pinocchio/multibody/model.hpp>

#include "core_interface/robot_model.hpp"

namespace kivarno {

namespace {

void mix(std::uint64_t &seed, std::uint64_t value) {
  // Folds value into seed in an order-dependent way, so the same names listed in another order
  // usually give a different fingerprint.
  seed ^= value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
}

// Sizes and joint and frame names: what a task resolved at construction
// (frame ids, joint indices) relies on.
std::uint64_t structure_fingerprint(const RobotModel &model) {
  const pinocchio::Model &kinematics = model.pinocchio_model();
  std::uint64_t seed = 0;
  mix(seed, static_cast<std::uint64_t>(kinematics.nq));
  mix(seed, static_cast<std::uint64_t>(kinematics.nv));
  mix(seed, static_cast<std::uint64_t>(kinematics.njoints));
  mix(seed, static_cast<std::uint64_t>(kinematics.nframes));
  const std::hash<std::string> hash;
  // Only sizes and names enter the fingerprint, so two models with equal names but different
  // limits, inertias or placements share a fingerprint and pass check_model.
  for (const std::string &name : kinematics.names) mix(seed, hash(name));
  for (const pinocchio::Frame &frame : kinematics.frames) mix(seed, hash(frame.name));
  return seed;
}

}  // namespace

void Task::remember_model(const RobotModel &model) {
  model_fingerprint_ = structure_fingerprint(model);
}

void Task::check_model(const RobotModel &model, const RobotModel &own_model) const {
  // The task's own model object skips the hashing, which would walk every joint and frame name.
  if (&model == &own_model) return;
  // Another model object passes when its structure matches, for example a copy of the same robot.
  if (structure_fingerprint(model) != model_fingerprint_)
    throw std::invalid_argument(name_ +
                                ": update() was given a model of another robot than the one "
                                "the task was built on");
}

void Task::require_finite_weight() const {
  if (!std::isfinite(weight_))
    throw std::invalid_argument(name_ + ": the weight must be finite, got " +
                                std::to_string(weight_));
}

Eigen::VectorXd Task::checked_velocity() const {
  if (target_velocity_) {
    const Eigen::VectorXd &velocity = *target_velocity_;
    // Example: a 3-entry target velocity on a 6-dimensional task throws, and the message names 3
    // and 6.
    if (velocity.size() != get_dimension())
      throw std::invalid_argument(name_ + ": the target velocity has " +
                                  std::to_string(velocity.size()) + " entries, the task " +
                                  std::to_string(get_dimension()));
    if (!velocity.allFinite())
      throw std::invalid_argument(name_ + ": the target velocity has non-finite entries");
  } else {
    // Without a target velocity only the weight is checked here; in both branches the result of
    // get_velocity is checked below.
    require_finite_weight();
  }
  Eigen::VectorXd velocity = get_velocity();
  if (!velocity.allFinite())
    throw std::invalid_argument(name_ + ": the task velocity has non-finite entries");
  return velocity;
}

void Task::write_error(Eigen::Ref<Eigen::VectorXd> error) const {
  const Eigen::VectorXd value = get_error();
  // A Ref cannot be resized, so the size is checked here; this lets the destination be a block of
  // a larger stacked vector.
  if (value.size() != error.size())
    throw std::invalid_argument(name_ + ": the error has " + std::to_string(value.size()) +
                                " rows, expected " + std::to_string(error.size()));
  error = value;
}

void Task::write_jacobian(Eigen::Ref<Eigen::MatrixXd> jacobian) const {
  const Eigen::MatrixXd value = get_jacobian();
  if (value.rows() != jacobian.rows() || value.cols() != jacobian.cols())
    throw std::invalid_argument(name_ + ": the Jacobian is " + std::to_string(value.rows()) +
                                " x " + std::to_string(value.cols()) + ", expected " +
                                std::to_string(jacobian.rows()) + " x " +
                                std::to_string(jacobian.cols()));
  jacobian = value;
}

void Task::zero_excluded_columns(Eigen::Ref<Eigen::MatrixXd> jacobian) const {
  for (const int index : excluded_joint_indices_) {
    // Indices are checked one at a time, so columns zeroed before a bad index stay zeroed when it
    // throws. A repeated index just zeroes its column again.
    if (index < 0 || index >= jacobian.cols())
      throw std::out_of_range(name_ + ": excluded joint index " + std::to_string(index) +
                              " is outside the velocity indices [0, " +
                              std::to_string(jacobian.cols()) + ")");
    jacobian.col(index).setZero();
  }
}

}  // namespace kivarno
