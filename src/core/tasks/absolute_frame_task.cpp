/*
 * Tracks a blend of two frames' tool points as one pose task, the absolute frame of a dual-arm
 * pair. update reads both frame poses and their LOCAL_WORLD_ALIGNED Jacobians, moves each Jacobian
 * to its tool point, then blends the positions linearly and the orientations along the rotation
 * from a to b, with the Jacobian of that blend. get_error and get_jacobian mask this pose against
 * the target. The target is set directly, or from one target per arm through grasp offsets, which
 * calibrate_grasp_offsets must set first.
 */
#include "core_interface/absolute_frame_task.hpp"

#include <stdexcept>
#include <utility>

#include <pinocchio/spatial.hpp>

#include "core/shared/task_math.hpp"
#include "core_interface/dual_arm.hpp"
#include "core_interface/robot_model.hpp"

namespace kivarno {

namespace {

// LOCAL_WORLD_ALIGNED Jacobian of a point rigidly attached to a frame, at
// world offset `lever` from the frame's origin.
RobotModel::Matrix6X shifted_jacobian(const RobotModel::Matrix6X &jacobian,
                                      const Eigen::Vector3d &lever) {
  // Copying keeps the angular rows, which every point of a rigid body shares.
  RobotModel::Matrix6X shifted = jacobian;
  // A point at offset p moves at v + w × p = v - skew(p) w, so only the linear rows change. Lever
  // and Jacobian are both in world axes here.
  shifted.topRows<3>() -= pinocchio::skew(lever) * jacobian.bottomRows<3>();
  return shifted;
}

}  // namespace

// Model and both frame names are checked before any id lookup, and the final update gives the
// current pose and Jacobian from construction on.
AbsoluteFrameTask::AbsoluteFrameTask(const std::string &name, std::shared_ptr<RobotModel> model,
                                     const std::string &frame_a, const std::string &frame_b,
                                     double alpha, int priority, double weight)
    : Task(name, priority, weight),
      model_(std::move(model)),
      frame_a_(frame_a),
      frame_b_(frame_b),
      alpha_(alpha) {
  if (!model_) task_math::reject(name, "the robot model is missing");
  for (const std::string *frame : {&frame_a_, &frame_b_})
    if (!model_->has_frame(*frame))
      task_math::reject(name, "the model has no frame named '" + *frame + "'");
  frame_a_id_ = model_->get_frame_id(frame_a_);
  frame_b_id_ = model_->get_frame_id(frame_b_);
  remember_model(*model_);
  AbsoluteFrameTask::update(*model_);
}

void AbsoluteFrameTask::update(const RobotModel &model) {
  check_model(model, *model_);
  // Checked on every update, so the constructor rejects a bad alpha through its own update. NaN
  // fails both comparisons and is rejected too.
  if (!(alpha_ >= 0.0 && alpha_ <= 1.0))
    task_math::reject(name(), "alpha must lie in [0, 1], got " + std::to_string(alpha_));
  // Kept after update because setObjectCenterFrame derives the offsets from these poses of the
  // last update.
  frame_pose_a_ = model.get_frame_pose(frame_a_id_);
  frame_pose_b_ = model.get_frame_pose(frame_b_id_);
  const pinocchio::SE3 tcp_a = frame_pose_a_ * tcp_offset_a_;
  const pinocchio::SE3 tcp_b = frame_pose_b_ * tcp_offset_b_;
  // The lever is the tool point's offset from the frame origin in world axes, which matches the
  // world-aligned Jacobian.
  const RobotModel::Matrix6X jacobian_a = shifted_jacobian(
      model.get_frame_jacobian(frame_a_id_, pinocchio::LOCAL_WORLD_ALIGNED),
      tcp_a.translation() - frame_pose_a_.translation());
  const RobotModel::Matrix6X jacobian_b = shifted_jacobian(
      model.get_frame_jacobian(frame_b_id_, pinocchio::LOCAL_WORLD_ALIGNED),
      tcp_b.translation() - frame_pose_b_.translation());

  // alpha 0 yields tcp_a's pose, and alpha 1 yields tcp_b's.
  const pinocchio::SE3 absolute = compute_absolute_frame(tcp_a, tcp_b, alpha_);
  current_position_ = absolute.translation();
  current_orientation_ = absolute.rotation();

  // R_abs = R_a exp3(alpha r), r = log3(R_a^T R_b), so
  // w_abs = w_a + M (w_b - w_a), M = alpha R_abs Jexp3(alpha r) Jlog3(r) R_b^T.
  const Eigen::Matrix3d relative = tcp_a.rotation().transpose() * tcp_b.rotation();
  // r is the rotation from a's tool axes to b's, so its blend alpha r gives R_abs = R_a exp3(alpha
  // r).
  const Eigen::Vector3d r = pinocchio::log3(relative);
  Eigen::Matrix3d log_jacobian = Eigen::Matrix3d::Zero();
  pinocchio::Jlog3(relative, log_jacobian);
  Eigen::Matrix3d exp_jacobian = Eigen::Matrix3d::Zero();
  pinocchio::Jexp3(Eigen::Vector3d(alpha_ * r), exp_jacobian);
  // R_b^T turns the world difference w_b - w_a into the body velocity of R_a^T R_b. Jlog3 maps
  // that to the rate of r, Jexp3 maps alpha times it to R_abs's body velocity, and R_abs brings it
  // back to world axes.
  const Eigen::Matrix3d blend = alpha_ * current_orientation_ * exp_jacobian * log_jacobian *
                                tcp_b.rotation().transpose();

  // Resized on every update to the model's column count.
  absolute_jacobian_.resize(6, jacobian_a.cols());
  absolute_jacobian_.topRows<3>() =
      (1.0 - alpha_) * jacobian_a.topRows<3>() + alpha_ * jacobian_b.topRows<3>();
  absolute_jacobian_.bottomRows<3>() =
      jacobian_a.bottomRows<3>() +
      blend * (jacobian_b.bottomRows<3>() - jacobian_a.bottomRows<3>());
}

Eigen::VectorXd AbsoluteFrameTask::get_error() const {
  return task_math::masked_pose_error(target_position_, target_orientation_, current_position_,
                                      current_orientation_, position_mask_, orientation_mask_);
}

// The orientation rows depend on the target and the current orientation, and the columns of
// excluded joints are zeroed last.
Eigen::MatrixXd AbsoluteFrameTask::get_jacobian() const {
  Eigen::MatrixXd jacobian = task_math::masked_pose_jacobian(
      absolute_jacobian_, target_orientation_, current_orientation_, position_mask_,
      orientation_mask_);
  zero_excluded_columns(jacobian);
  return jacobian;
}

// Both inputs are validated before either is stored, so a rejected call leaves the old target
// whole.
void AbsoluteFrameTask::setTargetPose(const Eigen::Vector3d &position,
                                      const Eigen::Matrix3d &rotation) {
  task_math::require_finite(position, name(), "target position");
  task_math::require_rotation(rotation, name(), "target orientation");
  target_position_ = position;
  target_orientation_ = rotation;
}

void AbsoluteFrameTask::setTcpOffsets(const Eigen::Matrix4d &offset_a,
                                      const Eigen::Matrix4d &offset_b) {
  // Both matrices are converted before either offset changes. The new offsets act from the next
  // update.
  const pinocchio::SE3 a = task_math::rigid_transform(offset_a, name(), "offset_a");
  const pinocchio::SE3 b = task_math::rigid_transform(offset_b, name(), "offset_b");
  tcp_offset_a_ = a;
  tcp_offset_b_ = b;
  has_tcp_offsets_ = true;
}

void AbsoluteFrameTask::setObjectCenterFrame(const Eigen::Matrix4d &object_frame) {
  const pinocchio::SE3 object = task_math::rigid_transform(object_frame, name(), "object_frame");
  // offset = frame_pose^-1 object, so both tool points fall on the object at the last update's
  // poses, and the absolute frame is the object for any alpha.
  tcp_offset_a_ = frame_pose_a_.actInv(object);
  tcp_offset_b_ = frame_pose_b_.actInv(object);
  has_tcp_offsets_ = true;
}

void AbsoluteFrameTask::calibrate_grasp_offsets(const Eigen::Matrix4d &T_L_FK,
                                                const Eigen::Matrix4d &T_R_FK) {
  // The current absolute pose is taken from the last update, so left * grasp_offset_a_ reproduces
  // it at calibration.
  const pinocchio::SE3 left = task_math::rigid_transform(T_L_FK, name(), "T_L_FK");
  const pinocchio::SE3 right = task_math::rigid_transform(T_R_FK, name(), "T_R_FK");
  const pinocchio::SE3 object(current_orientation_, current_position_);
  grasp_offset_a_ = left.actInv(object);
  grasp_offset_b_ = right.actInv(object);
  grasp_offsets_calibrated_ = true;
  // A new calibration clears the divergence left by earlier arm targets.
  grasp_divergence_ = GraspDivergenceDiagnostic();
}

void AbsoluteFrameTask::set_target_from_arm_targets(const Eigen::Matrix4d &T_L_target,
                                                    const Eigen::Matrix4d &T_R_target) {
  if (!grasp_offsets_calibrated_)
    throw std::logic_error(name() +
                           ": grasp offsets are not calibrated; call calibrate_grasp_offsets() "
                           "first");
  const pinocchio::SE3 left = task_math::rigid_transform(T_L_target, name(), "T_L_target");
  const pinocchio::SE3 right = task_math::rigid_transform(T_R_target, name(), "T_R_target");
  // Rejected here so the failure carries this task's name.
  if (!(alpha_ >= 0.0 && alpha_ <= 1.0))
    task_math::reject(name(), "alpha must lie in [0, 1], got " + std::to_string(alpha_));
  const pinocchio::SE3 object_from_left = left * grasp_offset_a_;
  const pinocchio::SE3 object_from_right = right * grasp_offset_b_;
  // These measure how far the two arm targets disagree on the object pose. Both are 0 when the
  // targets move the arms as one rigid grasp.
  grasp_divergence_.linear_m =
      (object_from_left.translation() - object_from_right.translation()).norm();
  grasp_divergence_.angular_rad =
      pinocchio::log3(Eigen::Matrix3d(object_from_left.rotation().transpose() *
                                      object_from_right.rotation()))
          .norm();
  // The two object estimates are blended with the task's own alpha, and when they agree the target
  // is that common pose.
  const pinocchio::SE3 target = compute_absolute_frame(object_from_left, object_from_right, alpha_);
  target_position_ = target.translation();
  target_orientation_ = target.rotation();
}

}  // namespace kivarno
