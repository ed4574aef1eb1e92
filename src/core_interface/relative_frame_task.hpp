#pragma once

// RelativeFrameTask: drives the pose of frame B seen from frame A,
// T_rel = T_a^{-1} T_b, towards a target; errors and rows are in frame A's
// axes, rows [x y z rx ry rz]. Until a target is set its error rows read 0.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include <Eigen/Core>

#include "core_interface/task.hpp"

namespace kivarno {

class RelativeFrameTask : public Task {
 public:
  RelativeFrameTask(const std::string &name, std::shared_ptr<RobotModel> model,
                    const std::string &frame_a, const std::string &frame_b, int priority = 0,
                    double weight = 1.0);

  void update(const RobotModel &model) override;
  Eigen::VectorXd get_error() const override;
  Eigen::MatrixXd get_jacobian() const override;
  int get_dimension() const override { return 6; }
  TaskType get_type() const override { return TaskType::FRAME_POSE; }

  // The rotation must be a proper rotation matrix (std::invalid_argument).
  void setTargetPose(const Eigen::Vector3d &position, const Eigen::Matrix3d &rotation);
  void captureCurrentAsTarget();

  void setPositionMask(const Eigen::Vector3d &mask) {
    if (change_test::store_if_changed(position_mask_, mask)) note_target_change();
  }
  void setOrientationMask(const Eigen::Vector3d &mask) {
    if (change_test::store_if_changed(orientation_mask_, mask)) note_target_change();
  }

  const std::shared_ptr<RobotModel> &model() const { return model_; }
  const std::string &frame_a() const { return frame_a_; }
  const std::string &frame_b() const { return frame_b_; }
  const std::optional<Eigen::Vector3d> &target_position() const { return target_position_; }
  const std::optional<Eigen::Matrix3d> &target_orientation() const {
    return target_orientation_;
  }
  // Relative pose at the last update.
  const Eigen::Vector3d &current_position() const { return current_position_; }
  Eigen::Vector3d &current_position() { return current_position_; }
  const Eigen::Matrix3d &current_orientation() const { return current_orientation_; }
  Eigen::Matrix3d &current_orientation() { return current_orientation_; }
  const Eigen::Vector3d &position_mask() const { return position_mask_; }
  const Eigen::Vector3d &orientation_mask() const { return orientation_mask_; }

 private:
  std::shared_ptr<RobotModel> model_;
  std::string frame_a_;
  std::string frame_b_;
  std::optional<Eigen::Vector3d> target_position_;
  std::optional<Eigen::Matrix3d> target_orientation_;
  Eigen::Vector3d current_position_ = Eigen::Vector3d::Zero();
  Eigen::Matrix3d current_orientation_ = Eigen::Matrix3d::Identity();
  // 6 x nv: d(relative position)/dq and the relative angular velocity, both
  // in frame A's axes, at the last update.
  Eigen::MatrixXd relative_jacobian_;
  Eigen::Vector3d position_mask_ = Eigen::Vector3d::Ones();
  Eigen::Vector3d orientation_mask_ = Eigen::Vector3d::Ones();
  std::size_t frame_a_id_ = 0;
  std::size_t frame_b_id_ = 0;
};

}  // namespace kivarno
