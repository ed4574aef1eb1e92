// Frames, centre of mass and centroidal quantities.

#include "core_interface/robot_model.hpp"

#include <stdexcept>

#include <pinocchio/algorithm/center-of-mass.hpp>
#include <pinocchio/algorithm/centroidal.hpp>
#include <pinocchio/algorithm/frames.hpp>
#include <pinocchio/algorithm/jacobian.hpp>
#include <pinocchio/algorithm/kinematics.hpp>
#include <pinocchio/multibody.hpp>

#include "core/robot_model/robot_model_checks.hpp"

namespace kivarno {

namespace {

void require_reference_frame(pinocchio::ReferenceFrame reference_frame) {
  if (reference_frame != pinocchio::WORLD && reference_frame != pinocchio::LOCAL &&
      reference_frame != pinocchio::LOCAL_WORLD_ALIGNED) {
    throw std::invalid_argument("unknown reference frame " +
                                std::to_string(static_cast<int>(reference_frame)));
  }
}

}  // namespace

std::vector<std::string> RobotModel::get_frame_names() const {
  std::vector<std::string> names;
  names.reserve(model_->frames.size());
  for (const auto &frame : model_->frames) names.push_back(frame.name);
  return names;
}

bool RobotModel::has_frame(const std::string &frame_name) const {
  return frame_ids_.count(frame_name) != 0;
}

std::size_t RobotModel::get_frame_id(const std::string &frame_name) const {
  const auto found = frame_ids_.find(frame_name);
  if (found == frame_ids_.end()) {
    throw std::invalid_argument("unknown frame '" + frame_name + "'");
  }
  return found->second;
}

const pinocchio::Data &RobotModel::pinocchio_data() const {
  refresh_com();
  if (frame_placements_stale_) {
    pinocchio::updateFramePlacements(*model_, *data_);
    frame_placements_stale_ = false;
  }
  return *data_;
}

pinocchio::SE3 RobotModel::get_frame_pose(const std::string &frame_name) const {
  return get_frame_pose(get_frame_id(frame_name));
}

pinocchio::SE3 RobotModel::get_frame_pose(std::size_t frame_id) const {
  if (frame_id >= model_->frames.size()) {
    throw std::out_of_range("frame index " + std::to_string(frame_id) + " out of range (" +
                            std::to_string(model_->frames.size()) + " frames)");
  }
  // The universe frame never moves; the others follow their joint's
  // placement of the last update, as the full table would give them.
  if (frame_placements_stale_ && frame_id != 0)
    return pinocchio::updateFramePlacement(*model_, *data_, frame_id);
  return data_->oMf[frame_id];
}

RobotModel::Matrix6X RobotModel::get_frame_jacobian(
    const std::string &frame_name, pinocchio::ReferenceFrame reference_frame) const {
  return get_frame_jacobian(get_frame_id(frame_name), reference_frame);
}

RobotModel::Matrix6X RobotModel::get_frame_jacobian(
    std::size_t frame_id, pinocchio::ReferenceFrame reference_frame) const {
  Matrix6X jacobian(6, nv_);
  write_frame_jacobian(frame_id, reference_frame, jacobian);
  return jacobian;
}

void RobotModel::write_frame_jacobian(std::size_t frame_id,
                                      pinocchio::ReferenceFrame reference_frame,
                                      Eigen::Ref<Eigen::MatrixXd> jacobian) const {
  require_reference_frame(reference_frame);
  if (frame_id >= model_->frames.size()) {
    throw std::out_of_range("frame index " + std::to_string(frame_id) + " out of range (" +
                            std::to_string(model_->frames.size()) + " frames)");
  }
  if (jacobian.rows() != 6 || jacobian.cols() != nv_)
    throw std::invalid_argument("a frame Jacobian needs 6 x nv storage");
  const auto &frame = model_->frames[frame_id];
  jacobian.setZero();
  // A frame on the fixed world does not move; Pinocchio reads past the end of
  // its column tables for it when the model has no velocity variables.
  if (frame.parentJoint == 0) return;
  // This overload only reads the joint Jacobians and placements of the last
  // update; the current data stay as they are.
  pinocchio::getFrameJacobian(*model_, *data_, frame.parentJoint, frame.placement, reference_frame,
                              jacobian);
}

RobotModel::Vector6 RobotModel::get_frame_velocity(
    const std::string &frame_name, pinocchio::ReferenceFrame reference_frame) const {
  require_reference_frame(reference_frame);
  const auto &frame = model_->frames[get_frame_id(frame_name)];
  return pinocchio::getFrameVelocity(*model_, *data_, frame.parentJoint, frame.placement,
                                     reference_frame)
      .toVector();
}

RobotModel::Matrix6X RobotModel::get_frame_jacobian_time_variation(
    const std::string &frame_name, pinocchio::ReferenceFrame reference_frame) const {
  require_reference_frame(reference_frame);
  const auto frame_id = get_frame_id(frame_name);
  Matrix6X jacobian_rate = Matrix6X::Zero(6, nv_);
  if (model_->frames[frame_id].parentJoint == 0) return jacobian_rate;  // as for the Jacobian
  auto &scratch = *scratch_data_;
  pinocchio::computeJointJacobiansTimeVariation(*model_, scratch, q_, v_);
  pinocchio::updateFramePlacements(*model_, scratch);
  pinocchio::getFrameJacobianTimeVariation(*model_, scratch, frame_id, reference_frame,
                                           jacobian_rate);
  return jacobian_rate;
}

Eigen::Vector3d RobotModel::get_com_position() const {
  refresh_com();
  return data_->com[0];
}

Eigen::Vector3d RobotModel::get_com_velocity() const {
  refresh_com();
  return data_->vcom[0];
}

RobotModel::Matrix3X RobotModel::get_com_jacobian() const {
  Matrix3X jacobian(3, nv_);
  write_com_jacobian(jacobian);
  return jacobian;
}

// Read off the last update instead of running forward kinematics again (what
// pinocchio::jacobianCenterOfMass does): the joint Jacobians are there, and
// centerOfMass left each subtree's mass and mass-weighted centre in its
// joint's frame. A joint's columns are the velocity of its subtree's centre
// through that joint, m_i v_lin - c_i x v_ang, over the total mass.
void RobotModel::write_com_jacobian(Eigen::Ref<Eigen::MatrixXd> jacobian) const {
  if (jacobian.rows() != 3 || jacobian.cols() != nv_)
    throw std::invalid_argument("a centre-of-mass Jacobian needs 3 x nv storage");
  refresh_com();
  const auto &model = *model_;
  const auto &data = *data_;
  const double total_mass = data.mass[0];
  for (pinocchio::JointIndex i = 1; i < static_cast<pinocchio::JointIndex>(model.njoints); ++i) {
    const int first = model.idx_vs[i];
    const int count = model.nvs[i];
    if (count == 0) continue;
    const auto &placement = data.oMi[i];
    const Eigen::Vector3d subtree_moment =
        placement.rotation() * data.com[i] + data.mass[i] * placement.translation();
    for (int column = first; column < first + count; ++column) {
      const auto joint_column = data.J.col(column);
      jacobian.col(column) =
          (data.mass[i] * joint_column.head<3>() - subtree_moment.cross(joint_column.tail<3>())) /
          total_mass;
    }
  }
}

double RobotModel::get_total_mass() const { return pinocchio::computeTotalMass(*model_); }

RobotModel::Matrix6X RobotModel::get_centroidal_momentum_matrix() const {
  return compute_centroidal_momentum_matrix(q_, v_);
}

RobotModel::Vector6 RobotModel::get_centroidal_momentum() const {
  return compute_centroidal_momentum(q_, v_);
}

RobotModel::Matrix6X RobotModel::get_centroidal_momentum_matrix_time_variation() const {
  return compute_centroidal_momentum_matrix_time_variation(q_, v_);
}

RobotModel::Vector6 RobotModel::get_centroidal_momentum_matrix_bias() const {
  return compute_centroidal_momentum_matrix_bias(q_, v_);
}

// Each query runs the whole algorithm it reads from on the scratch data, so
// no result depends on what an earlier query left there (Pinocchio's
// computeCentroidalMapTimeVariation reads the CoM velocity without computing
// it; dccrba computes it).
RobotModel::Matrix6X RobotModel::compute_centroidal_momentum_matrix(
    const Eigen::VectorXd &q, const Eigen::VectorXd &v) const {
  const Eigen::VectorXd configuration = detail::normalised_configuration(*model_, q, "q");
  // Ag depends on q alone; v is checked so that a wrong one is not ignored.
  if (v.size() != 0) detail::require_state_vector(v, nv_, "v", "nv");
  return pinocchio::computeCentroidalMap(*model_, *scratch_data_, configuration);
}

RobotModel::Vector6 RobotModel::compute_centroidal_momentum(const Eigen::VectorXd &q,
                                                            const Eigen::VectorXd &v) const {
  const Eigen::VectorXd configuration = detail::normalised_configuration(*model_, q, "q");
  detail::require_state_vector(v, nv_, "v", "nv");
  return pinocchio::computeCentroidalMomentum(*model_, *scratch_data_, configuration, v).toVector();
}

RobotModel::Matrix6X RobotModel::compute_centroidal_momentum_matrix_time_variation(
    const Eigen::VectorXd &q, const Eigen::VectorXd &v) const {
  const Eigen::VectorXd configuration = detail::normalised_configuration(*model_, q, "q");
  detail::require_state_vector(v, nv_, "v", "nv");
  return pinocchio::dccrba(*model_, *scratch_data_, configuration, v);
}

RobotModel::Vector6 RobotModel::compute_centroidal_momentum_matrix_bias(
    const Eigen::VectorXd &q, const Eigen::VectorXd &v) const {
  const Eigen::VectorXd configuration = detail::normalised_configuration(*model_, q, "q");
  detail::require_state_vector(v, nv_, "v", "nv");
  return pinocchio::dccrba(*model_, *scratch_data_, configuration, v) * v;
}

}  // namespace kivarno
