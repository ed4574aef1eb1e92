// One QP of the prioritised engine: see unit_qp.hpp.

#include "core/shared/unit_qp.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

namespace kivarno::priority {

namespace {

// A row whose image through D is below this, relative to the row and to
// D's largest column, does not move with v.
constexpr double kEmptyRow = 1e-11;
// The smallest pivot of the unit rows' Gram matrix on which the optimality
// conditions are solved directly (rows at least this far, squared, from the
// span of the others).
constexpr double kActivePivot = 1e-4;

// X := Q X for the reflections of a QR, column by column. Eigen's own
// application evaluates tau * v into a temporary for every reflection.
template <typename Target>
void apply_reflections(const Eigen::ColPivHouseholderQR<MatrixXd> &qr, Target &X) {
  const MatrixXd &packed = qr.matrixQR();
  const auto &taus = qr.hCoeffs();
  const Index rows = packed.rows();
  for (Index c = 0; c < X.cols(); ++c) {
    auto x = X.col(c);
    for (Index j = taus.size(); j-- > 0;) {
      const double tau = taus[j];
      if (tau == 0.0) continue;
      const auto essential = packed.col(j).tail(rows - j - 1);
      auto below = x.tail(rows - j - 1);
      const double t = tau * (x[j] + essential.dot(below));
      x[j] -= t;
      below.noalias() -= t * essential;
    }
  }
}

// Bit-for-bit equality of the inputs of a statement: equal inputs give the
// same statement, down to the sign of a zero.
bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

template <typename Matrix>
bool same_entries(const Matrix &stored, const Matrix &given) {
  return stored.rows() == given.rows() && stored.cols() == given.cols() &&
         (given.size() == 0 ||
          std::memcmp(stored.data(), given.data(), sizeof(double) * given.size()) == 0);
}

// The rows of C that a side or an equality of the QP's own reads, as the
// range [first, last); empty where none does.
void rows_read(const RowSet &rows, Index &first, Index &last) {
  first = rows.C.rows();
  last = 0;
  const auto take = [&](Index row) {
    first = std::min(first, row);
    last = std::max(last, row + 1);
  };
  for (const Side &side : rows.sides)
    if (!side.box) take(side.row);
  for (const Equality &held : rows.equalities)
    if (!held.box) take(held.row);
  if (last <= first) first = last = 0;
}

bool same_side(const Side &a, const Side &b) {
  return a.row == b.row && a.box == b.box && same_bits(a.sign, b.sign) &&
         same_bits(a.bound, b.bound) && same_bits(a.allowance, b.allowance);
}

bool same_equality(const Equality &a, const Equality &b) {
  return a.row == b.row && a.box == b.box && same_bits(a.value, b.value) &&
         same_bits(a.allowance, b.allowance);
}

}  // namespace

bool RowSet::holds(const VectorXd &x, VectorXd &values) const {
  values.resize(C.rows());
  if (C.rows() > 0) values.noalias() = C * x;
  for (const Side &side : sides) {
    const double slack = side.sign * (value(side, values, x) - side.bound);
    if (!(slack >= -allowance(side))) return false;
  }
  for (const std::vector<Equality> *list : {&equalities, &level_equalities})
    for (const Equality &held : *list) {
      const double at = held.box ? x[held.row] : values[held.row];
      if (!(std::abs(at - held.value) <= held.allowance)) return false;
    }
  return true;
}

bool MinimumNormSolve::solve(const MatrixXd &E, const VectorXd &r, double tolerance,
                             VectorXd &v) {
  const Index count = E.rows(), d = E.cols();
  transposed_ = E.transpose();
  qr_.compute(transposed_);
  qr_.setThreshold(1e-11);
  const Index rank = qr_.rank();
  permuted_.noalias() = qr_.colsPermutation().transpose() * r;
  t_ = permuted_.head(rank);
  qr_.matrixR().topLeftCorner(rank, rank).transpose().triangularView<Eigen::Lower>().solveInPlace(t_);
  left_.noalias() = qr_.matrixR().topRightCorner(rank, count - rank).transpose() * t_;
  left_ -= permuted_.tail(count - rank);
  for (Index i = 0; i < count - rank; ++i)
    if (!(std::abs(left_[i]) <= tolerance * (1.0 + std::abs(permuted_[rank + i])))) return false;
  v.setZero(d);
  v.head(rank) = t_;
  apply_reflections(qr_, v);
  return v.allFinite();
}

void MinimumNormSolve::null_basis(MatrixXd &N) {
  const Index d = qr_.rows(), rank = qr_.rank();
  N.setZero(d, d - rank);
  N.bottomRows(d - rank).setIdentity();
  apply_reflections(qr_, N);
}

bool UnitQp::eliminate_equalities(const RowSet &rows, const VectorXd &base, const MatrixXd &D) {
  const Index d = D.cols();
  has_equalities_ = !rows.equalities.empty();
  if (!has_equalities_) return true;
  const double column = largest_column_;
  // The equalities v can move; each one it cannot move must be met.
  kept_equalities_.clear();
  for (std::size_t i = 0; i < rows.equalities.size(); ++i) {
    const Equality &held = rows.equalities[i];
    // (row norms as state_rows took them)
    const double size = held.box ? 1.0 : C_row_norms_[held.row];
    const double norm = held.box ? D_row_norms_[held.row] : CD_row_norms_[held.row];
    const double gap =
        held.value - (held.box ? base[held.row] : base_values_[held.row]);
    if (norm > kEmptyRow * size * column)
      kept_equalities_.push_back(static_cast<Index>(i));
    else if (!(std::abs(gap) <= held.allowance))
      return false;
  }
  has_equalities_ = !kept_equalities_.empty();
  if (!has_equalities_) return true;
  const Index count = static_cast<Index>(kept_equalities_.size());
  eq_rows_.resize(count, d);
  eq_rhs_.resize(count);
  for (Index k = 0; k < count; ++k) {
    const Equality &held = rows.equalities[static_cast<std::size_t>(kept_equalities_[k])];
    if (held.box) {
      eq_rows_.row(k) = D.row(held.row);
      eq_rhs_[k] = held.value - base[held.row];
    } else {
      eq_rows_.row(k) = CD_.row(held.row);
      eq_rhs_[k] = held.value - base_values_[held.row];
    }
    // Met at the base within its allowance: held where it is, so that its
    // rounding is not amplified by a row the level can hardly move.
    if (std::abs(eq_rhs_[k]) <= held.allowance) eq_rhs_[k] = 0.0;
  }
  // (the tolerance of rows scaled to unit size)
  if (!equalities_.solve(eq_rows_, eq_rhs_, rows.tolerance, v_eq_)) return false;
  equalities_.null_basis(null_);
  return true;
}

void UnitQp::form_product(const RowSet &rows, const MatrixXd &D) {
  largest_column_ = 0.0;
  for (Index j = 0; j < D.cols(); ++j) largest_column_ = std::max(largest_column_, D.col(j).norm());
  // Row norms once per row, a column at a time, rather than along the
  // strided rows once per side (a general row has two).
  D_row_norms_ = D.rowwise().norm();
  Index first = 0, last = 0;
  rows_read(rows, first, last);
  product_first_ = first;
  product_last_ = last;
  if (last <= first) return;
  // Only the rows read (the contacts' rows, appended together, are not).
  const Index count = last - first;
  CD_.resize(rows.C.rows(), D.cols());
  CD_.middleRows(first, count).noalias() = rows.C.middleRows(first, count) * D;
  CD_row_norms_.resize(rows.C.rows());
  CD_row_norms_.segment(first, count) = CD_.middleRows(first, count).rowwise().norm();
  C_row_norms_.resize(rows.C.rows());
  C_row_norms_.segment(first, count) = rows.C.middleRows(first, count).rowwise().norm();
}

bool UnitQp::state_rows(const RowSet &rows, const VectorXd &base, const MatrixXd &D,
                        const MatrixXd &E, const VectorXd &e, bool eased) {
  const Index d = D.cols();
  // The general rows' values at the base (what holds() computes before its
  // checks, which the sides below make themselves).
  base_values_.resize(rows.C.rows());
  if (rows.C.rows() > 0 && product_last_ > product_first_)
    base_values_.noalias() = rows.C * base;
  const double column = largest_column_;
  // The rows v moves, with their norms; a row it cannot move must hold.
  kept_.clear();
  norms_.resize(static_cast<Index>(rows.sides.size()));
  for (std::size_t s = 0; s < rows.sides.size(); ++s) {
    const Side &side = rows.sides[s];
    const double norm = side.box ? D_row_norms_[side.row] : CD_row_norms_[side.row];
    const double size = side.box ? 1.0 : C_row_norms_[side.row];
    norms_[static_cast<Index>(s)] = norm;
    if (norm > kEmptyRow * size * column) {
      kept_.push_back(static_cast<Index>(s));
    } else if (side.sign * (rows.value(side, base_values_, base) - side.bound) <
               -rows.allowance(side)) {
      return false;
    }
  }
  const Index count = static_cast<Index>(kept_.size()) + E.rows();
  ci_.resize(count, d);
  ci0_.resize(count);
  Index r = 0;
  row_scales_.resize(static_cast<Index>(kept_.size()));
  row_sources_.resize(kept_.size());
  row_strides_.resize(kept_.size());
  for (const Index s : kept_) {
    const Side &side = rows.sides[static_cast<std::size_t>(s)];
    row_scales_[r] = side.sign / norms_[s];
    row_sources_[static_cast<std::size_t>(r)] =
        side.box ? D.data() + side.row : CD_.data() + side.row;
    row_strides_[static_cast<std::size_t>(r)] = side.box ? D.rows() : CD_.rows();
    double slack = side.sign * (rows.value(side, base_values_, base) - side.bound);
    if (eased) {
      // Every side opened by its allowance: sides that meet, seen from the
      // level's variables, leave the method room to add them one by one.
      slack += 0.5 * rows.allowance(side);
    } else if (slack < 0.0) {
      // A side the base misses within its allowance is held where it is.
      if (slack >= -rows.allowance(side)) slack = 0.0;
    } else {
      slack = std::max(slack - kInsideShare * rows.allowance(side), 0.0);
    }
    ci0_[r] = slack / norms_[s];
    ++r;
  }
  // The rows' entries a column at a time: ci_ and D are stored by column,
  // and copying D's strided rows one by one cost the Talos acceleration
  // step 2 % more instructions.
  for (Index j = 0; j < d; ++j) {
    double *out = ci_.data() + j * count;
    for (std::size_t k = 0; k < row_sources_.size(); ++k)
      out[k] = row_scales_[static_cast<Index>(k)] * row_sources_[k][j * row_strides_[k]];
  }
  if (E.rows() > 0) {
    ci_.bottomRows(E.rows()) = E;
    ci0_.tail(E.rows()) = e;
  }
  return true;
}

QpStatus UnitQp::solve_interval(const VectorXd &target, const MatrixXd &ci, const VectorXd &ci0,
                                int max_iterations, std::uint32_t &iterations, VectorXd &v) {
  // One variable: the rows make an interval (parallel sides the active-set
  // method would have to drop and add in turn).
  double lo = -std::numeric_limits<double>::infinity();
  double hi = std::numeric_limits<double>::infinity();
  for (Index r = 0; r < ci.rows(); ++r) {
    const double a = ci(r, 0), b = ci0[r];  // a v + b >= 0, |a| = 1
    if (a > 0.0)
      lo = std::max(lo, -b / a);
    else
      hi = std::min(hi, -b / a);
  }
  iterations += 1;
  if (lo > hi && lo - hi <= 1e-12 * (1.0 + std::abs(lo))) lo = hi = 0.5 * (lo + hi);
  if (!(lo <= hi)) return QpStatus::INFEASIBLE;
  v.resize(1);
  v[0] = std::clamp(target[0], lo, hi);
  // A side had to be taken: one active-set iteration, as the method counts.
  if (v[0] != target[0] && max_iterations <= 0) return QpStatus::ITERATION_LIMIT;
  return QpStatus::OPTIMAL;
}

QpStatus UnitQp::solve(const RowSet &rows, const VectorXd &base, const MatrixXd &D,
                       const VectorXd &target, const MatrixXd &E, const VectorXd &e,
                       int max_iterations, std::uint32_t &iterations, VectorXd &v) {
  if (!target.allFinite() || !base.allFinite() || !D.allFinite()) return QpStatus::NUMERICAL;
  const QpStatus status =
      attempt(rows, base, D, target, E, e, max_iterations, iterations, v, false);
  if (status != QpStatus::INFEASIBLE) return status;
  // Sides that meet exactly are one rounding error from no room at all.
  return attempt(rows, base, D, target, E, e, max_iterations, iterations, v, true);
}

bool UnitQp::same_product(const RowSet &rows, const MatrixXd &D) {
  Index first = 0, last = 0;
  rows_read(rows, first, last);
  const bool covered = last <= first || (product_first_ <= first && last <= product_last_);
  if (statement_ != Statement::NONE && covered && same_entries(stated_.D, D) &&
      same_entries(stated_.C, rows.C))
    return true;
  stated_.C = rows.C;
  stated_.D = D;
  return false;
}

bool UnitQp::same_statement(const RowSet &rows, const VectorXd &base, const MatrixXd &E,
                            const VectorXd &e, bool eased) {
  StatedInputs &in = stated_;
  if (in.eased == eased && same_bits(in.tolerance, rows.tolerance) &&
      same_entries(in.base, base) && same_entries(in.E, E) && same_entries(in.e, e) &&
      std::equal(in.sides.begin(), in.sides.end(), rows.sides.begin(), rows.sides.end(),
                 same_side) &&
      std::equal(in.equalities.begin(), in.equalities.end(), rows.equalities.begin(),
                 rows.equalities.end(), same_equality))
    return true;
  in.E = E;
  in.base = base;
  in.e = e;
  in.sides.assign(rows.sides.begin(), rows.sides.end());
  in.equalities.assign(rows.equalities.begin(), rows.equalities.end());
  in.tolerance = rows.tolerance;
  in.eased = eased;
  return false;
}

QpStatus UnitQp::attempt(const RowSet &rows, const VectorXd &base, const MatrixXd &D,
                         const VectorXd &target, const MatrixXd &E, const VectorXd &e,
                         int max_iterations, std::uint32_t &iterations, VectorXd &v, bool eased) {
  const bool product_stands = same_product(rows, D);
  // (evaluated either way: it records the inputs of the statement to come)
  const bool statement_stands = same_statement(rows, base, E, e, eased) && product_stands;
  if (!statement_stands) {
    if (!product_stands) form_product(rows, D);
    if (!state_rows(rows, base, D, E, e, eased))
      statement_ = Statement::ROW_FAILS;
    else if (!eliminate_equalities(rows, base, D))
      statement_ = Statement::EQUALITIES_CONTRADICT;
    else if (has_equalities_ && !reduce_rows())
      statement_ = Statement::REDUCED_ROW_FAILS;
    else
      statement_ = Statement::READY;
  }
  equalities_contradict_ = statement_ == Statement::EQUALITIES_CONTRADICT;
  if (statement_ != Statement::READY) return QpStatus::INFEASIBLE;
  if (!has_equalities_) return solve_reduced(target, ci_, ci0_, max_iterations, iterations, v);
  // On v = v_eq + N w the objective is 1/2 |w - N^T (target - v_eq)|^2 and
  // the rows keep unit length only up to N's rotation: they are scaled
  // again (reduce_rows).
  reduced_target_ = target;
  reduced_target_ -= v_eq_;
  w_.noalias() = null_.transpose() * reduced_target_;
  reduced_target_ = w_;
  const QpStatus status =
      solve_reduced(reduced_target_, reduced_ci_, reduced_ci0_, max_iterations, iterations, w_);
  if (status != QpStatus::OPTIMAL) return status;
  v = v_eq_;
  v.noalias() += null_ * w_;
  return v.allFinite() ? QpStatus::OPTIMAL : QpStatus::NUMERICAL;
}

bool UnitQp::reduce_rows() {
  projected_ci_.noalias() = ci_ * null_;
  projected_ci0_ = ci0_;
  projected_ci0_.noalias() += ci_ * v_eq_;
  reduced_norms_.resize(projected_ci_.rows());
  Index kept = 0;
  for (Index r = 0; r < projected_ci_.rows(); ++r) {
    const double norm = projected_ci_.row(r).norm();
    reduced_norms_[r] = norm;
    if (norm > kEmptyRow) {
      ++kept;
    } else if (projected_ci0_[r] < -1e-9 * (1.0 + std::abs(ci0_[r]))) {
      return false;
    }
  }
  reduced_ci_.resize(kept, null_.cols());
  reduced_ci0_.resize(kept);
  kept = 0;
  for (Index r = 0; r < projected_ci_.rows(); ++r) {
    const double norm = reduced_norms_[r];
    if (!(norm > kEmptyRow)) continue;
    reduced_ci_.row(kept) = projected_ci_.row(r) / norm;
    reduced_ci0_[kept] = projected_ci0_[r] / norm;
    ++kept;
  }
  return true;
}

bool UnitQp::optimum_on(const std::vector<Index> &active, const VectorXd &target,
                        const MatrixXd &ci, const VectorXd &ci0, VectorXd &v) {
  const Index d = target.size(), m = ci.rows();
  const Index k = static_cast<Index>(active.size());
  if (k > d || active_gram_.rows() < k || multipliers_.size() < 2 * d || row_values_.size() < m)
    return false;
  // (C_A C_A^T) lambda = -(C_A target + c0_A), factorised in place (lower
  // triangle, leading k x k of a buffer kept at the shape's size: the
  // number of rows held changes from solve to solve, and SmallCholesky
  // would size its factor to each).
  double *L = active_gram_.data();
  const Index ld = active_gram_.rows();
  double *lambda = multipliers_.data();
  for (Index a = 0; a < k; ++a) {
    const Index row = active[static_cast<std::size_t>(a)];
    if (row < 0 || row >= m) return false;
    for (Index b = 0; b <= a; ++b)
      L[a + b * ld] = ci.row(row).dot(ci.row(active[static_cast<std::size_t>(b)]));
    lambda[a] = -(ci.row(row).dot(target) + ci0[row]);
  }
  for (Index j = 0; j < k; ++j) {
    for (Index p = 0; p < j; ++p)
      for (Index i = j; i < k; ++i) L[i + j * ld] -= L[i + p * ld] * L[j + p * ld];
    // The rows have unit length: a pivot this small is a row nearly in the
    // span of the ones before it, whose multipliers rounding would decide.
    const double pivot = L[j + j * ld];
    if (!(pivot >= kActivePivot)) return false;
    const double root = std::sqrt(pivot);
    L[j + j * ld] = root;
    for (Index i = j + 1; i < k; ++i) L[i + j * ld] /= root;
  }
  const auto substitute = [&](double *x) {
    for (Index i = 0; i < k; ++i) {
      for (Index p = 0; p < i; ++p) x[i] -= L[i + p * ld] * x[p];
      x[i] /= L[i + i * ld];
    }
    for (Index i = k; i-- > 0;) {
      for (Index p = i + 1; p < k; ++p) x[i] -= L[p + i * ld] * x[p];
      x[i] /= L[i + i * ld];
    }
  };
  substitute(lambda);
  v = target;
  for (Index a = 0; a < k; ++a)
    v.noalias() += lambda[a] * ci.row(active[static_cast<std::size_t>(a)]).transpose();
  // One step of refinement: the normal equations square the rows'
  // condition, and the rows held must end on their bounds to rounding.
  double *correction = lambda + d;
  for (Index a = 0; a < k; ++a) {
    const Index row = active[static_cast<std::size_t>(a)];
    correction[a] = -(ci.row(row).dot(v) + ci0[row]);
  }
  substitute(correction);
  for (Index a = 0; a < k; ++a) {
    lambda[a] += correction[a];
    v.noalias() += correction[a] * ci.row(active[static_cast<std::size_t>(a)]).transpose();
    // A row held with a negative multiplier could be let go for a better
    // point.
    if (!(lambda[a] >= 0.0)) return false;
  }
  if (!v.allFinite()) return false;
  // Every row holds to the rounding of its value. (The active-set method
  // stops once the violations sum to its own allowance, m eps d^2 100 here;
  // in the coordinates of a level's stretched null directions that is more
  // than a row's allowance in the joints, so a point short of a row by that
  // much is left to the method.)
  auto values = row_values_.head(m);
  values = ci0;
  values.noalias() += ci * v;
  const double eps = std::numeric_limits<double>::epsilon();
  const double rounding = 4.0 * static_cast<double>(d) * eps * v.norm();
  for (Index r = 0; r < m; ++r)
    if (!(values[r] >= -rounding - 4.0 * eps * std::abs(ci0[r]))) return false;
  return true;
}

QpStatus UnitQp::solve_reduced(const VectorXd &target, const MatrixXd &ci, const VectorXd &ci0,
                               int max_iterations, std::uint32_t &iterations, VectorXd &v) {
  const Index d = target.size();
  v.resize(d);
  if (d == 0) return QpStatus::OPTIMAL;
  if (d == 1) return solve_interval(target, ci, ci0, max_iterations, iterations, v);
  // The answer is the optimum on the rows it rests on, by one formula
  // whichever way those rows were found: a state met again gives the same
  // answer, whatever the solves before it. It counts the iterations the
  // method takes at the least to reach those rows (one a row, one to stop),
  // and is taken only where that count is within the method's cap.
  const int cap = max_iterations <= 0 ? 0 : max_iterations * static_cast<int>(d + 1);
  const auto resting = static_cast<int>(last_active_.size()) + 1;
  if (last_variables_ == d && last_rows_ == ci.rows() && resting < cap &&
      optimum_on(last_active_, target, ci, ci0, v)) {
    iterations += static_cast<std::uint32_t>(resting);
    return QpStatus::OPTIMAL;
  }
  last_variables_ = -1;
  if (active_gram_.rows() < d) {
    active_gram_.resize(d, d);
    last_active_.reserve(static_cast<std::size_t>(d));
  }
  if (multipliers_.size() < 2 * d) multipliers_.resize(2 * d);
  if (answer_.size() < d) answer_.resize(d);
  if (row_values_.size() < ci.rows()) row_values_.resize(ci.rows());
  if (H_.rows() != d) H_.setIdentity(d, d);
  g0_ = -target;
  ce_.resize(0, d);
  ce0_.resize(0);
  // The QP resets itself, reallocating, only when its shape changes.
  qp_.setMaxIter(cap);
  const auto status = qp_.solve_quadprog(H_, g0_, ce_, ce0_, ci, ci0, v);
  iterations += static_cast<std::uint32_t>(std::max(0, qp_.getIteratios()));
  switch (status) {
    case eiquadprog::solvers::EIQUADPROG_FAST_OPTIMAL:
      if (!v.allFinite()) return QpStatus::NUMERICAL;
      // In the rows' order, not the order the method took them: the
      // formula below then rounds alike whichever way they were found.
      last_active_.assign(qp_.getActiveSet().data(),
                          qp_.getActiveSet().data() + qp_.getActiveSetSize());
      std::sort(last_active_.begin(), last_active_.end());
      // Where the optimality conditions on these rows cannot be checked
      // (rows nearly dependent), the method's own answer stands and the
      // next solve runs the method again.
      answer_.head(d) = v;
      if (optimum_on(last_active_, target, ci, ci0, v)) {
        last_variables_ = d;
        last_rows_ = ci.rows();
      } else {
        v = answer_.head(d);
      }
      return QpStatus::OPTIMAL;
    case eiquadprog::solvers::EIQUADPROG_FAST_INFEASIBLE:
    case eiquadprog::solvers::EIQUADPROG_FAST_UNBOUNDED:  // its word for an empty set too
      return QpStatus::INFEASIBLE;
    case eiquadprog::solvers::EIQUADPROG_FAST_MAX_ITER_REACHED:
      return QpStatus::ITERATION_LIMIT;
    default:
      return QpStatus::NUMERICAL;
  }
}

}  // namespace kivarno::priority
