// Configuration-space operations on Pinocchio's joint Lie groups.

#include "core_interface/robot_model.hpp"

#include <cmath>
#include <limits>
#include <stdexcept>

#include <pinocchio/algorithm/joint-configuration.hpp>
#include <pinocchio/multibody.hpp>

#include "core/robot_model_checks.hpp"

namespace kivarno {

Eigen::VectorXd RobotModel::integrate(const Eigen::VectorXd &q, const Eigen::VectorXd &v,
                                      double dt) const {
  detail::require_state_vector(q, nq_, "q", "nq");
  detail::require_state_vector(v, nv_, "v", "nv");
  if (!std::isfinite(dt)) throw std::invalid_argument("dt must be finite");
  Eigen::VectorXd result(nq_);
  // Scaling v by dt gives a tangent displacement of nv entries; pinocchio::integrate composes it
  // on each joint's Lie group, so the result has nq entries, which may differ from nv.
  pinocchio::integrate(*model_, q, (v * dt).eval(), result);
  return result;
}

Eigen::VectorXd RobotModel::difference(const Eigen::VectorXd &q0,
                                       const Eigen::VectorXd &q1) const {
  detail::require_state_vector(q0, nq_, "q0", "nq");
  detail::require_state_vector(q1, nq_, "q1", "nq");
  Eigen::VectorXd result(nv_);
  // The result is the nv-sized tangent vector that integrate(q0, result, 1.0) carries onto q1.
  pinocchio::difference(*model_, q0, q1, result);
  return result;
}

Eigen::VectorXd RobotModel::neutral_configuration() const { return pinocchio::neutral(*model_); }

namespace {

// Pinocchio marks a missing limit with +-DBL_MAX (or an infinity).
bool is_open_bound(double bound) {
  // A bound counts as open when it is non-finite or has magnitude DBL_MAX or more.
  return !std::isfinite(bound) || std::abs(bound) >= std::numeric_limits<double>::max();
}

}  // namespace

Eigen::VectorXd RobotModel::random_configuration() const {
  Eigen::VectorXd lower = model_->lowerPositionLimit;
  Eigen::VectorXd upper = model_->upperPositionLimit;
  for (Eigen::Index i = 0; i < lower.size(); ++i) {
    const bool lower_open = is_open_bound(lower[i]);
    const bool upper_open = is_open_bound(upper[i]);
    // Open bounds become a 2-wide finite interval so sampling stays finite: both open gives [-1,
    // 1], and an open lower with upper 0.5 gives [-1.5, 0.5].
    if (lower_open && upper_open) {
      lower[i] = -1.0;
      upper[i] = 1.0;
    } else if (lower_open) {
      lower[i] = upper[i] - 2.0;
    } else if (upper_open) {
      upper[i] = lower[i] + 2.0;
    }
  }
  Eigen::VectorXd result(nq_);
  pinocchio::randomConfiguration(*model_, lower, upper, result);
  return result;
}

Eigen::VectorXd RobotModel::normalize(const Eigen::VectorXd &q) const {
  detail::require_state_vector(q, nq_, "q", "nq");
  // Copying first leaves the caller's q unchanged while Pinocchio normalizes the copy in place.
  Eigen::VectorXd result = q;
  pinocchio::normalize(*model_, result);
  return result;
}

}  // namespace kivarno
