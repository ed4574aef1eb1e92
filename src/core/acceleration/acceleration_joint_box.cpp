// The joint box of one acceleration solve: acceleration limits, velocity
// limits one step ahead and position limits with braking distance to spare,
// made compatible with the acceleration limits, and the index requests.

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

#include "core/acceleration/acceleration_internal.hpp"

namespace kivarno::acceleration {

namespace {

constexpr double kInfinity = std::numeric_limits<double>::infinity();
// Pinocchio gives unbounded joints huge finite limits.
constexpr double kUnbounded = 1e10;
// Coming to rest this far (relative) past a limit counts as reaching it.
constexpr double kOverrunTolerance = 1e-9;

bool bounded(double limit) { return std::isfinite(limit) && std::abs(limit) < kUnbounded; }

// Largest velocity towards a limit `distance` away such that, after moving
// one step dt at it, braking at `acceleration` still stops in time:
// v^2 / (2 a) <= distance - dt v. Semi-implicit braking covers less ground
// than the continuous v^2 / (2 a), so the discrete motion stops in time too.
// Written as 2 a d / (b + sqrt(b^2 + 2 a d)), b = a dt, which neither
// cancels nor overflows for a huge dt or distance.
double viable_speed(double distance, double acceleration, double dt) {
  if (!(distance > 0.0) || !(acceleration > 0.0)) return 0.0;
  if (!std::isfinite(acceleration)) return distance / dt;
  const double braking = acceleration * dt;
  const double reach = std::sqrt(2.0 * acceleration) * std::sqrt(distance);
  return reach * (reach / (braking + std::hypot(braking, reach)));
}

// Ground a joint moving at v >= 0 still covers when every step from now on
// brakes at `acceleration`: the semi-implicit steps move it by dt (v - k a dt)
// for k = 1, 2, ... while that is positive.
double discrete_braking_distance(double v, double acceleration, double dt) {
  if (!(v > 0.0)) return 0.0;
  if (!(acceleration > 0.0)) return kInfinity;
  const double n = std::floor(v / (acceleration * dt));
  return dt * (n * v - acceleration * dt * 0.5 * n * (n + 1.0));
}

void require_indices(const std::vector<int> &indices, int nv, const char *what) {
  for (int index : indices)
    if (index < 0 || index >= nv)
      throw std::out_of_range(std::string(what) + " holds index " + std::to_string(index) +
                              " outside [0, " + std::to_string(nv) + ")");
}

}  // namespace

void compute_joint_box(const SolveState &state, const Eigen::VectorXd &acceleration_limits,
                       const AccelerationSolveOptions &options, JointBox &box) {
  const pinocchio::Model &model = state.model;
  const int nv = model.nv;
  const double dt = state.dt;
  const Eigen::VectorXd &q = state.q;
  const Eigen::VectorXd &dq = state.dq;

  // Velocity interval per variable, then the acceleration interval.
  Eigen::VectorXd v_low = Eigen::VectorXd::Constant(nv, -kInfinity);
  Eigen::VectorXd v_high = Eigen::VectorXd::Constant(nv, kInfinity);
  std::vector<BoundSource> v_low_source(nv, BoundSource::NONE);
  std::vector<BoundSource> v_high_source(nv, BoundSource::NONE);

  if (options.apply_velocity_limits) {
    for (int i = 0; i < nv; ++i) {
      const double limit = model.upperVelocityLimit[i];
      if (!bounded(limit)) continue;
      v_low[i] = -std::abs(limit);
      v_high[i] = std::abs(limit);
      v_low_source[i] = v_high_source[i] = BoundSource::VELOCITY;
    }
  }
  if (options.apply_position_limits) {
    for_each_scalar_joint(model, [&](pinocchio::JointIndex, int iq, int iv) {
      const double a = acceleration_limits[iv];
      const double upper = model.upperPositionLimit[iq];
      const double lower = model.lowerPositionLimit[iq];
      if (bounded(upper)) {
        const double speed = viable_speed(upper - q[iq], a, dt);
        if (speed < v_high[iv]) {
          v_high[iv] = speed;
          v_high_source[iv] = BoundSource::POSITION;
        }
      }
      if (bounded(lower)) {
        const double speed = -viable_speed(q[iq] - lower, a, dt);
        if (speed > v_low[iv]) {
          v_low[iv] = speed;
          v_low_source[iv] = BoundSource::POSITION;
        }
      }
    });
  }

  box.lower.resize(nv);
  box.upper.resize(nv);
  box.lower_source.assign(nv, BoundSource::NONE);
  box.upper_source.assign(nv, BoundSource::NONE);
  box.position_overrun.setZero(nv);
  box.acceleration_limited = false;
  for (int i = 0; i < nv; ++i) {
    const double a = std::abs(acceleration_limits[i]);
    if (std::isfinite(a)) box.acceleration_limited = true;
    double low = (v_low[i] - dq[i]) / dt;
    double high = (v_high[i] - dq[i]) / dt;
    BoundSource low_source = v_low_source[i];
    BoundSource high_source = v_high_source[i];
    // Compatible with the acceleration limits: where the state asks for
    // more, brake at the limit.
    if (!(low > -a)) {
      low = -a;
      low_source = BoundSource::ACCELERATION;
    } else if (low > a) {
      low = a;
      low_source = BoundSource::ACCELERATION;
    }
    if (!(high < a)) {
      high = a;
      high_source = BoundSource::ACCELERATION;
    } else if (high < -a) {
      high = -a;
      high_source = BoundSource::ACCELERATION;
    }
    if (low > high) low = high = 0.5 * (low + high);
    box.lower[i] = low;
    box.upper[i] = high;
    box.lower_source[i] = std::isfinite(low) ? low_source : BoundSource::NONE;
    box.upper_source[i] = std::isfinite(high) ? high_source : BoundSource::NONE;
  }

  // Joints that braking at the acceleration limit from this step on cannot
  // stop before a position limit (or, beyond one, before moving further
  // out): the box brakes them as hard as it can, and the solve reports them.
  if (options.apply_position_limits) {
    for_each_scalar_joint(model, [&](pinocchio::JointIndex, int iq, int iv) {
      const double a = std::abs(acceleration_limits[iv]);
      const double upper = model.upperPositionLimit[iq];
      const double lower = model.lowerPositionLimit[iq];
      const double speed = std::abs(dq[iv]) - a * dt;  // after this step's braking
      if (!(speed > 0.0)) return;
      const double travel = dt * speed + discrete_braking_distance(speed, a, dt);
      if (dq[iv] > 0.0 && bounded(upper)) {
        const double past = q[iq] + travel - upper;
        if (past > kOverrunTolerance * (1.0 + std::abs(upper))) box.position_overrun[iv] = past;
      } else if (dq[iv] < 0.0 && bounded(lower)) {
        const double past = q[iq] - travel - lower;
        if (past < -kOverrunTolerance * (1.0 + std::abs(lower))) box.position_overrun[iv] = past;
      }
    });
  }

  // Explicit index requests override the limits.
  require_indices(options.zero_acceleration_joint_indices, nv, "zero_acceleration_joint_indices");
  require_indices(options.zero_next_velocity_joint_indices, nv, "zero_next_velocity_joint_indices");
  require_indices(options.fixed_current_position_joint_indices, nv,
                  "fixed_current_position_joint_indices");
  std::vector<char> fixed(nv, 0);
  auto fix = [&](int i, double value) {
    if (fixed[i] && std::abs(box.lower[i] - value) > 1e-12 * (1.0 + std::abs(value)))
      throw std::invalid_argument("joint index " + std::to_string(i) +
                                  " is asked to hold both zero acceleration and zero velocity "
                                  "while it moves");
    fixed[i] = 1;
    box.position_overrun[i] = 0.0;
    box.lower[i] = box.upper[i] = value;
    box.lower_source[i] = box.upper_source[i] = BoundSource::FIXED;
  };
  for (int i : options.zero_acceleration_joint_indices) fix(i, 0.0);
  for (int i : options.zero_next_velocity_joint_indices) fix(i, -dq[i] / dt);
  for (int i : options.fixed_current_position_joint_indices) fix(i, -dq[i] / dt);
  box.excludes_zero = false;
  for (int i = 0; i < nv; ++i)
    if (box.lower[i] > 0.0 || box.upper[i] < 0.0) box.excludes_zero = true;
}

}  // namespace kivarno::acceleration
