// The priority cascade of the acceleration solver: one QP per priority level
// (eiquadprog), every earlier level held at what it achieved, then the
// allocation level. Variables held by the joint box (lower == upper) are
// taken out of the QPs. Each level works on an orthonormal basis of what the
// earlier levels leave free (narrowed level by level), and its own equality
// rows are eliminated the same way, so the active-set method only ever sees
// inequalities (it cannot cope with dependent equalities, which held levels
// produce all the time). Every QP is scaled (unit rows, a Hessian of unit
// size) and capped in iterations.

#include <algorithm>
#include <cmath>
#include <memory>
#include <numeric>
#include <string>

#include <Eigen/QR>
#include <eiquadprog/eiquadprog-fast.hpp>

#include "core/acceleration/acceleration_internal.hpp"

namespace kivarno::acceleration {

namespace {

// Tikhonov weight that makes every level strictly convex, relative to the
// largest diagonal entry of the level's own objective: small enough to leave
// a least-squares answer as it is, large enough that the active-set method
// (whose step tests are absolute) never works on a Hessian whose smallest
// eigenvalue is lost in rounding once the problem is scaled. Below that, a
// constraint it fails to add can send it round the same step for ever.
constexpr double kRelativeRegularization = 1e-7;
// The weight of (1 - s)^2 for a scaled task; the weight of the elastic
// slack, far above the scale's so that a task gives up scale before it gives
// up rows. The slack enters the QP as kSlackUnit times a variable of weight
// kScaleWeight, which keeps the Hessian's diagonal of one size.
constexpr double kScaleWeight = 1.0;
constexpr double kSlackWeight = 1e4;
constexpr double kSlackUnit = 1e-2;  // sqrt(kScaleWeight / kSlackWeight)
// The tolerance to which a QP result must meet every row.
constexpr double kFeasibilityTolerance = 1e-6;
// A row whose coefficients the eliminations shrank below this fraction of
// their size holds or fails whatever the QP does.
constexpr double kEmptyRow = 1e-9;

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

// Scales every inequality row ci v + ci0 >= 0 to unit length: the
// active-set method compares steps and violations in absolute terms. Rows
// that the eliminations left without coefficients (relative to `size`, the
// rows' length before them) hold or fail whatever the QP does; the method
// must not see them, it cannot step along a zero row. Returns false when
// such a row fails.
bool normalise_rows(MatrixXd &ci, VectorXd &ci0, const std::vector<double> &size) {
  Index kept = 0;
  for (Index r = 0; r < ci.rows(); ++r) {
    const double norm = ci.row(r).norm();
    if (!(norm > kEmptyRow * size[static_cast<std::size_t>(r)])) {
      if (ci0[r] < -kFeasibilityTolerance * (1.0 + std::abs(ci0[r]))) return false;
      continue;
    }
    ci.row(kept) = ci.row(r) / norm;
    ci0[kept] = ci0[r] / norm;
    ++kept;
  }
  ci.conservativeResize(kept, ci.cols());
  ci0.conservativeResize(kept);
  return true;
}

// Writes the last `count` columns of the n x n orthogonal factor Q of a QR
// decomposition: Q applied to those columns of the identity, without
// forming the columns that are not needed.
template <typename Householder>
void trailing_columns(const Householder &q, Index n, Index count, MatrixXd &columns) {
  columns.setZero(n, count);
  columns.bottomRows(count).setIdentity();
  columns.applyOnTheLeft(q);
}

// Rank of rows from the QR of their transpose, against the rows' size before
// the held levels took their part: a row left with nothing but rounding is
// no row.
Index rank_of(const Eigen::ColPivHouseholderQR<MatrixXd> &qr, double row_scale) {
  const double floor = 1e-10 * std::max(row_scale, 1e-300);
  Index rank = 0;
  const auto diagonal = qr.matrixR().diagonal();
  while (rank < diagonal.size() && std::abs(diagonal[rank]) > floor) ++rank;
  return rank;
}

// H N for the null-space maps below. The Hessians of scaled levels are
// diagonal: scaling the rows costs far less than a dense product.
MatrixXd hessian_times(const MatrixXd &hessian, const MatrixXd &basis) {
  if (hessian.isDiagonal(0.0)) return hessian.diagonal().asDiagonal() * basis;
  return hessian * basis;
}

// The free variables of a level once the rows of earlier levels are held:
// x = offset + basis z, basis orthonormal (the identity before any lock).
struct LockSpace {
  MatrixXd basis;
  VectorXd offset;
  bool identity = true;
};

}  // namespace

// Storage of one QP call: the QP object, the factorisation of the call's
// equalities and the matrices built around them. The cascade keeps one per
// call of a solve, in call order: the same task set makes the same calls
// with the same sizes, so a repeated solve finds its storage sized already.
struct CallWork {
  eiquadprog::solvers::EiquadprogFast qp;
  Eigen::ColPivHouseholderQR<MatrixXd> qr;
  MatrixXd all_rows, rows, null_basis, hessian;
  VectorXd all_offsets, offsets, particular, gradient;
  std::vector<Index> unit_column;
  std::vector<double> row_size;
  MatrixXd mapped_basis;
  bool has_null_basis = false;  // the call had equalities; null_basis spans what they leave
};

// What one attempt at a level states before its QP call.
struct AttemptWork {
  MatrixXd hessian, eq_matrix, shifts;
  VectorXd gradient, eq_rhs, extra_lower, extra_upper;
};

struct CascadeWork {
  std::vector<std::unique_ptr<CallWork>> calls;
  std::size_t used = 0;
  std::vector<std::unique_ptr<AttemptWork>> attempts;
  std::size_t attempts_used = 0;

