// Effort limits: the torques the solve predicts, tau = M(q) ddq + h(q, dq)
// (RNEA, the solver's predicted_torques), stay within limit (1 - margin):
//   -L_i (1 - margin) <= M_i ddq + h_i <= L_i (1 - margin).
// Limits: limits_override (nv entries, >= 0), else the model's effort
// limits; margin_fraction in [0, 1). The free-flyer's six variables carry no
// actuator, and limits that are infinite or of Pinocchio's "unbounded" size
// (>= 1e10) bound nothing. Contact forces are not variables of the solve: a
// robot in contact is limited on the torques it would need without them.

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

#include <pinocchio/algorithm/crba.hpp>
#include <pinocchio/algorithm/rnea.hpp>

#include "core/acceleration/acceleration_internal.hpp"
#include "core/shared/task_math.hpp"

namespace kivarno::acceleration {

Eigen::VectorXd append_effort_rows(FamilyContext &context) {
  const std::optional<EffortConstraintOptions> &effort = context.options.effort_constraints;
  if (!effort) return Eigen::VectorXd();
  const SolveState &state = context.state;
  const pinocchio::Model &model = state.model;
  const int nv = model.nv;
  const std::string what = "effort_constraints";
  const Eigen::VectorXd limits =
      effort->limits_override ? *effort->limits_override : Eigen::VectorXd(model.effortLimit);
  if (limits.size() != nv)
    throw std::invalid_argument(what + ": limits_override must have nv (" + std::to_string(nv) +
                                ") entries, got " + std::to_string(limits.size()));
  if (limits.hasNaN() || (limits.array() < 0.0).any())
    throw std::invalid_argument(what + ": effort limits must be non-negative");
  const double margin = effort->margin_fraction;
  if (!(margin >= 0.0 && margin < 1.0))
    throw std::invalid_argument(what + ": margin_fraction must lie in [0, 1)");

  // The Ref form is the one libpinocchio instantiates: a VectorXd argument
  // would compile the whole CRBA again here.
  const Eigen::Ref<const Eigen::VectorXd> q(state.q);
  pinocchio::crba(model, state.data, q);
  Eigen::MatrixXd mass = state.data.M;
  mass.triangularView<Eigen::StrictlyLower>() = mass.transpose();
  const Eigen::VectorXd bias = pinocchio::nonLinearEffects(model, state.data, q, state.dq);

  Eigen::VectorXd applied = Eigen::VectorXd::Constant(nv, std::numeric_limits<double>::infinity());
  for (int i : task_math::non_root_velocity_indices(model)) {
    if (!(limits[i] < 1e10)) continue;
    const double bound = limits[i] * (1.0 - margin);
    applied[i] = bound;
    append_row(context.rows, mass.row(i), -bound - bias[i], bound - bias[i]);
  }
  return applied;
}

}  // namespace kivarno::acceleration
