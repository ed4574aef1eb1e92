#pragma once

// Small helpers behind some KinematicsSolver bindings: the few members that
// the Python class computes itself rather than forwarding to the core.

#include <memory>
#include <string>
#include <vector>

#include <Eigen/Core>

#include "core_interface/kinematics_solver.hpp"
#include "module/fresh_arrays.hpp"

namespace kivarno::bindings::kinematics_solver_helpers {

// "KinematicsSolver(tasks=<count>)".
std::string repr(const KinematicsSolver &solver);

// The joint velocities of solve_velocity, without the rest of the result.
FreshArray solve_velocity_dq(KinematicsSolver &solver, const Eigen::VectorXd &current_q,
                             bool apply_limits, bool stall_recovery);

// The deprecated recovery switch: accepted and ignored, always reads False.
void set_solver_recovery_enabled(KinematicsSolver &solver, bool enable);
bool solver_recovery_enabled(const KinematicsSolver &solver);

}  // namespace kivarno::bindings::kinematics_solver_helpers
