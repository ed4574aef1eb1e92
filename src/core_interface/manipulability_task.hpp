#pragma once

// ManipulabilityTask: steers the controlled joints towards configurations
// where one frame moves freely.
//
// Score, over the controlled columns of the frame's LOCAL_WORLD_ALIGNED
// Jacobian rows chosen by frame_task_type (position, orientation or both):
//     m(q) = 1/2 log det(J J^T + regularization I) - penalty * C(q),
// where C is the joint-limit cost of joint_limit_distance() (metrics.hpp)
// over the controlled joints that have finite scalar limits, with margin
// epsilon. The task has one row: the error e = exp(-m), the regularized
// inverse manipulability, which the task drives towards 0, and the Jacobian
// J = -de/dq = exp(-m) dm/dq. A solve along it raises the score; in the
// undamped least-squares step the score grows by the task velocity's value.
//
// The controlled joint indices are velocity-space indices; an empty list
// means every velocity variable except those of a floating-base root. The
// Jacobian's other columns are zero.

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include <Eigen/Core>

#include "core_interface/task.hpp"

namespace kivarno {

class ManipulabilityTask : public Task {
 public:
  static constexpr double kDefaultRegularization = 1e-3;
  static constexpr double kDefaultJointLimitEpsilon = 0.04;
  // Keeps J J^T + regularization I safely positive definite and exp(-m)
  // within double range however singular J is.
  static constexpr double kMinRegularization = 1e-12;

  // frame_task_type must be FRAME_POSITION, FRAME_ORIENTATION or FRAME_POSE.
  ManipulabilityTask(const std::string &name, std::shared_ptr<RobotModel> model,
                     const std::string &frame_name,
                     TaskType frame_task_type = TaskType::FRAME_POSITION, int priority = 10,
                     double weight = 1.0);

  void update(const RobotModel &model) override;
  Eigen::VectorXd get_error() const override;
  Eigen::MatrixXd get_jacobian() const override;
  int get_dimension() const override { return 1; }
  TaskType get_type() const override { return TaskType::POSTURE; }

  void setControlledJointIndices(const std::vector<int> &indices);
  // Must be finite and at least kMinRegularization. update() throws
  // std::invalid_argument (state unchanged) where exp(-m) would overflow.
  void setRegularization(double regularization);
  // penalty >= 0, epsilon in (0, 0.5] (a fraction of each joint's range).
  void setJointLimitPenalty(double penalty, double epsilon = kDefaultJointLimitEpsilon);

  const std::shared_ptr<RobotModel> &model() const { return model_; }
  const std::string &frame_name() const { return frame_name_; }
  TaskType frame_task_type() const { return frame_task_type_; }
  const std::vector<int> &controlled_joint_indices() const { return controlled_joint_indices_; }
  double regularization() const { return regularization_; }
  double joint_limit_penalty() const { return joint_limit_penalty_; }
  double joint_limit_epsilon() const { return joint_limit_epsilon_; }
  // Score at the last update.
  double score() const { return score_; }
  // dm/dq at the last update (zero outside the controlled columns).
  const Eigen::VectorXd &score_gradient() const { return score_gradient_; }

 private:
  void compute_score(const RobotModel &model);
  void require_finite_result(double error, const Eigen::VectorXd &gradient) const;

  std::shared_ptr<RobotModel> model_;
  std::string frame_name_;
  TaskType frame_task_type_;
  std::vector<int> controlled_joint_indices_;
  double regularization_ = kDefaultRegularization;
  double joint_limit_penalty_ = 0.0;
  double joint_limit_epsilon_ = kDefaultJointLimitEpsilon;
  double score_ = 0.0;
  Eigen::VectorXd score_gradient_;
  Eigen::MatrixXd jacobian_;
  // The controlled list with an empty list spelled out.
  std::vector<int> effective_indices_;
  std::size_t frame_id_ = 0;
};

}  // namespace kivarno
