// The elastic band of the kinematics solver: joint-limit margins that give
// way joint by joint when velocity solves stall against position limits.
//
// The band is a relaxation of an inner soft margin, not a widening of the
// URDF limits: while it is enabled every joint with position limits keeps
// m = min(delta_max, range / 4) away from each limit, and its delta (0..m)
// hands part of that margin back. At full expansion the joint reaches its
// URDF limit and never goes beyond it.

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

#include <pinocchio/multibody/model.hpp>

#include "core/kinematics/velocity_step.hpp"
#include "core_interface/kinematics_solver.hpp"

namespace kivarno {

namespace {

// Solves that move less than this (norm of dq) count as stalled.
constexpr double kBandStalledSpeed = 1e-6;

void require_non_negative(double value, const char *what) {
  if (!std::isfinite(value) || value < 0.0)
    throw std::invalid_argument(std::string("elastic band: ") + what +
                                " must be finite and non-negative");
}

// Soft margin of one velocity index (0 for joints without position limits).
double soft_margin(const pinocchio::Model &model, const VelocityStep &step, Eigen::Index i,
                   double delta_max) {
  if (step.position_coordinate.size() != static_cast<std::size_t>(step.nv)) return 0.0;
  const Eigen::Index iq = step.position_coordinate[static_cast<std::size_t>(i)];
  if (iq < 0) return 0.0;
  const double range = model.upperPositionLimit[iq] - model.lowerPositionLimit[iq];
  return std::max(0.0, std::min(delta_max, 0.25 * range));
}

}  // namespace

void KinematicsSolver::enable_elastic_band(double delta_max) {
  require_non_negative(delta_max, "delta_max");
  elastic_band_.enabled = true;
  elastic_band_.delta_max = delta_max;
  elastic_band_.consecutive_stall_steps = 0;
  elastic_band_.deltas.setZero(robot->nv());
}

void KinematicsSolver::disable_elastic_band() {
  elastic_band_.enabled = false;
  elastic_band_.consecutive_stall_steps = 0;
  elastic_band_.deltas.setZero(robot->nv());
}

bool KinematicsSolver::elastic_band_enabled() const { return elastic_band_.enabled; }

void KinematicsSolver::configure_elastic_band(double delta_max, double expand_rate,
                                              double decay_rate, int stall_threshold,
                                              bool expand_only_saturated) {
  require_non_negative(delta_max, "delta_max");
  require_non_negative(expand_rate, "expand_rate");
  require_non_negative(decay_rate, "decay_rate");
  if (decay_rate > 1.0) throw std::invalid_argument("elastic band: decay_rate must not exceed 1");
  if (stall_threshold < 0)
    throw std::invalid_argument("elastic band: stall_threshold must not be negative");
  elastic_band_.delta_max = delta_max;
  elastic_band_.expand_rate = expand_rate;
  elastic_band_.decay_rate = decay_rate;
  elastic_band_.stall_threshold = stall_threshold;
  elastic_band_.expand_only_saturated = expand_only_saturated;
  // A smaller maximum caps what is already expanded.
  if (elastic_band_.deltas.size() == robot->nv())
    elastic_band_.deltas = elastic_band_.deltas.cwiseMin(delta_max);
}

double KinematicsSolver::elastic_band_max_delta() const {
  return elastic_band_.deltas.size() ? elastic_band_.deltas.maxCoeff() : 0.0;
}

Eigen::VectorXd KinematicsSolver::elastic_band_deltas() const {
  if (elastic_band_.deltas.size() == robot->nv()) return elastic_band_.deltas;
  return Eigen::VectorXd::Zero(robot->nv());
}

bool KinematicsSolver::elastic_band_is_expanded() const { return elastic_band_max_delta() > 0.0; }

void KinematicsSolver::widen_position_limits(VelocityStep &step) {
  if (!elastic_band_.enabled) return;
  const Eigen::Index nv = step.nv;
  if (elastic_band_.deltas.size() != nv) elastic_band_.deltas.setZero(nv);
  // The joint structure (which velocity index has position limits) is filled
  // by the joint box on its first build; until then no joint is known.
  const pinocchio::Model &model = robot->pinocchio_model();
  for (Eigen::Index i = 0; i < nv; ++i) {
    const double margin = soft_margin(model, step, i, elastic_band_.delta_max);
    step.position_limit_widening[i] = std::min(elastic_band_.deltas[i], margin) - margin;
  }
}

void KinematicsSolver::update_elastic_band(const VelocityStep &step,
                                           const VelocitySolverResult &result) {
  ElasticBandState &band = elastic_band_;
  if (!band.enabled || step.position_coordinate.size() != static_cast<std::size_t>(step.nv)) return;
  const Eigen::Index nv = step.nv;
  if (band.deltas.size() != nv) band.deltas.setZero(nv);
  const pinocchio::Model &model = robot->pinocchio_model();
  const Eigen::VectorXd &q = robot->get_current_configuration();
  const Eigen::VectorXd &dq = result.joint_velocities;
  if (dq.size() != nv) return;

  // Joints whose step ends on their (soft) position limit.
  std::vector<Eigen::Index> at_limit;
  for (const int index : result.saturated_joints) {
    const Eigen::Index i = index;
    const Eigen::Index iq = step.position_coordinate[static_cast<std::size_t>(i)];
    if (iq < 0) continue;
    const double margin = soft_margin(model, step, i, band.delta_max);
    const double inner = margin - std::min(band.deltas[i], margin);
    const double reach = std::abs(dq[i]) * step.dt + 1e-6;
    const bool low =
        q[iq] - (model.lowerPositionLimit[iq] + inner) <= reach && dq[i] <= kBandStalledSpeed;
    const bool high =
        (model.upperPositionLimit[iq] - inner) - q[iq] <= reach && dq[i] >= -kBandStalledSpeed;
    if (low || high) at_limit.push_back(i);
  }
  bool scaled = false;
  for (const double scale : result.task_scales) scaled = scaled || (scale >= 0.0 && scale < 1.0);
  const bool stalled = !at_limit.empty() && (result.status != SolverStatus::SUCCESS || scaled ||
                                             dq.norm() < kBandStalledSpeed);
  if (!stalled) {
    band.consecutive_stall_steps = 0;
    band.deltas *= 1.0 - band.decay_rate;
    for (Eigen::Index i = 0; i < nv; ++i)
      if (band.deltas[i] < 1e-12) band.deltas[i] = 0.0;
    return;
  }
  ++band.consecutive_stall_steps;
  if (band.consecutive_stall_steps < band.stall_threshold) return;
  auto expand = [&](Eigen::Index i) {
    const double margin = soft_margin(model, step, i, band.delta_max);
    band.deltas[i] = std::min(band.deltas[i] + band.expand_rate, margin);
  };
  if (band.expand_only_saturated) {
    for (const Eigen::Index i : at_limit) expand(i);
  } else {
    for (Eigen::Index i = 0; i < nv; ++i) expand(i);
  }
}

}  // namespace kivarno
