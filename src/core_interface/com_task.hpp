#pragma once

// COMTask: drives the robot's centre of mass towards a target position
// (world axes). The target starts at the centre of mass the model had when
// the task was built.

#include <memory>
#include <string>

#include <Eigen/Core>

#include "core_interface/task.hpp"

namespace kivarno {

class COMTask : public Task {
 public:
  COMTask(const std::string &name, std::shared_ptr<RobotModel> model, int priority = 0,
          double weight = 1.0);

  void update(const RobotModel &model) override;
  Eigen::VectorXd get_error() const override;
  Eigen::MatrixXd get_jacobian() const override;
  void write_error(Eigen::Ref<Eigen::VectorXd> error) const override;
  void write_jacobian(Eigen::Ref<Eigen::MatrixXd> jacobian) const override;
  int get_dimension() const override { return 3; }
  TaskType get_type() const override { return TaskType::COM; }

  void setTargetPosition(const Eigen::Vector3d &position);
  void setPositionMask(const Eigen::Vector3d &mask) {
    if (change_test::store_if_changed(position_mask_, mask)) note_target_change();
  }

  const std::shared_ptr<RobotModel> &model() const { return model_; }
  const Eigen::Vector3d &target_position() const { return target_position_; }
  const Eigen::Vector3d &position_mask() const { return position_mask_; }
  // Centre of mass at the last update.
  const Eigen::Vector3d &current_position() const { return current_position_; }
  Eigen::Vector3d &current_position() { return current_position_; }
  // Centre-of-mass Jacobian (3 x nv) at the last update; a solver that
  // evaluates it on its own data records it here.
  const Eigen::MatrixXd &com_jacobian() const { return com_jacobian_; }
  Eigen::MatrixXd &com_jacobian() { return com_jacobian_; }

 private:
  std::shared_ptr<RobotModel> model_;
  Eigen::Vector3d target_position_ = Eigen::Vector3d::Zero();
  Eigen::Vector3d current_position_ = Eigen::Vector3d::Zero();
  // 3 x nv centre-of-mass Jacobian at the last update.
  Eigen::MatrixXd com_jacobian_;
  Eigen::Vector3d position_mask_ = Eigen::Vector3d::Ones();
};

}  // namespace kivarno
