/*
 * Implements the few KinematicsSolver members that the Python class computes itself: a repr built
 * from the task count, a velocity solve that returns only the joint velocities, and a recovery
 * switch that stores nothing.
 */
#include "bindings/kinematics_solver/kinematics_solver_helpers.hpp"
#include "module/registration.hpp"

#include <utility>

namespace kivarno::bindings::kinematics_solver_helpers {

std::string repr(const KinematicsSolver &solver) {
  return "KinematicsSolver(tasks=" + std::to_string(solver.tasks.size()) + ")";
}

FreshArray solve_velocity_dq(KinematicsSolver &solver, const Eigen::VectorXd &current_q,
                             bool apply_limits, bool stall_recovery) {
  VelocitySolverResult result = solver.solve_velocity(current_q, apply_limits, stall_recovery);
  // The velocity vector is moved out of the result, and the rest of the result is then dropped.
  return fresh_array(std::move(result.joint_velocities));
}

void set_solver_recovery_enabled(KinematicsSolver &, bool) {}

bool solver_recovery_enabled(const KinematicsSolver &) { return false; }

}  // namespace kivarno::bindings::kinematics_solver_helpers
