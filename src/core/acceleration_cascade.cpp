// The priority cascade of the acceleration solver: one QP per priority level
// (eiquadprog), every earlier level held at what it achieved, then the
// allocation level. Variables held by the joint box (lower == upper) are
// taken out of the QPs; the rows of earlier levels are kept as an
// orthonormal basis so that the held rows stay independent, as the active-set
// method needs.

#include <algorithm>
#include <cmath>
#include <numeric>
#include <string>

#include <Eigen/QR>
#include <eiquadprog/eiquadprog-fast.hpp>

#include "core/acceleration_internal.hpp"

namespace kivarno::acceleration {

namespace {

// Tikhonov weight that makes every level strictly convex, relative to task
// rows of unit weight; the weight of (1 - s)^2 for a scaled task; the weight
// of the elastic slack, far above the scale's so that a task gives up scale
// before it gives up rows.
constexpr double kRegularization = 1e-8;
constexpr double kScaleWeight = 1.0;
constexpr double kSlackWeight = 1e6;
constexpr double kFeasibilityTolerance = 1e-6;

using Eigen::Index;
using Eigen::MatrixXd;
using Eigen::VectorXd;

struct Reduced {
  std::vector<Index> free;  // variables the QPs move
  VectorXd held;            // ddq where lower == upper, 0 elsewhere
};

// One task's rows restricted to the free variables: J_F x = target - J_H held.
struct LevelRows {
  MatrixXd jacobian;  // selected rows x free
  VectorXd reference;
  VectorXd offset;  // bias + J_held held
  VectorXd weight;
};

LevelRows restrict_rows(const TaskRows &rows, const Reduced &reduced) {
  std::vector<Index> selected;
  for (Index r = 0; r < rows.selected.size(); ++r)
    if (rows.selected[r] != 0.0) selected.push_back(r);
  LevelRows out;
  const Index m = static_cast<Index>(selected.size());
  const Index nf = static_cast<Index>(reduced.free.size());
  out.jacobian.resize(m, nf);
  out.reference.resize(m);
  out.offset.resize(m);
  out.weight.resize(m);
  for (Index k = 0; k < m; ++k) {
    const Index r = selected[k];
    for (Index c = 0; c < nf; ++c) out.jacobian(k, c) = rows.jacobian(r, reduced.free[c]);
    out.reference[k] = rows.reference[r];
    out.offset[k] = rows.bias[r] + rows.jacobian.row(r).dot(reduced.held);
    out.weight[k] = rows.row_weight[r];
  }
  return out;
}

class LevelSolver {
 public:
  LevelSolver(const JointBox &box, const ConstraintRows &general, const Reduced &reduced)
      : reduced_(reduced) {
    const Index nf = static_cast<Index>(reduced.free.size());
    // Inequalities on the free variables: box sides, then general rows.
    for (Index c = 0; c < nf; ++c) {
      const Index i = reduced.free[c];
      if (std::isfinite(box.lower[i])) add_row(c, 1.0, -box.lower[i]);
      if (std::isfinite(box.upper[i])) add_row(c, -1.0, box.upper[i]);
    }
    for (Index r = 0; r < general.matrix.rows(); ++r) {
      VectorXd row(nf);
      for (Index c = 0; c < nf; ++c) row[c] = general.matrix(r, reduced.free[c]);
      const double shift = general.matrix.row(r).dot(reduced.held);
      if (std::isfinite(general.lower[r])) general_.push_back({row, shift - general.lower[r]});
      if (std::isfinite(general.upper[r])) general_.push_back({-row, general.upper[r] - shift});
    }
  }

