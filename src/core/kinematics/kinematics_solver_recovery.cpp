// Recovery mechanisms of the kinematics solver: the stall handler (collision
// margin relaxation and restoration); the elastic band (joint-limit
// widening) is in kinematics_solver_elastic_band.cpp.

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "core/kinematics/velocity_step.hpp"
#include "core_interface/kinematics_solver.hpp"

namespace kivarno {

namespace {

// A solve stalls when it barely moves (||dq|| at most this, rad/s or m/s)...
constexpr double kStalledSpeed = 1e-4;
// ...while it failed or left this much of its task goals undelivered.
constexpr double kUndeliveredGoal = 1e-3;

void require_distance(double value) {
  if (!std::isfinite(value) || value < 0.0)
    throw std::invalid_argument(
        "stall handler: nominal_min_distance must be finite and "
        "non-negative");
}

}  // namespace

void KinematicsSolver::enable_stall_handler(double nominal_min_distance) {
  require_distance(nominal_min_distance);
  stall_handler_.enabled = true;
  stall_handler_.nominal_min_distance = nominal_min_distance;
  stall_handler_.current_min_distance = nominal_min_distance;
  stall_handler_.relaxed = false;
  stall_handler_.consecutive_stall_steps = 0;
}

void KinematicsSolver::disable_stall_handler() {
  stall_handler_.enabled = false;
  stall_handler_.relaxed = false;
  stall_handler_.consecutive_stall_steps = 0;
  stall_handler_.current_min_distance = stall_handler_.nominal_min_distance;
}

bool KinematicsSolver::stall_handler_enabled() const { return stall_handler_.enabled; }

void KinematicsSolver::configure_stall_handler(int stall_threshold, double restore_rate,
                                               double floor_fraction) {
  if (stall_threshold < 1)
    throw std::invalid_argument("stall handler: stall_threshold must be at least 1");
  if (!std::isfinite(restore_rate) || restore_rate <= 0.0)
    throw std::invalid_argument("stall handler: restore_rate must be finite and positive");
  if (!std::isfinite(floor_fraction) || floor_fraction < 0.0 || floor_fraction > 1.0)
    throw std::invalid_argument("stall handler: floor_fraction must lie in [0, 1]");
  stall_handler_threshold = stall_threshold;
  stall_handler_restore_rate = restore_rate;
  stall_handler_floor_fraction = floor_fraction;
}

bool KinematicsSolver::stall_handler_is_relaxed() const { return stall_handler_.relaxed; }

double KinematicsSolver::stall_handler_current_min_distance() const {
  return stall_handler_.enabled ? stall_handler_.current_min_distance
                                : get_collision_min_distance();
}

int KinematicsSolver::stall_handler_consecutive_stall_steps() const {
  return stall_handler_.consecutive_stall_steps;
}

void KinematicsSolver::sync_stall_handler_nominal(double min_distance) {
  StallHandlerState &state = stall_handler_;
  if (!state.enabled) return;
  state.nominal_min_distance = min_distance;
  state.current_min_distance =
      state.relaxed ? std::min(state.current_min_distance, min_distance) : min_distance;
  if (state.current_min_distance >= min_distance) state.relaxed = false;
}

void KinematicsSolver::note_stall(StallHandlerState &state) const {
  ++state.consecutive_stall_steps;
  if (state.consecutive_stall_steps >= stall_handler_threshold) {
    state.current_min_distance = stall_handler_floor_fraction * state.nominal_min_distance;
    state.relaxed = state.current_min_distance < state.nominal_min_distance;
    state.consecutive_stall_steps = 0;
  }
}

// A position step that ended held (self-motion or the post-step collision
// check) moved nothing, whatever its velocity solve asked: next to an
// obstacle that is a stall. The handler's bookkeeping of that solve is
// replaced by a stall counted from `before`, its state ahead of the solve.
void KinematicsSolver::count_held_step_as_stall(const StallHandlerState &before) {
  if (!stall_handler_.enabled || !stall_handler_.last_at_contact) return;
  // A handler the solve itself switched on starts from its fresh state.
  StallHandlerState state = before.enabled ? before : stall_handler_;
  state.last_at_contact = true;
  note_stall(state);
  stall_handler_ = state;
}

void KinematicsSolver::update_stall_handler(const VelocityStep &step,
                                            const VelocitySolverResult &result) {
  StallHandlerState &state = stall_handler_;
  if (!state.enabled) return;
  const bool barely_moves = step.dq.size() == 0 || step.dq.norm() <= kStalledSpeed;
  const bool blocked =
      result.status != SolverStatus::SUCCESS || result.final_error > kUndeliveredGoal;
  state.last_at_contact = collision_.rows_at_contact();
  const bool stalled = barely_moves && blocked && state.last_at_contact;
  if (stalled) {
    note_stall(state);
    return;
  }
  state.consecutive_stall_steps = 0;
  if (state.relaxed) {
    state.current_min_distance = std::min(state.nominal_min_distance,
                                          state.current_min_distance + stall_handler_restore_rate);
    if (state.current_min_distance >= state.nominal_min_distance) state.relaxed = false;
  }
}

void KinematicsSolver::after_velocity_solve(VelocityStep &step, VelocitySolverResult &result,
                                            bool stall_recovery) {
  collision_.report_counters(result);
  update_stall_handler(step, result);
  update_elastic_band(step, result);
}

}  // namespace kivarno
