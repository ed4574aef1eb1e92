// The barrier shaping shared by the geometric, balance and collision
// constraints of the acceleration solver (see acceleration_internal.hpp).

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

#include "core/acceleration/acceleration_internal.hpp"

namespace kivarno::acceleration {

// Zero slack counts as BOUNDARY, not INTERIOR; with epsilon 1e-4, slack -5e-5 is BOUNDARY and
// -2e-4 is OUTSIDE.
BarrierRegime barrier_regime(double slack, const BarrierPolicy &policy) {
  if (slack > 0.0) return BarrierRegime::INTERIOR;
  if (slack >= -policy.epsilon) return BarrierRegime::BOUNDARY;
  return BarrierRegime::OUTSIDE;
}

double barrier_rate_floor(double slack, double rate, const BarrierPolicy &policy, double dt,
                          const std::string &what) {
  if (barrier_regime(slack, policy) != BarrierRegime::OUTSIDE) {
    // Clamping to zero gives a boundary state no room left to approach.
    const double s = std::max(slack, 0.0);
    const double approach = std::min(policy.rate_limit, viable_speed(s, policy.braking, dt));
    // The floor is the tighter of the approach speed and one step's inward acceleration; e.g. rate
    // -0.3, dt 0.01, acceleration_limit 10 gives -0.4, so an approach of 0.2 sets -0.2.
    return std::max(-approach, std::min(rate, 0.0) - dt * policy.acceleration_limit);
  }
  if (policy.reject_outside)
    throw OutsideRefusal(what + ": the state is already outside the constraint (by " +
                         std::to_string(-slack) + ") and its outside policy is REJECT");
  const double depth = -slack;
  // With depth 0.002, dt 0.01 and recovery_scale 0.5, the target is 0.1, capped by depth/dt = 0.2.
  const double target =
      std::min({std::max(policy.recovery_scale * depth / dt, policy.min_recovery_speed),
                policy.max_recovery_speed, depth / dt});
  // Recovery is limited to one step of braking above the outward rate, and is never negative.
  return std::max(0.0, std::min(target, std::max(rate, 0.0) + dt * policy.braking));
}

void append_barrier_row(FamilyContext &context, const Eigen::Ref<const Eigen::RowVectorXd> &g,
                        double slack, const BarrierPolicy &policy, const std::string &what) {
  const SolveState &state = context.state;
  const double rate = g.dot(state.dq);
  const double floor = barrier_rate_floor(slack, rate, policy, state.dt, what);
  // The row asks that rate + dt g·ddq stays at or above floor, with no upper bound.
  append_row(context.rows, state.dt * g, floor - rate, std::numeric_limits<double>::infinity());
}

}  // namespace kivarno::acceleration
