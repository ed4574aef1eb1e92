#pragma once

// Prioritised solve of the multi-objective velocity solver: objectives in
// priority order, each in the null space the earlier ones leave, scaled down
// or with constraint rows held at a bound (saturated) so that C x stays
// within its bounds, falling back to a minimum-error solve when scaling
// cannot help.

#include <cstdint>
#include <vector>

#include <Eigen/Core>

#include "core_interface/solver_enums.hpp"
#include "core_interface/task_enums.hpp"
#include "velocity_qp/velocity_qp_options.hpp"

namespace kivarno::velocity_qp {

struct PriorityLoopOutcome {
  // Set when an objective needed more passes than max_iters; the call then
  // ends with the iteration-limit result and nothing below is meaningful
  // except iterations.
  bool iteration_limit_reached = false;
  // Set when an objective's passes repeated one state, so that only the
  // iteration cap could have ended them; the call ends as stalled, and again
  // only iterations (the passes made) is meaningful.
  bool no_progress = false;
  std::uint32_t iterations = 0;

  Eigen::VectorXd solution;
  std::vector<double> scales;
  std::vector<TaskSolveMode> modes;
  std::vector<bool> used_fallback;
  SolverStatus status = SolverStatus::SUCCESS;
  // Running maximum of the condition numbers seen, never below the start value.
  double condition_number = 1.0;
};

// Inputs must already be validated: at least one objective, every Jacobian
// with C's column count and its goal's row count, C with at least one row and
// column, finite bounds with lower <= upper.
PriorityLoopOutcome run_priority_loop(const std::vector<Eigen::VectorXd> &goals,
                                      const std::vector<Eigen::MatrixXd> &jacobians,
                                      const Eigen::MatrixXd &C, const Eigen::VectorXd &lower,
                                      const Eigen::VectorXd &upper,
                                      const VelocityQpOptions &options,
                                      double initial_condition_number);

}  // namespace kivarno::velocity_qp
