// Preparing the rows of a prioritised solve: the box and the general rows
// classified into open sides, proper sides and held values (equalities);
// rows of one entry folded into the box; rows that repeat another merged;
// and the objectives planned into levels.

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/shared/priority_engine.hpp"

namespace kivarno::priority {

namespace {

using VectorRef = PriorityQpSolver::VectorRef;
using MatrixRef = PriorityQpSolver::MatrixRef;

// The sides lo <= value <= hi with their allowances: no room at all, room
// narrower than the allowances (one value, an equality), or proper sides.
enum class Slab { EMPTY, POINT, OPEN_OR_WIDE };

Slab classify(double lo, double hi, double lo_allowance, double hi_allowance,
              bool (*open)(double)) {
  if (open(lo) || open(hi)) return Slab::OPEN_OR_WIDE;
  if (lo - hi > lo_allowance + hi_allowance) return Slab::EMPTY;
  if (hi - lo <= kPointShare * std::min(lo_allowance, hi_allowance)) return Slab::POINT;
  return Slab::OPEN_OR_WIDE;
}

// Rows of one entry narrow the box; the others are scaled to a largest entry
// of +1, and rows that repeat another (either way round) share its bounds:
// two opposite sides that meet are one equality, which the active-set
// method must not see as two rows it can only add one at a time.
bool gather_general_rows(const MatrixRef &C, const VectorRef &lower, const VectorRef &upper,
                         RowSet &rows, RowBuffers &b) {
  const Index r = C.rows(), n = rows.n;
  b.scaled_rows.resize(r, n);
  b.row_lower.resize(r);
  b.row_upper.resize(r);
  b.row_size.resize(r);
  b.row_signature.resize(r);
  Index kept = 0;
  for (Index k = 0; k < r; ++k) {
    Index top = 0, entries = 0;
    for (Index j = 0; j < n; ++j) {
      if (C(k, j) == 0.0) continue;
      ++entries;
      if (std::abs(C(k, j)) > std::abs(C(k, top)) || C(k, top) == 0.0) top = j;
    }
    double lo = lower[k], hi = upper[k];
    if (entries == 0) {
      // A row of zeros holds or fails whatever x is.
      if (lo > rows.tolerance * (1.0 + std::abs(lo)) || hi < -rows.tolerance * (1.0 + std::abs(hi)))
        return false;
      continue;
    }
    const double size = C(k, top);  // signed: the largest entry becomes +1
    if (size < 0.0) std::swap(lo, hi);
    lo /= size;
    hi /= size;
    if (entries == 1) {
      b.bound_lower[top] = std::max(b.bound_lower[top], lo);
      b.bound_upper[top] = std::min(b.bound_upper[top], hi);
      continue;
    }
    b.scaled_rows.row(kept) = C.row(k) / size;
    const double signature =
        b.scaled_rows.row(kept).sum() + 0.5 * b.scaled_rows.row(kept).head(n / 2).sum();
    Index same = -1;
    for (Index j = 0; j < kept && same < 0; ++j)
      if (std::abs(b.row_signature[j] - signature) <= kSameRowSignature * n &&
          (b.scaled_rows.row(j) - b.scaled_rows.row(kept)).cwiseAbs().maxCoeff() <= kSameRowEntry)
        same = j;
    if (same >= 0) {
      b.row_lower[same] = std::max(b.row_lower[same], lo);
      b.row_upper[same] = std::min(b.row_upper[same], hi);
      continue;
    }
    b.row_lower[kept] = lo;
    b.row_upper[kept] = hi;
    b.row_size[kept] = std::abs(size);
    b.row_signature[kept] = signature;
    ++kept;
  }
  rows.C = b.scaled_rows.topRows(kept);
  return true;
}

}  // namespace

void PreparedRows::keep_box(VectorXd &x) const {
  for (Index i = 0; i < x.size(); ++i) x[i] = std::min(std::max(x[i], floor[i]), ceiling[i]);
}

PriorityFailure prepare_rows(const PrioritySettings &settings, const VectorRef &box_lower,
                             const VectorRef &box_upper, const MatrixRef &C,
                             const VectorRef &lower, const VectorRef &upper,
                             PreparedRows &prepared, RowBuffers &b) {
  RowSet &rows = prepared.rows;
  const Index n = box_lower.size();
  rows.n = n;
  rows.tolerance = std::max(settings.feasibility, kLeastTolerance);
  rows.sides.clear();
  rows.equalities.clear();
  rows.level_equalities.clear();
  if (box_lower.hasNaN() || box_upper.hasNaN() || lower.hasNaN() || upper.hasNaN() ||
      !C.allFinite())
    return PriorityFailure::NUMERICAL;
  b.bound_lower = box_lower;
  b.bound_upper = box_upper;
  if (!gather_general_rows(C, lower, upper, rows, b)) return PriorityFailure::ROWS_INFEASIBLE;
  // A row holds when it misses its bound by no more than the tolerance
  // times 1 + |bound|, in the row's own units.
  const auto allowance = [&](double bound, double size) {
    return rows.tolerance * (1.0 + std::abs(bound)) / size;
  };
  const auto open = [](double bound) {
    return !std::isfinite(bound) || std::abs(bound) >= kOpenBound;
  };
  // The box as keep_box clamps to it, too: a joint held at a value, to it.
  constexpr double kInfinity = std::numeric_limits<double>::infinity();
  prepared.floor.resize(n);
  prepared.ceiling.resize(n);
  for (Index i = 0; i < n; ++i) {
    const double lo = b.bound_lower[i], hi = b.bound_upper[i];
    prepared.floor[i] = -kInfinity;
    prepared.ceiling[i] = kInfinity;
    switch (classify(lo, hi, open(lo) ? 0.0 : allowance(lo, 1.0),
                     open(hi) ? 0.0 : allowance(hi, 1.0), open)) {
      case Slab::EMPTY:
        return PriorityFailure::ROWS_INFEASIBLE;
      case Slab::POINT:
        rows.equalities.push_back({i, 0.5 * (lo + hi), true, allowance(lo, 1.0)});
        prepared.floor[i] = prepared.ceiling[i] = 0.5 * (lo + hi);
        continue;
      case Slab::OPEN_OR_WIDE:
        if (!open(lo)) {
          rows.sides.push_back({i, 1.0, lo, true, allowance(lo, 1.0)});
          prepared.floor[i] = lo;
        }
        if (!open(hi)) {
          rows.sides.push_back({i, -1.0, hi, true, allowance(hi, 1.0)});
          prepared.ceiling[i] = hi;
        }
    }
  }
  for (Index k = 0; k < rows.C.rows(); ++k) {
    const double size = b.row_size[k], lo = b.row_lower[k], hi = b.row_upper[k];
    const auto unbounded = [](double bound) { return !std::isfinite(bound); };
    switch (classify(lo, hi, allowance(lo * size, size), allowance(hi * size, size), unbounded)) {
      case Slab::EMPTY:
        return PriorityFailure::ROWS_INFEASIBLE;
      case Slab::POINT:
        rows.level_equalities.push_back({k, 0.5 * (lo + hi), false, allowance(lo * size, size)});
        continue;
      case Slab::OPEN_OR_WIDE:
        if (std::isfinite(lo))
          rows.sides.push_back({k, 1.0, lo, false, allowance(lo * size, size)});
        if (std::isfinite(hi))
          rows.sides.push_back({k, -1.0, hi, false, allowance(hi * size, size)});
    }
  }
  return PriorityFailure::NONE;
}

void plan_levels(const std::vector<PriorityObjective> &objectives, std::vector<LevelPlan> &plans,
                 std::vector<const PriorityObjective *> &members) {
  plans.clear();
  members.clear();
  for (std::size_t begin = 0; begin < objectives.size();) {
    std::size_t end = begin;
    while (end < objectives.size() && objectives[end].level == objectives[begin].level) ++end;
    // Scaled objectives first, the least-error ones on what they leave.
    for (const bool scaled : {true, false}) {
      LevelPlan plan;
      plan.level = objectives[begin].level;
      plan.scaled = scaled;
      plan.first = members.size();
      for (std::size_t i = begin; i < end; ++i) {
        const bool is_scaled = objectives[i].mode != TaskSolveMode::MIN_ERROR;
        if (is_scaled != scaled) continue;
        members.push_back(&objectives[i]);
        plan.elastic = plan.elastic || objectives[i].mode == TaskSolveMode::SCALE_ELASTIC;
        plan.may_fall_back = plan.may_fall_back && objectives[i].allow_min_error_fallback;
      }
      plan.last = members.size();
      if (plan.last > plan.first) plans.push_back(plan);
    }
    begin = end;
  }
}

}  // namespace kivarno::priority
