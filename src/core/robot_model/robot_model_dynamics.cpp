// Inverse dynamics, mass matrix and gravity, on scratch data.

#include "core_interface/robot_model.hpp"

#include <pinocchio/algorithm/crba.hpp>
#include <pinocchio/algorithm/rnea.hpp>
#include <pinocchio/multibody.hpp>

#include "core/robot_model/robot_model_checks.hpp"

namespace kivarno {

// Computes the gravity torque g(q) for a normalised copy of q. The work happens on scratch_data_,
// so data_, which the frame and CoM queries read, is left as it was.
Eigen::VectorXd RobotModel::compute_generalized_gravity(const Eigen::VectorXd &q) const {
  const Eigen::VectorXd configuration = detail::normalised_configuration(*model_, q, "q");
  return pinocchio::computeGeneralizedGravity(*model_, *scratch_data_, configuration);
}

Eigen::VectorXd RobotModel::rnea(const Eigen::VectorXd &q, const Eigen::VectorXd &v,
                                 const Eigen::VectorXd &a) const {
  const Eigen::VectorXd configuration = detail::normalised_configuration(*model_, q, "q");
  detail::require_state_vector(v, nv_, "v", "nv");
  detail::require_state_vector(a, nv_, "a", "nv");
  // Computes tau = M(q) a + C(q, v) v + g(q), after v and a have both been checked against nv.
  return pinocchio::rnea(*model_, *scratch_data_, configuration, v, a);
}

Eigen::MatrixXd RobotModel::compute_mass_matrix(const Eigen::VectorXd &q) const {
  const Eigen::VectorXd configuration = detail::normalised_configuration(*model_, q, "q");
  // The Ref form is the one libpinocchio instantiates: a VectorXd argument
  // would compile the whole CRBA again here.
  const Eigen::Ref<const Eigen::VectorXd> configuration_ref(configuration);
  Eigen::MatrixXd mass =
      pinocchio::crba(*model_, *scratch_data_, configuration_ref, pinocchio::Convention::WORLD);
  // CRBA fills the upper triangle only.
  mass.triangularView<Eigen::StrictlyLower>() = mass.transpose().triangularView<Eigen::StrictlyLower>();
  return mass;
}

Eigen::VectorXd RobotModel::compute_coriolis(const Eigen::VectorXd &q,
                                             const Eigen::VectorXd &v) const {
  const Eigen::VectorXd configuration = detail::normalised_configuration(*model_, q, "q");
  detail::require_state_vector(v, nv_, "v", "nv");
  const Eigen::VectorXd nonlinear =
      pinocchio::nonLinearEffects(*model_, *scratch_data_, configuration, v);
  // The result is C(q, v) v = nle - g. nonlinear is its own vector, so the second algorithm's
  // writes to scratch_data_ cannot change it.
  return nonlinear - pinocchio::computeGeneralizedGravity(*model_, *scratch_data_, configuration);
}

void RobotModel::set_gravity(const Eigen::Vector3d &gravity) {
  detail::require_finite(gravity, "gravity");
  // The new gravity applies to every later dynamics call on this model, including the gravity and
  // Coriolis split above. Non-finite input throws before anything changes.
  model_->gravity.linear(gravity);
}

Eigen::Vector3d RobotModel::get_gravity() const { return model_->gravity.linear(); }

}  // namespace kivarno
