#pragma once

// Constrained weighted velocity solver: the objectives are stacked with
// sqrt(weight) row scaling into one least-squares objective, regularised by
// lambda = max(1e-12, sr_tolerance^2), and solved to its optimum under the
// one-sided rows of lower <= C x <= upper by a dual active-set method
// (Goldfarb-Idnani) on orthogonal factorisations. Every feasible problem is
// solved, dependent, duplicate and equality rows included; infeasible rows end
// as NUMERICAL_ERROR "active constrained weighted row remained violated". Rows
// and objective are scaled before solving, so huge entries neither overflow
// nor lose the answer, and an objective too ill-conditioned for a reliable
// answer (weights of 1e20 and more across dependent rows) is refused with
// NUMERICAL_ERROR rather than solved wrongly. A NaN or infinite bound leaves
// that side unbounded; non-finite goals or Jacobians are NON_FINITE_INPUT. Bad
// input never throws; every outcome is a SolverResult, whose iterations count
// the solves made, on failures after the start too.

#include <vector>

#include <Eigen/Core>

#include "core_interface/solver_result.hpp"
#include "velocity_qp/velocity_qp_options.hpp"

namespace kivarno::velocity_qp {

// Fills A (sum of goal sizes by n) and b with the weighted stack; returns
// false and leaves them untouched when the objectives do not form one.
// Missing weights count as 1, negative or non-finite ones as 0.
bool build_weighted_stacked_objective(const std::vector<Eigen::VectorXd> &goals,
                                      const std::vector<Eigen::MatrixXd> &jacobians,
                                      const std::vector<double> &objective_weights,
                                      Eigen::MatrixXd &A, Eigen::VectorXd &b);

SolverResult solve_constrained_weighted_velocity(
    const std::vector<Eigen::VectorXd> &goals, const std::vector<Eigen::MatrixXd> &jacobians,
    const Eigen::MatrixXd &C, const Eigen::VectorXd &lower, const Eigen::VectorXd &upper,
    const std::vector<double> &objective_weights, const VelocityQpOptions &options);

}  // namespace kivarno::velocity_qp
