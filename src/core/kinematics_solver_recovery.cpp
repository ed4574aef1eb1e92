// Recovery mechanisms of the kinematics solver: the stall handler (collision
// margin relaxation and restoration); the elastic band (joint-limit
// widening) is in kinematics_solver_elastic_band.cpp.

#include "core/velocity_step.hpp"
#include "core_interface/kinematics_solver.hpp"

namespace kivarno {

void KinematicsSolver::enable_stall_handler(double nominal_min_distance) {
  stall_handler_.enabled = true;
  stall_handler_.nominal_min_distance = nominal_min_distance;
  stall_handler_.current_min_distance = nominal_min_distance;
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

void KinematicsSolver::after_velocity_solve(VelocityStep &step, VelocitySolverResult &result,
                                            bool stall_recovery) {
  update_elastic_band(step, result);
}

}  // namespace kivarno