  // Minimises 0.5 x'Hx + g'x over x = [free ddq; extra] with the locks,
  // the equality rows eq_matrix x = eq_rhs, the inequalities and
  // extra_lower <= extra <= extra_upper (extra_upper may be infinite).
  //
  // When the equalities contradict each other and `shifts` is given (one
  // column per scale a level could add, rows as eq_rhs), *shiftable tells
  // whether eq_rhs + shifts * (s - 1) could make them agree for some s:
  // if not, scaling the level cannot help either.
  bool solve(const MatrixXd &hessian, const VectorXd &gradient, const MatrixXd &locks,
             const VectorXd &lock_values, const MatrixXd &eq_matrix, const VectorXd &eq_rhs,
             const VectorXd &extra_lower, const VectorXd &extra_upper, VectorXd &x,
             std::uint32_t &iterations, const MatrixXd *shifts = nullptr,
             bool *shiftable = nullptr) {
    const Index n = hessian.rows();
    const Index nf = static_cast<Index>(reduced_.free.size());
    const Index n_extra = n - nf;
    Index n_extra_rows = 0;
    for (Index k = 0; k < n_extra; ++k)
      n_extra_rows += std::isfinite(extra_lower[k]) + std::isfinite(extra_upper[k]);
    const Index n_in = static_cast<Index>(unit_rows_.size() + general_.size()) + n_extra_rows;

    // Every inequality, in x; unit rows (box sides, scale bounds) also by
    // their column, so that they map to the reduced variables by selection.
    const Index n_rows = eq_matrix.rows();
    ci_.setZero(n_in, n);
    ci0_.resize(n_in);
    unit_of_row_.assign(static_cast<std::size_t>(n_in), UnitRow{-1, 0.0, 0.0});
    Index row = 0;
    auto unit = [&](Index column, double sign, double offset) {
      ci_(row, column) = sign;
      ci0_[row] = offset;
      unit_of_row_[static_cast<std::size_t>(row++)] = {column, sign, offset};
    };
    for (const UnitRow &box_row : unit_rows_) unit(box_row.column, box_row.sign, box_row.offset);
    for (const auto &[coefficients, offset] : general_) {
      ci_.row(row).head(nf) = coefficients.transpose();
      ci0_[row++] = offset;
    }
    for (Index k = 0; k < n_extra; ++k) {
      if (std::isfinite(extra_lower[k])) unit(nf + k, 1.0, -extra_lower[k]);
      if (std::isfinite(extra_upper[k])) unit(nf + k, -1.0, extra_upper[k]);
    }

    // Every equality (the locks and the level's rows) holds by construction:
    // x = x0 + N y with x0 a solution of the equalities and N a basis of
    // their null space, both from a rank-revealing QR of their transpose.
    // Rows that contradict each other have no solution and the level fails
    // here; rows that repeat each other do no harm. The QP then runs on
    // fewer variables, with inequalities only.
    const Index k = locks.rows();
    const Index n_eq = k + n_rows;
    VectorXd x0 = VectorXd::Zero(n);
    MatrixXd null_basis;
    Index m = n;
    if (n_eq > 0) {
      MatrixXd transposed = MatrixXd::Zero(n, n_eq);
      VectorXd targets(n_eq);
      if (k > 0) {
        transposed.topLeftCorner(nf, k) = locks.transpose();
        targets.head(k) = lock_values;
      }
      if (n_rows > 0) {
        transposed.rightCols(n_rows) = eq_matrix.transpose();
        targets.tail(n_rows) = eq_rhs;
      }
      Eigen::ColPivHouseholderQR<MatrixXd> qr(transposed);
      qr.setThreshold(1e-10);
      const Index rank = qr.rank();
      // E' P = Q R, so E = P R' Q': with x = Q1 w, E x = P R1' w.
      const VectorXd permuted = qr.colsPermutation().transpose() * targets;
      const MatrixXd r1 = qr.matrixR().topRows(rank).template triangularView<Eigen::Upper>();
      const VectorXd w =
          r1.leftCols(rank).transpose().template triangularView<Eigen::Lower>().solve(
              permuted.head(rank));
      const VectorXd left = r1.rightCols(n_eq - rank).transpose() * w - permuted.tail(n_eq - rank);
      if (!w.allFinite() ||
          left.norm() > kFeasibilityTolerance * (1.0 + permuted.tail(n_eq - rank).norm())) {
        if (shifts != nullptr && shiftable != nullptr) {
          // The same contradiction measure applied to each shift column.
          MatrixXd columns = MatrixXd::Zero(n_eq, shifts->cols());
          columns.bottomRows(n_rows) = *shifts;
          const MatrixXd permuted_columns = qr.colsPermutation().transpose() * columns;
          const MatrixXd w_columns =
              r1.leftCols(rank).transpose().template triangularView<Eigen::Lower>().solve(
                  permuted_columns.topRows(rank));
          const MatrixXd left_columns = r1.rightCols(n_eq - rank).transpose() * w_columns -
                                        permuted_columns.bottomRows(n_eq - rank);
          // left + left_columns (s - 1) = 0 for some s?
          const VectorXd target = left_columns * VectorXd::Ones(shifts->cols()) - left;
          const VectorXd s = left_columns.colPivHouseholderQr().solve(target);
          *shiftable = (left_columns * s - target).norm() <=
                       kFeasibilityTolerance * (1.0 + permuted.tail(n_eq - rank).norm());
        }
        return false;
      }
      const MatrixXd q = qr.householderQ();
      x0 = q.leftCols(rank) * w;
      null_basis = q.rightCols(n - rank);
      m = n - rank;
    }
    VectorXd y(m);
    if (m > 0) {
      const MatrixXd no_rows(0, m);
      const VectorXd no_values(0);
      bool optimal;
      if (n_eq > 0) {
        const MatrixXd h = null_basis.transpose() * (hessian * null_basis);
        const VectorXd g = null_basis.transpose() * (gradient + hessian * x0);
        MatrixXd ci(n_in, m);
        VectorXd ci0(n_in);
        for (Index r = 0; r < n_in; ++r) {
          const UnitRow &unit_row = unit_of_row_[static_cast<std::size_t>(r)];
          if (unit_row.column >= 0) {
            ci.row(r) = unit_row.sign * null_basis.row(unit_row.column);
            ci0[r] = ci0_[r] + unit_row.sign * x0[unit_row.column];
          } else {
            ci.row(r).noalias() = ci_.row(r) * null_basis;
            ci0[r] = ci0_[r] + ci_.row(r).dot(x0);
          }
        }
        optimal = run(h, g, no_rows, no_values, ci, ci0, y, iterations);
      } else {
        optimal = run(hessian, gradient, no_rows, no_values, ci_, ci0_, y, iterations);
      }
      if (!optimal) return false;
    }
    x = n_eq > 0 ? VectorXd(x0 + null_basis * y) : y;
    if (!x.allFinite()) return false;
    // The active-set method can report success on degenerate rows; accept
    // only a point that meets every row.
    for (Index r = 0; r < k; ++r)
      if (std::abs(locks.row(r).dot(x.head(nf)) - lock_values[r]) >
          kFeasibilityTolerance * (1.0 + std::abs(lock_values[r])))
        return false;
    for (Index r = 0; r < n_rows; ++r)
      if (std::abs(eq_matrix.row(r).dot(x) - eq_rhs[r]) >
          kFeasibilityTolerance * (1.0 + std::abs(eq_rhs[r])))
        return false;
    for (Index r = 0; r < n_in; ++r)
      if (ci_.row(r).dot(x) + ci0_[r] < -kFeasibilityTolerance * (1.0 + std::abs(ci0_[r])))
        return false;
    return true;
  }