  CallWork &next() {
    if (used == calls.size()) calls.push_back(std::make_unique<CallWork>());
    return *calls[used++];
  }
  AttemptWork &next_attempt() {
    if (attempts_used == attempts.size()) attempts.push_back(std::make_unique<AttemptWork>());
    return *attempts[attempts_used++];
  }
};

namespace {

enum class QpOutcome { OPTIMAL, INFEASIBLE, ITERATION_LIMIT, NUMERICAL };

bool is_equality(const ConstraintRows &rows, Index r) {
  return std::isfinite(rows.lower[r]) && rows.lower[r] == rows.upper[r];
}

// The points x = offset + basis z (basis orthonormal) that meet the general
// rows whose bounds are equal (contacts, for one): every level then works on
// them as on a held level, and the active-set method never sees a pair of
// opposite rows with nothing between them. Returns false when those rows
// contradict each other; `any` tells whether there were such rows.
bool equality_space(const ConstraintRows &general, const Reduced &reduced, LockSpace &space,
                    bool &any) {
  const Index nf = static_cast<Index>(reduced.free.size());
  std::vector<Index> rows;
  for (Index r = 0; r < general.matrix.rows(); ++r)
    if (is_equality(general, r)) rows.push_back(r);
  any = !rows.empty() && nf > 0;
  if (!any) return true;
  const Index k = static_cast<Index>(rows.size());
  MatrixXd matrix(k, nf);
  VectorXd values(k);
  double row_scale = 0.0;
  for (Index j = 0; j < k; ++j) {
    const Index r = rows[static_cast<std::size_t>(j)];
    for (Index c = 0; c < nf; ++c) matrix(j, c) = general.matrix(r, reduced.free[c]);
    values[j] = general.lower[r] - general.matrix.row(r).dot(reduced.held);
    row_scale = std::max(row_scale, matrix.row(j).cwiseAbs().maxCoeff());
  }
  const Eigen::ColPivHouseholderQR<MatrixXd> qr(matrix.transpose());
  const Index rank = rank_of(qr, row_scale);
  const VectorXd permuted = qr.colsPermutation().transpose() * values;
  const auto r11 = qr.matrixR().topLeftCorner(rank, rank);
  const auto r12 = qr.matrixR().topRightCorner(rank, k - rank);
  const VectorXd w =
      r11.transpose().template triangularView<Eigen::Lower>().solve(permuted.head(rank));
  const VectorXd left = r12.transpose() * w - permuted.tail(k - rank);
  if (!w.allFinite() ||
      left.norm() > kFeasibilityTolerance * (1.0 + permuted.tail(k - rank).norm()))
    return false;
  space.offset.setZero(nf);
  space.offset.head(rank) = w;
  space.offset.applyOnTheLeft(qr.householderQ());
  trailing_columns(qr.householderQ(), nf, nf - rank, space.basis);
  space.identity = false;
  return true;
}

// Active-set iterations allowed per QP call: each adds or drops a row, and a
// solve seldom revisits a row more than once or twice.
constexpr Index kIterationsPerRow = 10;
constexpr Index kIterationsBase = 50;
constexpr int kPolishRounds = 6;
constexpr double kPolishTrigger = 1e-8;

const char *failure_text(QpOutcome outcome) {
  return outcome == QpOutcome::ITERATION_LIMIT
             ? "the QP reached its iteration limit"
             : "the QP answer is not finite or does not meet its rows";
}

// The QP library takes a Hessian's inverse factor J (J J' = H^-1) instead of
// factoring H itself, but the version at hand then starts from +H^-1 g
// rather than -H^-1 g. Which sign a gradient needs, found once on a problem
// whose answer is known (min x^2 + 2x at x = -1).
double provided_inverse_sign() {
  static const double sign = [] {
    eiquadprog::solvers::EiquadprogFast qp;
    qp.reset(1, 0, 0);
    qp.is_inverse_provided_ = true;
    qp.m_J = MatrixXd::Constant(1, 1, std::sqrt(0.5));
    const MatrixXd h = MatrixXd::Constant(1, 1, 2.0), none(0, 1);
    const VectorXd g = VectorXd::Constant(1, 2.0), no_values(0);
    VectorXd x(1);
    qp.solve_quadprog(h, g, none, no_values, none, no_values, x);
    return x[0] > 0.0 ? -1.0 : 1.0;
  }();
  return sign;
}

class LevelSolver {
 public:
  // `equalities_held`: rows with equal bounds are met by the levels' space
  // and left out here.
  LevelSolver(const JointBox &box, const ConstraintRows &general, const Reduced &reduced,
              bool equalities_held, CascadeWork &work)
      : reduced_(reduced), work_(work) {
    const Index nf = static_cast<Index>(reduced.free.size());
    // Inequalities on the free variables: box sides, then general rows.
    for (Index c = 0; c < nf; ++c) {
      const Index i = reduced.free[c];
      if (std::isfinite(box.lower[i])) unit_rows_.push_back({c, 1.0, -box.lower[i]});
      if (std::isfinite(box.upper[i])) unit_rows_.push_back({c, -1.0, box.upper[i]});
    }
    // General rows as one signed matrix, so that each level maps them all
    // with one product.
    Index count = 0;
    auto held = [&](Index r) { return equalities_held && is_equality(general, r); };
    for (Index r = 0; r < general.matrix.rows(); ++r)
      if (!held(r)) count += std::isfinite(general.lower[r]) + std::isfinite(general.upper[r]);
    general_matrix_.resize(count, nf);
    general_offset_.resize(count);
    general_norm_.resize(count);
    Index row = 0;
    auto add = [&](Index r, double sign, double offset) {
      for (Index c = 0; c < nf; ++c)
        general_matrix_(row, c) = sign * general.matrix(r, reduced.free[c]);
      general_offset_[row] = offset;
      general_norm_[row] = general_matrix_.row(row).norm();
      ++row;
    };
    for (Index r = 0; r < general.matrix.rows(); ++r) {
      if (held(r)) continue;
      const double shift = general.matrix.row(r).dot(reduced.held);
      if (std::isfinite(general.lower[r])) add(r, 1.0, shift - general.lower[r]);
      if (std::isfinite(general.upper[r])) add(r, -1.0, general.upper[r] - shift);
    }
  }

