#pragma once

// MultiJointTask: drives several one-variable joints towards target values,
// one row per joint in the order given (as JointTask does for one joint),
// each row scaled by its joint weight. Joints are given by velocity-space
// index or by name; an empty list makes a task without rows, and empty
// target values take the joints' values when the task is built. The number
// of joints never changes, so the target values keep their length.

#include <memory>
#include <string>
#include <vector>

#include <Eigen/Core>

#include "core_interface/task.hpp"

namespace kivarno {

class MultiJointTask : public Task {
 public:
  MultiJointTask(const std::string &name, std::shared_ptr<RobotModel> model,
                 const std::vector<int> &joint_indices,
                 const Eigen::VectorXd &target_values = Eigen::VectorXd(), int priority = 0,
                 double weight = 1.0);
  MultiJointTask(const std::string &name, std::shared_ptr<RobotModel> model,
                 const std::vector<std::string> &joint_names,
                 const Eigen::VectorXd &target_values = Eigen::VectorXd(), int priority = 0,
                 double weight = 1.0);

  void update(const RobotModel &model) override;
  Eigen::VectorXd get_error() const override;
  Eigen::MatrixXd get_jacobian() const override;
  int get_dimension() const override { return static_cast<int>(joint_indices_.size()); }
  TaskType get_type() const override { return TaskType::JOINT; }

  // One finite value per joint (std::invalid_argument otherwise).
  void setTargetValues(const Eigen::VectorXd &values);
  // idx counts the task's joints (std::out_of_range outside [0, joints)).
  void setTargetValue(int idx, double value);
  // One finite, non-negative weight per joint.
  void setJointWeights(const Eigen::VectorXd &weights);

  const std::shared_ptr<RobotModel> &model() const { return model_; }
  const std::vector<int> &joint_indices() const { return joint_indices_; }
  const Eigen::VectorXd &target_values() const { return target_values_; }
  Eigen::VectorXd &target_values() { return target_values_; }
  const Eigen::VectorXd &joint_weights() const { return joint_weights_; }

 private:
  void resolve_joints();

  std::shared_ptr<RobotModel> model_;
  std::vector<int> joint_indices_;
  Eigen::VectorXd target_values_;
  // Joint values at the last update and the per-joint weights.
  Eigen::VectorXd current_values_;
  Eigen::VectorXd joint_weights_;
  Eigen::MatrixXd jacobian_;
  std::vector<int> config_indices_;
  std::vector<int> config_sizes_;
};

}  // namespace kivarno