 private:
  bool run(const MatrixXd &h, const VectorXd &g, const MatrixXd &ce, const VectorXd &ce0,
           const MatrixXd &ci, const VectorXd &ci0, VectorXd &y, std::uint32_t &iterations) {
    if (ce.rows() > y.size()) return false;  // more equalities than variables
    qp_.reset(static_cast<size_t>(y.size()), static_cast<size_t>(ce.rows()),
              static_cast<size_t>(ci.rows()));
    const auto status = qp_.solve_quadprog(h, g, ce, ce0, ci, ci0, y);
    iterations += static_cast<std::uint32_t>(std::max(0, qp_.getIteratios()));
    return status == eiquadprog::solvers::EIQUADPROG_FAST_OPTIMAL;
  }

  struct UnitRow {
    Index column;
    double sign;
    double offset;
  };
  void add_row(Index column, double sign, double offset) {
    unit_rows_.push_back({column, sign, offset});
  }

  const Reduced &reduced_;
  std::vector<UnitRow> unit_rows_;
  std::vector<std::pair<VectorXd, double>> general_;
  eiquadprog::solvers::EiquadprogFast qp_;
  std::vector<UnitRow> unit_of_row_;
  MatrixXd ci_;
  VectorXd ci0_;
};

// Adds the rows of `rows` to the orthonormal lock basis, valued at x.
void lock_rows(const MatrixXd &rows, const VectorXd &x, MatrixXd &basis, VectorXd &values) {
  for (Index r = 0; r < rows.rows(); ++r) {
    VectorXd row = rows.row(r).transpose();
    const double norm = row.norm();
    if (norm == 0.0) continue;
    for (int pass = 0; pass < 2; ++pass)
      if (basis.rows() > 0) row -= basis.transpose() * (basis * row);
    const double left = row.norm();
    if (!(left > 1e-9 * norm)) continue;
    row /= left;
    basis.conservativeResize(basis.rows() + 1, x.size());
    basis.row(basis.rows() - 1) = row.transpose();
    values.conservativeResize(values.size() + 1);
    values[values.size() - 1] = row.dot(x);
  }
}

}  // namespace

void solve_cascade(const std::vector<CascadeTask> &tasks, const JointBox &box,
                   const ConstraintRows &general,
                   const std::optional<GeneralizedAccelerationAllocation> &allocation,
                   bool allow_state_box_fallback, CascadeResult &result) {
  const Index nv = box.lower.size();
  Reduced reduced;
  reduced.held = VectorXd::Zero(nv);
  for (Index i = 0; i < nv; ++i) {
    if (box.lower[i] < box.upper[i])
      reduced.free.push_back(i);
    else
      reduced.held[i] = box.lower[i];
  }
  const Index nf = static_cast<Index>(reduced.free.size());

  result.outcomes.assign(tasks.size(), CascadeOutcome{});
  result.state_box_fallback = false;
  result.status = SolverStatus::SUCCESS;
  result.message.clear();
  result.iterations = 0;
  for (std::size_t t = 0; t < tasks.size(); ++t) result.outcomes[t].mode = tasks[t].mode;

  LevelSolver solver(box, general, reduced);
  // Until a level has solved: the box point nearest to rest.
  VectorXd x(nf);
  for (Index c = 0; c < nf; ++c) {
    const Index i = reduced.free[c];
    x[c] = std::clamp(0.0, box.lower[i], box.upper[i]);
  }
  MatrixXd basis(0, nf);
  VectorXd values(0);

  std::vector<std::size_t> order(tasks.size());
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return tasks[a].priority < tasks[b].priority;
  });

  std::vector<LevelRows> restricted(tasks.size());
  for (std::size_t t = 0; t < tasks.size(); ++t)
    restricted[t] = restrict_rows(*tasks[t].rows, reduced);

  const VectorXd no_extra;
  for (std::size_t begin = 0; begin < order.size();) {
    std::size_t end = begin;
    while (end < order.size() && tasks[order[end]].priority == tasks[order[begin]].priority) ++end;
    std::vector<std::size_t> level(order.begin() + begin, order.begin() + end);
    begin = end;

    std::vector<TaskSolveMode> modes;
    for (std::size_t t : level) modes.push_back(tasks[t].mode);
    // Set when the rows held at s = 1 contradict the held levels in a way
    // no scale can mend; the scaled attempt is then skipped.
    bool scaling_hopeless = false;

    // One QP of the level in the given modes; scaled tasks either held at
    // s = 1 (scale_variables false) or given a scale (and slack) variable.
    auto attempt = [&](const std::vector<TaskSolveMode> &level_modes, bool scale_variables,
                       VectorXd &solution, std::vector<double> &scales) {
      Index n_scale = 0, n_slack = 0, n_eq = 0;
      for (std::size_t k = 0; k < level.size(); ++k) {
        if (level_modes[k] == TaskSolveMode::MIN_ERROR) continue;
        const Index m = restricted[level[k]].jacobian.rows();
        if (m == 0) continue;
        n_eq += m;
        if (scale_variables) {
          ++n_scale;
          if (level_modes[k] == TaskSolveMode::SCALE_ELASTIC) n_slack += m;
        }
      }
      const Index n = nf + n_scale + n_slack;
      MatrixXd hessian = MatrixXd::Zero(n, n);
      VectorXd gradient = VectorXd::Zero(n);
      hessian.topLeftCorner(nf, nf).diagonal().setConstant(2.0 * kRegularization);
      MatrixXd eq_matrix = MatrixXd::Zero(n_eq, n);
      VectorXd eq_rhs(n_eq);
      VectorXd extra_lower(n_scale + n_slack), extra_upper(n_scale + n_slack);
      Index scale_column = nf, slack_column = nf + n_scale, eq_row = 0;
      std::vector<Index> scale_of(level.size(), -1);
      for (std::size_t k = 0; k < level.size(); ++k) {
        const LevelRows &rows = restricted[level[k]];
        const Index m = rows.jacobian.rows();
        if (m == 0) continue;
        if (level_modes[k] == TaskSolveMode::MIN_ERROR) {
          const VectorXd target = rows.reference - rows.offset;
          const MatrixXd weighted = rows.weight.asDiagonal() * rows.jacobian;
          hessian.topLeftCorner(nf, nf).noalias() += 2.0 * rows.jacobian.transpose() * weighted;
          gradient.head(nf).noalias() -= 2.0 * weighted.transpose() * target;
          continue;
        }
        eq_matrix.block(eq_row, 0, m, nf) = rows.jacobian;
        if (!scale_variables) {
          eq_rhs.segment(eq_row, m) = rows.reference - rows.offset;
        } else {
          const Index s = scale_column++;
          scale_of[k] = s;
          eq_matrix.block(eq_row, s, m, 1) = -rows.reference;
          eq_rhs.segment(eq_row, m) = -rows.offset;
          hessian(s, s) = 2.0 * kScaleWeight;
          gradient[s] = -2.0 * kScaleWeight;
          extra_lower[s - nf] = 0.0;
          extra_upper[s - nf] = 1.0;
          if (level_modes[k] == TaskSolveMode::SCALE_ELASTIC) {
            for (Index r = 0; r < m; ++r) {
              const Index e = slack_column++;
              eq_matrix(eq_row + r, e) = 1.0;
              hessian(e, e) = 2.0 * kSlackWeight;
              extra_lower[e - nf] = -std::numeric_limits<double>::infinity();
              extra_upper[e - nf] = std::numeric_limits<double>::infinity();
            }
          }
        }
        eq_row += m;
      }
      // Held at s = 1: the columns a scale would shift the rows by. Elastic
      // rows can absorb any contradiction through their slack, so a level
      // with one is never judged beyond scaling.
      MatrixXd shifts;
      const bool judge =
          !scale_variables &&
          std::none_of(level_modes.begin(), level_modes.end(),
                       [](TaskSolveMode mode) { return mode == TaskSolveMode::SCALE_ELASTIC; });
      if (judge) {
        Index n_shift = 0;
        for (std::size_t k = 0; k < level.size(); ++k)
          if (level_modes[k] == TaskSolveMode::SCALE && restricted[level[k]].jacobian.rows() > 0)
            ++n_shift;
        shifts.setZero(n_eq, n_shift);
        Index row = 0, column = 0;
        for (std::size_t k = 0; k < level.size(); ++k) {
          const LevelRows &rows = restricted[level[k]];
          const Index m = rows.jacobian.rows();
          if (level_modes[k] != TaskSolveMode::SCALE || m == 0) continue;
          shifts.block(row, column++, m, 1) = rows.reference;
          row += m;
        }
      }
      bool shiftable = true;
      if (!solver.solve(hessian, gradient, basis, values, eq_matrix, eq_rhs, extra_lower,
                        extra_upper, solution, result.iterations, judge ? &shifts : nullptr,
                        &shiftable)) {
        scaling_hopeless = judge && !shiftable;
        return false;
      }
      scales.assign(level.size(), 1.0);
      for (std::size_t k = 0; k < level.size(); ++k)
        if (scale_of[k] >= 0) scales[k] = std::clamp(solution[scale_of[k]], 0.0, 1.0);
      return true;
    };

    const bool any_scaled = std::any_of(modes.begin(), modes.end(), [](TaskSolveMode mode) {
      return mode != TaskSolveMode::MIN_ERROR;
    });
    VectorXd solution;
    std::vector<double> scales;
    scaling_hopeless = false;
    bool solved = attempt(modes, false, solution, scales);
    if (!solved && any_scaled && !scaling_hopeless) solved = attempt(modes, true, solution, scales);
    if (!solved) {
      // Fall back to MIN_ERROR for the SCALE tasks, if allowed.
      bool allowed = true;
      std::string refusing;
      if (box.excludes_zero) {
        allowed = allow_state_box_fallback;
        refusing = "allow_state_box_task_fallback is off";
      } else {
        for (std::size_t k = 0; k < level.size(); ++k)
          if (modes[k] == TaskSolveMode::SCALE && !tasks[level[k]].allow_min_error_fallback) {
            allowed = false;
            refusing = "a task of the level does not allow its min-error fallback";
          }
      }
      std::vector<TaskSolveMode> fallback = modes;
      bool any_fallback = false;
      for (auto &mode : fallback)
        if (mode == TaskSolveMode::SCALE) {
          mode = TaskSolveMode::MIN_ERROR;
          any_fallback = true;
        }
      if (allowed && any_fallback) solved = attempt(fallback, true, solution, scales);
      if (solved) {
        for (std::size_t k = 0; k < level.size(); ++k)
          if (modes[k] == TaskSolveMode::SCALE) {
            result.outcomes[level[k]].mode = TaskSolveMode::MIN_ERROR;
            result.outcomes[level[k]].used_fallback = true;
          }
        if (box.excludes_zero) result.state_box_fallback = true;
      } else {
        result.status = SolverStatus::INFEASIBLE;
        result.message =
            "priority level " + std::to_string(tasks[level.front()].priority) +
            " cannot be met within the joint box and the levels above it" +
            (refusing.empty() || !any_fallback ? std::string() : " (" + refusing + ")");
        for (std::size_t t : level) result.outcomes[t].scale = 0.0;
        break;
      }
    }
    for (std::size_t k = 0; k < level.size(); ++k)
      if (result.outcomes[level[k]].mode != TaskSolveMode::MIN_ERROR)
        result.outcomes[level[k]].scale = scales[k];
    x = solution.head(nf);
    for (std::size_t t : level) lock_rows(restricted[t].jacobian, x, basis, values);
  }

  if (result.status == SolverStatus::SUCCESS && allocation) {
    MatrixXd hessian = MatrixXd::Zero(nf, nf);
    VectorXd gradient(nf);
    for (Index c = 0; c < nf; ++c) {
      const Index i = reduced.free[c];
      hessian(c, c) = 2.0 * (allocation->metric_diagonal[i] + kRegularization);
      gradient[c] = -2.0 * allocation->metric_diagonal[i] * allocation->reference_acceleration[i];
    }
    VectorXd solution;
    if (solver.solve(hessian, gradient, basis, values, MatrixXd(0, nf), VectorXd(0), no_extra,
                     no_extra, solution, result.iterations)) {
      x = solution;
    } else {
      result.status = SolverStatus::NUMERICAL_ERROR;
      result.message = "the allocation level failed to solve";
    }
  } else if (result.status == SolverStatus::SUCCESS && tasks.empty()) {
    // Nothing asked: rest within the box, the minimum-norm acceleration.
    VectorXd solution;
    MatrixXd hessian = MatrixXd::Identity(nf, nf) * 2.0;
    if (solver.solve(hessian, VectorXd::Zero(nf), basis, values, MatrixXd(0, nf), VectorXd(0),
                     no_extra, no_extra, solution, result.iterations))
      x = solution;
  }

  result.ddq = reduced.held;
  for (Index c = 0; c < nf; ++c) result.ddq[reduced.free[c]] = x[c];
}

}  // namespace kivarno::acceleration
