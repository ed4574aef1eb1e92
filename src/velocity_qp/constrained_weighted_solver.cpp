#include "velocity_qp/constrained_weighted_solver.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <set>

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

bool objectives_finite(const std::vector<VectorXd> &goals, const std::vector<MatrixXd> &jacobians) {
  for (std::size_t i = 0; i < goals.size(); ++i) {
    if (!matrix_all_finite(jacobians[i]) || !vector_all_finite(goals[i])) return false;
  }
  return true;
}

// Refusal limit on the condition number of [A; sqrt(lambda) I]: beyond it
// the solution in the weakest direction carries less than about four correct
// digits.
constexpr double kLargestObjectiveCondition = 1e12;

// Rounding level of a.x - beta for a row scaled to unit largest coefficient:
// a violation below it is not a violation of the row.
double rounding_level(const Eigen::Ref<const Eigen::RowVectorXd> &a, double beta,
                      const VectorXd &x) {
  return 64.0 * std::numeric_limits<double>::epsilon() *
         (std::abs(beta) + a.cwiseAbs().dot(x.cwiseAbs().transpose()));
}

struct ActiveSetOutcome {
  SolverStatus status = SolverStatus::SUCCESS;
  const char *message = "";
  VectorXd x;
  std::uint64_t solves = 0;
};

