#pragma once

// Python forms of the balance constraints' results: the bound tuple and the
// evaluation dictionaries of KinematicsSolver.

#include <nanobind/nanobind.h>

#include <Eigen/Core>

#include "core_interface/kinematics_solver.hpp"

namespace kivarno::bindings::balance_conversions {

// The signatures are a plain tuple and dict, as the interface fixes them;
// the type stub types their elements and keys (see stub_patterns.txt).
using MomentumBounds = nanobind::tuple;
using Evaluation = nanobind::dict;

// (lower_h, upper_h, axis_mask) as three new arrays.
MomentumBounds centroidal_momentum_bounds(const KinematicsSolver &solver);

// {"status", "message", "point", "slacks", "force_z"}, in this order.
Evaluation evaluate_capture_point(KinematicsSolver &solver, const Eigen::VectorXd &current_q,
                                  const Eigen::VectorXd &dq_command);
Evaluation evaluate_velocity_zmp(KinematicsSolver &solver, const Eigen::VectorXd &current_q,
                                 const Eigen::VectorXd &current_dq,
                                 const Eigen::VectorXd &dq_command);

}  // namespace kivarno::bindings::balance_conversions
