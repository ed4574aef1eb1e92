// Joint limits of the kinematics solver: the joint box of each velocity
// step, the floating-base bounds, the per-joint overrides, the joint metric
// and the single-joint velocity interval calculator.
//
// Which coordinates carry position limits: only joints with one configuration
// and one velocity coordinate (revolute, prismatic). A free-flyer (whose
// limits read +-1.797e308), continuous joints (cos/sin entries bounded by
// +-1.01) and any bound of magnitude 1e300 or more count as unbounded, so no
// (upper - q) / dt overflows.

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

#include <Eigen/Geometry>
#include <pinocchio/multibody/model.hpp>

#include "core/kinematics/step_dt.hpp"
#include "core/shared/velocity_step.hpp"
#include "core_interface/kinematics_solver.hpp"

namespace kivarno {

namespace {

// Stand-in for "no bound" in the joint box: the QP solvers take finite
// bounds only, and no real joint moves at 1e6 rad/s or m/s.
constexpr double kOpenBound = 1e6;
// Position bounds at least this large are no bounds.
constexpr double kUnboundedPosition = 1e300;
// Width of the zone below a limit in which saturation-exit softening slows
// the approach (rad or m).
constexpr double kSofteningZone = 0.05;

bool finite_positive(double value) { return std::isfinite(value) && value > 0.0; }

// Interval of one joint's velocity from the distances to its position limits
// (negative: outside that limit), its velocity limit and an optional braking
// acceleration. A side in recovery must move back inward until its distance
// reaches recovery.target, at recovery.gain * (target - distance) / dt capped
// by the velocity limit; a shortfall within recovery.release_margin is not
// forced.
struct LimitInterval {
  double lower;
  double upper;
};

struct Recovery {
  bool lower = false;
  bool upper = false;
  double target = 0.0;
  double gain = 1.0;
  double release_margin = 0.0;

