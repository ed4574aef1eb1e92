#pragma once

// Python forms of the balance constraints' results: the bound tuple and the
// evaluation dictionaries of KinematicsSolver.

#include <nanobind/nanobind.h>

#include <Eigen/Core>

#include "core_interface/kinematics_solver.hpp"

namespace kivarno::bindings::balance_conversions {

// (lower_h, upper_h, axis_mask) as three new arrays.
nanobind::tuple centroidal_momentum_bounds(const KinematicsSolver &solver);

// {"status", "message", "point", "slacks", "force_z"}, in this order.
nanobind::dict evaluate_capture_point(KinematicsSolver &solver, const Eigen::VectorXd &current_q,
                                      const Eigen::VectorXd &dq_command);
nanobind::dict evaluate_velocity_zmp(KinematicsSolver &solver, const Eigen::VectorXd &current_q,
                                     const Eigen::VectorXd &current_dq,
                                     const Eigen::VectorXd &dq_command);

}  // namespace kivarno::bindings::balance_conversions
