/*
 * Pulls the whole configuration toward a reference posture through an nv-row error and an nv x nv
 * Jacobian. The constructor takes the model's current configuration as both target and reference,
 * so the task starts at zero error; setTargetConfiguration moves both, setReferenceConfiguration
 * only the reference, and setControlledJointTargets writes chosen joints into both. row_scale
 * merges the controlled joints, an optional mask and optional weights into one factor per velocity
 * row, applied to error and Jacobian. Vector-space models take a plain subtraction path; others go
 * through Pinocchio's difference and dDifference so rotations are handled on their manifold.
 */
#include "core_interface/posture_task.hpp"

#include <string>
#include <utility>

#include <pinocchio/algorithm/joint-configuration.hpp>

#include "core/shared/task_math.hpp"
#include "core_interface/robot_model.hpp"

namespace kivarno {

PostureTask::PostureTask(const std::string &name, std::shared_ptr<RobotModel> model, int priority,
                         double weight)
    : PostureTask(name, std::move(model), std::vector<int>(), priority, weight) {}

PostureTask::PostureTask(const std::string &name, std::shared_ptr<RobotModel> model,
                         const std::vector<int> &controlled_joint_indices, int priority,
                         double weight)
    : Task(name, priority, weight), model_(std::move(model)) {
  if (!model_) task_math::reject(name, "the robot model is missing");
  setControlledJointIndices(controlled_joint_indices);
  remember_model(*model_);
  PostureTask::update(*model_);
  target_configuration_ = current_configuration_;
  reference_configuration_ = current_configuration_;
}

void PostureTask::update(const RobotModel &model) {
  check_model(model, *model_);
  current_configuration_ = model.get_current_configuration();
}

// Always nv: rows of joints outside the controlled set are scaled to zero rather than removed.
int PostureTask::get_dimension() const { return model_->nv(); }

std::vector<int> PostureTask::effective_controlled_indices() const {
  // An empty list falls back to task_math::non_root_velocity_indices, the list that controlled
  // targets and weights are indexed against.
  if (!controlled_joint_indices_.empty()) return controlled_joint_indices_;
  return task_math::non_root_velocity_indices(model_->pinocchio_model());
}

const Eigen::VectorXd &PostureTask::row_scale() const {
  const int nv = model_->nv();
  // Mask and weights are optional, empty meaning unused; once set they must be nv long, checked on
  // every call.
  if (joint_mask_.size() != 0)
    task_math::require_size(joint_mask_.size(), nv, name(), "joint mask");
  if (joint_weights_.size() != 0) {
    task_math::require_size(joint_weights_.size(), nv, name(), "joint weights");
    if (!(joint_weights_.array() >= 0.0).all() || !joint_weights_.allFinite())
      task_math::reject(name(), "joint weights must be finite and non-negative");
  }
  // row_scale_ is reused as the buffer and returned by reference, so the result holds only until
  // the next call.
  Eigen::VectorXd &scale = row_scale_;
  scale.setZero(nv);
  const auto control = [&](int index) {
    double row = 1.0;
    // A mask entry of exactly 0 zeroes the row and any other value leaves it; the weight then
    // multiplies, so mask 1 with weight 2 gives 2, and neither set gives 1.
    if (joint_mask_.size() != 0 && joint_mask_[index] == 0.0) row = 0.0;
    if (joint_weights_.size() != 0) row *= joint_weights_[index];
    scale[index] = row;
  };
  if (!controlled_joint_indices_.empty()) {
    for (const int index : controlled_joint_indices_) control(index);
    return scale;
  }
  // Every velocity variable but a floating-base root's, without building
  // the list (this runs on every solve).
  const pinocchio::Model &model = model_->pinocchio_model();
  // A first joint with 6 velocity and 7 configuration coordinates hanging on joint 0 is taken as a
  // floating base, and its 6 velocity rows keep scale 0; otherwise scaling starts at index 0.
  const int first =
      model.njoints > 1 && model.nvs[1] == 6 && model.nqs[1] == 7 && model.parents[1] == 0 ? 6 : 0;
  for (int index = first; index < nv; ++index) control(index);
  return scale;
}

Eigen::VectorXd PostureTask::get_error() const {
  Eigen::VectorXd error(model_->nv());
  PostureTask::write_error(error);
  return error;
}

Eigen::MatrixXd PostureTask::get_jacobian() const {
  const int nv = model_->nv();
  Eigen::MatrixXd jacobian(nv, nv);
  PostureTask::write_jacobian(jacobian);
  return jacobian;
}

void PostureTask::write_error(Eigen::Ref<Eigen::VectorXd> error) const {
  // Where every joint is a vector space the difference is a subtraction.
  if (model_->vector_space_joints()) {
    error = (reference_configuration_ - current_configuration_).cwiseProduct(row_scale());
    return;
  }
  // Tangent from the current to the reference configuration, the Lie group counterpart of
  // reference - current.
  pinocchio::difference(model_->pinocchio_model(), current_configuration_, reference_configuration_,
                        error);
  error.array() *= row_scale().array();
}

void PostureTask::write_jacobian(Eigen::Ref<Eigen::MatrixXd> jacobian) const {
  const pinocchio::Model &model = model_->pinocchio_model();
  if (jacobian.rows() != model.nv || jacobian.cols() != model.nv)
    task_math::reject(name(), "the posture Jacobian needs nv x nv storage");
  // So the general branch's -diag(scale) dDifference reduces to diag(scale) here.
  if (model_->vector_space_joints()) {  // dDifference is -I
    jacobian.setZero();
    jacobian.diagonal() = row_scale();
    zero_excluded_columns(jacobian);
    return;
  }
  // Pinocchio writes a plain matrix without a temporary; a Ref it copies.
  // It writes each joint's diagonal block and nothing else, so the zeros
  // around the blocks are written once, when the buffer is sized.
  Eigen::MatrixXd &difference = difference_jacobian_;
  // Sized and zeroed only when nv changes; later calls reuse it.
  if (difference.rows() != model.nv || difference.cols() != model.nv)
    difference.setZero(model.nv, model.nv);
  pinocchio::dDifference(model, current_configuration_, reference_configuration_, difference,
                         pinocchio::ARG0);
  // J = -diag(scale) dDifference, block by block.
  const Eigen::VectorXd &scale = row_scale();
  jacobian.setZero();
  for (pinocchio::JointIndex i = 1; i < static_cast<pinocchio::JointIndex>(model.njoints); ++i) {
    const int first = model.idx_vs[i];
    const int count = model.nvs[i];
    if (count == 0) continue;
    // One velocity coordinate means a 1 x 1 block, written without a block product.
    if (count == 1) {  // revolute and prismatic joints, most of a robot
      jacobian(first, first) = -(scale[first] * difference(first, first));
      continue;
    }
    jacobian.block(first, first, count, count).noalias() =
        -(scale.segment(first, count).asDiagonal() * difference.block(first, first, count, count));
  }
  zero_excluded_columns(jacobian);
}

Eigen::VectorXd PostureTask::checked_configuration(const Eigen::VectorXd &q,
                                                   const char *what) const {
  task_math::require_size(q.size(), model_->nq(), name(), what);
  task_math::require_finite(q, name(), what);
  Eigen::VectorXd normalized = q;
  // Normalization brings quaternions and cos/sin pairs back to unit length before they are stored.
  pinocchio::normalize(model_->pinocchio_model(), normalized);
  // A zero quaternion (or cos/sin pair) has no direction to normalise to: it
  // stays zero and would turn every error into NaN.
  if (!pinocchio::isNormalized(model_->pinocchio_model(), normalized, 1e-6))
    task_math::reject(
        name(), std::string(what) + " has a zero quaternion or cos/sin pair, which is no rotation");
  return normalized;
}

void PostureTask::setTargetConfiguration(const Eigen::VectorXd &q_target) {
  const Eigen::VectorXd q = checked_configuration(q_target, "target configuration");
  target_configuration_ = q;
  // A new target also becomes the reference, replacing any earlier setReferenceConfiguration.
  reference_configuration_ = q;
}

void PostureTask::setReferenceConfiguration(const Eigen::VectorXd &q_reference) {
  reference_configuration_ = checked_configuration(q_reference, "reference configuration");
}

void PostureTask::setControlledJointTargets(const Eigen::VectorXd &target_values) {
  const std::vector<int> indices = effective_controlled_indices();
  task_math::require_size(target_values.size(), static_cast<Eigen::Index>(indices.size()), name(),
                          "controlled joint targets");
  task_math::require_finite(target_values, name(), "controlled joint targets");
  const pinocchio::Model &kinematics = model_->pinocchio_model();
  std::vector<task_math::ScalarJoint> joints;
  // All joints are resolved before the first write, so if resolving throws, both configurations
  // are left untouched.
  for (const int index : indices)
    joints.push_back(task_math::scalar_joint_at(kinematics, index, name()));
  for (std::size_t k = 0; k < joints.size(); ++k) {
    const double value = target_values[static_cast<Eigen::Index>(k)];
    task_math::set_joint_value(joints[k], target_configuration_, value);
    task_math::set_joint_value(joints[k], reference_configuration_, value);
  }
}

void PostureTask::setControlledJointIndices(const std::vector<int> &indices) {
  task_math::require_velocity_indices(indices, model_->pinocchio_model(), name());
  controlled_joint_indices_ = indices;
}

void PostureTask::setControlledJointWeights(const Eigen::VectorXd &weights) {
  const std::vector<int> indices = effective_controlled_indices();
  task_math::require_size(weights.size(), static_cast<Eigen::Index>(indices.size()), name(),
                          "controlled joint weights");
  if (!weights.allFinite() || !(weights.array() >= 0.0).all())
    task_math::reject(name(), "joint weights must be finite and non-negative");
  // Created as all ones the first time; entries outside the current controlled list keep their
  // earlier values.
  if (joint_weights_.size() != model_->nv()) joint_weights_ = Eigen::VectorXd::Ones(model_->nv());
  for (std::size_t k = 0; k < indices.size(); ++k)
    joint_weights_[indices[k]] = weights[static_cast<Eigen::Index>(k)];
}

}  // namespace kivarno
