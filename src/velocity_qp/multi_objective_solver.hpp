#pragma once

// Prioritised multi-objective velocity solver: objectives (goal g_k, Jacobian
// J_k, objective 0 first) under constraint rows lower <= C x <= upper. Bad
// input never throws; every outcome is a SolverResult with a status and a
// fixed message.

#include <vector>

#include <Eigen/Core>

#include "core_interface/solver_result.hpp"
#include "velocity_qp/velocity_qp_options.hpp"

namespace kivarno::velocity_qp {

SolverResult solve_multi_objective_velocity(const std::vector<Eigen::VectorXd> &goals,
                                            const std::vector<Eigen::MatrixXd> &jacobians,
                                            const Eigen::MatrixXd &C, const Eigen::VectorXd &lower,
                                            const Eigen::VectorXd &upper,
                                            const VelocityQpOptions &options);

}  // namespace kivarno::velocity_qp