  // Minimises 0.5 v'Hv + g'v over v = [z; extra], the free variables being
  // x = space.offset + space.basis z, under eq_matrix v = eq_rhs, every
  // inequality on x and extra_lower <= extra <= extra_upper (sides may be
  // infinite).
  //
  // The equalities hold by construction: v = v0 + N y with v0 a solution and
  // N a basis of their null space, both from a rank-revealing QR of their
  // transpose. Rows that contradict each other have no solution and the
  // attempt fails there; rows that repeat each other do no harm. The QP
  // then runs on fewer variables, with inequalities only.
  //
  // When the equalities contradict each other and `shifts` is given (one
  // column per scale a level could add, rows as eq_rhs), *shiftable tells
  // whether eq_rhs + shifts * (s - 1) could make them agree for some s:
  // if not, scaling the level cannot help either. row_scale is the size of
  // the equality rows before they were restricted to the free variables.
  QpOutcome solve(const MatrixXd &hessian, const VectorXd &gradient, const LockSpace &space,
                  const MatrixXd &eq_matrix, const VectorXd &eq_rhs, const VectorXd &extra_lower,
                  const VectorXd &extra_upper, VectorXd &v, std::uint32_t &iterations,
                  double row_scale = 1.0, const MatrixXd *shifts = nullptr,
                  bool *shiftable = nullptr) {
    const Index n = hessian.rows();
    const Index nf = static_cast<Index>(reduced_.free.size());
    const Index nz = space.identity ? nf : space.basis.cols();
    const Index n_extra = n - nz;
    const Index n_rows = eq_matrix.rows();
    CallWork &work = work_.next();
    MatrixXd &ci_ = work.all_rows;
    VectorXd &ci0_ = work.all_offsets;
    std::vector<Index> &unit_column_ = work.unit_column;
    std::vector<double> &size = work.row_size;

    // Every inequality in v.
    Index n_extra_rows = 0;
    for (Index k = 0; k < n_extra; ++k)
      n_extra_rows += std::isfinite(extra_lower[k]) + std::isfinite(extra_upper[k]);
    const Index nb = static_cast<Index>(unit_rows_.size());
    const Index ng = general_matrix_.rows();
    const Index n_in = nb + ng + n_extra_rows;
    ci_.setZero(n_in, n);
    ci0_.resize(n_in);
    size.assign(static_cast<std::size_t>(n_in), 1.0);
    // Rows that are one signed unit in v also by their column, so that the
    // null-space map below can select instead of multiply.
    unit_column_.assign(static_cast<std::size_t>(n_in), -1);
    Index row = 0;
    auto unit = [&](Index column, double sign, double offset) {
      ci_(row, column) = sign;
      ci0_[row] = offset;
      unit_column_[static_cast<std::size_t>(row++)] = column;
    };
    for (const UnitRow &box_row : unit_rows_) {
      const double offset = box_row.offset + box_row.sign * space.offset[box_row.column];
      if (space.identity) {
        unit(box_row.column, box_row.sign, offset);
      } else {
        ci_.row(row).head(nz) = box_row.sign * space.basis.row(box_row.column);
        ci0_[row++] = offset;
      }
    }
    if (ng > 0) {
      if (space.identity) {
        ci_.block(nb, 0, ng, nz) = general_matrix_;
        ci0_.segment(nb, ng) = general_offset_;
      } else {
        ci_.block(nb, 0, ng, nz).noalias() = general_matrix_ * space.basis;
        ci0_.segment(nb, ng) = general_offset_;
        ci0_.segment(nb, ng).noalias() += general_matrix_ * space.offset;
      }
      for (Index r = 0; r < ng; ++r) size[static_cast<std::size_t>(nb + r)] = general_norm_[r];
      row += ng;
    }
    for (Index k = 0; k < n_extra; ++k) {
      if (std::isfinite(extra_lower[k])) unit(nz + k, 1.0, -extra_lower[k]);
      if (std::isfinite(extra_upper[k])) unit(nz + k, -1.0, extra_upper[k]);
    }

    VectorXd &v0 = work.particular;
    v0.setZero(n);
    MatrixXd &null_basis = work.null_basis;
    work.has_null_basis = false;
    Index m = n;
    if (n_rows > 0) {
      Eigen::ColPivHouseholderQR<MatrixXd> &qr = work.qr;
      qr.compute(eq_matrix.transpose());
      const Index rank = rank_of(qr, row_scale);
      // E' P = Q R, so E = P R' Q': with v = Q1 w, E v = P R1' w.
      const VectorXd permuted = qr.colsPermutation().transpose() * eq_rhs;
      // R1 = [R11 R12], read in place (below R11's diagonal lie the
      // reflectors).
      const auto r11 = qr.matrixR().topLeftCorner(rank, rank);
      const auto r12 = qr.matrixR().topRightCorner(rank, n_rows - rank);
      const auto lower = r11.transpose().template triangularView<Eigen::Lower>();
      const VectorXd w = lower.solve(permuted.head(rank));
      const VectorXd left = r12.transpose() * w - permuted.tail(n_rows - rank);
      const double tolerance = kFeasibilityTolerance * (1.0 + permuted.tail(n_rows - rank).norm());
      if (!w.allFinite()) return QpOutcome::NUMERICAL;
      if (left.norm() > tolerance) {
        if (shifts != nullptr && shiftable != nullptr) {
          // The same contradiction measure applied to each shift column.
          const MatrixXd permuted_columns = qr.colsPermutation().transpose() * *shifts;
          const MatrixXd w_columns = lower.solve(permuted_columns.topRows(rank));
          const MatrixXd left_columns =
              r12.transpose() * w_columns - permuted_columns.bottomRows(n_rows - rank);
          // left + left_columns (s - 1) = 0 for some s?
          const VectorXd target = left_columns * VectorXd::Ones(shifts->cols()) - left;
          const VectorXd s = left_columns.colPivHouseholderQr().solve(target);
          *shiftable = (left_columns * s - target).norm() <= tolerance;
        }
        return QpOutcome::INFEASIBLE;
      }
      v0.head(rank) = w;
      v0.applyOnTheLeft(qr.householderQ());
      trailing_columns(qr.householderQ(), n, n - rank, null_basis);
      work.has_null_basis = true;
      m = n - rank;
    }
    VectorXd y(m);
    if (m > 0) {
      MatrixXd &ci = work.rows;
      VectorXd &ci0 = work.offsets;
      MatrixXd &h = work.hessian;
      VectorXd &g = work.gradient;
      if (n_rows > 0) {
        // The basis is orthonormal: a Hessian c I stays c I.
        const double c = hessian.size() > 0 ? hessian(0, 0) : 0.0;
        if (hessian.isDiagonal(0.0) && (hessian.diagonal().array() == c).all())
          h.setIdentity(m, m) *= c;
        else
          h.noalias() = null_basis.transpose() * hessian_times(hessian, null_basis);
        g.noalias() = null_basis.transpose() * (gradient + hessian * v0);
        ci.resize(n_in, m);
        ci0 = ci0_;
        ci0.noalias() += ci_ * v0;
        for (Index r = 0; r < n_in; ++r) {
          const Index column = unit_column_[static_cast<std::size_t>(r)];
          if (column >= 0) ci.row(r) = ci_(r, column) * null_basis.row(column);
        }
        if (!space.identity && nb > 0) {
          // Box rows are rows of the space's basis: map the basis once.
          MatrixXd &mapped = work.mapped_basis;
          mapped.noalias() = space.basis * null_basis.topRows(nz);
          for (Index r = 0; r < nb; ++r)
            ci.row(r) = unit_rows_[static_cast<std::size_t>(r)].sign *
                        mapped.row(unit_rows_[static_cast<std::size_t>(r)].column);
        }
        if (ng > 0) ci.middleRows(nb, ng).noalias() = ci_.middleRows(nb, ng) * null_basis;
      } else {
        h = hessian;
        g = gradient;
        ci = ci_;
        ci0 = ci0_;
      }
      if (!normalise_rows(ci, ci0, size)) return QpOutcome::INFEASIBLE;
      const QpOutcome outcome = run(work.qp, h, g, ci, ci0, y, iterations);
      if (outcome != QpOutcome::OPTIMAL) return outcome;
    }
    v = n_rows > 0 ? VectorXd(v0 + null_basis * y) : y;
    if (!v.allFinite()) return QpOutcome::NUMERICAL;
    // The active-set method can report success on degenerate rows; accept
    // only a point that meets every row.
    if (n_rows > 0 && ((eq_matrix * v - eq_rhs).array().abs() >
                       kFeasibilityTolerance * (1.0 + eq_rhs.array().abs()))
                          .any())
      return QpOutcome::NUMERICAL;
    // With no freedom left the equalities fix the point, and a row it
    // misses cannot be met at all.
    if (n_in > 0 &&
        ((ci_ * v + ci0_).array() < -kFeasibilityTolerance * (1.0 + ci0_.array().abs())).any())
      return m == 0 ? QpOutcome::INFEASIBLE : QpOutcome::NUMERICAL;
    return QpOutcome::OPTIMAL;
  }

