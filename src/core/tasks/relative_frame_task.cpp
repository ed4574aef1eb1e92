/*
 * Tracks the pose of frame B seen from frame A. update reads both frames' world poses and
 * world-aligned Jacobians, then keeps B's position and rotation in A's axes and the 6 x nv
 * Jacobian of that relative pose. get_error and get_jacobian mask these against the target. The
 * constructor resolves both frame ids and records the model's structure before its first update.
 */
#include "core_interface/relative_frame_task.hpp"

#include <utility>

#include <pinocchio/spatial.hpp>

#include "core/shared/task_math.hpp"
#include "core_interface/robot_model.hpp"

namespace kivarno {

RelativeFrameTask::RelativeFrameTask(const std::string &name, std::shared_ptr<RobotModel> model,
                                     const std::string &frame_a, const std::string &frame_b,
                                     int priority, double weight)
    : Task(name, priority, weight), model_(std::move(model)), frame_a_(frame_a), frame_b_(frame_b) {
  // The model is rejected before the frame checks below, because they dereference it.
  if (!model_) task_math::reject(name, "the robot model is missing");
  for (const std::string *frame : {&frame_a_, &frame_b_})
    if (!model_->has_frame(*frame))
      task_math::reject(name, "the model has no frame named '" + *frame + "'");
  frame_a_id_ = model_->get_frame_id(frame_a_);
  frame_b_id_ = model_->get_frame_id(frame_b_);
  // This must precede any update given another model object, since check_model compares that
  // model's fingerprint with the one stored here.
  remember_model(*model_);
  // The qualified call runs this class's update, so the current pose and relative Jacobian are
  // filled as soon as construction ends.
  RelativeFrameTask::update(*model_);
}

void RelativeFrameTask::update(const RobotModel &model) {
  check_model(model, *model_);
  const pinocchio::SE3 pose_a = model.get_frame_pose(frame_a_id_);
  const pinocchio::SE3 pose_b = model.get_frame_pose(frame_b_id_);
  const RobotModel::Matrix6X jacobian_a =
      model.get_frame_jacobian(frame_a_id_, pinocchio::LOCAL_WORLD_ALIGNED);
  const RobotModel::Matrix6X jacobian_b =
      model.get_frame_jacobian(frame_b_id_, pinocchio::LOCAL_WORLD_ALIGNED);
  const Eigen::Matrix3d to_a = pose_a.rotation().transpose();
  const Eigen::Vector3d offset = pose_b.translation() - pose_a.translation();
  // Example: with A at the origin turned 90 degrees about z and B at world (1, 0, 0), the offset
  // (1, 0, 0) maps to (0, -1, 0), one unit along A's negative y axis.
  current_position_ = to_a * offset;
  current_orientation_ = to_a * pose_b.rotation();
  // d/dt R_a^T (p_b - p_a) = R_a^T (v_b - v_a + (p_b - p_a) x w_a); the
  // relative angular velocity is R_a^T (w_b - w_a).
  relative_jacobian_.resize(6, jacobian_a.cols());
  // LOCAL_WORLD_ALIGNED gives origin velocities in world axes, so the two Jacobians can be
  // subtracted directly before the result is rotated into A.
  relative_jacobian_.topRows<3>() =
      to_a * (jacobian_b.topRows<3>() - jacobian_a.topRows<3>() +
              pinocchio::skew(offset) * jacobian_a.bottomRows<3>());
  relative_jacobian_.bottomRows<3>() =
      to_a * (jacobian_b.bottomRows<3>() - jacobian_a.bottomRows<3>());
}

Eigen::VectorXd RelativeFrameTask::get_error() const {
  return task_math::masked_pose_error(target_position_, target_orientation_, current_position_,
                                      current_orientation_, position_mask_, orientation_mask_);
}

Eigen::MatrixXd RelativeFrameTask::get_jacobian() const {
  Eigen::MatrixXd jacobian = task_math::masked_pose_jacobian(
      relative_jacobian_, target_orientation_, current_orientation_, position_mask_,
      orientation_mask_);
  zero_excluded_columns(jacobian);
  return jacobian;
}

void RelativeFrameTask::setTargetPose(const Eigen::Vector3d &position,
                                      const Eigen::Matrix3d &rotation) {
  task_math::require_finite(position, name(), "target position");
  // Both checks run before either member is written, so a rejected rotation leaves the old target
  // position in place.
  task_math::require_rotation(rotation, name(), "target orientation");
  target_position_ = position;
  target_orientation_ = rotation;
}

void RelativeFrameTask::captureCurrentAsTarget() {
  target_position_ = current_position_;
  target_orientation_ = current_orientation_;
}

}  // namespace kivarno
