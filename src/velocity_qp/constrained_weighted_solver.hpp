#pragma once

// Constrained weighted velocity solver: the objectives are stacked with
// sqrt(weight) row scaling into one least-squares objective, regularised, and
// solved exactly under the one-sided rows of lower <= C x <= upper by a primal
// active-set method. A NaN or infinite bound leaves that side unbounded. Bad
// input never throws; every outcome is a SolverResult.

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
