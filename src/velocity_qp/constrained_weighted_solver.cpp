#include "velocity_qp/constrained_weighted_solver.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

#include <Eigen/Cholesky>
#include <Eigen/QR>

#include "velocity_qp/damped_pseudo_inverse.hpp"
#include "velocity_qp/numeric_checks.hpp"

namespace kivarno::velocity_qp {

namespace {

using Eigen::Index;
using Eigen::MatrixXd;
using Eigen::VectorXd;

constexpr double kLargestFinite = std::numeric_limits<double>::max();

// Finite and not NaN.
bool is_bounded(double bound) { return std::abs(bound) <= kLargestFinite; }

SolverResult make_solver_failure_result(SolverStatus status, const char *message) {
  SolverResult result;
  result.status = status;
  result.status_message = message;
  result.condition_number = 1.0;
  return result;
}

// The constraints as rows a.x <= beta: per constraint row, the upper side
// first, then the lower side negated; unbounded sides make no row.
struct OneSidedRows {
  MatrixXd coefficients;  // q by n
  VectorXd bounds;        // q
};

OneSidedRows make_one_sided_rows(const MatrixXd &C, const VectorXd &lower, const VectorXd &upper) {
  OneSidedRows rows;
  rows.coefficients.resize(2 * C.rows(), C.cols());
  rows.bounds.resize(2 * C.rows());
  Index q = 0;
  for (Index j = 0; j < C.rows(); ++j) {
    if (is_bounded(upper[j])) {
      rows.coefficients.row(q) = C.row(j);
      rows.bounds[q] = upper[j];
      ++q;
    }
    if (is_bounded(lower[j])) {
      rows.coefficients.row(q) = -C.row(j);
      rows.bounds[q] = -lower[j];
      ++q;
    }
  }
  rows.coefficients.conservativeResize(q, Eigen::NoChange);
  rows.bounds.conservativeResize(q);
  return rows;
}

// A non-finite coefficient makes a.x NaN or infinite, and a NaN violation is
// never selected nor caught by the final check: the row would be silently
// dropped. Rows with both sides unbounded constrain nothing and may hold anything.
bool bounded_rows_finite(const MatrixXd &C, const VectorXd &lower, const VectorXd &upper) {
  for (Index j = 0; j < C.rows(); ++j) {
    if ((is_bounded(upper[j]) || is_bounded(lower[j])) && !matrix_all_finite(C.row(j))) {
      return false;
    }
  }
  return true;
}

}  // namespace

bool build_weighted_stacked_objective(const std::vector<VectorXd> &goals,
                                      const std::vector<MatrixXd> &jacobians,
                                      const std::vector<double> &objective_weights, MatrixXd &A,
                                      VectorXd &b) {
  if (goals.empty() || goals.size() != jacobians.size()) return false;

  Index n = 0;
  Index total_rows = 0;
  bool have_rows = false;
  for (std::size_t i = 0; i < goals.size(); ++i) {
    const MatrixXd &J = jacobians[i];
    if (J.rows() != goals[i].size()) return false;
    // Objectives without rows take no part, whatever their column count.
    if (J.rows() == 0) continue;
    if (!have_rows) {
      n = J.cols();
      have_rows = true;
    } else if (J.cols() != n) {
      return false;
    }
    total_rows += J.rows();
  }
  if (!have_rows || n < 1 || total_rows == 0) return false;

  std::vector<double> weights(goals.size(), 1.0);
  const std::size_t given = std::min(goals.size(), objective_weights.size());
  for (std::size_t i = 0; i < given; ++i) {
    const double w = objective_weights[i];
    weights[i] = (is_bounded(w) && !(w < 0.0)) ? w : 0.0;
  }

  A.setZero(total_rows, n);
  b.setZero(total_rows);
  Index offset = 0;
  for (std::size_t i = 0; i < goals.size(); ++i) {
    const Index rows = jacobians[i].rows();
    if (rows == 0) continue;
    const double scale = std::sqrt(weights[i]);
    A.middleRows(offset, rows) = scale * jacobians[i];
    b.segment(offset, rows) = scale * goals[i];
    offset += rows;
  }
  return true;
}

SolverResult solve_constrained_weighted_velocity(const std::vector<VectorXd> &goals,
                                                 const std::vector<MatrixXd> &jacobians,
                                                 const MatrixXd &C, const VectorXd &lower,
                                                 const VectorXd &upper,
                                                 const std::vector<double> &objective_weights,
                                                 const VelocityQpOptions &options) {
  MatrixXd A;
  VectorXd b;
  if (!build_weighted_stacked_objective(goals, jacobians, objective_weights, A, b)) {
    return make_solver_failure_result(SolverStatus::INVALID_INPUT,
                                      "could not build weighted stacked objective");
  }
  const Index n = A.cols();
  const Index p = C.rows();
  if (C.cols() != n || lower.size() != p || upper.size() != p) {
    return make_solver_failure_result(SolverStatus::CONSTRAINT_BOUNDS_MISMATCH,
                                      "constraint dimensions do not match weighted objective");
  }
  if (!bounded_rows_finite(C, lower, upper)) {
    return make_solver_failure_result(SolverStatus::NON_FINITE_INPUT,
                                      "bounded constraint rows must contain only finite values");
  }
  // With a NaN tolerance no row ever counts as violated, so the bounds would
  // be ignored and the unconstrained answer reported as SUCCESS.
  if (std::isnan(options.solver_tolerance)) {
    return make_solver_failure_result(SolverStatus::INVALID_INPUT,
                                      "solver tolerance must not be NaN");
  }

  const OneSidedRows rows = make_one_sided_rows(C, lower, upper);
  const Index q = rows.bounds.size();
  const double tol = options.solver_tolerance;

  const double lambda = std::max(1e-12, options.sr_tolerance * options.sr_tolerance);
  MatrixXd H = A.transpose() * A;
  H.diagonal().array() += lambda;
  const VectorXd g = A.transpose() * b;
  VectorXd x = VectorXd::Zero(n);

  const std::uint64_t pass_cap =
      std::max<std::uint64_t>(options.max_iters, static_cast<std::uint64_t>(q) + 20);
  std::uint64_t passes = 0;

  std::vector<Index> active;
  active.reserve(static_cast<std::size_t>(q));
  VectorXd multipliers;
  VectorXd violations(q);
  Eigen::LDLT<MatrixXd> unconstrained;
  bool unconstrained_factorised = false;
  MatrixXd kkt;
  VectorXd kkt_rhs;
  VectorXd kkt_solution;
  Eigen::CompleteOrthogonalDecomposition<MatrixXd> kkt_solver;

  while (true) {
    if (active.empty()) {
      // H does not change within the call: factorise it once.
      if (!unconstrained_factorised) {
        unconstrained.compute(H);
        unconstrained_factorised = true;
      }
      x = unconstrained.solve(g);
      multipliers.resize(0);
    } else {
      const Index w = static_cast<Index>(active.size());
      kkt.setZero(n + w, n + w);
      kkt.topLeftCorner(n, n) = H;
      kkt_rhs.resize(n + w);
      kkt_rhs.head(n) = g;
      for (Index a = 0; a < w; ++a) {
        const Index c = active[static_cast<std::size_t>(a)];
        kkt.block(n + a, 0, 1, n) = rows.coefficients.row(c);
        kkt.block(0, n + a, n, 1) = rows.coefficients.row(c).transpose();
        kkt_rhs[n + a] = rows.bounds[c];
      }
      kkt_solver.compute(kkt);
      kkt_solution = kkt_solver.solve(kkt_rhs);
      x = kkt_solution.head(n);
      multipliers = kkt_solution.tail(w);
    }

    if (!vector_all_finite(x)) {
      return make_solver_failure_result(SolverStatus::NUMERICAL_ERROR,
                                        "constrained weighted solve produced non-finite entries");
    }

    // Most violated row beyond the tolerance; the first wins ties and NaN never wins.
    violations.noalias() = rows.coefficients * x;
    violations -= rows.bounds;
    Index most_violated = -1;
    for (Index c = 0; c < q; ++c) {
      if (violations[c] > tol && (most_violated < 0 || violations[c] > violations[most_violated])) {
        most_violated = c;
      }
    }

    if (most_violated >= 0) {
      if (std::find(active.begin(), active.end(), most_violated) != active.end()) {
        return make_solver_failure_result(SolverStatus::NUMERICAL_ERROR,
                                          "active constrained weighted row remained violated");
      }
      active.push_back(most_violated);
    } else if (!active.empty()) {
      Index smallest = 0;
      for (Index a = 1; a < multipliers.size(); ++a) {
        if (multipliers[a] < multipliers[smallest]) smallest = a;
      }
      if (!(multipliers[smallest] < -tol)) break;
      active.erase(active.begin() + smallest);
    } else {
      break;
    }

    ++passes;
    if (passes >= pass_cap) {
      return make_solver_failure_result(SolverStatus::NO_PROGRESS,
                                        "constrained weighted active set did not converge");
    }
  }

  // Written so that a row whose product overflowed to NaN (never selected
  // above) fails here instead of passing as SUCCESS.
  for (Index c = 0; c < q; ++c) {
    if (!(rows.coefficients.row(c).dot(x) <= rows.bounds[c] + tol)) {
      return make_solver_failure_result(SolverStatus::NUMERICAL_ERROR,
                                        "constrained weighted result violates hard constraints");
    }
  }

  SolverResult result;
  result.solution.assign(x.data(), x.data() + n);
  result.status = SolverStatus::SUCCESS;
  result.status_message = "";
  result.iterations = static_cast<std::uint32_t>(passes + 1);
  result.final_error = std::sqrt(squared_residual_norm(A, x, b));
  result.task_scales = {-1.0};
  result.task_errors = {result.final_error};
  result.task_modes_effective = {TaskSolveMode::MIN_ERROR};
  result.task_used_fallback = {false};
  result.computation_time_ms = 0.0;
  result.condition_number = damped_condition_number(A, options.sr_tolerance);
  return result;
}

}  // namespace kivarno::velocity_qp
