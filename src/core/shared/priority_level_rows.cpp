// A level's rows in the coordinates the levels above leave free: assembled
// from its objectives, carried through the levels' reflections (or, for a
// tall level of selection rows, their Gram matrix in complement form), and
// the bases a level's QPs and mend move along, lifted to the variables.

#include <algorithm>
#include <cmath>

#include "core/shared/priority_engine.hpp"

namespace kivarno::priority {

namespace {

// Entries of orthonormal columns at the reflections' rounding, set to zero.
void flush_rounding(MatrixXd &columns) {
  columns = (columns.array().abs() < kReflectionRounding).select(0.0, columns);
}

// G = c^2 (I - U U^T) with fewer columns in U than rows: its largest
// eigenvalue is c^2 (directions U does not reach), its smallest c^2 (1 -
// s^2) for the largest singular value s of U, from power iteration on the
// small U^T U (as the general estimate, from above).
template <typename Block>
void unit_extremes(LevelWork &lw, const Block &U, double c2) {
  double largest_square = 0.0;
  lw.unit_gram.noalias() = U.transpose() * U;
  if (U.cols() > 0) {
    lw.probe.setOnes(U.cols());
    for (int i = 0; i < kPowerIterations; ++i) {
      lw.probe.normalize();
      lw.image.noalias() = lw.unit_gram * lw.probe;
      largest_square = lw.probe.dot(lw.image);
      lw.probe.swap(lw.image);
    }
  }
  lw.extremes = {c2, c2 * std::max(1.0 - largest_square, 0.0)};
}

}  // namespace

LevelWork &LevelStack::push(Index m) {
  if (work_.size() <= used_) work_.push_back(std::make_unique<LevelWork>());
  LevelWork &lw = *work_[used_++];
  lw.basis.m = m;
  lw.basis.rank = 0;
  lw.null_formed = false;
  return lw;
}

const MatrixXd *LevelStack::free_basis(std::size_t k, Index m) const {
  if (k == 0 || k > used_) return nullptr;
  const LevelWork &above = *work_[k - 1];
  if (!above.null_formed || above.Zn.cols() != m || above.Zn.rows() != n_) return nullptr;
  return &above.Zn;
}

void LevelStack::lift(std::size_t k, double *data, Index cols) {
  for (std::size_t j = k; j-- > 0;) {
    const LevelBasis &above = work_[j]->basis;
    above.reflect(false, data + (n_ - above.m), above.m, cols, n_, scratch_);
  }
}

void LevelStack::free_coordinates(const VectorXd &x, VectorXd &out) {
  out = x;
  for (std::size_t j = 0; j < used_; ++j) {
    const LevelBasis &level = work_[j]->basis;
    level.reflect(true, out.data() + (n_ - level.m), level.m, 1, n_, scratch_);
  }
}

void LevelStack::project_above(LevelBasis &w, std::size_t k) {
  const Index m = w.m;
  if (k > 0 && w.selection && 2 * m <= w.At.cols()) {
    // Selection rows at least twice as many as the free coordinates: Z^T
    // e_j is row j of the free basis Z, so lifting Z's m columns replaces
    // carrying every row through the reflections (the Panda's posture below
    // its hand, 3 coordinates for 9 rows: 6 % of the acceleration step,
    // callgrind). With fewer rows the reflections' block products win (the
    // Talos posture below its contacts and CoM: 2 % more).
    free_basis_.setZero(n_, m);
    free_basis_.bottomRows(m).setIdentity();
    lift(k, free_basis_.data(), m);
    for (Index c = 0; c < w.At.cols(); ++c) {
      const int j = w.selected[c];
      const double entry = w.At(j, c);
      w.At.col(c).tail(m) = entry * free_basis_.row(j).transpose();
    }
    return;
  }
  for (std::size_t j = 0; j < k; ++j) {
    const LevelBasis &above = work_[j]->basis;
    if (j == 0 && w.selection && w.At.cols() >= kSelectionColumns)
      above.reflect_selection(w.At, w.selected, scratch_);
    else
      above.reflect(true, w.At.data() + (n_ - above.m), above.m, w.At.cols(), n_, scratch_);
  }
}

void assemble(const LevelPlan &plan, const std::vector<const PriorityObjective *> &members,
              bool keep_empty_rows, const Reached &reached, RowTally &tally, LevelBasis &w) {
  // Rows of the level's objectives that carry weight and an entry; each
  // weighted by the square root of its least-squares weight. A row without
  // entries changes nothing the level can do, but with exact scaled targets
  // (keep_empty_rows) its target still decides which scales are reachable.
  // Per row of the members (column by column, as the Jacobians are
  // stored): its entries, the column of its last one, and J y.
  const Index n = reached.y.size();
  Index total = 0;
  for (std::size_t i = plan.first; i < plan.last; ++i) total += members[i]->jacobian->rows();
  if (tally.entries.size() < total) {  // kept at the largest level's size
    tally.entries.resize(total);
    tally.column.resize(total);
    tally.values.resize(total);
  }
  tally.entries.head(total).setZero();
  tally.column.head(total).setConstant(-1);
  Index count = 0;
  for (std::size_t i = plan.first, offset = 0; i < plan.last; ++i) {
    const PriorityObjective &o = *members[i];
    const MatrixXd &J = *o.jacobian;
    for (Index j = 0; j < n; ++j)
      for (Index r = 0; r < J.rows(); ++r)
        if (J(r, j) != 0.0) {
          ++tally.entries[offset + r];
          tally.column[offset + r] = static_cast<int>(j);
        }
    if (!reached.at_rest) tally.values.segment(offset, J.rows()).noalias() = J * reached.y;
    for (Index r = 0; r < J.rows(); ++r)
      if ((o.row_weight == nullptr || (*o.row_weight)[r] > 0.0) &&
          (keep_empty_rows || tally.entries[offset + r] > 0))
        ++count;
    offset += J.rows();
  }
  w.At.resize(n, count);
  w.gap.resize(count);
  w.scaled_gap.resize(plan.scaled ? count : 0);
  w.selected.resize(count);
  w.selection = true;
  Index c = 0;
  for (std::size_t i = plan.first, offset = 0; i < plan.last; ++i) {
    const PriorityObjective &o = *members[i];
    const MatrixXd &J = *o.jacobian;
    for (Index r = 0; r < J.rows(); ++r) {
      const double weight = o.row_weight == nullptr ? 1.0 : (*o.row_weight)[r];
      const Index entries = tally.entries[offset + r];
      const int column = tally.column[offset + r];
      if (!(weight > 0.0) || (entries == 0 && !keep_empty_rows)) continue;
      const double root = weight == 1.0 ? 1.0 : std::sqrt(weight);
      w.At.col(c) = root * J.row(r).transpose();
      const double goal = (*o.goal)[r];
      w.gap[c] = root * (reached.at_rest ? goal : goal - tally.values[offset + r]);
      if (plan.scaled) w.scaled_gap[c] = root * (goal - (o.offset ? (*o.offset)[r] : 0.0));
      w.selected[c] = entries == 1 ? column : -1;
      w.selection = w.selection && entries == 1;
      ++c;
    }
    offset += J.rows();
  }
}

// A tall level below others whose rows are mostly selection rows of one
// size c (a posture task): with Z the orthonormal basis the levels above
// leave, sum_j Z^T e_j e_j^T Z = I, so its Gram matrix A A^T = Z^T At At^T Z
// is c^2 (I - Z^T U U^T Z) + Z^T D D^T Z, U the unit columns of the
// variables no such row selects and D its other rows. Only those few
// columns, and At gap, need the reflections of the levels above; the Gram
// matrix goes to the level's basis. False where that does not pay.
bool LevelStack::complement_gram(LevelWork &lw, std::size_t k, Index m) {
  LevelBasis &w = lw.basis;
  const Index r = w.At.cols(), n = n_;
  if (k == 0 || r <= m) return false;
  // Per variable and per column: whether a selection row of size c takes it.
  selected_variable_.assign(static_cast<std::size_t>(n), 0);
  selecting_column_.assign(static_cast<std::size_t>(r), 0);
  double c2 = 0.0;
  Index selecting = 0;
  for (Index c = 0; c < r; ++c) {
    const int j = w.selected[c];
    if (j < 0) continue;
    const double square = w.At(j, c) * w.At(j, c);
    if (c2 == 0.0) c2 = square;
    if (square != c2 || selected_variable_[static_cast<std::size_t>(j)]) continue;
    selected_variable_[static_cast<std::size_t>(j)] = 1;
    selecting_column_[static_cast<std::size_t>(c)] = 1;
    ++selecting;
  }
  const Index missing = n - selecting, dense = r - selecting;
  if (!(c2 > 0.0) || 2 * (missing + dense) >= r) return false;
  // The unit columns, the other rows, and At gap last.
  lw.complement.setZero(n, missing + dense + 1);
  Index u = 0, d = missing;
  for (Index j = 0; j < n; ++j)
    if (!selected_variable_[static_cast<std::size_t>(j)]) lw.complement(j, u++) = 1.0;
  for (Index c = 0; c < r; ++c)
    if (!selecting_column_[static_cast<std::size_t>(c)]) lw.complement.col(d++) = w.At.col(c);
  lw.complement.col(d).noalias() = w.At * w.gap;
  for (std::size_t a = 0; a < k; ++a) {
    const LevelBasis &above = work_[a]->basis;
    above.reflect(true, lw.complement.data() + (n - above.m), above.m, lw.complement.cols(), n,
                  scratch_);
  }
  lw.unit_square = c2;
  lw.unit_columns = missing;
  lw.dense_columns = dense;
  // With unit columns only, the level's closed-form step needs no Gram
  // matrix (decompose_fast_unit): it is formed when a QP needs it.
  lw.extremes_known = dense == 0 && missing < m;
  if (lw.extremes_known)
    unit_extremes(lw, lw.complement.bottomRows(m).leftCols(missing), c2);
  else
    form_complement_gram(lw, m);
  return true;
}

void form_complement_gram(LevelWork &lw, Index m) {
  const Index missing = lw.unit_columns, dense = lw.dense_columns;
  const auto U = lw.complement.bottomRows(m).leftCols(missing);
  const auto D = lw.complement.bottomRows(m).middleCols(missing, dense);
  MatrixXd &G = lw.basis.gram();
  G.setZero(m, m);
  G.diagonal().setConstant(lw.unit_square);
  auto lower = G.selfadjointView<Eigen::Lower>();
  if (missing > 0) lower.rankUpdate(U, -lw.unit_square);
  if (dense > 0) lower.rankUpdate(D, 1.0);
  for (Index j = 1; j < m; ++j)
    for (Index i = 0; i < j; ++i) G(i, j) = G(j, i);
}

bool decompose_complement(LevelWork &lw, Index m, const DampingRule &rule, double *condition) {
  LevelBasis &w = lw.basis;
  const auto image_of_gap = lw.complement.rightCols<1>().tail(m);
  if (!lw.extremes_known) {
    // The Gram matrix is a difference of terms of the rows' own size, and
    // holds its eigenvalues to their rounding only: where nearly all of it
    // cancels (a level repeating rows the levels above hold), rounding would
    // pass for directions the level moves along, the step along them would
    // be enormous and its QP would pin them on the box. Such a level is
    // decomposed from its projected rows instead.
    const double size =
        static_cast<double>(m) *
        (lw.unit_square +
         lw.complement.middleCols(lw.unit_columns, lw.dense_columns).squaredNorm());
    if (!(w.gram().trace() >= kComplementShare * size)) return false;
    return w.decompose_fast_tall(rule, image_of_gap, condition);
  }
  return w.decompose_fast_unit(rule, image_of_gap,
                               lw.complement.bottomRows(m).leftCols(lw.unit_columns),
                               lw.unit_gram, lw.unit_square, condition, lw.extremes.data());
}

void LevelStack::form_bases(LevelWork &lw, std::size_t k) {
  const LevelBasis &w = lw.basis;
  const Index p = w.m - w.rank;
  lw.Zn.setZero(n_, p);
  lw.Zn.bottomRows(p).setIdentity();
  w.reflect(false, lw.Zn.data() + (n_ - w.m), w.m, p, n_, scratch_);
  lift(k, lw.Zn.data(), p);
  // The reflections leave rounding (~1e-16) where a null direction does not
  // move a variable at all, and moving along one costs almost nothing: a QP
  // would meet a side by moving 1e13 far for the rounding's sake.
  flush_rounding(lw.Zn);
  lw.null_formed = true;
  lw.above = k;
  lw.range_lifted = false;
  if (w.spectral) lift_range(lw);
  if (w.spectral || w.scaled_gap.size() != w.gap.size()) return;
  // The exact steps for the scaled part of the gap and for the rest.
  w.step_for(w.scaled_gap, lw.scaled_step);
  lw.scaled_direction.setZero(n_);
  lw.scaled_direction.tail(w.m) = lw.scaled_step;
  lift(k, lw.scaled_direction.data(), 1);
  lw.unscaled_direction.setZero(n_);
  lw.unscaled_direction.tail(w.m) = w.z - lw.scaled_step;
  lift(k, lw.unscaled_direction.data(), 1);
}

// The level's range basis in the variables (ZVr).
void LevelStack::lift_range(LevelWork &lw) {
  if (lw.range_lifted) return;
  const LevelBasis &w = lw.basis;
  w.range_basis(lw.range, scratch_);
  lw.ZVr.setZero(n_, w.rank);
  lw.ZVr.bottomRows(w.m) = lw.range;
  lift(lw.above, lw.ZVr.data(), w.rank);
  lw.range_lifted = true;
}

}  // namespace kivarno::priority
