// Configuration-space operations on Pinocchio's joint Lie groups.

#include "core_interface/robot_model.hpp"

#include <cmath>
#include <stdexcept>
#include <string>

#include <pinocchio/algorithm/joint-configuration.hpp>
#include <pinocchio/multibody.hpp>

#include "core/robot_model/robot_model_checks.hpp"

namespace kivarno {

namespace detail {

Eigen::VectorXd normalised_configuration(const pinocchio::Model &model, const Eigen::VectorXd &q,
                                         const char *name) {
  require_state_vector(q, model.nq, name, "nq");
  Eigen::VectorXd result = q;
  if (pinocchio::isNormalized(model, result)) return result;
  // Normalising a zero quaternion or cos/sin pair, or one whose squared
  // norm under- or overflows, leaves zeros or NaN: both fail this test.
  pinocchio::normalize(model, result);
  if (!result.allFinite() || !pinocchio::isNormalized(model, result, 1e-9)) {
    throw std::invalid_argument(std::string(name) +
                                " has a zero quaternion or cos/sin pair (or one of "
                                "unrepresentable norm), which is no rotation");
  }
  return result;
}

}  // namespace detail

Eigen::VectorXd RobotModel::integrate(const Eigen::VectorXd &q, const Eigen::VectorXd &v,
                                      double dt) const {
  // A unit q (every control tick) is read in place; the step v * dt stays an
  // expression: the result is the only vector allocated.
  detail::require_state_vector(q, nq_, "q", "nq");
  const bool unit = vector_space_joints() || pinocchio::isNormalized(*model_, q);
  Eigen::VectorXd normalised;
  if (!unit) normalised = detail::normalised_configuration(*model_, q, "q");
  detail::require_state_vector(v, nv_, "v", "nv");
  if (!std::isfinite(dt)) throw std::invalid_argument("dt must be finite");
  const auto step = v * dt;
  if (!step.allFinite()) throw std::invalid_argument("v * dt overflows");
  // Every joint a vector space: Pinocchio's integration is q + v dt.
  if (vector_space_joints()) return q + step;
  Eigen::VectorXd result(nq_);
  pinocchio::integrate(*model_, unit ? q : normalised, step, result);
  return result;
}

Eigen::VectorXd RobotModel::difference(const Eigen::VectorXd &q0, const Eigen::VectorXd &q1) const {
  const Eigen::VectorXd start = detail::normalised_configuration(*model_, q0, "q0");
  const Eigen::VectorXd end = detail::normalised_configuration(*model_, q1, "q1");
  Eigen::VectorXd result(nv_);
  pinocchio::difference(*model_, start, end, result);
  return result;
}

Eigen::VectorXd RobotModel::neutral_configuration() const { return pinocchio::neutral(*model_); }

namespace {

// Pinocchio marks a missing limit with +-DBL_MAX (or an infinity), URDFs
// write +-1e308 or +-1e16 for "unlimited": a bound beyond this window is
// open, which also keeps upper - lower from overflowing.
constexpr double kOpenBoundMagnitude = 1e10;

bool is_open_bound(double bound) { return !(std::abs(bound) <= kOpenBoundMagnitude); }

}  // namespace

Eigen::VectorXd RobotModel::random_configuration() const {
  Eigen::VectorXd lower = model_->lowerPositionLimit;
  Eigen::VectorXd upper = model_->upperPositionLimit;
  for (Eigen::Index i = 0; i < lower.size(); ++i) {
    const bool lower_open = is_open_bound(lower[i]);
    const bool upper_open = is_open_bound(upper[i]);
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
  return detail::normalised_configuration(*model_, q, "q");
}

}  // namespace kivarno
