#pragma once

// JointTask: drives the value of one joint with a single velocity variable
// (revolute, prismatic, or continuous, whose value is its angle) towards a
// target. Error: target - value (an angle difference wrapped to [-pi, pi]
// for continuous joints); Jacobian: the unit row of the joint's velocity
// index. The target must be finite: the constructors refuse another, and
// get_error() throws std::invalid_argument while setTargetValue() has stored
// one (the setter itself never fails).

#include <memory>
#include <string>

#include <Eigen/Core>

#include "core_interface/task.hpp"

namespace kivarno {

class JointTask : public Task {
 public:
  // By joint name (std::invalid_argument for an unknown name).
  JointTask(const std::string &name, std::shared_ptr<RobotModel> model,
            const std::string &joint_name, double target_value = 0.0, int priority = 0,
            double weight = 1.0);
  // By velocity-space index (std::out_of_range outside [0, nv)).
  JointTask(const std::string &name, std::shared_ptr<RobotModel> model, int joint_index,
            double target_value = 0.0, int priority = 0, double weight = 1.0);

  void update(const RobotModel &model) override;
  // The state update() would read from a model at configuration q (nq
  // entries), for a solver that evaluated the task there itself.
  void record_configuration(const Eigen::VectorXd &q);
  Eigen::VectorXd get_error() const override;
  Eigen::MatrixXd get_jacobian() const override;
  int get_dimension() const override { return 1; }
  TaskType get_type() const override { return TaskType::JOINT; }

  void setTargetValue(double value) {
    if (value != target_value_) {
      note_target_change();
      target_value_ = value;
    }
  }

  const std::shared_ptr<RobotModel> &model() const { return model_; }
  // Velocity-space index of the tracked joint.
  int joint_index() const { return joint_index_; }
  double target_value() const { return target_value_; }
  // Joint value at the last update.
  double current_value() const { return current_value_; }

 private:
  void resolve_joint();

  std::shared_ptr<RobotModel> model_;
  int joint_index_ = 0;
  double target_value_ = 0.0;
  double current_value_ = 0.0;
  Eigen::MatrixXd jacobian_;
  int config_index_ = 0;
  int config_size_ = 1;
};

}  // namespace kivarno