  // The null-space basis of the latest call's equalities, if it had any.
  const MatrixXd *last_null_basis() const {
    const CallWork &work = *work_.calls[work_.used - 1];
    return work.has_null_basis ? &work.null_basis : nullptr;
  }

 private:
  // Runs the QP scaled to a Hessian of unit diagonal size (h and g are
  // scaled in place; the minimiser does not change), with an iteration cap.
  QpOutcome run(eiquadprog::solvers::EiquadprogFast &qp, MatrixXd &h, VectorXd &g, MatrixXd &ci,
                VectorXd &ci0, VectorXd &y, std::uint32_t &iterations) {
    const double top = h.diagonal().cwiseAbs().maxCoeff();
    if (!(top > 0.0) || !std::isfinite(top) || !g.allFinite()) return QpOutcome::NUMERICAL;
    h /= top;
    g /= top;
    const Index n = y.size();
    const MatrixXd no_rows(0, n);
    const VectorXd no_values(0);
    // A diagonal Hessian's factor is at hand: the QP skips its own.
    const bool diagonal = h.isDiagonal(0.0) && (h.diagonal().array() > 0.0).all();
    if (diagonal) {
      // The unconstrained minimiser, when it meets every row, is the answer.
      y = -g.cwiseQuotient(h.diagonal());
      if (ci.rows() == 0 || (ci * y + ci0).minCoeff() >= 0.0) {
        iterations += 1;
        return QpOutcome::OPTIMAL;
      }
    }
    VectorXd &gradient = diagonal ? provided_gradient_ : g;
    if (diagonal) provided_gradient_ = provided_inverse_sign() * g;
    auto once = [&](const VectorXd &offsets) {
      qp.reset(static_cast<size_t>(n), 0, static_cast<size_t>(ci.rows()));
      qp.setMaxIter(static_cast<int>(kIterationsPerRow * (n + ci.rows()) + kIterationsBase));
      qp.is_inverse_provided_ = diagonal;
      if (diagonal) qp.m_J = h.diagonal().cwiseSqrt().cwiseInverse().asDiagonal();
      const auto status = qp.solve_quadprog(h, gradient, no_rows, no_values, ci, offsets, y);
      iterations += static_cast<std::uint32_t>(std::max(0, qp.getIteratios()));
      return status;
    };
    auto status = once(ci0);
    // The method stops once the rows' summed violation is below a bound that
    // grows with the Hessian's condition, which can leave a row of a thin
    // feasible set violated past the acceptance tolerance. The smallest move
    // that puts the active and the violated rows on their boundaries mends
    // that at no cost to optimality worth the name.
    std::vector<Index> rows;  // held on their boundaries, growing round by round
    for (int round = 0; round < kPolishRounds &&
                        status == eiquadprog::solvers::EIQUADPROG_FAST_OPTIMAL && y.allFinite();
         ++round) {
      const VectorXd slack = ci * y + ci0;
      const std::size_t held = rows.size();
      for (Index r = 0; r < ci.rows(); ++r)
        if (slack[r] < -kPolishTrigger * (1.0 + std::abs(ci0[r])) &&
            std::find(rows.begin(), rows.end(), r) == rows.end())
          rows.push_back(r);
      if (rows.size() == held) break;
      if (round == 0) {
        const auto &active = qp.getActiveSet();
        for (std::size_t a = 0; a < qp.getActiveSetSize(); ++a) {
          const Index r = active[static_cast<Index>(a)];
          if (r >= 0 && std::find(rows.begin(), rows.end(), r) == rows.end()) rows.push_back(r);
        }
      }
      MatrixXd matrix(static_cast<Index>(rows.size()), n);
      VectorXd rhs(static_cast<Index>(rows.size()));
      for (std::size_t k = 0; k < rows.size(); ++k) {
        matrix.row(static_cast<Index>(k)) = ci.row(rows[k]);
        rhs[static_cast<Index>(k)] = -slack[rows[k]];
      }
      // A move along nearly dependent rows can be large and break others:
      // keep the better point.
      const VectorXd moved =
          y + Eigen::CompleteOrthogonalDecomposition<MatrixXd>(matrix).solve(rhs);
      if (!moved.allFinite() || !((ci * moved + ci0).minCoeff() > slack.minCoeff())) break;
      y = moved;
    }
    if (status != eiquadprog::solvers::EIQUADPROG_FAST_OPTIMAL && ci.rows() > 0) {
      // Rows the eliminations made parallel (a box seen from a small null
      // space) can mislead the active-set method, and a box that the held
      // levels leave only just open (sides a rounding error apart) can stall
      // it: retry once with each family of parallel rows merged into its
      // tightest, and every side eased by far less than the acceptance
      // tolerance.
      if (!merge_parallel_rows(ci, ci0)) return QpOutcome::INFEASIBLE;
      const VectorXd eased = ci0.array() + 1e-7 * (1.0 + ci0.array().abs());
      status = once(eased);
    }
    switch (status) {
      case eiquadprog::solvers::EIQUADPROG_FAST_OPTIMAL:
        return QpOutcome::OPTIMAL;
      case eiquadprog::solvers::EIQUADPROG_FAST_MAX_ITER_REACHED:
        return QpOutcome::ITERATION_LIMIT;
      case eiquadprog::solvers::EIQUADPROG_FAST_INFEASIBLE:
      case eiquadprog::solvers::EIQUADPROG_FAST_UNBOUNDED:  // its word for "no feasible point"
        return QpOutcome::INFEASIBLE;
      default:
        return QpOutcome::NUMERICAL;
    }
  }

