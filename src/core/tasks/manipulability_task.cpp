/*
 * Rewards the dexterity of one frame: the score m is half the log determinant of J J^T + eps I,
 * with J the measured rows of the frame Jacobian over the controlled columns, optionally lowered
 * by a weighted joint-limit cost. update calls compute_score, which builds fresh Pinocchio data
 * from the current configuration, then stores exp(-m) times the score gradient as the one-row
 * Jacobian; get_error returns exp(-m). The setters store regularization, penalty and controlled
 * columns without recomputing, so they take effect at the next update.
 */
#include "core_interface/manipulability_task.hpp"

#include <algorithm>
#include <cmath>
#include <string>
#include <utility>

#include <Eigen/Cholesky>
#include <pinocchio/algorithm/frames.hpp>
#include <pinocchio/algorithm/jacobian.hpp>
#include <pinocchio/algorithm/kinematics-derivatives.hpp>
#include <pinocchio/multibody/data.hpp>

#include "core/shared/task_math.hpp"
#include "core_interface/metrics.hpp"
#include "core_interface/robot_model.hpp"

namespace kivarno {

namespace {

// First row and number of rows of the frame Jacobian that a type measures.
std::pair<Eigen::Index, Eigen::Index> measured_rows(TaskType type) {
  // Pinocchio orders a spatial Jacobian with linear rows 0 to 2 and angular rows 3 to 5;
  // FRAME_POSE, the only other type the constructor lets through, takes all six.
  switch (type) {
    case TaskType::FRAME_POSITION:
      return {0, 3};
    case TaskType::FRAME_ORIENTATION:
      return {3, 3};
    default:
      return {0, 6};
  }
}

}  // namespace

ManipulabilityTask::ManipulabilityTask(const std::string &name, std::shared_ptr<RobotModel> model,
                                       const std::string &frame_name, TaskType frame_task_type,
                                       int priority, double weight)
    : Task(name, priority, weight),
      model_(std::move(model)),
      frame_name_(frame_name),
      frame_task_type_(frame_task_type) {
  if (!model_) task_math::reject(name, "the robot model is missing");
  if (frame_task_type_ != TaskType::FRAME_POSITION &&
      frame_task_type_ != TaskType::FRAME_ORIENTATION && frame_task_type_ != TaskType::FRAME_POSE)
    task_math::reject(name, "the frame task type must be FRAME_POSITION, FRAME_ORIENTATION or "
                            "FRAME_POSE");
  if (!model_->has_frame(frame_name_))
    task_math::reject(name, "the model has no frame named '" + frame_name_ + "'");
  frame_id_ = model_->get_frame_id(frame_name_);
  // Filled before the first update, which reads effective_indices_.
  setControlledJointIndices({});
  remember_model(*model_);
  ManipulabilityTask::update(*model_);
}

void ManipulabilityTask::setControlledJointIndices(const std::vector<int> &indices) {
  task_math::require_velocity_indices(indices, model_->pinocchio_model(), name());
  controlled_joint_indices_ = indices;
  // An empty list stands for task_math::non_root_velocity_indices; the caller's list is kept as
  // given in controlled_joint_indices_.
  effective_indices_ =
      indices.empty() ? task_math::non_root_velocity_indices(model_->pinocchio_model()) : indices;
}

void ManipulabilityTask::setRegularization(double regularization) {
  // Written as !(x >= min) so NaN fails too.
  if (!(regularization >= kMinRegularization) || !std::isfinite(regularization))
    task_math::reject(name(), "the regularization must be positive, finite and at least 1e-12");
  regularization_ = regularization;
}

void ManipulabilityTask::setJointLimitPenalty(double penalty, double epsilon) {
  if (!(penalty >= 0.0) || !std::isfinite(penalty))
    task_math::reject(name(), "the joint-limit penalty must be finite and non-negative");
  if (!(epsilon > 0.0 && epsilon <= 0.5))
    task_math::reject(name(), "the joint-limit epsilon must lie in (0, 0.5]");
  joint_limit_penalty_ = penalty;
  joint_limit_epsilon_ = epsilon;
}

void ManipulabilityTask::update(const RobotModel &model) {
  check_model(model, *model_);
  compute_score(model);
  const double error = std::exp(-score_);
  jacobian_ = error * score_gradient_.transpose();
}

void ManipulabilityTask::require_finite_result(double error,
                                               const Eigen::VectorXd &gradient) const {
  // A large joint-limit penalty far outside the limits can still push
  // exp(-m) beyond double range: refuse rather than hand out inf or NaN.
  if (!std::isfinite(error) || !(error * gradient).allFinite())
    task_math::reject(name(),
                      "the manipulability score overflows at this configuration "
                      "(joint-limit penalty too large for how far q lies outside "
                      "its limits)");
}

void ManipulabilityTask::compute_score(const RobotModel &model) {
  const pinocchio::Model &kinematics = model.pinocchio_model();
  const Eigen::VectorXd &q = model.get_current_configuration();
  const int nv = kinematics.nv;
  pinocchio::Data::Matrix6x frame_jacobian = pinocchio::Data::Matrix6x::Zero(6, nv);
  pinocchio::Tensor<double, 3> hessian(6, nv, nv);
  hessian.setZero();
  // A frame on the fixed world never moves (and Pinocchio must not be asked
  // about it: it reads past its tables for joint 0).
  if (kinematics.frames[frame_id_].parentJoint != 0) {
    pinocchio::Data data(kinematics);
    pinocchio::computeJointJacobians(kinematics, data, q);
    pinocchio::computeJointKinematicHessians(kinematics, data);
    pinocchio::getFrameJacobian(kinematics, data, frame_id_, pinocchio::LOCAL_WORLD_ALIGNED,
                                frame_jacobian);
    pinocchio::getFrameKinematicHessian(kinematics, data, frame_id_,
                                        pinocchio::LOCAL_WORLD_ALIGNED, hessian);
  }

  const auto [first_row, rows] = measured_rows(frame_task_type_);
  const auto columns = static_cast<Eigen::Index>(effective_indices_.size());
  Eigen::MatrixXd measured(rows, columns);
  for (Eigen::Index c = 0; c < columns; ++c)
    measured.col(c) = frame_jacobian.block(first_row, effective_indices_[c], rows, 1);

  // m = 1/2 log det(A), A = J J^T + eps I; dm/dq_k = <A^{-1} J, dJ/dq_k>.
  // With no controlled column (nv = 0, or a floating base alone) J is empty:
  // A is eps I and there is nothing to solve for, so Eigen is not asked to
  // multiply or solve with zero columns.
  Eigen::MatrixXd regularized = regularization_ * Eigen::MatrixXd::Identity(rows, rows);
  if (columns > 0) regularized.noalias() += measured * measured.transpose();
  const Eigen::LLT<Eigen::MatrixXd> cholesky(regularized);
  const Eigen::MatrixXd weighted =
      columns > 0 ? Eigen::MatrixXd(cholesky.solve(measured)) : Eigen::MatrixXd(rows, 0);
  // det A is the square of the product of the Cholesky diagonal, so half its log is the sum of the
  // logs of that diagonal; for example eps = 1e-4 and no motion over 3 rows gives 3 ln(0.01),
  // about -13.8.
  double score = cholesky.matrixLLT().diagonal().array().log().sum();
  Eigen::VectorXd gradient = Eigen::VectorXd::Zero(nv);
  // Entry k sums weighted(r, c), which is A^{-1} J from the Cholesky solve, times the Hessian
  // entry for row r of column c along q_k, over measured rows and controlled columns only.
  for (int k = 0; k < nv; ++k) {
    double derivative = 0.0;
    for (Eigen::Index c = 0; c < columns; ++c)
      for (Eigen::Index r = 0; r < rows; ++r)
        derivative += weighted(r, c) * hessian(first_row + r, effective_indices_[c], k);
    gradient[k] = derivative;
  }

  if (joint_limit_penalty_ != 0.0) {
    // Joint-limit cost over the controlled joints with scalar limits.
    std::vector<int> velocity_indices;
    std::vector<int> config_indices;
    // A velocity index counts only when it is the first index of some joint past joint 0 and that
    // joint has one configuration and one velocity coordinate, so components inside multi-dof
    // joints and continuous joints drop out.
    for (const int index : effective_indices_) {
      const auto joint = std::find_if(
          kinematics.idx_vs.begin() + 1, kinematics.idx_vs.end(),
          [&](int first) { return first == index; });
      if (joint == kinematics.idx_vs.end()) continue;
      const auto id = static_cast<std::size_t>(joint - kinematics.idx_vs.begin());
      if (kinematics.nqs[id] != 1 || kinematics.nvs[id] != 1) continue;
      velocity_indices.push_back(index);
      config_indices.push_back(kinematics.idx_qs[id]);
    }
    const auto n = static_cast<Eigen::Index>(velocity_indices.size());
    Eigen::VectorXd values(n), lower(n), upper(n);
    for (Eigen::Index i = 0; i < n; ++i) {
      values[i] = q[config_indices[i]];
      lower[i] = kinematics.lowerPositionLimit[config_indices[i]];
      upper[i] = kinematics.upperPositionLimit[config_indices[i]];
    }
    // The penalty scales both the cost taken off the score and the vector from
    // joint_limit_distance_gradient added to the gradient; only .second of the distance pair is
    // used.
    const double cost = joint_limit_distance(values, lower, upper, joint_limit_epsilon_).second;
    const Eigen::VectorXd descent =
        joint_limit_distance_gradient(values, lower, upper, joint_limit_epsilon_);
    score -= joint_limit_penalty_ * cost;
    for (Eigen::Index i = 0; i < n; ++i)
      gradient[velocity_indices[i]] += joint_limit_penalty_ * descent[i];
  }

  // The task moves only the controlled joints.
  Eigen::VectorXd controlled_gradient = Eigen::VectorXd::Zero(nv);
  // Entries outside effective_indices_ stay zero, so other joints get no push.
  for (const int index : effective_indices_) controlled_gradient[index] = gradient[index];
  // Checked before storing: a rejected configuration throws and leaves the previous score and
  // gradient in place.
  require_finite_result(std::exp(-score), controlled_gradient);
  score_gradient_ = std::move(controlled_gradient);
  score_ = score;
}

Eigen::VectorXd ManipulabilityTask::get_error() const {
  // Recomputed from the stored score, so it matches the last successful update.
  return Eigen::VectorXd::Constant(1, std::exp(-score_));
}

Eigen::MatrixXd ManipulabilityTask::get_jacobian() const {
  Eigen::MatrixXd jacobian = jacobian_;
  zero_excluded_columns(jacobian);
  return jacobian;
}

}  // namespace kivarno
