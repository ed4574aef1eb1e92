/*
 * Builds the Python results of the solver's balance constraints. The momentum-bound getter packs
 * three solver getters into one tuple. Each evaluation wrapper calls the matching solver
 * evaluation and passes the temporary result to one shared dict builder. The wrappers add no
 * checks of their own, so argument sizes reach the solver unchanged.
 */
#include "bindings/kinematics_solver/balance_conversions.hpp"
#include "module/registration.hpp"

#include <utility>

#include <nanobind/stl/string.h>

namespace nb = nanobind;

namespace kivarno::bindings::balance_conversions {

namespace {

// The evaluation is taken as an rvalue, so message and slacks move into their Python objects
// instead of being copied.
Evaluation to_dict(SupportConstraintEvaluation &&evaluation) {
  nb::dict out;
  out["status"] = nb::cast(evaluation.status);
  out["message"] = nb::cast(std::move(evaluation.message));
  // The point is copied into an Eigen::Vector2d first, so the cast receives a fixed two-element
  // vector rather than the field's own type.
  out["point"] = nb::cast(Eigen::Vector2d(evaluation.point));
  out["slacks"] = nb::cast(std::move(evaluation.slacks));
  out["force_z"] = nb::cast(evaluation.force_z);
  return out;
}

}  // namespace

MomentumBounds centroidal_momentum_bounds(const KinematicsSolver &solver) {
  return nb::make_tuple(nb::cast(solver.get_centroidal_momentum_bounds_lower()),
                        nb::cast(solver.get_centroidal_momentum_bounds_upper()),
                        nb::cast(solver.get_centroidal_momentum_bounds_axis_mask()));
}

Evaluation evaluate_capture_point(KinematicsSolver &solver, const Eigen::VectorXd &current_q,
                                  const Eigen::VectorXd &dq_command) {
  return to_dict(solver.evaluate_capture_point_constraint(current_q, dq_command));
}

Evaluation evaluate_velocity_zmp(KinematicsSolver &solver, const Eigen::VectorXd &current_q,
                                 const Eigen::VectorXd &current_dq,
                                 const Eigen::VectorXd &dq_command) {
  return to_dict(solver.evaluate_velocity_zmp_constraint(current_q, current_dq, dq_command));
}

}  // namespace kivarno::bindings::balance_conversions
