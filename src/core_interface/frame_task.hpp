#pragma once

// FrameTask: drives the position, the orientation or the whole pose of one
// frame of the robot towards a target (world axes).
//
// Rows: FRAME_POSITION [x y z], FRAME_ORIENTATION [rx ry rz],
// FRAME_POSE [x y z rx ry rz]. Until a target position (orientation) is set
// its error rows read 0; the Jacobian rows are always the true ones.

#include <cstddef>
#include <limits>
#include <memory>
#include <optional>
#include <string>

#include <Eigen/Core>

#include "core_interface/task.hpp"

namespace kivarno {

class FrameTask : public Task {
 public:
  // task_type must be FRAME_POSITION, FRAME_ORIENTATION or FRAME_POSE.
  FrameTask(const std::string &name, std::shared_ptr<RobotModel> model,
            const std::string &frame_name, TaskType task_type = TaskType::FRAME_POSE,
            int priority = 0, double weight = 1.0);

  void update(const RobotModel &model) override;
  Eigen::VectorXd get_error() const override;
  Eigen::MatrixXd get_jacobian() const override;
  int get_dimension() const override;
  TaskType get_type() const override { return task_type_; }
  void write_error(Eigen::Ref<Eigen::VectorXd> error) const override;
  void write_jacobian(Eigen::Ref<Eigen::MatrixXd> jacobian) const override;

  // The rotation must be a proper rotation matrix (std::invalid_argument).
  void setTargetPosition(const Eigen::Vector3d &position);
  void setTargetOrientation(const Eigen::Matrix3d &rotation);
  void setTargetPose(const Eigen::Vector3d &position, const Eigen::Matrix3d &rotation);
  // Set the linear (angular) part of the direct target velocity; the other
  // part of a pose task keeps its value (zero when none was set). A task
  // without such a part throws std::invalid_argument.
  void setTargetPositionVelocity(const Eigen::Vector3d &velocity);
  void setTargetAngularVelocity(const Eigen::Vector3d &omega);

  void setPositionMask(const Eigen::Vector3d &mask) {
    if (change_test::store_if_changed(position_mask_, mask)) {
      note_target_change();
      mask_selection_valid_ = false;
    }
  }
  void setOrientationMask(const Eigen::Vector3d &mask) {
    if (change_test::store_if_changed(orientation_mask_, mask)) {
      note_target_change();
      mask_selection_valid_ = false;
    }
  }

  const std::shared_ptr<RobotModel> &model() const { return model_; }
  const std::string &frame_name() const { return frame_name_; }
  const std::optional<Eigen::Vector3d> &target_position() const { return target_position_; }
  const std::optional<Eigen::Matrix3d> &target_orientation() const { return target_orientation_; }
  const Eigen::Vector3d &position_mask() const { return position_mask_; }
  const Eigen::Vector3d &orientation_mask() const { return orientation_mask_; }
  // Pose of the frame at the last update.
  const Eigen::Vector3d &current_position() const { return current_position_; }
  Eigen::Vector3d &current_position() { return current_position_; }
  const Eigen::Matrix3d &current_orientation() const { return current_orientation_; }
  Eigen::Matrix3d &current_orientation() { return current_orientation_; }
  // LOCAL_WORLD_ALIGNED frame Jacobian (6 x nv) at the last update; a
  // solver that evaluates the frame on its own data records it here.
  const Eigen::MatrixXd &frame_jacobian() const { return frame_jacobian_; }
  Eigen::MatrixXd &frame_jacobian() { return frame_jacobian_; }

 private:
  bool has_position_rows() const { return task_type_ != TaskType::FRAME_ORIENTATION; }
  bool has_orientation_rows() const { return task_type_ != TaskType::FRAME_POSITION; }
  const Eigen::VectorXd &row_selection() const;
  // Whether the masks switch off any row (multiplying by a selection of
  // ones changes nothing, and is skipped).
  bool masks_some_row() const;
  // log3(R_target R_current^T) and its angle. The error and the Jacobian of
  // one solve take it of the same rotation: it is kept for the rotation it
  // was taken of.
  struct RotationLog {
    Eigen::Matrix3d of = Eigen::Matrix3d::Constant(std::numeric_limits<double>::quiet_NaN());
    Eigen::Vector3d vector = Eigen::Vector3d::Zero();
    double angle = 0.0;
  };
  const RotationLog &orientation_log() const;

  std::shared_ptr<RobotModel> model_;
  std::string frame_name_;
  TaskType task_type_;
  std::optional<Eigen::Vector3d> target_position_;
  std::optional<Eigen::Matrix3d> target_orientation_;
  Eigen::Vector3d current_position_ = Eigen::Vector3d::Zero();
  Eigen::Matrix3d current_orientation_ = Eigen::Matrix3d::Identity();
  // LOCAL_WORLD_ALIGNED frame Jacobian at the last update; errors and task
  // Jacobians are formed from it on demand, so a new target or mask counts
  // at once.
  Eigen::MatrixXd frame_jacobian_;
  Eigen::Vector3d position_mask_ = Eigen::Vector3d::Ones();
  Eigen::Vector3d orientation_mask_ = Eigen::Vector3d::Ones();
  mutable Eigen::VectorXd row_selection_;
  mutable bool mask_selection_valid_ = false;
  mutable bool masks_some_row_ = false;
  mutable RotationLog orientation_log_;
  std::size_t frame_id_ = 0;
};

}  // namespace kivarno
