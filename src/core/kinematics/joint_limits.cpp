// Joint limits of the kinematics solver: the joint box of each velocity
// step, the floating-base bounds, the per-joint overrides and the
// single-joint velocity interval calculator.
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
#include <unordered_map>

#include <Eigen/Geometry>
#include <pinocchio/multibody/model.hpp>

#include "core/kinematics/step_dt.hpp"
#include "core/kinematics/velocity_step.hpp"
#include "core_interface/joint_limits.hpp"
#include "core_interface/robot_model.hpp"
#include "core_interface/solver_runtime_config.hpp"

namespace kivarno {

namespace {

// Position bounds at least this large are no bounds.
constexpr double kUnboundedPosition = 1e300;
// Width of the zone below a limit in which saturation-exit softening slows
// the approach (rad or m).
constexpr double kSofteningZone = 0.05;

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

}  // namespace

std::pair<double, double> JointLimits::velocity_interval(
    double position_margin_lower, double position_margin_upper, double velocity_limit,
    double acceleration_limit, double dt, double min_velocity_headroom,
    double headroom_activation_margin) {
  if (!usable_step_dt(dt)) throw std::invalid_argument("dt must be finite and positive");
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

void JointLimits::enable_acceleration_limits(bool enable, Eigen::Index nv) {
  settings_.acceleration_limits_enabled = enable;
  if (enable) {
    settings_.previous_joint_velocities.setZero(nv);
  } else {
    settings_.previous_joint_velocities = Eigen::VectorXd();
  }
}

void JointLimits::set_acceleration_limits(const Eigen::VectorXd &limits, Eigen::Index nv) {
  if (limits.size() != nv)
    throw std::invalid_argument("acceleration limits must have size nv");
  for (Eigen::Index i = 0; i < limits.size(); ++i) {
    if (!std::isfinite(limits[i]) || limits[i] < 0.0)
      throw std::invalid_argument("acceleration limits must be finite and non-negative");
  }
  settings_.acceleration_limits = limits;
}

void JointLimits::set_previous_joint_velocities(const Eigen::VectorXd &velocities,
                                                Eigen::Index nv) {
  if (velocities.size() != nv)
    throw std::invalid_argument("previous joint velocities must have size nv");
  if (!velocities.allFinite())
    throw std::invalid_argument("previous joint velocities must be finite");
  settings_.previous_joint_velocities = velocities;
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

void JointLimits::set_base_position_bounds(const RobotModel &robot, const Eigen::Vector3d &lower,
                                           const Eigen::Vector3d &upper) {
  check_base_bounds(robot, lower, upper, "base position bounds");
  settings_.base_position_lower = lower;
  settings_.base_position_upper = upper;
}

void JointLimits::set_base_orientation_bounds(const RobotModel &robot,
                                              const Eigen::Vector3d &lower,
                                              const Eigen::Vector3d &upper) {
  check_base_bounds(robot, lower, upper, "base orientation bounds");
  settings_.base_orientation_lower = lower;
  settings_.base_orientation_upper = upper;
}

void JointLimits::clear_base_bounds() {
  settings_.base_position_lower.reset();
  settings_.base_position_upper.reset();
  settings_.base_orientation_lower.reset();
  settings_.base_orientation_upper.reset();
}

namespace {

// The position-limit settings of one build: recovery (its target, gain and
// release margin; the sides are set per joint), the enter epsilon,
// softening and non-worsening.
struct PositionSettings {
  Recovery recovery;
  double enter_epsilon = 0.0;
  bool softening = false;
  bool non_worsening = false;
  double non_worsening_band = 0.0;
};

// Velocity index -> configuration index of the joints that carry position
// limits, -1 elsewhere; filled once, the joint structure never changes.
void map_position_coordinates(const pinocchio::Model &model, VelocityStep &step) {
  if (step.position_coordinate.size() == static_cast<std::size_t>(step.nv)) return;
  step.position_coordinate.assign(static_cast<std::size_t>(step.nv), -1);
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

// The URDF velocity limit lowered by its override (NaN overrides are
// ignored); kOpenBound where there is none.
double velocity_limit_of(const pinocchio::Model &model, Eigen::Index i,
                         const std::unordered_map<int, double> &overrides) {
  const double urdf = std::abs(model.upperVelocityLimit[i]);
  const auto found = overrides.find(static_cast<int>(i));
  const double limit = urdf < kOpenBound ? urdf : kOpenBound;
  return found != overrides.end() && found->second >= 0.0 ? std::min(limit, found->second) : limit;
}

// Inside the softening zone the approach slows quadratically; the box only
// ever narrows, and outside a limit nothing changes.
double softened(double margin) {
  return margin > 0.0 && margin < kSofteningZone ? margin * (margin / kSofteningZone) : margin;
}

// The velocity interval a joint's position limits leave it, `distance_*`
// away from them (negative: beyond), within [-velocity_limit,
// velocity_limit]. Recovery with hysteresis: a side enters it once the
// joint comes closer to that limit than the enter epsilon (or crosses it)
// and leaves it once the joint is back beyond the exit epsilon; until then
// it is driven back towards that distance. Recovery and non-worsening read
// the true distances; softening only shapes the approach.
LimitInterval position_interval(double distance_lower, double distance_upper, double velocity_limit,
                                double acceleration, double dt, const PositionSettings &settings,
                                unsigned char &recovering_lower, unsigned char &recovering_upper) {
  // A band wider than half the range would keep both sides in recovery,
  // each driving the joint at the other limit: no side aims past the middle.
  const double half_range = 0.5 * (distance_lower + distance_upper);
  Recovery recovery = settings.recovery;
  recovery.target = std::min(recovery.target, half_range);
  const double enter = std::min(settings.enter_epsilon, half_range);
  const auto track = [&](unsigned char &state, double distance) {
    if (distance < enter)
      state = 1;
    else if (distance >= recovery.target)
      state = 0;
    return state != 0;
  };
  recovery.lower = track(recovering_lower, distance_lower);
  recovery.upper = track(recovering_upper, distance_upper);
  const bool soft = settings.softening;
  LimitInterval box =
      limit_interval(recovery.lower || !soft ? distance_lower : softened(distance_lower),
                     recovery.upper || !soft ? distance_upper : softened(distance_upper),
                     velocity_limit, acceleration, dt, recovery);
  if (!settings.non_worsening) return box;
  // Within the margin of a limit the slack to it may not shrink (recovery
  // only ever moves away from it).
  if (distance_lower < settings.non_worsening_band) box.lower = std::max(box.lower, 0.0);
  if (distance_upper < settings.non_worsening_band) box.upper = std::min(box.upper, 0.0);
  // Both limits within the band: keep still unless recovery moves the joint.
  if (box.lower > box.upper) {
    if (recovery.lower)
      box.upper = box.lower;
    else if (recovery.upper)
      box.lower = box.upper;
    else
      box.lower = box.upper = 0.0;
  }
  return box;
}

// The acceleration window [center - reach, center + reach]; position and
// velocity limits take precedence over it.
void clip_to_acceleration(double center, double reach, double &lo, double &hi) {
  const double a_lo = center - reach;
  const double a_hi = center + reach;
  if (a_hi < lo) {
    hi = lo;
  } else if (a_lo > hi) {
    lo = hi;
  } else {
    lo = std::max(lo, a_lo);
    hi = std::min(hi, a_hi);
  }
}

// The floating base's orientation rate within [lower, upper].
void apply_base_orientation_bounds(const Eigen::Vector3d &lower, const Eigen::Vector3d &upper,
                                   VelocityStep &step) {
  auto lo = step.box_lower.segment<3>(3);
  auto hi = step.box_upper.segment<3>(3);
  hi = hi.cwiseMin(upper.cwiseMin(kOpenBound));
  lo = lo.cwiseMax(lower.cwiseMax(-kOpenBound)).cwiseMin(hi);
  for (std::size_t u = 3; u < 6; ++u) step.lower_limited[u] = step.upper_limited[u] = true;
  step.limits_applied = true;
}

// The base position p moves by R v_linear dt (v in the base frame).
void append_base_position_rows(const Eigen::VectorXd &q, const Eigen::Vector3d &lower,
                               const Eigen::Vector3d &upper, double dt, VelocityStep &step) {
  const Eigen::Quaterniond orientation(q[6], q[3], q[4], q[5]);
  const Eigen::Index first = step.rows.append(3);
  step.rows.C.block(first, 0, 3, 3) = orientation.normalized().toRotationMatrix();
  const auto rate = [&](const Eigen::Vector3d &bound) -> Eigen::Vector3d {
    return ((bound - q.head<3>()) / dt).cwiseMax(-kOpenBound).cwiseMin(kOpenBound);
  };
  step.rows.upper.segment<3>(first) = rate(upper);
  step.rows.lower.segment<3>(first) = rate(lower).cwiseMin(step.rows.upper.segment<3>(first));
  step.limits_applied = true;
}

}  // namespace

bool JointLimits::build_box(VelocityStep &step, const RobotModel &robot, double dt,
                            const SolverRuntimeConfig &runtime) const {
  const JointLimitSettings &limits = settings_;
  const Eigen::Index nv = step.nv;
  const std::size_t n = static_cast<std::size_t>(nv);
  step.box_lower.setConstant(nv, -kOpenBound);
  step.box_upper.setConstant(nv, kOpenBound);
  step.lower_limited.assign(n, false);
  step.upper_limited.assign(n, false);
  step.limits_applied = false;
  if (!step.apply_limits) return true;

  const pinocchio::Model &model = robot.pinocchio_model();
  map_position_coordinates(model, step);
  const bool use_position = limits.position_limits_enabled;
  const bool use_acceleration = limits.acceleration_limits_enabled;
  const bool use_base_position =
      limits.base_position_lower.has_value() && robot.is_floating_base();
  // Which sides are in joint-limit recovery, kept from one solve to the next.
  if (step.recovering_lower.size() != n || !use_position) {
    step.recovering_lower.assign(n, 0);
    step.recovering_upper.assign(n, 0);
  }
  if ((use_position || use_acceleration || use_base_position) && !usable_step_dt(dt)) {
    step.fail(SolverStatus::INVALID_INPUT, "dt must be finite and positive");
    return false;
  }
  if (use_acceleration && limits.acceleration_limits.size() != 0 &&
      limits.acceleration_limits.size() != nv) {
    step.fail(SolverStatus::INVALID_INPUT, "acceleration limits must have size nv");
    return false;
  }
  // Until the solver has its own acceleration limits, the model's count.
  if (use_acceleration && limits.acceleration_limits.size() != nv)
    step.model_acceleration_limits = robot.get_acceleration_limits();
  const Eigen::VectorXd &accelerations =
      limits.acceleration_limits.size() == nv ? limits.acceleration_limits
                                              : step.model_acceleration_limits;
  // Acceleration reference: the explicit joint velocity, else the solver's
  // previous one, else rest.
  const Eigen::VectorXd *reference = step.current_dq != nullptr ? step.current_dq
                                     : limits.previous_joint_velocities.size() == nv
                                         ? &limits.previous_joint_velocities
                                         : nullptr;
  const Eigen::VectorXd &q = robot.get_current_configuration();
  const PositionSettings settings{
      Recovery{false, false, limits.recovery_exit_epsilon,
               std::isnan(limits.recovery_gain) ? 0.0 : limits.recovery_gain,
               limits.exit_release_margin},
      limits.recovery_enter_epsilon, limits.saturation_exit_behavior_enabled,
      runtime.joint_limit_non_worsening_enabled,
      runtime.joint_limit_non_worsening_margin};

  for (Eigen::Index i = 0; i < nv; ++i) {
    const std::size_t u = static_cast<std::size_t>(i);
    const double velocity_limit = limits.velocity_limits_enabled
                                      ? velocity_limit_of(model, i, limits.velocity_limit_overrides)
                                      : kOpenBound;
    const double acceleration = use_acceleration ? accelerations[i] : 0.0;
    const Eigen::Index iq = use_position ? step.position_coordinate[u] : -1;
    bool limited = velocity_limit < kOpenBound || iq >= 0 || use_acceleration;
    LimitInterval box{-velocity_limit, velocity_limit};
    if (iq >= 0) {
      // Negative: the elastic band's inner margin narrows the limits.
      const double widening =
          step.position_limit_widening.size() == nv ? step.position_limit_widening[i] : 0.0;
      box = position_interval(q[iq] - model.lowerPositionLimit[iq] + widening,
                              model.upperPositionLimit[iq] - q[iq] + widening, velocity_limit,
                              acceleration, dt, settings, step.recovering_lower[u],
                              step.recovering_upper[u]);
    }
    if (use_acceleration)
      clip_to_acceleration(reference != nullptr ? (*reference)[i] : 0.0, acceleration * dt,
                           box.lower, box.upper);
    step.box_lower[i] = box.lower;
    step.box_upper[i] = box.upper;
    step.lower_limited[u] = limited && box.lower > -kOpenBound;
    step.upper_limited[u] = limited && box.upper < kOpenBound;
    step.limits_applied = step.limits_applied || limited;
  }

  if (robot.is_floating_base() && limits.base_orientation_lower)
    apply_base_orientation_bounds(*limits.base_orientation_lower, *limits.base_orientation_upper,
                                  step);
  if (use_base_position)
    append_base_position_rows(q, *limits.base_position_lower, *limits.base_position_upper, dt,
                              step);
  return true;
}

}  // namespace kivarno
