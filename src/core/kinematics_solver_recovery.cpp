// Recovery mechanisms of the kinematics solver: the stall handler (collision
// margin relaxation and restoration) and the elastic band (joint-limit
// widening).

#include "core/velocity_step.hpp"
#include "core_interface/kinematics_solver.hpp"

namespace kivarno {

// Sets both the nominal and the current distance to the given value. The relaxed flag and the
// stall count are left as they are.
void KinematicsSolver::enable_stall_handler(double nominal_min_distance) {
  stall_handler_.enabled = true;
  stall_handler_.nominal_min_distance = nominal_min_distance;
  stall_handler_.current_min_distance = nominal_min_distance;
}

// Resets the relaxed flag and the stall count, and restores the current distance to nominal. The
// nominal value itself is kept.
void KinematicsSolver::disable_stall_handler() {
  stall_handler_.enabled = false;
  stall_handler_.relaxed = false;
  stall_handler_.consecutive_stall_steps = 0;
  stall_handler_.current_min_distance = stall_handler_.nominal_min_distance;
}

bool KinematicsSolver::stall_handler_enabled() const { return stall_handler_.enabled; }

// These three values live outside stall_handler_, so enable_stall_handler and
// disable_stall_handler leave them untouched.
void KinematicsSolver::configure_stall_handler(int stall_threshold, double restore_rate,
                                               double floor_fraction) {
  stall_handler_threshold = stall_threshold;
  stall_handler_restore_rate = restore_rate;
  stall_handler_floor_fraction = floor_fraction;
}

bool KinematicsSolver::stall_handler_is_relaxed() const { return stall_handler_.relaxed; }

double KinematicsSolver::stall_handler_current_min_distance() const {
  return stall_handler_.current_min_distance;
}

int KinematicsSolver::stall_handler_consecutive_stall_steps() const {
  return stall_handler_.consecutive_stall_steps;
}

// Sets only the flag and delta_max; existing deltas and the stall count are kept.
void KinematicsSolver::enable_elastic_band(double delta_max) {
  elastic_band_.enabled = true;
  elastic_band_.delta_max = delta_max;
}

// Zeroes the deltas in place, keeping their size, and restarts the stall count at 0.
void KinematicsSolver::disable_elastic_band() {
  elastic_band_.enabled = false;
  elastic_band_.consecutive_stall_steps = 0;
  elastic_band_.deltas.setZero();
}

bool KinematicsSolver::elastic_band_enabled() const { return elastic_band_.enabled; }

// Stores the settings without enabling the band; enable_elastic_band must be called separately.
void KinematicsSolver::configure_elastic_band(double delta_max, double expand_rate,
                                              double decay_rate, int stall_threshold,
                                              bool expand_only_saturated) {
  elastic_band_.delta_max = delta_max;
  elastic_band_.expand_rate = expand_rate;
  elastic_band_.decay_rate = decay_rate;
  elastic_band_.stall_threshold = stall_threshold;
  elastic_band_.expand_only_saturated = expand_only_saturated;
}

// Largest delta, or 0.0 when no deltas are stored; the size check avoids calling maxCoeff on an
// empty vector.
double KinematicsSolver::elastic_band_max_delta() const {
  return elastic_band_.deltas.size() ? elastic_band_.deltas.maxCoeff() : 0.0;
}

Eigen::VectorXd KinematicsSolver::elastic_band_deltas() const {
  // Returns the stored deltas only when they have robot->nv() entries, else a zero vector of that
  // size, so callers always get nv entries.
  if (elastic_band_.deltas.size() == robot->nv()) return elastic_band_.deltas;
  return Eigen::VectorXd::Zero(robot->nv());
}

// The band counts as expanded as soon as any delta is strictly positive.
bool KinematicsSolver::elastic_band_is_expanded() const { return elastic_band_max_delta() > 0.0; }

void KinematicsSolver::widen_position_limits(VelocityStep &step) {}

void KinematicsSolver::after_velocity_solve(VelocityStep &step, VelocitySolverResult &result,
                                            bool stall_recovery) {}

}  // namespace kivarno
