/*
 * Turns a prioritised multi-objective velocity request into a SolverResult. validate checks the
 * inputs in a fixed order and returns its first failure unchanged. A single objective is first
 * tried as a plain damped least-squares answer, which is kept only when every row of C x lies
 * within its bounds widened by solver_tolerance. Otherwise run_priority_loop goes through the
 * objectives in order, and its outcome is re-checked and packed into the result. The condition
 * number from the single-objective try seeds the loop's, and every return path records the time
 * elapsed since entry.
 */
#include "velocity_qp/multi_objective_solver.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <optional>

#include "velocity_qp/damped_pseudo_inverse.hpp"
#include "velocity_qp/numeric_checks.hpp"
#include "velocity_qp/priority_loop.hpp"

namespace kivarno::velocity_qp {

namespace {

using Eigen::Index;
using Eigen::MatrixXd;
using Eigen::VectorXd;

// Monotonic, so a wall-clock adjustment during a solve cannot produce a
// negative or inflated time.
using SolveClock = std::chrono::steady_clock;

// Whole microseconds since start, in milliseconds.
double elapsed_ms(SolveClock::time_point start) {
  const auto elapsed_ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(SolveClock::now() - start).count();
  // Integer division drops sub-microsecond parts before the conversion, so 1,234,567 ns becomes
  // 1234 µs and then 1.234 ms.
  return static_cast<double>(elapsed_ns / 1000) / 1000.0;
}

SolverResult make_exit_result(SolverStatus status, const char *message,
                              SolveClock::time_point start) {
  SolverResult result;
  result.status = status;
  // Early exits never decompose anything, so they report the neutral condition number 1 and leave
  // the solution and per-objective lists empty.
  result.condition_number = 1.0;
  result.status_message = message;
  result.computation_time_ms = elapsed_ms(start);
  return result;
}

// Only used once C's column count is known, so the caller gets a zero solution of length n rather
// than an empty one.
SolverResult make_non_finite_exit_result(const char *message, Index n,
                                         SolveClock::time_point start) {
  SolverResult result = make_exit_result(SolverStatus::NON_FINITE_INPUT, message, start);
  result.solution.assign(static_cast<std::size_t>(n), 0.0);
  return result;
}

std::vector<double> to_list(const VectorXd &v) { return {v.data(), v.data() + v.size()}; }

std::optional<SolverResult> validate(const std::vector<VectorXd> &goals,
                                     const std::vector<MatrixXd> &jacobians, const MatrixXd &C,
                                     const VectorXd &lower, const VectorXd &upper,
                                     const VelocityQpOptions &options,
                                     SolveClock::time_point start) {
  if (goals.size() != jacobians.size()) {
    return make_exit_result(SolverStatus::SHAPE_MISMATCH,
                            "goals/jacobians size mismatch in Eigen input", start);
  }
  // This is tested before the objective count, so a call with no objectives and an empty C reports
  // "empty constraint matrix".
  if (C.cols() == 0 || C.rows() == 0) {
    return make_exit_result(SolverStatus::EMPTY_PROBLEM, "empty constraint matrix", start);
  }
  const Index r = C.rows();
  const Index n = C.cols();
  if (lower.size() != r || upper.size() != r) {
    return make_exit_result(SolverStatus::CONSTRAINT_BOUNDS_MISMATCH,
                            "constraint rows must match lower/upper bounds", start);
  }
  if (goals.empty()) {
    return make_exit_result(SolverStatus::EMPTY_PROBLEM, "no objectives provided", start);
  }
  // Finiteness is tested before the ordering check below, because a NaN bound would make lower >
  // upper false and slip through it.
  if (!matrix_all_finite(C) || !vector_all_finite(lower) || !vector_all_finite(upper)) {
    return make_non_finite_exit_result("constraints and bounds must contain only finite values", n,
                                       start);
  }
  for (Index i = 0; i < r; ++i) {
    // Equal bounds pass, so an equality row is accepted.
    if (lower[i] > upper[i]) {
      return make_exit_result(SolverStatus::INVALID_INPUT,
                              "constraint lower bounds must not exceed upper bounds", start);
    }
  }
  // Shape and finiteness objective by objective: a later shape error is not
  // reported while an earlier objective is non-finite.
  for (std::size_t k = 0; k < goals.size(); ++k) {
    const MatrixXd &J = jacobians[k];
    if (J.cols() != n || goals[k].size() != J.rows()) {
      return make_exit_result(SolverStatus::SHAPE_MISMATCH, "objective Jacobian dimension mismatch",
                              start);
    }
    if (!matrix_all_finite(J) || !vector_all_finite(goals[k])) {
      return make_non_finite_exit_result("objective matrices and vectors must be finite", n, start);
    }
  }
  // Every bound test compares against the tolerance; with NaN none of them can
  // fail, and any answer would pass as SUCCESS.
  if (std::isnan(options.solver_tolerance)) {
    return make_exit_result(SolverStatus::INVALID_INPUT, "solver tolerance must not be NaN", start);
  }
  return std::nullopt;
}

// Damped least-squares answer for a single objective, kept when C x is within
// the bounds widened by the tolerance.
std::optional<SolverResult> try_single_objective(const VectorXd &goal, const MatrixXd &J,
                                                 const MatrixXd &C, const VectorXd &lower,
                                                 const VectorXd &upper,
                                                 const VelocityQpOptions &options,
                                                 double &condition_number) {
  // Written before the solve, because this out-parameter is read by the caller even when the
  // answer is rejected, and it then seeds the priority loop's condition number.
  condition_number = 1.0;
  const VectorXd x =
      damped_pseudo_inverse(J, options.sr_tolerance, options.sr_damping, &condition_number) * goal;
  // Clamped so the reported number is at least 1.
  condition_number = std::max(condition_number, 1.0);

  const double tol = options.solver_tolerance;
  // A singular J with zero damping yields a NaN pseudo-inverse, and that is rejected here rather
  // than returned.
  bool accepted = x.size() == C.cols() && vector_all_finite(x);
  if (accepted) {
    const VectorXd y = C * x;
    // C x can overflow for a finite x; a NaN row would pass every bound test.
    accepted = vector_all_finite(y);
    for (Index i = 0; i < y.size() && accepted; ++i) {
      // The test is phrased as lower - tol > y so that it reads the same way as the priority
      // loop's row test; y is already known to be finite here.
      if (lower[i] - tol > y[i]) accepted = false;
    }
    accepted = accepted && !any_above_upper_bound(y, upper, tol);
  }
  const double residual = std::sqrt(squared_residual_norm(J, x, goal));
  if (!accepted) return std::nullopt;

  SolverResult result;
  result.solution = to_list(x);
  result.status = SolverStatus::SUCCESS;
  result.iterations = 1;
  // task_scales {1} and SCALE mode record that the full goal was met without scaling or fallback;
  // iterations counts this one solve.
  result.final_error = 0.0;
  result.task_scales = {1.0};
  result.task_errors = {residual};
  result.task_modes_effective = {TaskSolveMode::SCALE};
  result.task_used_fallback = {false};
  result.condition_number = condition_number;
  return result;
}

SolverResult make_iteration_limit_result(SolverStatus status, const char *message,
                                         std::uint32_t iterations, Index n, std::size_t m,
                                         SolveClock::time_point start) {
  // Both stop outcomes discard the loop's partial answer: the solution is zeros of length n, with
  // one zero scale per objective and the pass count the loop reached.
  SolverResult result = make_exit_result(status, message, start);
  result.solution.assign(static_cast<std::size_t>(n), 0.0);
  result.task_scales.assign(m, 0.0);
  result.iterations = iterations;
  return result;
}

SolverResult assemble_loop_result(PriorityLoopOutcome &outcome, const std::vector<VectorXd> &goals,
                                  const std::vector<MatrixXd> &jacobians, const MatrixXd &C,
                                  const VectorXd &lower, const VectorXd &upper,
                                  const VelocityQpOptions &options) {
  const double tol = options.solver_tolerance;
  VectorXd &x = outcome.solution;
  SolverStatus status = outcome.status;

  // Bounds are checked whatever the scales add up to: fallback objectives
  // report -1 and can cancel out the others, and a fallback or restored
  // objective may still leave rows outside their bounds.
  // A row of C x that overflowed to NaN cannot be shown to hold either.
  if (!vector_all_finite(C * x) || any_product_below_lower_bound(C, x, lower, tol) ||
      any_product_above_upper_bound(C, x, upper, tol)) {
    status = SolverStatus::NUMERICAL_ERROR;
  }

  const Eigen::Map<const VectorXd> scales(outcome.scales.data(),
                                          static_cast<Index>(outcome.scales.size()));
  // This takes precedence over the bound check: the solution and scales are zeroed and the message
  // below reports non-finite state.
  const bool non_finite = !vector_all_finite(scales) || !vector_all_finite(x);
  if (non_finite) {
    std::fill(outcome.scales.begin(), outcome.scales.end(), 0.0);
    x.setZero();
    status = SolverStatus::NUMERICAL_ERROR;
  }

  SolverResult result;
  result.solution = to_list(x);
  result.status = status;
  // Reports the number of objectives, not the loop's pass count.
  result.iterations = static_cast<std::uint32_t>(goals.size());
  result.final_error = 0.0;
  result.task_scales = std::move(outcome.scales);
  result.task_errors.reserve(goals.size());
  for (std::size_t k = 0; k < goals.size(); ++k) {
    // Residuals are taken after any zeroing, so on a non-finite outcome each entry equals |g_k|;
    // for example a goal (3, 4) reports 5.
    result.task_errors.push_back(std::sqrt(squared_residual_norm(jacobians[k], x, goals[k])));
  }
  result.task_modes_effective = std::move(outcome.modes);
  result.task_used_fallback = std::move(outcome.used_fallback);
  result.condition_number = outcome.condition_number;
  // A NUMERICAL_ERROR already set by the loop itself also gets the constraint-violation message
  // when x is finite; other statuses keep an empty message.
  if (status == SolverStatus::NUMERICAL_ERROR) {
    result.status_message = non_finite
                                ? "non-finite values generated in solver state"
                                : "numerical constraint violation beyond epsilon after solve";
  }
  return result;
}

}  // namespace

SolverResult solve_multi_objective_velocity(const std::vector<VectorXd> &goals,
                                            const std::vector<MatrixXd> &jacobians,
                                            const MatrixXd &C, const VectorXd &lower,
                                            const VectorXd &upper,
                                            const VelocityQpOptions &options) {
  const SolveClock::time_point start = SolveClock::now();

  if (auto failure = validate(goals, jacobians, C, lower, upper, options, start))
    return std::move(*failure);

  double condition_number = 1.0;
  // Only a single objective takes the shortcut. With more objectives, condition_number stays at 1
  // when it reaches the loop.
  if (goals.size() == 1) {
    if (auto result = try_single_objective(goals[0], jacobians[0], C, lower, upper, options,
                                           condition_number)) {
      result->computation_time_ms = elapsed_ms(start);
      return std::move(*result);
    }
  }

  // When the single-objective answer was rejected, the loop starts from that try's condition
  // number, so the reported value never drops below it.
  PriorityLoopOutcome outcome =
      run_priority_loop(goals, jacobians, C, lower, upper, options, condition_number);
  SolverResult result;
  // The iteration limit is tested before the stall, and either one replaces the loop's solution
  // with zeros.
  if (outcome.iteration_limit_reached) {
    result = make_iteration_limit_result(SolverStatus::NUMERICAL_ERROR, "iteration limit reached",
                                         outcome.iterations, C.cols(), goals.size(), start);
  } else if (outcome.no_progress) {
    result = make_iteration_limit_result(SolverStatus::NO_PROGRESS,
                                         "priority loop repeated a pass without progress",
                                         outcome.iterations, C.cols(), goals.size(), start);
  } else {
    result = assemble_loop_result(outcome, goals, jacobians, C, lower, upper, options);
  }
  // Set here rather than in the helpers, so the time also covers building the result.
  result.computation_time_ms = elapsed_ms(start);
  return result;
}

}  // namespace kivarno::velocity_qp
