// The joint box of one acceleration solve: acceleration limits, velocity
// limits one step ahead and position limits with braking distance to spare,
// made compatible with the acceleration limits, and the index requests.

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

#include "core/acceleration/acceleration_internal.hpp"

namespace kivarno::acceleration {

namespace {

// Pinocchio gives unbounded joints huge finite limits.
constexpr double kUnbounded = 1e10;
// Coming to rest this far (relative) past a limit counts as reaching it.
constexpr double kOverrunTolerance = 1e-9;

bool bounded(double limit) { return std::isfinite(limit) && std::abs(limit) < kUnbounded; }

// Ground a joint moving at v >= 0 still covers when every step from now on
// brakes at `acceleration`: the semi-implicit steps move it by dt (v - k a dt)
// for k = 1, 2, ... while that is positive.
double discrete_braking_distance(double v, double acceleration, double dt) {
  if (!(v > 0.0)) return 0.0;
  if (!(acceleration > 0.0)) return kInfinity;
  const double n = std::floor(v / (acceleration * dt));
  return dt * (n * v - acceleration * dt * 0.5 * n * (n + 1.0));
}

// How far past a position limit a joint at q comes to rest that leaves this
// step at `velocity` and brakes at `acceleration` from the next step on (0
// where it stops in time; negative past the lower limit). A joint already
// beyond a limit and moving further out counts from where it is.
double rest_overrun(double q, double velocity, double acceleration, double dt, double lower,
                    double upper) {
  const double speed = std::abs(velocity);
  if (!(speed > 0.0)) return 0.0;
  const double travel = dt * speed + discrete_braking_distance(speed, acceleration, dt);
  if (velocity > 0.0 && bounded(upper)) {
    const double past = q + travel - upper;
    if (past > kOverrunTolerance * (1.0 + std::abs(upper))) return past;
  } else if (velocity < 0.0 && bounded(lower)) {
    const double past = q - travel - lower;
    if (past < -kOverrunTolerance * (1.0 + std::abs(lower))) return past;
  }
  return 0.0;
}

void require_indices(const std::vector<int> &indices, int nv, const char *what) {
  for (int index : indices)
    if (index < 0 || index >= nv)
      throw std::out_of_range(std::string(what) + " holds index " + std::to_string(index) +
                              " outside [0, " + std::to_string(nv) + ")");
}

// The velocity interval after the step (into the box's velocity_* fields):
// velocity limits, and position limits with braking distance to spare.
void velocity_interval(const SolveState &state, const Eigen::VectorXd &acceleration_limits,
                       const AccelerationSolveOptions &options, JointBox &box) {
  const pinocchio::Model &model = state.model;
  const int nv = model.nv;
  Eigen::VectorXd &low = box.velocity_low, &high = box.velocity_high;
  std::vector<BoundSource> &low_source = box.velocity_low_source;
  std::vector<BoundSource> &high_source = box.velocity_high_source;
  // Every entry is written below: sized once, kept from solve to solve.
  low.resize(nv);
  high.resize(nv);
  low_source.resize(nv);
  high_source.resize(nv);
  for (int i = 0; i < nv; ++i) {
    const double limit = model.upperVelocityLimit[i];
    const bool limited = options.apply_velocity_limits && bounded(limit);
    low[i] = limited ? -std::abs(limit) : -kInfinity;
    high[i] = limited ? std::abs(limit) : kInfinity;
    low_source[i] = high_source[i] = limited ? BoundSource::VELOCITY : BoundSource::NONE;
  }
  if (!options.apply_position_limits) return;
  for_each_scalar_joint(model, [&](pinocchio::JointIndex, int iq, int iv) {
    const double a = acceleration_limits[iv];
    const double upper = model.upperPositionLimit[iq];
    const double lower = model.lowerPositionLimit[iq];
    if (bounded(upper)) {
      const double speed = viable_speed(upper - state.q[iq], a, state.dt);
      if (speed < high[iv]) {
        high[iv] = speed;
        high_source[iv] = BoundSource::POSITION;
      }
    }
    if (bounded(lower)) {
      const double speed = -viable_speed(state.q[iq] - lower, a, state.dt);
      if (speed > low[iv]) {
        low[iv] = speed;
        low_source[iv] = BoundSource::POSITION;
      }
    }
  });
}

// The acceleration box that reaches the velocity interval, made compatible
// with the acceleration limits: where the state asks for more, brake at the
// limit.
void acceleration_interval(const Eigen::VectorXd &dq, double dt,
                           const Eigen::VectorXd &acceleration_limits, JointBox &box) {
  const Eigen::Index nv = dq.size();
  box.lower.resize(nv);
  box.upper.resize(nv);
  // Every entry is written in the loop.
  box.lower_source.resize(static_cast<std::size_t>(nv));
  box.upper_source.resize(static_cast<std::size_t>(nv));
  box.acceleration_limited = false;
  for (Eigen::Index i = 0; i < nv; ++i) {
    const double a = std::abs(acceleration_limits[i]);
    if (std::isfinite(a)) box.acceleration_limited = true;
    double low = (box.velocity_low[i] - dq[i]) / dt;
    double high = (box.velocity_high[i] - dq[i]) / dt;
    BoundSource low_source = box.velocity_low_source[i];
    BoundSource high_source = box.velocity_high_source[i];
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
}

// Explicit index requests override the limits: a joint held at zero
// acceleration keeps its velocity through the step, so its braking from the
// next step on decides whether it stops before a limit; zero next velocity
// and the current position stop it.
void apply_index_requests(const SolveState &state, const Eigen::VectorXd &acceleration_limits,
                          const AccelerationSolveOptions &options, JointBox &box) {
  if (options.zero_acceleration_joint_indices.empty() &&
      options.zero_next_velocity_joint_indices.empty() &&
      options.fixed_current_position_joint_indices.empty())
    return;
  const int nv = state.model.nv;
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
  std::vector<char> zero_acceleration(nv, 0);
  for (int i : options.zero_acceleration_joint_indices) {
    fix(i, 0.0);
    zero_acceleration[i] = 1;
  }
  for (int i : options.zero_next_velocity_joint_indices) fix(i, -state.dq[i] / state.dt);
  for (int i : options.fixed_current_position_joint_indices) fix(i, -state.dq[i] / state.dt);
  if (!options.apply_position_limits) return;
  for_each_scalar_joint(state.model, [&](pinocchio::JointIndex, int iq, int iv) {
    if (zero_acceleration[iv])
      box.position_overrun[iv] =
          rest_overrun(state.q[iq], state.dq[iv], std::abs(acceleration_limits[iv]), state.dt,
                       state.model.lowerPositionLimit[iq], state.model.upperPositionLimit[iq]);
  });
}

}  // namespace

void compute_joint_box(const SolveState &state, const Eigen::VectorXd &acceleration_limits,
                       const AccelerationSolveOptions &options, JointBox &box) {
  const pinocchio::Model &model = state.model;
  velocity_interval(state, acceleration_limits, options, box);
  acceleration_interval(state.dq, state.dt, acceleration_limits, box);
  // Joints that braking at the acceleration limit from this step on cannot
  // stop before a position limit (or, beyond one, before moving further
  // out): the box brakes them as hard as it can, and the solve reports them.
  box.position_overrun.setZero(model.nv);
  if (options.apply_position_limits) {
    for_each_scalar_joint(model, [&](pinocchio::JointIndex, int iq, int iv) {
      const double a = std::abs(acceleration_limits[iv]);
      const double speed = std::abs(state.dq[iv]) - a * state.dt;  // after this step's braking
      if (!(speed > 0.0)) return;
      box.position_overrun[iv] =
          rest_overrun(state.q[iq], state.dq[iv] > 0.0 ? speed : -speed, a, state.dt,
                       model.lowerPositionLimit[iq], model.upperPositionLimit[iq]);
    });
  }
  apply_index_requests(state, acceleration_limits, options, box);
  box.excludes_zero = false;
  for (int i = 0; i < model.nv; ++i)
    if (box.lower[i] > 0.0 || box.upper[i] < 0.0) box.excludes_zero = true;
}

}  // namespace kivarno::acceleration