  // Keeps one row, the tightest, of every family of unit rows that point the
  // same way. Returns false when two opposite rows leave no room between
  // them.
  static bool merge_parallel_rows(MatrixXd &ci, VectorXd &ci0) {
    constexpr double kParallel = 1.0 - 1e-12;
    Index kept = 0;
    for (Index r = 0; r < ci.rows(); ++r) {
      bool merged = false;
      for (Index k = 0; k < kept && !merged; ++k) {
        const double cosine = ci.row(r).dot(ci.row(k));
        if (cosine > kParallel) {
          ci0[k] = std::min(ci0[k], ci0[r]);
          merged = true;
        } else if (cosine < -kParallel &&
                   ci0[k] + ci0[r] < -kFeasibilityTolerance * (1.0 + std::abs(ci0[k]))) {
          return false;
        }
      }
      if (merged) continue;
      if (kept != r) {
        ci.row(kept) = ci.row(r);
        ci0[kept] = ci0[r];
      }
      ++kept;
    }
    ci.conservativeResize(kept, ci.cols());
    ci0.conservativeResize(kept);
    return true;
  }

  struct UnitRow {
    Index column;
    double sign;
    double offset;
  };

  const Reduced &reduced_;
  std::vector<UnitRow> unit_rows_;
  MatrixXd general_matrix_;  // signed rows: general_matrix_ x + general_offset_ >= 0
  VectorXd general_offset_;
  VectorXd general_norm_;
  CascadeWork &work_;
  VectorXd provided_gradient_;
};

// Narrows `space` to the points that keep a solved level's rows (`rows`, in
// the space's own coordinates) at their values at x. `known`, when given, is
// a basis of those rows' null space that the level's solve already built
// (with the same rank test as here).
void hold_level(const MatrixXd &rows, double row_scale, const VectorXd &x, const MatrixXd *known,
                LockSpace &space) {
  const Index nz = rows.cols();
  MatrixXd null_basis;
  if (known == nullptr && rows.rows() > 0 && nz > 0) {
    const Eigen::ColPivHouseholderQR<MatrixXd> qr(rows.transpose());
    const Index rank = rank_of(qr, row_scale);
    trailing_columns(qr.householderQ(), nz, nz - rank, null_basis);
    known = &null_basis;
  }
  if (known == nullptr && space.identity) return;  // nothing held yet: x = z
  if (known != nullptr) {
    if (space.identity)
      space.basis = *known;
    else
      space.basis = space.basis * *known;
    space.identity = false;
  }
  space.offset = x;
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

  if (!result.work) result.work = std::make_shared<CascadeWork>();
  result.work->used = 0;
  result.work->attempts_used = 0;
  // Until a level has solved: the box point nearest to rest.
  VectorXd x(nf);
  for (Index c = 0; c < nf; ++c) {
    const Index i = reduced.free[c];
    x[c] = std::clamp(0.0, box.lower[i], box.upper[i]);
  }
  LockSpace space;
  space.offset = VectorXd::Zero(nf);
  bool equalities_held = false;
  if (!equality_space(general, reduced, space, equalities_held)) {
    result.status = SolverStatus::INFEASIBLE;
    result.message = "the constraint rows held at one value contradict each other";
    for (auto &outcome : result.outcomes) outcome.scale = 0.0;
    result.ddq = reduced.held;
    for (Index c = 0; c < nf; ++c) result.ddq[reduced.free[c]] = x[c];
    return;
  }
  LevelSolver solver(box, general, reduced, equalities_held, *result.work);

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
    // The level's rows on what the earlier levels leave free.
    const Index nz = space.identity ? nf : space.basis.cols();
    std::vector<LevelRows> free_rows(level.size());
    for (std::size_t k = 0; k < level.size(); ++k) {
      const LevelRows &rows = restricted[level[k]];
      free_rows[k] = rows;
      if (space.identity) continue;
      free_rows[k].jacobian = rows.jacobian * space.basis;
      free_rows[k].offset += rows.jacobian * space.offset;
    }
    // Set when the rows held at s = 1 contradict the held levels in a way
    // no scale can mend; the scaled attempt is then skipped.
    bool scaling_hopeless = false;
    // What the most recent QP of the level answered.
    QpOutcome last_outcome = QpOutcome::OPTIMAL;

    // One QP of the level in the given modes; scaled tasks either held at
    // s = 1 (scale_variables false) or given a scale (and slack) variable.
    auto attempt = [&](const std::vector<TaskSolveMode> &level_modes, bool scale_variables,
                       VectorXd &solution, std::vector<double> &scales) {
      Index n_scale = 0, n_slack = 0, n_eq = 0;
      for (std::size_t k = 0; k < level.size(); ++k) {
        if (level_modes[k] == TaskSolveMode::MIN_ERROR) continue;
        const Index m = free_rows[k].jacobian.rows();
        if (m == 0) continue;
        n_eq += m;
        if (scale_variables) {
          ++n_scale;
          if (level_modes[k] == TaskSolveMode::SCALE_ELASTIC) n_slack += m;
        }
      }
      const Index n = nz + n_scale + n_slack;
      AttemptWork &stated = result.work->next_attempt();
      MatrixXd &hessian = stated.hessian;
      VectorXd &gradient = stated.gradient;
      MatrixXd &eq_matrix = stated.eq_matrix;
      VectorXd &eq_rhs = stated.eq_rhs;
      hessian.setZero(n, n);
      gradient.setZero(n);
      eq_matrix.setZero(n_eq, n);
      eq_rhs.resize(n_eq);
      VectorXd &extra_lower = stated.extra_lower, &extra_upper = stated.extra_upper;
      extra_lower.resize(n_scale + n_slack);
      extra_upper.resize(n_scale + n_slack);
      Index scale_column = nz, slack_column = nz + n_scale, eq_row = 0;
      std::vector<Index> scale_of(level.size(), -1);
      for (std::size_t k = 0; k < level.size(); ++k) {
        const LevelRows &rows = free_rows[k];
        const Index m = rows.jacobian.rows();
        if (m == 0) continue;
        if (level_modes[k] == TaskSolveMode::MIN_ERROR) {
          const VectorXd target = rows.reference - rows.offset;
          const MatrixXd weighted = rows.weight.asDiagonal() * rows.jacobian;
          hessian.topLeftCorner(nz, nz).noalias() += 2.0 * rows.jacobian.transpose() * weighted;
          gradient.head(nz).noalias() -= 2.0 * weighted.transpose() * target;
          continue;
        }
        eq_matrix.block(eq_row, 0, m, nz) = rows.jacobian;
        if (!scale_variables) {
          eq_rhs.segment(eq_row, m) = rows.reference - rows.offset;
        } else {
          const Index s = scale_column++;
          scale_of[k] = s;
          eq_matrix.block(eq_row, s, m, 1) = -rows.reference;
          eq_rhs.segment(eq_row, m) = -rows.offset;
          hessian(s, s) = 2.0 * kScaleWeight;
          gradient[s] = -2.0 * kScaleWeight;
          extra_lower[s - nz] = 0.0;
          extra_upper[s - nz] = 1.0;
          if (level_modes[k] == TaskSolveMode::SCALE_ELASTIC) {
            for (Index r = 0; r < m; ++r) {
              const Index e = slack_column++;
              eq_matrix(eq_row + r, e) = kSlackUnit;
              hessian(e, e) = 2.0 * kSlackWeight * kSlackUnit * kSlackUnit;
              extra_lower[e - nz] = -std::numeric_limits<double>::infinity();
              extra_upper[e - nz] = std::numeric_limits<double>::infinity();
            }
          }
        }
        eq_row += m;
      }
      // The objective's size before the held levels took their part: rows
      // they leave with nothing but rounding must not set the regulariser.
      double top = n > nz ? hessian.diagonal().tail(n - nz).maxCoeff() : 0.0;
      for (std::size_t k = 0; k < level.size(); ++k) {
        const LevelRows &rows = restricted[level[k]];
        if (level_modes[k] == TaskSolveMode::MIN_ERROR && rows.jacobian.size() > 0)
          top = std::max(top, 2.0 * (rows.weight.asDiagonal() * rows.jacobian.cwiseAbs2())
                                        .colwise()
                                        .sum()
                                        .maxCoeff());
      }
      hessian.diagonal().head(nz).array() += top > 0.0 ? kRelativeRegularization * top : 1.0;
      // Held at s = 1: the columns a scale would shift the rows by. Elastic
      // rows can absorb any contradiction through their slack, so a level
      // with one is never judged beyond scaling.
      MatrixXd &shifts = stated.shifts;
      const bool judge =
          !scale_variables &&
          std::none_of(level_modes.begin(), level_modes.end(),
                       [](TaskSolveMode mode) { return mode == TaskSolveMode::SCALE_ELASTIC; });
      if (judge) {
        Index n_shift = 0;
        for (std::size_t k = 0; k < level.size(); ++k)
          if (level_modes[k] == TaskSolveMode::SCALE && free_rows[k].jacobian.rows() > 0) ++n_shift;
        shifts.setZero(n_eq, n_shift);
        Index row = 0, column = 0;
        for (std::size_t k = 0; k < level.size(); ++k) {
          const LevelRows &rows = free_rows[k];
          const Index m = rows.jacobian.rows();
          if (level_modes[k] != TaskSolveMode::SCALE || m == 0) continue;
          shifts.block(row, column++, m, 1) = rows.reference;
          row += m;
        }
      }
      double row_scale = 0.0;
      for (std::size_t k = 0; k < level.size(); ++k) {
        if (level_modes[k] == TaskSolveMode::MIN_ERROR) continue;
        const LevelRows &rows = restricted[level[k]];
        if (rows.jacobian.size() > 0)
          row_scale = std::max(row_scale, rows.jacobian.cwiseAbs().maxCoeff());
        if (scale_variables && rows.reference.size() > 0)
          row_scale = std::max(row_scale, rows.reference.cwiseAbs().maxCoeff());
        if (scale_variables && level_modes[k] == TaskSolveMode::SCALE_ELASTIC)
          row_scale = std::max(row_scale, 1.0);  // the slack's own columns
      }
      bool shiftable = true;
      last_outcome = solver.solve(hessian, gradient, space, eq_matrix, eq_rhs, extra_lower,
                                  extra_upper, solution, result.iterations, row_scale,
                                  judge ? &shifts : nullptr, &shiftable);
      if (last_outcome != QpOutcome::OPTIMAL) {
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
    const bool held_at_one = solved;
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
      } else if (last_outcome != QpOutcome::INFEASIBLE) {
        result.status = SolverStatus::NUMERICAL_ERROR;
        result.message = "priority level " + std::to_string(tasks[level.front()].priority) + ": " +
                         failure_text(last_outcome);
        for (std::size_t t : level) result.outcomes[t].scale = 0.0;
        break;
      } else {
        result.status = SolverStatus::INFEASIBLE;
        result.message = "priority level " + std::to_string(tasks[level.front()].priority) +
                         " cannot be met within the joint box and the levels above it" +
                         (allowed || !any_fallback ? std::string() : " (" + refusing + ")");
        for (std::size_t t : level) result.outcomes[t].scale = 0.0;
        break;
      }
    }
    for (std::size_t k = 0; k < level.size(); ++k)
      if (result.outcomes[level[k]].mode != TaskSolveMode::MIN_ERROR)
        result.outcomes[level[k]].scale = scales[k];
    x = space.identity ? VectorXd(solution.head(nf))
                       : VectorXd(space.offset + space.basis * solution.head(nz));
    // The QP meets the box to its tolerance; the point later levels are held
    // to must meet it exactly, or their box could close by that much.
    for (Index c = 0; c < nf; ++c) {
      const Index i = reduced.free[c];
      x[c] = std::clamp(x[c], box.lower[i], box.upper[i]);
    }
    // Rows to hold only matter to a level or an allocation after this one.
    if (begin < order.size() || allocation) {
      // The held rows' null space is the one the level's equalities left
      // when every row of the level was one of them, all met at s = 1.
      const bool reuse =
          held_at_one && std::none_of(modes.begin(), modes.end(), [](TaskSolveMode mode) {
            return mode == TaskSolveMode::MIN_ERROR;
          });
      const MatrixXd *known = reuse ? solver.last_null_basis() : nullptr;
      Index m = 0;
      double row_scale = 0.0;
      for (std::size_t k = 0; k < level.size(); ++k) {
        m += free_rows[k].jacobian.rows();
        if (restricted[level[k]].jacobian.size() > 0)
          row_scale = std::max(row_scale, restricted[level[k]].jacobian.cwiseAbs().maxCoeff());
      }
      MatrixXd rows(m, nz);
      m = 0;
      if (known == nullptr)
        for (std::size_t k = 0; k < level.size(); ++k) {
          rows.middleRows(m, free_rows[k].jacobian.rows()) = free_rows[k].jacobian;
          m += free_rows[k].jacobian.rows();
        }
      hold_level(rows, row_scale, x, known, space);
    }
  }