// Minimises |A x - b|^2 + lambda |x|^2 subject to the one-sided rows by the
// dual active-set method of Goldfarb and Idnani: it starts at the
// unconstrained optimum and adds violated rows one at a time, each with the
// step length that keeps every multiplier non-negative, dropping the row whose
// multiplier reaches zero first. The working set stays linearly independent (a
// row dependent on it is only reached through steps in the multipliers), so
// duplicate, parallel and equality rows are handled, and the objective of the
// working set rises strictly, so a working set seen twice means rounding has
// stalled the method.
//
// Every solve works on [A; sqrt(lambda) I] by orthogonal factorisations (the
// normal equations A^T A + lambda I would square its condition number), in the
// null space of the working rows: after each addition x and the multipliers
// are computed afresh for the working set, so the working rows hold to
// rounding whatever the steps that chose them lost. `solves` counts one solve
// for the start and one per row added or dropped; the cap applies to the
// additions.
ActiveSetOutcome solve_active_set(const MatrixXd &A, const VectorXd &b, double lambda,
                                  const OneSidedRows &rows, double tol, std::uint64_t cap) {
  const Index n = A.cols();
  const Index M = A.rows();
  ActiveSetOutcome outcome;

  // Same optimum with A and b scaled to unit largest entry and lambda with them.
  double scale = A.cwiseAbs().maxCoeff();
  if (!(scale > 0.0)) scale = 1.0;
  MatrixXd augmented = MatrixXd::Zero(M + n, n);
  augmented.topRows(M) = A / scale;
  augmented.bottomRows(n).diagonal().setConstant(std::sqrt(lambda) / scale);
  VectorXd augmented_rhs = VectorXd::Zero(M + n);
  augmented_rhs.head(M) = b / scale;
  // [A; sqrt(lambda) I] = Q0 [R; 0]: every least-squares problem below on the
  // stacked objective is the same problem on R with the right-hand side
  // Q0^T rhs, n rows instead of M + n.
  const Eigen::HouseholderQR<MatrixXd> objective_qr(augmented);
  const MatrixXd objective = objective_qr.matrixQR().topRows(n).triangularView<Eigen::Upper>();
  const VectorXd rhs = (objective_qr.householderQ().transpose() * augmented_rhs).head(n);

  // Rows scaled to unit largest coefficient; each keeps its scale for the
  // tolerance, which is stated in the units of the caller's rows.
  const Index q = rows.bounds.size();
  MatrixXd a(q, n);
  VectorXd beta(q);
  VectorXd row_scale(q);
  for (Index c = 0; c < q; ++c) {
    row_scale[c] = rows.coefficients.row(c).cwiseAbs().maxCoeff();
    const double divisor = row_scale[c] > 0.0 ? row_scale[c] : 1.0;
    a.row(c) = rows.coefficients.row(c) / divisor;
    beta[c] = rows.bounds[c] / divisor;
  }

  std::vector<Index> working;
  std::vector<char> in_working_set(static_cast<std::size_t>(q), 0);
  std::vector<double> multipliers;

  // Factorisations of the working set: A_W^T = [Q1 Z] [T; 0], and of the
  // objective restricted to the null space Z of the working rows.
  Index w = 0;
  MatrixXd normals, Q, Z;
  Eigen::HouseholderQR<MatrixXd> working_qr;
  Eigen::HouseholderQR<MatrixXd> reduced_qr;
  auto factorise = [&]() {
    w = static_cast<Index>(working.size());
    if (w > 0) {
      normals.resize(n, w);
      for (Index i = 0; i < w; ++i) normals.col(i) = a.row(working[i]).transpose();
      working_qr.compute(normals);
      Q = working_qr.householderQ();
    } else {
      Q = MatrixXd::Identity(n, n);
    }
    Z = Q.rightCols(n - w);
    // Without working rows the objective's own triangle serves.
    if (w > 0 && w < n) reduced_qr.compute(objective.triangularView<Eigen::Upper>() * Z);
  };
  auto reduced_triangle = [&]() {
    return w == 0 ? objective.topRows(n) : reduced_qr.matrixQR().topRows(n - w);
  };
  // Solves T^T v = r (transpose false: T v = r) with T the working rows' triangle.
  auto solve_triangle = [&](const VectorXd &r, bool transpose) -> VectorXd {
    const auto T = working_qr.matrixQR().topLeftCorner(w, w).triangularView<Eigen::Upper>();
    return transpose ? VectorXd(T.transpose().solve(r)) : VectorXd(T.solve(r));
  };

  VectorXd &x = outcome.x;
  // The optimum with the working rows held as equalities, and its multipliers.
  auto resolve = [&]() {
    VectorXd held(w);
    for (Index i = 0; i < w; ++i) held[i] = beta[working[i]];
    VectorXd particular = VectorXd::Zero(n);
    if (w > 0) particular = Q.leftCols(w) * solve_triangle(held, true);
    x = particular;
    if (w == 0) {
      x = objective.triangularView<Eigen::Upper>().solve(rhs);
    } else if (w < n) {
      x.noalias() += Z * reduced_qr.solve(VectorXd(rhs - objective * particular));
    }
    if (w > 0) {
      // H x - g + A_W^T u = 0, with H x - g = -R^T (rhs - R x).
      const VectorXd gradient = objective.transpose() * (rhs - objective * x);
      const VectorXd u = solve_triangle(Q.leftCols(w).transpose() * gradient, false);
      for (Index i = 0; i < w; ++i) multipliers[static_cast<std::size_t>(i)] = std::max(u[i], 0.0);
    }
  };

  factorise();
  resolve();
  outcome.solves = 1;

  // The most violated row beyond both the tolerance and rounding, the first on
  // ties; a NaN violation is never selected.
  auto most_violated = [&]() {
    Index chosen = -1;
    double worst = 0.0;
    for (Index c = 0; c < q; ++c) {
      if (in_working_set[static_cast<std::size_t>(c)]) continue;
      const double violation = a.row(c).dot(x) - beta[c];
      const double allowed = row_scale[c] > 0.0 ? tol / row_scale[c] : tol;
      if (violation > allowed && violation > rounding_level(a.row(c), beta[c], x) &&
          (chosen < 0 || violation > worst)) {
        chosen = c;
        worst = violation;
      }
    }
    return chosen;
  };

  std::set<std::vector<Index>> seen;
  std::uint64_t changes = 0;
  VectorXd x_step, multiplier_step;

  auto fail = [&](SolverStatus status, const char *message) {
    outcome.status = status;
    outcome.message = message;
    outcome.solves = changes + 1;
    return outcome;
  };
  // Drops never outnumber additions, so capping the additions bounds the
  // whole run.
  std::uint64_t additions = 0;
  auto count_change = [&](bool addition) {
    ++changes;
    if (addition) ++additions;
    return additions < cap;
  };
  constexpr double kInfinity = std::numeric_limits<double>::infinity();

  while (true) {
    const Index p = most_violated();
    if (p < 0) break;
    std::vector<Index> sorted = working;
    std::sort(sorted.begin(), sorted.end());
    if (!seen.insert(sorted).second) {
      return fail(SolverStatus::NO_PROGRESS, "constrained weighted active set did not converge");
    }

    double added_multiplier = 0.0;
    while (true) {
      // Raising row p's multiplier with the working rows held: the primal step
      // minimises dx^T H dx / 2 + a_p^T dx in their null space, and the
      // multiplier step keeps H dx + A_W^T du + a_p = 0.
      const VectorXd normal = a.row(p).transpose();
      x_step.setZero(n);
      bool dependent = true;
      if (w < n) {
        const VectorXd reduced_normal = Z.transpose() * normal;
        dependent = !(reduced_normal.norm() > 1e-10 * normal.norm());
        if (!dependent) {
          const auto Rz = reduced_triangle().triangularView<Eigen::Upper>();
          VectorXd v = Rz.transpose().solve(reduced_normal);
          v = Rz.solve(v);
          x_step.noalias() = -(Z * v);
        }
      }
      multiplier_step.resize(w);
      if (w > 0) {
        const VectorXd curvature = objective.transpose() * (objective * x_step);
        multiplier_step = -solve_triangle(Q.leftCols(w).transpose() * (curvature + normal), false);
      }

      // Longest step keeping every multiplier non-negative.
      double dual_limit = kInfinity;
      Index leaving = -1;
      for (Index i = 0; i < w; ++i) {
        if (multiplier_step[i] < 0.0) {
          const double limit = multipliers[static_cast<std::size_t>(i)] / -multiplier_step[i];
          if (limit < dual_limit) {
            dual_limit = limit;
            leaving = i;
          }
        }
      }
      double full_step = kInfinity;
      if (!dependent) {
        const double slope = normal.dot(x_step);
        if (slope < 0.0) full_step = (beta[p] - normal.dot(x)) / slope;
      }
      const double step = std::min(dual_limit, full_step);
      if (!(step < kInfinity)) {
        // Row p cannot be met without giving up a row that must hold.
        return fail(SolverStatus::NUMERICAL_ERROR,
                    "active constrained weighted row remained violated");
      }

      if (full_step < kInfinity) x += step * x_step;
      for (Index i = 0; i < w; ++i) {
        multipliers[static_cast<std::size_t>(i)] += step * multiplier_step[i];
      }
      added_multiplier += step;

      if (step == full_step) {
        working.push_back(p);
        multipliers.push_back(added_multiplier);
        in_working_set[static_cast<std::size_t>(p)] = 1;
        if (!count_change(true)) {
          return fail(SolverStatus::NO_PROGRESS,
                      "constrained weighted active set did not converge");
        }
        factorise();
        resolve();
        break;
      }
      in_working_set[static_cast<std::size_t>(working[leaving])] = 0;
      working.erase(working.begin() + leaving);
      multipliers.erase(multipliers.begin() + leaving);
      if (!count_change(false)) {
        return fail(SolverStatus::NO_PROGRESS, "constrained weighted active set did not converge");
      }
      factorise();
    }
    if (!vector_all_finite(x)) {
      return fail(SolverStatus::NUMERICAL_ERROR,
                  "constrained weighted solve produced non-finite entries");
    }
  }

  if (!vector_all_finite(x)) {
    return fail(SolverStatus::NUMERICAL_ERROR,
                "constrained weighted solve produced non-finite entries");
  }
  // Every row, working ones and rows without coefficients included, against
  // the tolerance in the caller's units (rounding aside). Written so that a NaN
  // product fails.
  for (Index c = 0; c < q; ++c) {
    const double violation = a.row(c).dot(x) - beta[c];
    const double allowed = std::max(row_scale[c] > 0.0 ? tol / row_scale[c] : tol,
                                    rounding_level(a.row(c), beta[c], x));
    if (!(violation <= allowed)) {
      return fail(SolverStatus::NUMERICAL_ERROR,
                  "constrained weighted result violates hard constraints");
    }
  }
  outcome.solves = changes + 1;
  return outcome;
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
  if (!objectives_finite(goals, jacobians)) {
    return make_solver_failure_result(SolverStatus::NON_FINITE_INPUT,
                                      "objective matrices and vectors must be finite");
  }
  // With a NaN tolerance no row ever counts as violated, so the bounds would
  // be ignored and the unconstrained answer reported as SUCCESS.
  if (std::isnan(options.solver_tolerance)) {
    return make_solver_failure_result(SolverStatus::INVALID_INPUT,
                                      "solver tolerance must not be NaN");
  }
  // sqrt(weight) times a finite Jacobian can still overflow.
  if (!matrix_all_finite(A) || !vector_all_finite(b)) {
    return make_solver_failure_result(SolverStatus::NUMERICAL_ERROR,
                                      "constrained weighted solve produced non-finite entries");
  }

  const OneSidedRows rows = make_one_sided_rows(C, lower, upper);
  const Index q = rows.bounds.size();
  const double lambda = std::max(1e-12, options.sr_tolerance * options.sr_tolerance);

  // The regularised least-squares objective |A x - b|^2 + lambda |x|^2 is
  // conditioned like [A; sqrt(lambda) I], whose singular values follow from
  // A's. Beyond kLargestObjectiveCondition the answer in the weakest direction
  // would be rounding noise (weights of 1e20 on part of the stack do this):
  // refuse instead of returning it as a success.
  DampedPseudoInverse decomposition;
  const VectorXd values = decomposition.singular_values_of(A);
  const double largest = values[0];
  const double smallest = A.rows() >= n ? values[n - 1] : 0.0;
  if (largest > 0.0) {
    const double ratio = smallest / largest;
    const double relative_lambda = lambda / (largest * largest);
    const double condition_squared = (1.0 + relative_lambda) / (ratio * ratio + relative_lambda);
    if (!(condition_squared <= kLargestObjectiveCondition * kLargestObjectiveCondition)) {
      return make_solver_failure_result(SolverStatus::NUMERICAL_ERROR,
                                        "weighted objective is too ill-conditioned to solve");
    }
  }

  const ActiveSetOutcome outcome = solve_active_set(
      A, b, lambda, rows, options.solver_tolerance,
      std::max<std::uint64_t>(options.max_iters, static_cast<std::uint64_t>(q) + 20));
  if (outcome.status != SolverStatus::SUCCESS) {
    SolverResult failure = make_solver_failure_result(outcome.status, outcome.message);
    failure.iterations = static_cast<std::uint32_t>(
        std::min<std::uint64_t>(outcome.solves, std::numeric_limits<std::uint32_t>::max()));
    return failure;
  }
  const VectorXd &x = outcome.x;

  SolverResult result;
  result.solution.assign(x.data(), x.data() + n);
  result.status = SolverStatus::SUCCESS;
  result.status_message = "";
  result.iterations = static_cast<std::uint32_t>(outcome.solves);
  result.final_error = std::sqrt(squared_residual_norm(A, x, b));
  result.task_scales = {-1.0};
  result.task_errors = {result.final_error};
  result.task_modes_effective = {TaskSolveMode::MIN_ERROR};
  result.task_used_fallback = {false};
  result.computation_time_ms = 0.0;
  result.condition_number = condition_number_from_singular_values(values, options.sr_tolerance);
  return result;
}

}  // namespace kivarno::velocity_qp
