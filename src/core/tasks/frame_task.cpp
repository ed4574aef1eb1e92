/*
 * Drives one frame's position, orientation or full pose. update caches the frame pose and its
 * world-aligned Jacobian. The error and Jacobian then stack position rows first and orientation
 * rows after. A row selection built from the masks and the log of the relative rotation are both
 * cached, so repeated writes of one update compute each only once. A missing target leaves its
 * error rows at zero.
 */
#include "core_interface/frame_task.hpp"

#include <utility>

#include <pinocchio/multibody/model.hpp>

#include "core/shared/task_math.hpp"
#include "core_interface/robot_model.hpp"

namespace kivarno {

namespace {

bool is_frame_type(TaskType type) {
  return type == TaskType::FRAME_POSITION || type == TaskType::FRAME_ORIENTATION ||
         type == TaskType::FRAME_POSE;
}

}  // namespace

FrameTask::FrameTask(const std::string &name, std::shared_ptr<RobotModel> model,
                     const std::string &frame_name, TaskType task_type, int priority, double weight)
    : Task(name, priority, weight),
      model_(std::move(model)),
      frame_name_(frame_name),
      task_type_(task_type) {
  if (!model_) task_math::reject(name, "the robot model is missing");
  if (!is_frame_type(task_type_))
    task_math::reject(name,
                      "a frame task's type must be FRAME_POSITION, FRAME_ORIENTATION or "
                      "FRAME_POSE");
  if (!model_->has_frame(frame_name_))
    task_math::reject(name, "the model has no frame named '" + frame_name_ + "'");
  frame_id_ = model_->get_frame_id(frame_name_);
  remember_model(*model_);
  FrameTask::update(*model_);
}

void FrameTask::update(const RobotModel &model) {
  check_model(model, *model_);
  const pinocchio::SE3 pose = model.get_frame_pose(frame_id_);
  current_position_ = pose.translation();
  current_orientation_ = pose.rotation();
  if (frame_jacobian_.rows() != 6 || frame_jacobian_.cols() != model.nv())
    frame_jacobian_.resize(6, model.nv());
  model.write_frame_jacobian(frame_id_, pinocchio::LOCAL_WORLD_ALIGNED, frame_jacobian_);
}

int FrameTask::get_dimension() const { return task_type_ == TaskType::FRAME_POSE ? 6 : 3; }

const Eigen::VectorXd &FrameTask::row_selection() const {
  // Built when mask_selection_valid_ is false and reused until it is cleared.
  if (!mask_selection_valid_) {
    row_selection_.resize(get_dimension());
    Eigen::Index row = 0;
    if (has_position_rows()) {
      // Position rows come first, so in a pose task the orientation rows start at 3, and in an
      // orientation task at 0.
      row_selection_.segment<3>(row) = task_math::selection_from_mask(position_mask_);
      row += 3;
    }
    if (has_orientation_rows())
      row_selection_.segment<3>(row) = task_math::selection_from_mask(orientation_mask_);
    // masks_some_row_ lets writers skip the scaling when every entry is 1.
    masks_some_row_ = (row_selection_.array() != 1.0).any();
    mask_selection_valid_ = true;
  }
  return row_selection_;
}

bool FrameTask::masks_some_row() const {
  row_selection();
  return masks_some_row_;
}

Eigen::VectorXd FrameTask::get_error() const {
  Eigen::VectorXd error(get_dimension());
  FrameTask::write_error(error);
  return error;
}

Eigen::MatrixXd FrameTask::get_jacobian() const {
  Eigen::MatrixXd jacobian(get_dimension(), frame_jacobian_.cols());
  FrameTask::write_jacobian(jacobian);
  return jacobian;
}

void FrameTask::write_error(Eigen::Ref<Eigen::VectorXd> error) const {
  // Rows whose target is unset keep a zero error.
  error.setZero();
  Eigen::Index row = 0;
  if (has_position_rows()) {
    if (target_position_) error.segment<3>(row) = *target_position_ - current_position_;
    row += 3;
  }
  if (has_orientation_rows() && target_orientation_)
    error.segment<3>(row) = orientation_log().vector;
  if (masks_some_row()) error.array() *= row_selection().array();
}

void FrameTask::write_jacobian(Eigen::Ref<Eigen::MatrixXd> jacobian) const {
  Eigen::Index row = 0;
  if (has_position_rows()) {
    jacobian.middleRows<3>(row) = frame_jacobian_.topRows<3>();
    row += 3;
  }
  if (has_orientation_rows()) {
    if (target_orientation_) {
      const RotationLog &log = orientation_log();
      Eigen::Matrix3d rate;
      // For world angular velocity w, that rotation vector changes at -Jlog3 w. This matches the
      // position rows, whose error also changes at minus the Jacobian times the velocity.
      pinocchio::Jlog3(log.angle, log.vector, rate);
      jacobian.middleRows<3>(row).noalias() = rate * frame_jacobian_.bottomRows<3>();
    } else {
      // With no target the rows are the plain angular Jacobian.
      jacobian.middleRows<3>(row) = frame_jacobian_.bottomRows<3>();
    }
  }
  // colwise multiplies each row by its own selection entry.
  if (masks_some_row()) jacobian.array().colwise() *= row_selection().array();
  zero_excluded_columns(jacobian);
}

const FrameTask::RotationLog &FrameTask::orientation_log() const {
  const Eigen::Matrix3d rotation = *target_orientation_ * current_orientation_.transpose();
  // Recomputed only when the relative rotation differs bit for bit, so write_error and
  // write_jacobian share one log3 per update.
  if (rotation != orientation_log_.of) {
    orientation_log_.of = rotation;
    orientation_log_.vector = pinocchio::log3(rotation, orientation_log_.angle);
  }
  return orientation_log_;
}

void FrameTask::setTargetPosition(const Eigen::Vector3d &position) {
  task_math::require_finite(position, name(), "target position");
  target_position_ = position;
}

void FrameTask::setTargetOrientation(const Eigen::Matrix3d &rotation) {
  task_math::require_rotation(rotation, name(), "target orientation");
  target_orientation_ = rotation;
}

void FrameTask::setTargetPose(const Eigen::Vector3d &position, const Eigen::Matrix3d &rotation) {
  // Both checked before either is stored.
  task_math::require_finite(position, name(), "target position");
  task_math::require_rotation(rotation, name(), "target orientation");
  target_position_ = position;
  target_orientation_ = rotation;
}

void FrameTask::setTargetPositionVelocity(const Eigen::Vector3d &velocity) {
  if (!has_position_rows())
    task_math::reject(name(), "an orientation task has no linear target velocity");
  task_math::require_finite(velocity, name(), "target linear velocity");
  // A position task stores a 3-vector. A pose task keeps the angular tail of an existing 6-vector,
  // or zero otherwise.
  if (task_type_ == TaskType::FRAME_POSITION) {
    set_target_velocity(velocity);
    return;
  }
  Eigen::VectorXd spatial = Eigen::VectorXd::Zero(6);
  if (target_velocity() && target_velocity()->size() == 6) spatial = *target_velocity();
  spatial.head<3>() = velocity;
  set_target_velocity(spatial);
}

void FrameTask::setTargetAngularVelocity(const Eigen::Vector3d &omega) {
  if (!has_orientation_rows())
    task_math::reject(name(), "a position task has no angular target velocity");
  task_math::require_finite(omega, name(), "target angular velocity");
  // The orientation-only task stores omega itself, and a pose task writes it into the tail of a
  // 6-vector.
  if (task_type_ == TaskType::FRAME_ORIENTATION) {
    set_target_velocity(omega);
    return;
  }
  Eigen::VectorXd spatial = Eigen::VectorXd::Zero(6);
  if (target_velocity() && target_velocity()->size() == 6) spatial = *target_velocity();
  spatial.tail<3>() = omega;
  set_target_velocity(spatial);
}

}  // namespace kivarno