  if (result.status == SolverStatus::SUCCESS && (allocation || tasks.empty())) {
    // The allocation level, or with nothing asked the minimum-norm
    // acceleration within the box, on what the levels leave free.
    VectorXd metric = VectorXd::Ones(nf), target = VectorXd::Zero(nf);
    if (allocation) {
      for (Index c = 0; c < nf; ++c) {
        metric[c] = allocation->metric_diagonal[reduced.free[c]];
        target[c] = allocation->reference_acceleration[reduced.free[c]];
      }
    }
    const double top = nf > 0 ? metric.maxCoeff() : 0.0;
    // Variables the metric leaves out get the regulariser's weight alone.
    const VectorXd weight = metric.cwiseMax(top > 0.0 ? kRelativeRegularization * top : 1.0);
    // 0.5 x' H x + g' x with H = 2 diag(weight), g = -2 metric .* target, on
    // x = offset + basis z.
    const VectorXd full_gradient = -2.0 * metric.cwiseProduct(target);
    MatrixXd hessian;
    VectorXd gradient;
    if (space.identity) {
      hessian = (2.0 * weight).asDiagonal();
      gradient = full_gradient;
    } else {
      hessian = 2.0 * space.basis.transpose() * weight.asDiagonal() * space.basis;
      gradient =
          space.basis.transpose() * (full_gradient + 2.0 * weight.cwiseProduct(space.offset));
    }
    const Index nz = hessian.rows();
    VectorXd solution;
    const QpOutcome outcome = solver.solve(hessian, gradient, space, MatrixXd(0, nz), VectorXd(0),
                                           no_extra, no_extra, solution, result.iterations);
    if (outcome == QpOutcome::OPTIMAL) {
      x = space.identity ? solution : VectorXd(space.offset + space.basis * solution);
    } else if (outcome == QpOutcome::INFEASIBLE) {
      // Only without tasks: a level above would have met the same rows.
      result.status = SolverStatus::INFEASIBLE;
      result.message = tasks.empty() ? "the constraints cannot be met within the joint box"
                                     : "the allocation level cannot be met within the joint box "
                                       "and the levels above it";
    } else {
      result.status = SolverStatus::NUMERICAL_ERROR;
      result.message = (tasks.empty() ? std::string("the constraints: ")
                                      : std::string("the allocation level: ")) +
                       failure_text(outcome);
    }
  }

  result.ddq = reduced.held;
  for (Index c = 0; c < nf; ++c) result.ddq[reduced.free[c]] = x[c];
}

}  // namespace kivarno::acceleration
