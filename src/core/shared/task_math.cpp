/*
 * Implements the helpers shared by the core tasks: argument checks, orientation errors built on
 * pinocchio's log3 and Jlog3, row selection by masks, and access to one-variable joints. Each
 * check goes through reject, so the message reads "task: problem"; velocity indices out of range
 * throw std::out_of_range instead. Pose tasks call masked_pose_error and masked_pose_jacobian,
 * which combine orientation_error, its Jacobian and pose_selection. The joint helpers turn a
 * velocity index or a joint name into a ScalarJoint, whose config_size selects the plain encoding
 * or the (cos, sin) encoding; joint_value, set_joint_value and joint_error all follow that choice.
 */
#include "core/shared/task_math.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <unordered_set>

#include <pinocchio/multibody/model.hpp>
#include <pinocchio/spatial.hpp>

namespace kivarno::task_math {

void reject(const std::string &task, const std::string &problem) {
  throw std::invalid_argument(task + ": " + problem);
}

void require_rotation(const Eigen::Matrix3d &rotation, const std::string &task, const char *what) {
  constexpr double tolerance = 1e-6;
  if (!rotation.allFinite()) reject(task, std::string(what) + " has non-finite entries");
  const double orthonormality =
      (rotation.transpose() * rotation - Eigen::Matrix3d::Identity()).cwiseAbs().maxCoeff();
  if (!(orthonormality <= tolerance) || !(std::abs(rotation.determinant() - 1.0) <= tolerance))
    reject(task, std::string(what) + " is not a rotation matrix (orthonormal, determinant +1)");
}

pinocchio::SE3 rigid_transform(const Eigen::Matrix4d &matrix, const std::string &task,
                               const char *what) {
  if (!matrix.allFinite()) reject(task, std::string(what) + " has non-finite entries");
  const Eigen::RowVector4d last_row(0.0, 0.0, 0.0, 1.0);
  // Exact comparison: a last row of (0, 0, 0, 1 + 1e-15) is rejected.
  if (matrix.row(3) != last_row)
    reject(task, std::string(what) + " is not a homogeneous transform (last row 0 0 0 1)");
  const Eigen::Matrix3d rotation = matrix.topLeftCorner<3, 3>();
  require_rotation(rotation, task, what);
  return pinocchio::SE3(rotation, matrix.topRightCorner<3, 1>());
}

void require_finite(const Eigen::Ref<const Eigen::MatrixXd> &values, const std::string &task,
                    const char *what) {
  if (!values.allFinite()) reject(task, std::string(what) + " has non-finite entries");
}

void require_size(Eigen::Index size, Eigen::Index expected, const std::string &task,
                  const char *what) {
  if (size != expected)
    reject(task, std::string(what) + " has " + std::to_string(size) + " entries, expected " +
                     std::to_string(expected));
}

Eigen::Vector3d orientation_error(const Eigen::Matrix3d &desired, const Eigen::Matrix3d &current) {
  // The rotation that carries current onto desired, in world axes; desired == current gives the
  // identity and a zero vector.
  const Eigen::Matrix3d error_rotation = desired * current.transpose();
  return pinocchio::log3(error_rotation);
}

Eigen::Matrix3d orientation_error_jacobian(const Eigen::Matrix3d &desired,
                                           const Eigen::Matrix3d &current) {
  const Eigen::Matrix3d error_rotation = desired * current.transpose();
  Eigen::Matrix3d jacobian;
  pinocchio::Jlog3(error_rotation, jacobian);
  return jacobian;
}

namespace {

// Below this half-width a band counts as this wide: an equality bound scores
// its offset on a fixed scale instead of dividing by zero.
constexpr double kNarrowestHalfBand = 1e-12;

// How far v lies from the bounds' centre on the constrained axes, each
// offset in units of its half-width (the largest one): at most 1 exactly
// when v is within the bounds. An axis open on one side scores 0 within it
// and above 1 outside; an axis open on both bounds nothing.
double band_offset(const Eigen::Vector3d &v, const Eigen::Vector3d &lower,
                   const Eigen::Vector3d &upper, const bool constrained[3]) {
  double offset = 0.0;
  for (int k = 0; k < 3; ++k) {
    if (!constrained[k]) continue;
    if (std::isfinite(lower[k]) && std::isfinite(upper[k])) {
      // Two finite bounds, lower -1 and upper 3, give centre 1 and half 2, so v = 2 scores 0.5; an
      // equality bound at 0.2 scores an offset of 0.1 as 1e11.
      const double half = std::max(0.5 * (upper[k] - lower[k]), kNarrowestHalfBand);
      offset = std::max(offset, std::abs(v[k] - 0.5 * (lower[k] + upper[k])) / half);
    } else {
      // With lower 0 and upper infinite, v = -0.5 gives excess 0.5 and a score of 1.5, so any
      // point outside ranks above every point inside.
      const double excess = std::max({lower[k] - v[k], v[k] - upper[k], 0.0});
      if (excess > 0.0) offset = std::max(offset, 1.0 + excess);
    }
  }
  return offset;
}

}  // namespace

void bounded_rotation_vector(const Eigen::Matrix3d &R, const Eigen::Vector3d &lower,
                             const Eigen::Vector3d &upper, const bool constrained[3],
                             Eigen::Vector3d &vector, Eigen::Matrix3d &rate) {
  double angle = 0.0;
  // log3 returns an angle in [0, pi], with the vector along the rotation axis.
  vector = pinocchio::log3(R, angle);
  // Near the identity the other way round is a full turn about an axis that
  // rounding chooses: never a vector bounds can mean.
  if (angle > 1e-6) {
    // Same axis, length angle - 2 pi: for angle pi/2 the factor is 1 - 4 = -3, giving length 3 pi
    // / 2 pointing the opposite way.
    const Eigen::Vector3d other = vector * (1.0 - 2.0 * EIGEN_PI / angle);
    // A tie keeps log3(R).
    if (band_offset(other, lower, upper, constrained) <
        band_offset(vector, lower, upper, constrained))
      vector = other;
  }
  // exp3(vector) = R whichever was taken: the vector moves with the inverse
  // left Jacobian of exp3 at it, Jr^-1(-vector).
  pinocchio::Jlog3(vector.norm(), Eigen::Vector3d(-vector), rate);
}

Eigen::VectorXd selection_from_mask(const Eigen::Ref<const Eigen::VectorXd> &mask) {
  Eigen::VectorXd selection(mask.size());
  // Exact test: only 0.0 and -0.0 deselect, and NaN selects.
  for (Eigen::Index i = 0; i < mask.size(); ++i) selection[i] = mask[i] == 0.0 ? 0.0 : 1.0;
  return selection;
}

Eigen::VectorXd pose_selection(const Eigen::Vector3d &position_mask,
                               const Eigen::Vector3d &orientation_mask) {
  Eigen::VectorXd selection(6);
  selection << selection_from_mask(position_mask), selection_from_mask(orientation_mask);
  return selection;
}

void scale_rows(Eigen::VectorXd &error, const Eigen::VectorXd &scale) {
  // Element-wise: a scale entry of 0 zeroes that error row.
  error.array() *= scale.array();
}

void scale_rows(Eigen::MatrixXd &jacobian, const Eigen::VectorXd &scale) {
  // The diagonal product scales row i of the Jacobian by scale[i], matching the error rows.
  jacobian = scale.asDiagonal() * jacobian;
}

namespace {

bool is_floating_root(const pinocchio::Model &model, pinocchio::JointIndex joint) {
  // Only joint 1, hung directly from the universe, with 7 configuration and 6 velocity entries
  // counts; a joint of the same shape deeper in the tree is kept.
  return joint == 1 && model.parents[joint] == 0 && model.nqs[joint] == 7 && model.nvs[joint] == 6;
}

// Joint owning velocity variable `velocity_index` (which lies in [0, nv)).
pinocchio::JointIndex joint_of_velocity(const pinocchio::Model &model, int velocity_index) {
  // Linear scan of the joints' velocity spans; a joint with no velocity variables never matches.
  for (pinocchio::JointIndex joint = 1; joint < static_cast<pinocchio::JointIndex>(model.njoints);
       ++joint) {
    const int first = model.idx_vs[joint];
    if (velocity_index >= first && velocity_index < first + model.nvs[joint]) return joint;
  }
  throw std::logic_error("velocity index without a joint");
}

void require_index_in_range(int velocity_index, const pinocchio::Model &model,
                            const std::string &task) {
  if (velocity_index < 0 || velocity_index >= model.nv)
    throw std::out_of_range(task + ": joint index " + std::to_string(velocity_index) +
                            " is outside the velocity indices [0, " + std::to_string(model.nv) +
                            ")");
}

ScalarJoint scalar_joint(const pinocchio::Model &model, pinocchio::JointIndex joint,
                         const std::string &task) {
  // nqs > 2 also turns away one-velocity joints whose configuration is larger than the (cos, sin)
  // pair.
  if (model.nvs[joint] != 1 || model.nqs[joint] > 2)
    reject(task, "joint '" + model.names[joint] + "' has " + std::to_string(model.nvs[joint]) +
                     " velocity variables; only one-variable joints have a joint value");
  ScalarJoint scalar;
  scalar.velocity_index = model.idx_vs[joint];
  scalar.config_index = model.idx_qs[joint];
  scalar.config_size = model.nqs[joint];
  return scalar;
}

}  // namespace

std::vector<int> non_root_velocity_indices(const pinocchio::Model &model) {
  std::vector<int> indices;
  for (pinocchio::JointIndex joint = 1; joint < static_cast<pinocchio::JointIndex>(model.njoints);
       ++joint) {
    if (is_floating_root(model, joint)) continue;
    // Indices come out in joint order, each joint's variables contiguous.
    for (int k = 0; k < model.nvs[joint]; ++k) indices.push_back(model.idx_vs[joint] + k);
  }
  return indices;
}

void require_velocity_indices(const std::vector<int> &indices, const pinocchio::Model &model,
                              const std::string &task) {
  // Each index is range-checked before the duplicate test, so an out-of-range index throws
  // std::out_of_range even if it is also repeated.
  std::unordered_set<int> seen;
  for (const int index : indices) {
    require_index_in_range(index, model, task);
    if (!seen.insert(index).second)
      reject(task, "joint index " + std::to_string(index) + " is listed twice");
  }
}

ScalarJoint scalar_joint_at(const pinocchio::Model &model, int velocity_index,
                            const std::string &task) {
  require_index_in_range(velocity_index, model, task);
  return scalar_joint(model, joint_of_velocity(model, velocity_index), task);
}

ScalarJoint scalar_joint_named(const pinocchio::Model &model, const std::string &joint_name,
                               const std::string &task) {
  // "universe" is turned away here with the unknown-name message, even though the model lists it
  // as a joint name.
  if (joint_name == "universe" || !model.existJointName(joint_name))
    reject(task, "the model has no joint named '" + joint_name + "'");
  return scalar_joint(model, model.getJointId(joint_name), task);
}

double joint_value(const ScalarJoint &joint, const Eigen::VectorXd &q) {
  // A continuous joint stores (cos, sin); atan2 returns the angle in [-pi, pi], e.g. (0, 1) gives
  // pi/2.
  if (joint.config_size == 2) return std::atan2(q[joint.config_index + 1], q[joint.config_index]);
  return q[joint.config_index];
}

void set_joint_value(const ScalarJoint &joint, Eigen::VectorXd &q, double value) {
  if (joint.config_size == 2) {
    // Writing cos and sin keeps the pair on the unit circle, whatever the value, so joint_value
    // reads it back wrapped to [-pi, pi].
    q[joint.config_index] = std::cos(value);
    q[joint.config_index + 1] = std::sin(value);
    return;
  }
  q[joint.config_index] = value;
}

double joint_error(const ScalarJoint &joint, double target, double value) {
  const double error = target - value;
  if (joint.config_size != 2) return error;
  // remainder wraps the error to [-pi, pi]: target 3.0 and value -3.0 give 6.0, which becomes 6 -
  // 2 pi ≈ -0.28, the short way round.
  return std::remainder(error, 2.0 * EIGEN_PI);
}

Eigen::VectorXd masked_pose_error(const std::optional<Eigen::Vector3d> &target_position,
                                  const std::optional<Eigen::Matrix3d> &target_orientation,
                                  const Eigen::Vector3d &current_position,
                                  const Eigen::Matrix3d &current_orientation,
                                  const Eigen::Vector3d &position_mask,
                                  const Eigen::Vector3d &orientation_mask) {
  Eigen::VectorXd error = Eigen::VectorXd::Zero(6);
  // Without a target the position rows stay zero, and so do the orientation rows below.
  if (target_position) error.head<3>() = *target_position - current_position;
  if (target_orientation)
    error.tail<3>() = orientation_error(*target_orientation, current_orientation);
  scale_rows(error, pose_selection(position_mask, orientation_mask));
  return error;
}

Eigen::MatrixXd masked_pose_jacobian(const Eigen::MatrixXd &pose_rate_jacobian,
                                     const std::optional<Eigen::Matrix3d> &target_orientation,
                                     const Eigen::Matrix3d &current_orientation,
                                     const Eigen::Vector3d &position_mask,
                                     const Eigen::Vector3d &orientation_mask) {
  Eigen::MatrixXd jacobian = pose_rate_jacobian;
  // Only the angular rows go through Jlog3 to match the orientation error; the linear rows stay as
  // given, because the position error is a plain difference.
  if (target_orientation)
    jacobian.bottomRows<3>() =
        orientation_error_jacobian(*target_orientation, current_orientation) *
        pose_rate_jacobian.bottomRows<3>();
  // Masking last zeroes the deselected rows whatever the targets made of them, keeping the error
  // and the Jacobian row-aligned.
  scale_rows(jacobian, pose_selection(position_mask, orientation_mask));
  return jacobian;
}

}  // namespace kivarno::task_math