  double inward(double distance, double dt) const {
    const double shortfall = target - distance;
    return shortfall > release_margin ? gain * shortfall / dt : 0.0;
  }
};

LimitInterval limit_interval(double margin_lower, double margin_upper, double velocity_limit,
                             double braking_acceleration, double dt, const Recovery &recovery) {
  LimitInterval box{-velocity_limit, velocity_limit};
  if (recovery.lower) {
    box.lower = std::min(recovery.inward(margin_lower, dt), velocity_limit);
  } else if (margin_lower >= 0.0) {
    box.lower = std::max(box.lower, -margin_lower / dt);
    if (braking_acceleration > 0.0)
      box.lower = std::max(box.lower, -std::sqrt(2.0 * braking_acceleration * margin_lower));
  }
  if (recovery.upper) {
    box.upper = std::max(-recovery.inward(margin_upper, dt), -velocity_limit);
  } else if (margin_upper >= 0.0) {
    box.upper = std::min(box.upper, margin_upper / dt);
    if (braking_acceleration > 0.0)
      box.upper = std::min(box.upper, std::sqrt(2.0 * braking_acceleration * margin_upper));
  }
  if (box.lower > box.upper) {
    // Only reachable in recovery: the inward motion wins.
    if (recovery.lower)
      box.upper = box.lower;
    else
      box.lower = box.upper;
  }
  return box;
}

void require_dt(double dt) {
  if (!usable_step_dt(dt)) throw std::invalid_argument("dt must be finite and positive");
}

}  // namespace

std::pair<double, double> KinematicsSolver::calculate_velocity_box_constraint(
    double position_margin_lower, double position_margin_upper, double velocity_limit,
    double acceleration_limit, double dt, double min_velocity_headroom,
    double headroom_activation_margin) const {
  require_dt(dt);
  if (std::isnan(position_margin_lower) || std::isnan(position_margin_upper) ||
      std::isnan(velocity_limit) || std::isnan(acceleration_limit) ||
      std::isnan(min_velocity_headroom) || std::isnan(headroom_activation_margin))
    throw std::invalid_argument("velocity box arguments must not be NaN");
  if (position_margin_lower + position_margin_upper < 0.0)
    throw std::invalid_argument("position margins describe a lower limit above the upper one");
  const double v = std::min(std::max(velocity_limit, 0.0), kOpenBound);
  const double braking = std::isfinite(acceleration_limit) ? acceleration_limit : 0.0;
  Recovery recovery;
  recovery.lower = position_margin_lower < 0.0;
  recovery.upper = position_margin_upper < 0.0;
  LimitInterval box =
      limit_interval(position_margin_lower, position_margin_upper, v, braking, dt, recovery);
  // Headroom: far enough from a limit, the joint keeps at least
  // min_velocity_headroom towards it, never more than one step can take.
  if (min_velocity_headroom >= 0.0) {
    const double headroom = std::min(min_velocity_headroom, v);
    if (position_margin_upper > headroom_activation_margin)
      box.upper = std::max(box.upper, std::min(headroom, position_margin_upper / dt));
    if (position_margin_lower > headroom_activation_margin)
      box.lower = std::min(box.lower, -std::min(headroom, position_margin_lower / dt));
  }
  return {box.lower, box.upper};
}

void KinematicsSolver::set_joint_metric_weights(const Eigen::VectorXd &weights) {
  const Eigen::Index n = weights.size();
  if (n == 0) {
    joint_metric.resize(0);
    return;
  }
  // Weights of 0, below 0 or NaN are floored to 1e-12 below; +inf alone
  // is refused, as it would put a zero and non-finite entries in the metric.
  for (Eigen::Index i = 0; i < n; ++i) {
    if (weights[i] == std::numeric_limits<double>::infinity())
      throw std::invalid_argument("joint metric weights must not be +inf");
  }
  // All ones is no metric; a NaN weight does not count against it.
  if (!((weights.array() - 1.0).abs() > 1e-12).any()) {
    joint_metric.resize(0);
    return;
  }
  double log_sum = 0.0;
  auto floored = [&](Eigen::Index i) { return weights[i] > 1e-12 ? weights[i] : 1e-12; };
  for (Eigen::Index i = 0; i < n; ++i) log_sum += std::log(floored(i));
  const double geometric_mean = std::exp(log_sum / static_cast<double>(n));
  joint_metric.resize(n);
  for (Eigen::Index i = 0; i < n; ++i)
    joint_metric[i] = 1.0 / std::sqrt(floored(i) / geometric_mean);
}

void KinematicsSolver::enable_acceleration_limits(bool enable) {
  acceleration_limits_enabled = enable;
  if (enable) {
    previous_joint_velocities.setZero(robot->nv());
  } else {
    previous_joint_velocities = Eigen::VectorXd();
  }
}

void KinematicsSolver::set_acceleration_limits(const Eigen::VectorXd &limits) {
  if (limits.size() != robot->nv())
    throw std::invalid_argument("acceleration limits must have size nv");
  for (Eigen::Index i = 0; i < limits.size(); ++i) {
    if (!std::isfinite(limits[i]) || limits[i] < 0.0)
      throw std::invalid_argument("acceleration limits must be finite and non-negative");
  }
  acceleration_limits = limits;
}

void KinematicsSolver::set_previous_joint_velocities(const Eigen::VectorXd &velocities) {
  if (velocities.size() != robot->nv())
    throw std::invalid_argument("previous joint velocities must have size nv");
  if (!velocities.allFinite())
    throw std::invalid_argument("previous joint velocities must be finite");
  previous_joint_velocities = velocities;
}

namespace {

void check_base_bounds(const RobotModel &model, const Eigen::Vector3d &lower,
                       const Eigen::Vector3d &upper, const char *what) {
  if (!model.is_floating_base())
    throw std::invalid_argument(std::string(what) + " need a floating-base robot");
  for (int i = 0; i < 3; ++i) {
    if (std::isnan(lower[i]) || std::isnan(upper[i]))
      throw std::invalid_argument(std::string(what) + " must not be NaN");
    if (lower[i] > upper[i])
      throw std::invalid_argument(std::string(what) + ": lower must not exceed upper");
  }
}

}  // namespace

void KinematicsSolver::set_base_position_bounds(const Eigen::Vector3d &lower,
                                                const Eigen::Vector3d &upper) {
  check_base_bounds(*robot, lower, upper, "base position bounds");
  base_position_lower_ = lower;
  base_position_upper_ = upper;
}

void KinematicsSolver::set_base_orientation_bounds(const Eigen::Vector3d &lower,
                                                   const Eigen::Vector3d &upper) {
  check_base_bounds(*robot, lower, upper, "base orientation bounds");
  base_orientation_lower_ = lower;
  base_orientation_upper_ = upper;
}

void KinematicsSolver::clear_base_bounds() {
  base_position_lower_.reset();
  base_position_upper_.reset();
  base_orientation_lower_.reset();
  base_orientation_upper_.reset();
}

bool KinematicsSolver::build_joint_box(VelocityStep &step) {
  const Eigen::Index nv = step.nv;
  step.box_lower.setConstant(nv, -kOpenBound);
  step.box_upper.setConstant(nv, kOpenBound);
  step.lower_limited.assign(static_cast<std::size_t>(nv), false);
  step.upper_limited.assign(static_cast<std::size_t>(nv), false);
  step.limits_applied = false;
  if (!step.apply_limits) return true;

  const pinocchio::Model &model = robot->pinocchio_model();
  if (step.position_coordinate.size() != static_cast<std::size_t>(nv)) {
    // Velocity index -> configuration index of joints that carry position
    // limits, -1 elsewhere; the joint structure never changes.
    step.position_coordinate.assign(static_cast<std::size_t>(nv), -1);
    for (std::size_t j = 1; j < model.joints.size(); ++j) {
      const auto &joint = model.joints[j];
      if (joint.nq() != 1 || joint.nv() != 1) continue;
      const Eigen::Index iq = joint.idx_q();
      if (std::abs(model.lowerPositionLimit[iq]) >= kUnboundedPosition &&
          std::abs(model.upperPositionLimit[iq]) >= kUnboundedPosition)
        continue;
      step.position_coordinate[static_cast<std::size_t>(joint.idx_v())] = iq;
    }
  }
  const Eigen::VectorXd &q = robot->get_current_configuration();
  const bool use_position = position_limits_enabled;
  // Which sides are in joint-limit recovery, kept from one solve to the next.
  if (step.recovering_lower.size() != static_cast<std::size_t>(nv) || !use_position) {
    step.recovering_lower.assign(static_cast<std::size_t>(nv), 0);
    step.recovering_upper.assign(static_cast<std::size_t>(nv), 0);
  }
  const bool use_acceleration = acceleration_limits_enabled;
  const bool use_base_position = base_position_lower_.has_value() && robot->is_floating_base();
  if ((use_position || use_acceleration || use_base_position) && !usable_step_dt(dt)) {
    step.fail(SolverStatus::INVALID_INPUT, "dt must be finite and positive");
    return false;
  }
  if (use_acceleration && acceleration_limits.size() != 0 && acceleration_limits.size() != nv) {
    step.fail(SolverStatus::INVALID_INPUT, "acceleration limits must have size nv");
    return false;
  }

  // Until the solver has its own acceleration limits, the model's count.
  if (use_acceleration && acceleration_limits.size() != nv)
    step.model_acceleration_limits = robot->get_acceleration_limits();

  // Acceleration reference: the explicit joint velocity, else the solver's
  // previous one, else rest.
  const Eigen::VectorXd *reference = nullptr;
  if (step.current_dq != nullptr)
    reference = step.current_dq;
  else if (previous_joint_velocities.size() == nv)
    reference = &previous_joint_velocities;

  for (Eigen::Index i = 0; i < nv; ++i) {
    double lo = -kOpenBound;
    double hi = kOpenBound;
    bool limited = false;

    double velocity_limit = kOpenBound;
    if (velocity_limits_enabled) {
      const double urdf = std::abs(model.upperVelocityLimit[i]);
      if (urdf < kOpenBound) velocity_limit = urdf;
      // NaN overrides are ignored; an override only ever lowers the limit.
      if (!joint_velocity_limit_overrides.empty()) {
        const auto found = joint_velocity_limit_overrides.find(static_cast<int>(i));
        if (found != joint_velocity_limit_overrides.end() && found->second >= 0.0)
          velocity_limit = std::min(velocity_limit, found->second);
      }
      if (velocity_limit < kOpenBound) {
        lo = -velocity_limit;
        hi = velocity_limit;
        limited = true;
      }
    }

    const double acceleration = !use_acceleration ? 0.0
                                : acceleration_limits.size() == nv
                                    ? acceleration_limits[i]
                                    : step.model_acceleration_limits[i];
    if (use_position) {
      const Eigen::Index iq = step.position_coordinate[static_cast<std::size_t>(i)];
      if (iq >= 0) {
        // Negative: the elastic band's inner margin narrows the limits.
        const double widening =
            step.position_limit_widening.size() == nv ? step.position_limit_widening[i] : 0.0;
        const double q_min = model.lowerPositionLimit[iq];
        const double q_max = model.upperPositionLimit[iq];
        const double distance_lower = q[iq] - q_min + widening;
        const double distance_upper = q_max - q[iq] + widening;
        double margin_lower = distance_lower;
        double margin_upper = distance_upper;
        if (saturation_exit_behavior_enabled) {
          // Inside the softening zone the approach slows quadratically; the
          // box only ever narrows, and outside a limit nothing changes.
          if (margin_lower > 0.0 && margin_lower < kSofteningZone)
            margin_lower *= margin_lower / kSofteningZone;
          if (margin_upper > 0.0 && margin_upper < kSofteningZone)
            margin_upper *= margin_upper / kSofteningZone;
        }
        // Recovery with hysteresis: a side enters it once the joint comes
        // closer to that limit than the enter epsilon (or crosses it) and
        // leaves it once the joint is back beyond the exit epsilon; until
        // then it is driven back towards that distance.
        const std::size_t u = static_cast<std::size_t>(i);
        Recovery recovery;
        recovery.target = limit_recovery_exit_epsilon;
        recovery.gain = std::isnan(limit_recovery_gain) ? 0.0 : limit_recovery_gain;
        recovery.release_margin = limit_exit_release_margin;
        const auto track = [&](unsigned char &state, double margin) {
          if (margin < limit_recovery_enter_epsilon)
            state = 1;
          else if (margin >= limit_recovery_exit_epsilon)
            state = 0;
          return state != 0;
        };
        // Recovery and non-worsening read the true distances; softening
        // only shapes the approach.
        recovery.lower = track(step.recovering_lower[u], distance_lower);
        recovery.upper = track(step.recovering_upper[u], distance_upper);
        const LimitInterval box = limit_interval(recovery.lower ? distance_lower : margin_lower,
                                                 recovery.upper ? distance_upper : margin_upper,
                                                 velocity_limit, acceleration, dt, recovery);
        // The interval lies within [-velocity_limit, velocity_limit].
        lo = box.lower;
        hi = box.upper;
        if (runtime_config.joint_limit_non_worsening_enabled) {
          // Within the margin of a limit the slack to it may not shrink
          // (recovery only ever moves away from it).
          const double band = runtime_config.joint_limit_non_worsening_margin;
          if (distance_lower < band) lo = std::max(lo, 0.0);
          if (distance_upper < band) hi = std::min(hi, 0.0);
          if (lo > hi) {
            // Only when both limits lie within the band: keep still unless
            // recovery moves the joint.
            if (recovery.lower)
              hi = lo;
            else if (recovery.upper)
              lo = hi;
            else
              lo = hi = 0.0;
          }
        }
        limited = true;
      }
    }

    if (use_acceleration) {
      const double center = reference != nullptr ? (*reference)[i] : 0.0;
      const double reach = acceleration * dt;
      const double a_lo = center - reach;
      const double a_hi = center + reach;
      // Position and velocity limits take precedence over acceleration.
      if (a_hi < lo) {
        hi = lo;
      } else if (a_lo > hi) {
        lo = hi;
      } else {
        lo = std::max(lo, a_lo);
        hi = std::min(hi, a_hi);
      }
      limited = true;
    }

    step.box_lower[i] = lo;
    step.box_upper[i] = hi;
    step.lower_limited[static_cast<std::size_t>(i)] = limited && lo > -kOpenBound;
    step.upper_limited[static_cast<std::size_t>(i)] = limited && hi < kOpenBound;
    step.limits_applied = step.limits_applied || limited;
  }

  if (robot->is_floating_base() && base_orientation_lower_) {
    for (int k = 0; k < 3; ++k) {
      const std::size_t i = static_cast<std::size_t>(3 + k);
      const double lo =
          std::max(step.box_lower[3 + k], std::max((*base_orientation_lower_)[k], -kOpenBound));
      const double hi =
          std::min(step.box_upper[3 + k], std::min((*base_orientation_upper_)[k], kOpenBound));
      step.box_lower[3 + k] = std::min(lo, hi);
      step.box_upper[3 + k] = hi;
      step.lower_limited[i] = true;
      step.upper_limited[i] = true;
    }
    step.limits_applied = true;
  }

  if (use_base_position) {
    // Base position p moves by R v_linear dt (v in the base frame).
    const Eigen::Vector3d p = q.head<3>();
    const Eigen::Quaterniond orientation(q[6], q[3], q[4], q[5]);
    const Eigen::Matrix3d R = orientation.normalized().toRotationMatrix();
    const Eigen::Index first = step.rows.append(3);
    step.rows.C.block(first, 0, 3, 3) = R;
    for (int k = 0; k < 3; ++k) {
      step.rows.lower[first + k] =
          std::clamp(((*base_position_lower_)[k] - p[k]) / dt, -kOpenBound, kOpenBound);
      step.rows.upper[first + k] =
          std::clamp(((*base_position_upper_)[k] - p[k]) / dt, -kOpenBound, kOpenBound);
      if (step.rows.lower[first + k] > step.rows.upper[first + k])
        step.rows.lower[first + k] = step.rows.upper[first + k];
    }
    step.limits_applied = true;
  }
  return true;
}

}  // namespace kivarno
