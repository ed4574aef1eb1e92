#pragma once

// AbsoluteFrameTask: drives the absolute frame of two arms towards a target
// (world axes, rows [x y z rx ry rz]). With T_a, T_b the poses of frames A
// and B, each followed by its virtual TCP offset, the absolute frame is
// compute_absolute_frame(T_a, T_b, alpha) (dual_arm.hpp): alpha 0 is A's
// virtual TCP, 1 is B's. Until a target is set its error rows read 0.
//
// alpha and the TCP offsets take effect at the next update; alpha must then
// lie in [0, 1]. Grasp calibration records, for each arm, the rigid offset
// from its frame to the current absolute pose (the grasped object), so that
// per-arm targets map to an absolute target; the divergence diagnostic says
// how far apart the object poses implied by the two arm targets are.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include <Eigen/Core>
#include <pinocchio/spatial.hpp>

#include "core_interface/task.hpp"

namespace kivarno {

class AbsoluteFrameTask : public Task {
 public:
  struct GraspDivergenceDiagnostic {
    double linear_m = 0.0;
    double angular_rad = 0.0;
  };

  AbsoluteFrameTask(const std::string &name, std::shared_ptr<RobotModel> model,
                    const std::string &frame_a, const std::string &frame_b, double alpha = 0.5,
                    int priority = 0, double weight = 1.0);

  void update(const RobotModel &model) override;
  Eigen::VectorXd get_error() const override;
  Eigen::MatrixXd get_jacobian() const override;
  int get_dimension() const override { return 6; }
  TaskType get_type() const override { return TaskType::FRAME_POSE; }

  // The rotation must be a proper rotation matrix (std::invalid_argument).
  void setTargetPose(const Eigen::Vector3d &position, const Eigen::Matrix3d &rotation);

  void setAlpha(double alpha) {
    if (alpha != alpha_) {
      note_target_change();
      alpha_ = alpha;
    }
  }
  double getAlpha() const { return alpha_; }

  void setPositionMask(const Eigen::Vector3d &mask) {
    if (change_test::store_if_changed(position_mask_, mask)) note_target_change();
  }
  void setOrientationMask(const Eigen::Vector3d &mask) {
    if (change_test::store_if_changed(orientation_mask_, mask)) note_target_change();
  }

  // Homogeneous rigid transforms (std::invalid_argument otherwise), each from
  // its arm's frame to that arm's virtual TCP.
  void setTcpOffsets(const Eigen::Matrix4d &offset_a, const Eigen::Matrix4d &offset_b);
  // Offsets that put both virtual TCPs on object_frame (world), from the
  // frame poses of the last update.
  void setObjectCenterFrame(const Eigen::Matrix4d &object_frame);
  // Records each arm's offset from the given arm pose to the current
  // absolute pose.
  void calibrate_grasp_offsets(const Eigen::Matrix4d &T_L_FK, const Eigen::Matrix4d &T_R_FK);
  // Needs calibrated offsets (std::logic_error otherwise): the target becomes
  // the absolute frame of the two implied object poses, and the divergence
  // diagnostic their distance.
  void set_target_from_arm_targets(const Eigen::Matrix4d &T_L_target,
                                   const Eigen::Matrix4d &T_R_target);

  const GraspDivergenceDiagnostic &get_grasp_divergence() const { return grasp_divergence_; }
  bool grasp_offsets_calibrated() const { return grasp_offsets_calibrated_; }

  const std::shared_ptr<RobotModel> &model() const { return model_; }
  const std::string &frame_a() const { return frame_a_; }
  const std::string &frame_b() const { return frame_b_; }
  const std::optional<Eigen::Vector3d> &target_position() const { return target_position_; }
  const std::optional<Eigen::Matrix3d> &target_orientation() const {
    return target_orientation_;
  }
  // Absolute pose at the last update.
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
  double alpha_ = 0.5;
  std::optional<Eigen::Vector3d> target_position_;
  std::optional<Eigen::Matrix3d> target_orientation_;
  Eigen::Vector3d current_position_ = Eigen::Vector3d::Zero();
  Eigen::Matrix3d current_orientation_ = Eigen::Matrix3d::Identity();
  // 6 x nv: d(absolute position)/dq and the absolute frame's angular
  // velocity (world axes) at the last update.
  Eigen::MatrixXd absolute_jacobian_;
  pinocchio::SE3 tcp_offset_a_ = pinocchio::SE3::Identity();
  pinocchio::SE3 tcp_offset_b_ = pinocchio::SE3::Identity();
  pinocchio::SE3 grasp_offset_a_ = pinocchio::SE3::Identity();
  pinocchio::SE3 grasp_offset_b_ = pinocchio::SE3::Identity();
  // Poses of frames A and B at the last update.
  pinocchio::SE3 frame_pose_a_ = pinocchio::SE3::Identity();
  pinocchio::SE3 frame_pose_b_ = pinocchio::SE3::Identity();
  bool has_tcp_offsets_ = false;
  bool grasp_offsets_calibrated_ = false;
  GraspDivergenceDiagnostic grasp_divergence_;
  Eigen::Vector3d position_mask_ = Eigen::Vector3d::Ones();
  Eigen::Vector3d orientation_mask_ = Eigen::Vector3d::Ones();
  std::size_t frame_a_id_ = 0;
  std::size_t frame_b_id_ = 0;
};

}  // namespace kivarno
