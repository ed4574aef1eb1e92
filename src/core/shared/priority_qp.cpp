// The prioritised QP engine: see priority_qp.hpp. The steps of a solve:
// the rows (scaled, sides, equalities), the equality level, a start point
// inside every row, the objective levels in order, the rest objective.
//
// Level k works on x = y + Z z, y the point the levels above reached and Z
// an orthonormal basis of what they leave free (kept as reflections, see
// priority_level.hpp). Its closed-form damped step is the answer whenever
// it keeps every row. Otherwise the level is stated as QPs with an identity
// Hessian (unit_qp.hpp), in coordinates scaled so that the level's own
// objective is a plain distance:
//   MIN_ERROR  range coordinates sqrt(h_j) w_j; the null directions u cost
//              a tiny weight mu and are re-centred on the last answer for a
//              few passes (proximal steps), so rows are met by moving them
//              almost for free and the range part ends at its optimum;
//              then, with a price, that null motion is priced against
//              the progress it buys;
//   scaled     x = p + s a + N u: first the largest s (a target beyond 1
//              with u almost free, re-centred likewise, which settles on
//              the linear programme's optimum), then the smallest motion
//              at that s.

#include "core/shared/priority_qp.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

#include <Eigen/QR>

#include "core/shared/priority_level.hpp"
#include "core/shared/unit_qp.hpp"

namespace kivarno {

namespace {

using Eigen::Index;
using Eigen::MatrixXd;
using Eigen::VectorXd;
using priority::DampingRule;
using priority::kInsideShare;
using priority::LevelBasis;
using priority::MinimumNormSolve;
using priority::QpStatus;
using priority::RowSet;
using priority::Side;
using priority::UnitQp;
using VectorRef = PriorityQpSolver::VectorRef;
using MatrixRef = PriorityQpSolver::MatrixRef;

// Box sides of this size or beyond are open (the kinematics box marks an
// unlimited side with 1e6).
constexpr double kOpenBound = 1e6;
// The weight of a level's null directions against its own objective: they
// only carry the rows, and their cost must not buy a worse level.
constexpr double kNullWeight = 1e-8;
// Proximal passes of one QP statement (each re-centres the null directions).
constexpr int kPasses = 12;
// Passes whose steps contract by a steady ratio below this are extrapolated.
constexpr double kSteadyRatio = 0.999;
// Rounds of the polish of a QP answer.
constexpr int kPolishRounds = 3;
// The price of null directions in a least-error QP's second try, where the
// first one's answer is unusable.
constexpr double kNullRetryPrice = 100.0;
// A scaled level below this scale has collapsed.
constexpr double kCollapsedScale = 1e-6;
// Where the scale programme aims: beyond the bound 1, so the bound or a row
// stops it.
constexpr double kScaleAim = 2.0;
// The least trace of a complement-form Gram matrix, as a share of m times
// the size of the terms it is the difference of, from which its factor
// tells its smallest eigenvalues from rounding (kResolvedEigenvalue of the
// trace must clear m eps times that size, with room).
constexpr double kComplementShare = 1e-3;

enum class LevelKind { OBJECTIVES, REST };

struct LevelPlan {
  LevelKind kind = LevelKind::OBJECTIVES;
  int level = 0;
  bool scaled = false;
  bool elastic = false;
  bool may_fall_back = true;
  std::size_t first = 0, last = 0;  // range in Impl::members
};

// The buffers of one QP statement. Every statement of every level keeps its
// own, so a repeated problem meets the same shapes and allocates nothing.
struct Statement {
  UnitQp qp;
  MatrixXd D, E;
  VectorXd target, e, v, last_v, step;
};

// The polish of a QP answer, with buffers per round (the rows it corrects
// differ from round to round).
struct Polish {
  struct Round {
    // The corrections (short sides, held values), then the sides at rest
    // in the directions the corrections leave free.
    MatrixXd matrix, resting, free, projected;
    VectorXd rhs, solution, resting_rhs, resting_solution;
    MinimumNormSolve solve, resting_solve;
  };
  std::vector<std::size_t> rows, resting;
  std::vector<priority::Equality> held;
  // The rounds of the first try, and of the retry with the sides at rest
  // apart (each keeps its own shapes).
  std::array<Round, kPolishRounds> rounds, apart_rounds;
  VectorXd step, unpolished;
};

// What a level keeps from solve to solve: its basis, the bases lifted to
// the variables, and its statements.
struct LevelWork {
  LevelBasis basis;
  MatrixXd Zn, ZVr, polish_basis;
  // ZVr is formed where the spectral form states its QPs with it, else
  // only when a mend has to move along the range.
  bool range_lifted = false;
  // Fast form (no eigen decomposition): the level's range basis or QP
  // coordinates, and the exact steps for the scaled and unscaled gaps.
  MatrixXd range;
  std::size_t above = 0;  // levels above, whose reflections lift to the variables
  VectorXd scaled_step, scaled_direction, unscaled_direction, range_target;
  VectorXd progress_row, residual, unscaled_step;
  Statement largest_scale, least_motion, fixed_target, least_error, elastic_error;
  Polish polish, line_polish;
  MatrixXd line_basis;
  VectorXd unmended;
  // A tall level's few columns that give its Gram matrix, and At gap
  // (complement_gram); where they are all unit columns, the Gram matrix's
  // extreme eigenvalues (largest, smallest) when known.
  MatrixXd complement, unit_gram;
  VectorXd probe, image;
  std::array<double, 2> extremes{};
  bool extremes_known = false;
  // The selection rows' squared entry, and how many unit and other
  // columns the complement holds.
  double unit_square = 0.0;
  Index unit_columns = 0, dense_columns = 0;
};

}  // namespace

struct PriorityQpSolver::Impl {
  const PrioritySettings *settings = nullptr;
  const std::vector<PriorityObjective> *objectives = nullptr;
  std::vector<ObjectiveOutcome> *outcomes = nullptr;
  PriorityOutcome outcome;
  Index n = 0;

  RowSet rows;

  std::vector<LevelPlan> plans;
  std::vector<const PriorityObjective *> members;
  std::vector<std::unique_ptr<LevelWork>> work;
  std::size_t used = 0;  // levels of `work` solved so far
  Index m = 0;           // dimension left free
  VectorXd y;            // the point the levels reached so far
  bool at_rest = true;   // y is exactly zero

  // The start point's statement; vectors of n entries shared by the levels.
  Statement start;
  Polish start_polish;
  VectorXd base, lifted, direction, scale_answer, values, scratch, tail, boxed, motion;
  VectorXd level_start;  // y before the level at hand
  // Per row of a level's objectives (assemble).
  Eigen::VectorXi row_entries, row_column;
  VectorXd row_values;

  PriorityObjective rest_objective;
  MatrixXd rest_jacobian;
  VectorXd rest_goal;

  bool prepare_rows(const VectorRef &box_lower, const VectorRef &box_upper, const MatrixRef &C,
                    const VectorRef &lower, const VectorRef &upper);
  bool gather_general_rows(const MatrixRef &C, const VectorRef &lower, const VectorRef &upper);
  enum class Slab { EMPTY, POINT, OPEN_OR_WIDE };
  static Slab classify(double lo, double hi, double lo_allowance, double hi_allowance,
                       bool (*open)(double));
  MatrixXd scaled_rows;
  VectorXd bound_lower, bound_upper, row_lower, row_upper, row_size, row_signature;
  VectorXd box_floor, box_ceiling;  // what keep_box clamps to
  void plan_levels();
  bool find_start();
  bool solve_equalities();
  bool solve_level(const LevelPlan &plan);
  bool keep_level(LevelBasis &w, const LevelPlan &plan);
  bool solve_rest();

  LevelWork &next_level();
  void assemble(const LevelPlan &plan, LevelBasis &w);
  void project_above(LevelBasis &w, std::size_t k);
  bool complement_gram(LevelWork &lw, std::size_t k);
  void form_complement_gram(LevelWork &lw);
  bool decompose_complement(LevelWork &lw, const DampingRule &rule, double *condition);
  template <typename Block>
  void unit_extremes(LevelWork &lw, const Block &U, double c2) const;
  std::vector<char> selected_variable, selecting_column;
  void lift(std::size_t k, double *data, Index cols);
  void free_coordinates(const VectorXd &x, VectorXd &out);
  void form_bases(LevelWork &lw, std::size_t k);
  void lift_range(LevelWork &lw);
  // Whether x misses a side or strays from a held value: what polish mends
  // (C x is left in `values`).
  bool needs_mend(const VectorXd &x);
  // With `closed_form`, an answer the box would pull back by more than the
  // rounding is refused: the pull moves the levels above, which a QP and
  // its mend avoid.
  bool accept(const VectorXd &x, bool closed_form = false);
  // With resting_apart the sides at rest give way to the corrections
  // (see polish).
  void polish(VectorXd &x, const MatrixXd &basis, Polish &work, bool resting_apart);
  // polish, and where that leaves a row short, polish from x again with the
  // sides at rest apart; whether the result holds (then accepted).
  bool polish_and_accept(VectorXd &x, const MatrixXd &basis, Polish &work);
  // A level's QP answer (lifted) mended and accepted.
  bool mend_and_accept(LevelWork &lw, const LevelPlan &plan);
  bool retry_least_error(LevelWork &lw, const LevelPlan &plan);
  bool fall_back_after_mend(LevelWork &lw, const LevelPlan &plan);
  bool keep_level_start(const LevelPlan &plan);
  // Row `row` of the box (box) or of C, in the coordinates of `basis`.
  void row_in_basis(bool box, Index row, const MatrixXd &basis,
                      Eigen::Ref<Eigen::RowVectorXd, 0, Eigen::InnerStride<>> out) const;

  QpStatus run_passes(Statement &st, Index fixed, Index free, bool stop_on_scale);
  // null_price > 1 prices the null directions that many times higher (in
  // length: their stretch is divided by it).
  QpStatus min_error_qp(LevelWork &lw, bool progress, double scale, double null_price = 1.0);
  double report_realised_scale(const LevelWork &lw, const LevelPlan &plan);
  QpStatus scaled_qp(LevelWork &lw, double &scale);
  bool smallest_motion_at(LevelWork &lw, double length, double least, double most,
                          double aim = 0.0);
  void price_last_share(LevelWork &lw, double length, double highest, double &scale);
  void price_null_motion(LevelWork &lw, Index rank, Index p);
  bool reaches_target_at_full_scale(LevelWork &lw);
  bool reachable_scales(const LevelBasis &w, double &lowest, double &highest) const;
  QpStatus solve_scaled_level(LevelWork &lw, const LevelPlan &plan);

  void clear_untouched(VectorXd &x) const;
  void keep_box(VectorXd &x) const;
  void report(const LevelPlan &plan, double scale, TaskSolveMode mode, bool fallback);
  const ObjectiveOutcome &reported(const LevelPlan &plan) const;
  bool fail(PriorityFailure failure, int level, SolverStatus status);
  bool fail_qp(QpStatus status, int level);
};

PriorityQpSolver::PriorityQpSolver() : impl_(std::make_unique<Impl>()) {}
PriorityQpSolver::~PriorityQpSolver() = default;
PriorityQpSolver::PriorityQpSolver(PriorityQpSolver &&) noexcept = default;
PriorityQpSolver &PriorityQpSolver::operator=(PriorityQpSolver &&) noexcept = default;

bool PriorityQpSolver::Impl::fail(PriorityFailure failure, int level, SolverStatus status) {
  outcome.status = status;
  outcome.failure = failure;
  outcome.failed_level = level;
  return false;
}

bool PriorityQpSolver::Impl::fail_qp(QpStatus status, int level) {
  switch (status) {
    case QpStatus::ITERATION_LIMIT:
      return fail(PriorityFailure::ITERATION_LIMIT, level, SolverStatus::NUMERICAL_ERROR);
    case QpStatus::INFEASIBLE:
      return fail(PriorityFailure::ROWS_INFEASIBLE, level, SolverStatus::INFEASIBLE);
    default:
      return fail(PriorityFailure::NUMERICAL, level, SolverStatus::NUMERICAL_ERROR);
  }
}

// --- Rows ---------------------------------------------------------------

bool PriorityQpSolver::Impl::prepare_rows(const VectorRef &box_lower, const VectorRef &box_upper,
                                          const MatrixRef &C, const VectorRef &lower,
                                          const VectorRef &upper) {
  rows.n = n;
  rows.tolerance = std::max(settings->feasibility, 1e-12);
  rows.sides.clear();
  rows.equalities.clear();
  rows.level_equalities.clear();
  if (box_lower.hasNaN() || box_upper.hasNaN() || lower.hasNaN() || upper.hasNaN() ||
      !C.allFinite())
    return fail(PriorityFailure::NUMERICAL, -1, SolverStatus::NUMERICAL_ERROR);
  bound_lower = box_lower;
  bound_upper = box_upper;
  if (!gather_general_rows(C, lower, upper)) return false;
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
  box_floor.resize(n);
  box_ceiling.resize(n);
  for (Index i = 0; i < n; ++i) {
    const double lo = bound_lower[i], hi = bound_upper[i];
    box_floor[i] = -kInfinity;
    box_ceiling[i] = kInfinity;
    switch (classify(lo, hi, open(lo) ? 0.0 : allowance(lo, 1.0),
                     open(hi) ? 0.0 : allowance(hi, 1.0), open)) {
      case Slab::EMPTY:
        return fail(PriorityFailure::ROWS_INFEASIBLE, -1, SolverStatus::INFEASIBLE);
      case Slab::POINT:
        rows.equalities.push_back({i, 0.5 * (lo + hi), true, allowance(lo, 1.0)});
        box_floor[i] = box_ceiling[i] = 0.5 * (lo + hi);
        continue;
      case Slab::OPEN_OR_WIDE:
        if (!open(lo)) {
          rows.sides.push_back({i, 1.0, lo, true, allowance(lo, 1.0)});
          box_floor[i] = lo;
        }
        if (!open(hi)) {
          rows.sides.push_back({i, -1.0, hi, true, allowance(hi, 1.0)});
          box_ceiling[i] = hi;
        }
    }
  }
  for (Index k = 0; k < rows.C.rows(); ++k) {
    const double size = row_size[k], lo = row_lower[k], hi = row_upper[k];
    const auto unbounded = [](double bound) { return !std::isfinite(bound); };
    switch (classify(lo, hi, allowance(lo * size, size), allowance(hi * size, size), unbounded)) {
      case Slab::EMPTY:
        return fail(PriorityFailure::ROWS_INFEASIBLE, -1, SolverStatus::INFEASIBLE);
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
  return true;
}

// Rows of one entry narrow the box; the others are scaled to a largest entry
// of +1, and rows that repeat another (either way round) share its bounds:
// two opposite sides that meet are one equality, which the active-set
// method must not see as two rows it can only add one at a time.
bool PriorityQpSolver::Impl::gather_general_rows(const MatrixRef &C, const VectorRef &lower,
                                                 const VectorRef &upper) {
  const Index r = C.rows();
  scaled_rows.resize(r, n);
  row_lower.resize(r);
  row_upper.resize(r);
  row_size.resize(r);
  row_signature.resize(r);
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
        return fail(PriorityFailure::ROWS_INFEASIBLE, -1, SolverStatus::INFEASIBLE);
      continue;
    }
    const double size = C(k, top);  // signed: the largest entry becomes +1
    if (size < 0.0) std::swap(lo, hi);
    lo /= size;
    hi /= size;
    if (entries == 1) {
      bound_lower[top] = std::max(bound_lower[top], lo);
      bound_upper[top] = std::min(bound_upper[top], hi);
      continue;
    }
    scaled_rows.row(kept) = C.row(k) / size;
    const double signature =
        scaled_rows.row(kept).sum() + 0.5 * scaled_rows.row(kept).head(n / 2).sum();
    Index same = -1;
    for (Index j = 0; j < kept && same < 0; ++j)
      if (std::abs(row_signature[j] - signature) <= 1e-12 * n &&
          (scaled_rows.row(j) - scaled_rows.row(kept)).cwiseAbs().maxCoeff() <= 1e-13)
        same = j;
    if (same >= 0) {
      row_lower[same] = std::max(row_lower[same], lo);
      row_upper[same] = std::min(row_upper[same], hi);
      continue;
    }
    row_lower[kept] = lo;
    row_upper[kept] = hi;
    row_size[kept] = std::abs(size);
    row_signature[kept] = signature;
    ++kept;
  }
  rows.C = scaled_rows.topRows(kept);
  return true;
}

// The sides lo <= value <= hi with their allowances: no room at all, room
// narrower than the allowances (one value, an equality), or proper sides.
PriorityQpSolver::Impl::Slab PriorityQpSolver::Impl::classify(double lo, double hi,
                                                              double lo_allowance,
                                                              double hi_allowance,
                                                              bool (*open)(double)) {
  if (open(lo) || open(hi)) return Slab::OPEN_OR_WIDE;
  if (lo - hi > lo_allowance + hi_allowance) return Slab::EMPTY;
  if (hi - lo <= 1e-3 * std::min(lo_allowance, hi_allowance)) return Slab::POINT;
  return Slab::OPEN_OR_WIDE;
}

// --- Levels -------------------------------------------------------------

void PriorityQpSolver::Impl::plan_levels() {
  plans.clear();
  members.clear();
  const auto &list = *objectives;
  for (std::size_t begin = 0; begin < list.size();) {
    std::size_t end = begin;
    while (end < list.size() && list[end].level == list[begin].level) ++end;
    // Scaled objectives first, the least-error ones on what they leave.
    for (const bool scaled : {true, false}) {
      LevelPlan plan;
      plan.level = list[begin].level;
      plan.scaled = scaled;
      plan.first = members.size();
      for (std::size_t i = begin; i < end; ++i) {
        const bool is_scaled = list[i].mode != TaskSolveMode::MIN_ERROR;
        if (is_scaled != scaled) continue;
        members.push_back(&list[i]);
        plan.elastic = plan.elastic || list[i].mode == TaskSolveMode::SCALE_ELASTIC;
        plan.may_fall_back = plan.may_fall_back && list[i].allow_min_error_fallback;
      }
      plan.last = members.size();
      if (plan.last > plan.first) plans.push_back(plan);
    }
    begin = end;
  }
}

LevelWork &PriorityQpSolver::Impl::next_level() {
  if (work.size() <= used) work.push_back(std::make_unique<LevelWork>());
  LevelWork &lw = *work[used];
  lw.basis.m = m;
  lw.basis.rank = 0;
  return lw;
}

void PriorityQpSolver::Impl::assemble(const LevelPlan &plan, LevelBasis &w) {
  // Rows of the level's objectives that carry weight and an entry; each
  // weighted by the square root of its least-squares weight. A row without
  // entries changes nothing the level can do, but with exact scaled targets
  // its target still decides which scales are reachable.
  const bool keep_empty_rows = plan.scaled && settings->exact_scaled_targets;
  // Per row of the members (column by column, as the Jacobians are
  // stored): its entries, the column of its last one, and J y.
  Index total = 0;
  for (std::size_t i = plan.first; i < plan.last; ++i) total += members[i]->jacobian->rows();
  if (row_entries.size() < total) {  // kept at the largest level's size
    row_entries.resize(total);
    row_column.resize(total);
    row_values.resize(total);
  }
  row_entries.head(total).setZero();
  row_column.head(total).setConstant(-1);
  Index count = 0;
  for (std::size_t i = plan.first, offset = 0; i < plan.last; ++i) {
    const PriorityObjective &o = *members[i];
    const MatrixXd &J = *o.jacobian;
    for (Index j = 0; j < n; ++j)
      for (Index r = 0; r < J.rows(); ++r)
        if (J(r, j) != 0.0) {
          ++row_entries[offset + r];
          row_column[offset + r] = static_cast<int>(j);
        }
    if (!at_rest) row_values.segment(offset, J.rows()).noalias() = J * y;
    for (Index r = 0; r < J.rows(); ++r)
      if ((o.row_weight == nullptr || (*o.row_weight)[r] > 0.0) &&
          (keep_empty_rows || row_entries[offset + r] > 0))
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
      const Index entries = row_entries[offset + r];
      const int column = row_column[offset + r];
      if (!(weight > 0.0) || (entries == 0 && !keep_empty_rows)) continue;
      const double root = weight == 1.0 ? 1.0 : std::sqrt(weight);
      w.At.col(c) = root * J.row(r).transpose();
      const double goal = (*o.goal)[r];
      w.gap[c] = root * (at_rest ? goal : goal - row_values[offset + r]);
      if (plan.scaled) w.scaled_gap[c] = root * (goal - (o.offset ? (*o.offset)[r] : 0.0));
      w.selected[c] = entries == 1 ? column : -1;
      w.selection = w.selection && entries == 1;
      ++c;
    }
    offset += J.rows();
  }
}

void PriorityQpSolver::Impl::project_above(LevelBasis &w, std::size_t k) {
  for (std::size_t j = 0; j < k; ++j) {
    const LevelBasis &above = work[j]->basis;
    if (j == 0 && w.selection && w.At.cols() >= 8)
      above.reflect_selection(w.At, w.selected, scratch);
    else
      above.reflect(true, w.At.data() + (n - above.m), above.m, w.At.cols(), n, scratch);
  }
}

// A tall level below others whose rows are mostly selection rows of one
// size c (a posture task): with Z the orthonormal basis the levels above
// leave, sum_j Z^T e_j e_j^T Z = I, so its Gram matrix A A^T = Z^T At At^T Z
// is c^2 (I - Z^T U U^T Z) + Z^T D D^T Z, U the unit columns of the
// variables no such row selects and D its other rows. Only those few
// columns, and At gap, need the reflections of the levels above; the Gram
// matrix goes to the level's basis. False where that does not pay.
bool PriorityQpSolver::Impl::complement_gram(LevelWork &lw, std::size_t k) {
  LevelBasis &w = lw.basis;
  const Index r = w.At.cols();
  if (k == 0 || r <= m) return false;
  // Per variable and per column: whether a selection row of size c takes it.
  selected_variable.assign(static_cast<std::size_t>(n), 0);
  selecting_column.assign(static_cast<std::size_t>(r), 0);
  double c2 = 0.0;
  Index selecting = 0;
  for (Index c = 0; c < r; ++c) {
    const int j = w.selected[c];
    if (j < 0) continue;
    const double square = w.At(j, c) * w.At(j, c);
    if (c2 == 0.0) c2 = square;
    if (square != c2 || selected_variable[static_cast<std::size_t>(j)]) continue;
    selected_variable[static_cast<std::size_t>(j)] = 1;
    selecting_column[static_cast<std::size_t>(c)] = 1;
    ++selecting;
  }
  const Index missing = n - selecting, dense = r - selecting;
  if (!(c2 > 0.0) || 2 * (missing + dense) >= r) return false;
  // The unit columns, the other rows, and At gap last.
  lw.complement.setZero(n, missing + dense + 1);
  Index u = 0, d = missing;
  for (Index j = 0; j < n; ++j)
    if (!selected_variable[static_cast<std::size_t>(j)]) lw.complement(j, u++) = 1.0;
  for (Index c = 0; c < r; ++c)
    if (!selecting_column[static_cast<std::size_t>(c)]) lw.complement.col(d++) = w.At.col(c);
  lw.complement.col(d).noalias() = w.At * w.gap;
  for (std::size_t a = 0; a < k; ++a) {
    const LevelBasis &above = work[a]->basis;
    above.reflect(true, lw.complement.data() + (n - above.m), above.m, lw.complement.cols(), n,
                  scratch);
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
    form_complement_gram(lw);
  return true;
}

void PriorityQpSolver::Impl::form_complement_gram(LevelWork &lw) {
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

// The fast form of a level in the complement form.
bool PriorityQpSolver::Impl::decompose_complement(LevelWork &lw, const DampingRule &rule,
                                                  double *condition) {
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

// G = c^2 (I - U U^T) with fewer columns in U than rows: its largest
// eigenvalue is c^2 (directions U does not reach), its smallest c^2 (1 -
// s^2) for the largest singular value s of U, from power iteration on the
// small U^T U (as the general estimate, from above).
template <typename Block>
void PriorityQpSolver::Impl::unit_extremes(LevelWork &lw, const Block &U, double c2) const {
  double largest_square = 0.0;
  lw.unit_gram.noalias() = U.transpose() * U;
  if (U.cols() > 0) {
    lw.probe.setOnes(U.cols());
    for (int i = 0; i < 8; ++i) {
      lw.probe.normalize();
      lw.image.noalias() = lw.unit_gram * lw.probe;
      largest_square = lw.probe.dot(lw.image);
      lw.probe.swap(lw.image);
    }
  }
  lw.extremes = {c2, c2 * std::max(1.0 - largest_square, 0.0)};
}

void PriorityQpSolver::Impl::lift(std::size_t k, double *data, Index cols) {
  for (std::size_t j = k; j-- > 0;) {
    const LevelBasis &above = work[j]->basis;
    above.reflect(false, data + (n - above.m), above.m, cols, n, scratch);
  }
}

namespace {

// Entries of orthonormal columns at the reflections' rounding (columns of
// unit length, a few dozen reflections), set to zero.
void flush_rounding(MatrixXd &columns) {
  constexpr double kRounding = 1e-14;
  columns = (columns.array().abs() < kRounding).select(0.0, columns);
}

}  // namespace

void PriorityQpSolver::Impl::form_bases(LevelWork &lw, std::size_t k) {
  const LevelBasis &w = lw.basis;
  const Index p = w.m - w.rank;
  lw.Zn.setZero(n, p);
  lw.Zn.bottomRows(p).setIdentity();
  w.reflect(false, lw.Zn.data() + (n - w.m), w.m, p, n, scratch);
  lift(k, lw.Zn.data(), p);
  // The reflections leave rounding (~1e-16) where a null direction does not
  // move a variable at all, and moving along one costs almost nothing: a QP
  // would meet a side by moving 1e13 far for the rounding's sake.
  flush_rounding(lw.Zn);
  lw.above = k;
  lw.range_lifted = false;
  if (w.spectral) lift_range(lw);
  if (w.spectral || w.scaled_gap.size() != w.gap.size()) return;
  // The exact steps for the scaled part of the gap and for the rest.
  w.step_for(w.scaled_gap, lw.scaled_step);
  lw.scaled_direction.setZero(n);
  lw.scaled_direction.tail(w.m) = lw.scaled_step;
  lift(k, lw.scaled_direction.data(), 1);
  lw.unscaled_direction.setZero(n);
  lw.unscaled_direction.tail(w.m) = w.z - lw.scaled_step;
  lift(k, lw.unscaled_direction.data(), 1);
}

// The level's range basis in the variables (ZVr).
void PriorityQpSolver::Impl::lift_range(LevelWork &lw) {
  if (lw.range_lifted) return;
  const LevelBasis &w = lw.basis;
  w.range_basis(lw.range, scratch);
  lw.ZVr.setZero(n, w.rank);
  lw.ZVr.bottomRows(w.m) = lw.range;
  lift(lw.above, lw.ZVr.data(), w.rank);
  lw.range_lifted = true;
}

// An answer keeps the box exactly (it holds to the tolerance; see solve's
// end): the rows are judged, and the levels below start, at the point the
// box takes it to, since a joint pulled back onto its bound moves the rows
// it is in.
bool PriorityQpSolver::Impl::accept(const VectorXd &x, bool closed_form) {
  if (!x.allFinite() || !rows.holds(x, values)) return false;
  boxed = x;
  keep_box(boxed);
  if (boxed != x) {
    if (closed_form)
      for (Index i = 0; i < n; ++i)
        if (std::abs(boxed[i] - x[i]) > kInsideShare * rows.tolerance * (1.0 + std::abs(boxed[i])))
          return false;
    if (!rows.holds(boxed, values)) return false;
  }
  y = boxed;
  at_rest = false;
  return true;
}

void PriorityQpSolver::Impl::keep_box(VectorXd &x) const {
  for (Index i = 0; i < n; ++i) x[i] = std::min(std::max(x[i], box_floor[i]), box_ceiling[i]);
}

bool PriorityQpSolver::Impl::needs_mend(const VectorXd &x) {
  rows.holds(x, values);
  for (const Side &side : rows.sides)
    if (side.sign * (rows.value(side, values, x) - side.bound) < 0.0) return true;
  for (const std::vector<priority::Equality> *list : {&rows.equalities, &rows.level_equalities})
    for (const priority::Equality &held : *list) {
      const double at = held.box ? x[held.row] : values[held.row];
      if (std::abs(at - held.value) > 0.5 * held.allowance) return true;
    }
  return false;
}

// A QP answer meets its rows to the method's stopping test, which is
// absolute in the QP's scaled variables: where those are far from the
// joints' own scale, a side can end visibly short. The smallest move within
// `basis` (orthonormal columns, the level's free directions) that puts the
// sides it misses just inside their bounds and held rows on their values,
// and keeps the sides it rests on where they are, mends that. Where more
// rows meet than the basis has directions, rows held equally may crowd out
// the correction; apart, the sides at rest are kept only as far as the
// directions the correction leaves free allow.
void PriorityQpSolver::Impl::polish(VectorXd &x, const MatrixXd &basis, Polish &work,
                                    bool resting_apart) {
  for (Polish::Round &round : resting_apart ? work.apart_rounds : work.rounds) {
    if (!needs_mend(x)) return;
    work.rows.clear();
    work.resting.clear();
    for (std::size_t i = 0; i < rows.sides.size(); ++i) {
      const Side &side = rows.sides[i];
      const double slack = side.sign * (rows.value(side, values, x) - side.bound);
      if (slack < 0.0)
        work.rows.push_back(i);
      else if (slack < side.allowance)
        work.resting.push_back(i);
    }
    work.held.clear();
    for (const std::vector<priority::Equality> *list : {&rows.equalities, &rows.level_equalities})
      work.held.insert(work.held.end(), list->begin(), list->end());
    if (!resting_apart) {
      work.rows.insert(work.rows.end(), work.resting.begin(), work.resting.end());
      work.resting.clear();
    }
    // Short sides to just inside their bound (those at rest held), held
    // rows to their value.
    const Index sides = static_cast<Index>(work.rows.size());
    const Index k = sides + static_cast<Index>(work.held.size());
    round.matrix.resize(k, basis.cols());
    round.rhs.resize(k);
    for (Index r = 0; r < sides; ++r) {
      const Side &side = rows.sides[work.rows[static_cast<std::size_t>(r)]];
      row_in_basis(side.box, side.row, basis, round.matrix.row(r));
      const double slack = side.sign * (rows.value(side, values, x) - side.bound);
      round.rhs[r] = slack < 0.0 ? side.sign * (kInsideShare * side.allowance - slack) : 0.0;
    }
    for (Index r = sides; r < k; ++r) {
      const priority::Equality &held = work.held[static_cast<std::size_t>(r - sides)];
      row_in_basis(held.box, held.row, basis, round.matrix.row(r));
      round.rhs[r] = held.value - (held.box ? x[held.row] : values[held.row]);
    }
    // Rows that contradict each other are solved as far as they are
    // independent; what the step leaves short is then judged by accept().
    if (!round.solve.solve(round.matrix, round.rhs, std::numeric_limits<double>::infinity(),
                           round.solution))
      return;
    const Index resting = static_cast<Index>(work.resting.size());
    if (resting > 0) round.solve.null_basis(round.free);
    if (resting > 0 && round.free.cols() > 0) {
      round.resting.resize(resting, basis.cols());
      for (Index r = 0; r < resting; ++r) {
        const Side &side = rows.sides[work.resting[static_cast<std::size_t>(r)]];
        row_in_basis(side.box, side.row, basis, round.resting.row(r));
      }
      round.resting_rhs.noalias() = -round.resting * round.solution;
      round.projected.noalias() = round.resting * round.free;
      if (round.resting_solve.solve(round.projected, round.resting_rhs,
                                    std::numeric_limits<double>::infinity(),
                                    round.resting_solution))
        round.solution.noalias() += round.free * round.resting_solution;
    }
    work.step.noalias() = basis * round.solution;
    if (!work.step.allFinite()) return;
    x += work.step;
  }
}

bool PriorityQpSolver::Impl::polish_and_accept(VectorXd &x, const MatrixXd &basis,
                                               Polish &work) {
  work.unpolished = x;
  polish(x, basis, work, false);
  if (accept(x)) return true;
  x = work.unpolished;
  polish(x, basis, work, true);
  if (accept(x)) return true;
  // A mend that breaks another row is worse than none: the answer as the
  // QP gave it, where it holds.
  x = work.unpolished;
  return accept(x);
}

// A level's QP answer, mended and accepted. The mend prefers the null
// directions (the range ones weigh a thousand times more): they leave the
// level's own objective as it is. A scaled level is first mended along its
// scaled direction and the null directions only, so that its step keeps
// the direction of its goal (the mend then lowers its scale, as reported);
// where a side its direction barely moves needs the range, a step across
// it would turn the task off its goal for a miss of a micrometre.
bool PriorityQpSolver::Impl::mend_and_accept(LevelWork &lw, const LevelPlan &plan) {
  const double length = direction.norm();
  if (plan.scaled && !plan.elastic && !reported(plan).fallback && length > 0.0) {
    lw.unmended = lifted;
    lw.line_basis.resize(n, 1 + lw.Zn.cols());
    lw.line_basis << (1e-3 / length) * direction, lw.Zn;
    polish(lifted, lw.line_basis, lw.line_polish, false);
    if (accept(lifted)) return true;
    lifted = lw.unmended;
  }
  // Nothing to mend: polish would leave it as it is.
  if (!needs_mend(lifted)) return accept(lifted);
  lift_range(lw);
  lw.polish_basis.resize(n, lw.basis.m);
  lw.polish_basis << 1e-3 * lw.ZVr, lw.Zn;
  return polish_and_accept(lifted, lw.polish_basis, lw.polish);
}

void PriorityQpSolver::Impl::row_in_basis(bool box, Index row, const MatrixXd &basis,
                                            Eigen::Ref<Eigen::RowVectorXd, 0, Eigen::InnerStride<>> out) const {
  if (box)
    out = basis.row(row);
  else
    out.noalias() = rows.C.row(row) * basis;
}

// --- One QP statement, with its proximal passes ---------------------------

// The level's QP on x = base + D v: v's first `fixed` entries are the
// level's own coordinates, the `free` ones after them its null directions,
// re-centred on the last answer from pass to pass (proximal steps), so that
// the small price of moving them fades from the answer. With stop_on_scale
// the passes end once v[0] stops growing, else once the fixed entries
// settle. `lifted` receives x.
QpStatus PriorityQpSolver::Impl::run_passes(Statement &st, Index fixed, Index free,
                                            bool stop_on_scale) {
  VectorXd &v = st.v, &last_v = st.last_v, &step = st.step;
  double previous = -std::numeric_limits<double>::infinity();
  // The passes converge linearly; once two steps of the null directions
  // shrink by the same ratio r, the centre jumps to where they lead,
  // v + step r / (1 - r), so a slow contraction does not use up the passes.
  // Without a jump each pass is at least as good as the one before; a jump
  // that overshoots is undone, and no other is tried.
  double last_step = 0.0, last_ratio = 0.0, last_cost = 0.0;
  bool may_jump = true, jumped = false;
  for (int pass = 0; pass < (free > 0 ? kPasses : 1); ++pass) {
    const QpStatus status = st.qp.solve(rows, base, st.D, st.target, st.E, st.e,
                                        settings->max_iterations, outcome.iterations, v);
    if (status != QpStatus::OPTIMAL) {
      if (pass == 0) return status;
      v = last_v;  // the previous pass stands
      break;
    }
    const double cost = stop_on_scale ? -v[0] : (v.head(fixed) - st.target.head(fixed)).squaredNorm();
    if (jumped && cost > last_cost + 1e-12 * (1.0 + std::abs(last_cost))) {
      v = last_v;
      st.target.tail(free) = v.tail(free);
      may_jump = jumped = false;
      last_step = 0.0;
      continue;
    }
    jumped = false;
    last_cost = cost;
    const bool settled = stop_on_scale ? !(v[0] > previous + 1e-12) || v[0] >= 1.0 - 1e-12
                                       : pass > 0 && (v.head(fixed) - last_v.head(fixed)).norm() <=
                                                         1e-10 * (1.0 + v.head(fixed).norm());
    if (stop_on_scale) previous = v[0];
    double ratio = 0.0;
    if (pass > 0) {
      step = v.tail(free) - last_v.tail(free);
      const double length = step.norm();
      ratio = last_step > 0.0 ? length / last_step : 0.0;
      last_step = length;
    }
    last_v = v;
    // Re-centring null directions that did not move changes nothing.
    if (settled || v.tail(free).norm() <= 1e-15 * (1.0 + v.norm())) break;
    st.target.tail(free) = v.tail(free);
    if (may_jump && ratio > 0.0 && ratio < kSteadyRatio &&
        std::abs(ratio - last_ratio) <= 0.05 * ratio) {
      st.target.tail(free) += step * (ratio / (1.0 - ratio));
      jumped = true;
      last_step = 0.0;  // the next ratio is measured afresh
      ratio = 0.0;
    }
    last_ratio = ratio;
  }
  lifted = base;
  lifted.noalias() += st.D * v;
  return QpStatus::OPTIMAL;
}

// MIN_ERROR: min |A Z z - gap|^2 + damping, in the coordinates sqrt(h) w of
// the range and the cheap null directions. With a progress row (SCALE_ELASTIC)
// the answer keeps at least the given progress along the scaled direction.
QpStatus PriorityQpSolver::Impl::min_error_qp(LevelWork &lw, bool progress, double scale,
                                              double null_price) {
  const LevelBasis &w = lw.basis;
  Statement &st = progress ? lw.elastic_error : lw.least_error;
  const Index rank = w.rank, p = w.m - w.rank;
  const double top = rank == 0 ? 1.0 : w.spectral ? w.h.maxCoeff() : w.largest_eigenvalue();
  const double null_scale = 1.0 / std::sqrt(kNullWeight * std::max(top, 1e-300)) / null_price;
  MatrixXd &D = st.D, &E = st.E;
  VectorXd &target = st.target, &e = st.e;
  D.resize(n, rank + p);
  target.resize(rank + p);
  if (w.spectral) {
    for (Index j = 0; j < rank; ++j) D.col(j) = lw.ZVr.col(j) / std::sqrt(w.h[j]);
    target.head(rank) = w.w.cwiseProduct(w.h.cwiseSqrt());
  } else {
    // Formed here: a scaled level needs them only when it falls back.
    w.range_coordinates(lw.range);
    D.leftCols(rank).setZero();
    D.block(n - w.m, 0, w.m, rank) = lw.range;
    lift(lw.above, D.data(), rank);
    w.range_target(w.gap, lw.range_target);
    target.head(rank) = lw.range_target;
  }
  D.rightCols(p) = lw.Zn * null_scale;
  target.tail(p).setZero();
  Index progress_rows = 0;
  if (progress) {
    // sum sigma^2 w_s (w - w_0) >= scale sum sigma^2 w_s^2, w_0 = w - w_s:
    // the progress the scaled answer made along its direction.
    VectorXd &row = lw.progress_row;
    row.resize(rank);
    double bound = 0.0, full = 0.0;
    for (Index j = 0; j < rank; ++j) {
      const double weight = w.sigma[j] * w.sigma[j] * w.w_scaled[j];
      row[j] = weight / std::sqrt(w.h[j]);
      bound += weight * (w.w[j] - w.w_scaled[j]);
      full += weight * w.w_scaled[j];
    }
    bound += scale * full * (1.0 - 1e-9);
    const double norm = row.norm();
    if (norm > 0.0) {
      progress_rows = 1;
      E.setZero(1, rank + p);
      E.row(0).head(rank) = row.transpose() / norm;
      e.resize(1);
      e[0] = -bound / norm;
    }
  }
  if (progress_rows == 0) {
    E.resize(0, rank + p);
    e.resize(0);
  }
  base = y;
  const QpStatus status = run_passes(st, rank, p, false);
  // The start keeps every row, so the rows admit v = 0. With many sides met
  // exactly, null directions stretched this far can make the active set
  // look dependent to the method; priced higher (the passes re-centre
  // them), they do not.
  if (status == QpStatus::INFEASIBLE && p > 0 && null_price < kNullRetryPrice &&
      rows.holds(base, values))
    return min_error_qp(lw, progress, scale, kNullRetryPrice);
  if (status == QpStatus::OPTIMAL && !progress && p > 0) price_null_motion(lw, rank, p);
  return status;
}

// The least error x* (in `lifted`, v* = (c*, u*) in lw.least_error: c the
// range coordinates, u the null motion) may lean on null motion to get
// round the rows. Where the goal lies far beyond what the box and rows let
// the level reach, every bit of progress is worth having, the answer sits
// on a vertex of them and its null motion jumps with the state. Null
// motion is priced as a scaled level's is (price_last_share): with g the
// level's gain per unit of range motion along x*, g = r.c* / t (r the
// residual c_goal - c*, t the length of x*'s range motion), the programme
//   min 1/2 |c - c_goal|^2 + 1/2 mu |u|^2,  mu = g / (price t),
// keeps a null motion u = k t while k^2 <= price.
void PriorityQpSolver::Impl::price_null_motion(LevelWork &lw, Index rank, Index p) {
  Statement &st = lw.least_error;
  const double price = settings->null_motion_price;
  if (!(price > 0.0)) return;
  VectorXd &v = st.v;
  motion.noalias() = st.D.rightCols(p) * v.tail(p);
  const double null_length = motion.norm();
  motion.noalias() = st.D.leftCols(rank) * v.head(rank);
  const double t = motion.norm();
  const double gain_times_t = (st.target.head(rank) - v.head(rank)).dot(v.head(rank));
  if (!(t > 0.0) || !(gain_times_t > 0.0) || null_length <= 1e-12 * t) return;
  const double mu = gain_times_t / (price * t * t);
  const double stretch = 1.0 / std::sqrt(mu);
  // Cheaper than the proximal price already paid: nothing to give up.
  if (stretch >= st.D.rightCols(p).col(0).norm()) return;
  scale_answer = lifted;
  st.D.rightCols(p) = lw.Zn * stretch;
  st.target.tail(p).setZero();
  if (st.qp.solve(rows, base, st.D, st.target, st.E, st.e, settings->max_iterations,
                  outcome.iterations, v) != QpStatus::OPTIMAL) {
    lifted = scale_answer;
    return;
  }
  lifted = base;
  lifted.noalias() += st.D * v;
}

// Scaled: x = base + s a + Zn u with base the answer at s = 0; the largest
// s, then the smallest motion at it. Returns the scale through `scale`.
QpStatus PriorityQpSolver::Impl::scaled_qp(LevelWork &lw, double &scale) {
  const LevelBasis &w = lw.basis;
  const Index p = w.m - w.rank;
  double lowest = 0.0, highest = 1.0;
  if (!reachable_scales(w, lowest, highest)) return QpStatus::INFEASIBLE;
  base = y;
  if (w.spectral) {
    direction.noalias() = lw.ZVr * w.w_scaled;
    lw.unscaled_step = w.w - w.w_scaled;
    base.noalias() += lw.ZVr * lw.unscaled_step;
  } else {
    direction = lw.scaled_direction;
    base += lw.unscaled_direction;
  }
  const double length = direction.norm();
  if (!(length > 1e-14 * (1.0 + base.norm()))) {
    // Nothing to scale: the target does not move with s.
    Statement &st = lw.fixed_target;
    st.D = lw.Zn;
    st.target.setZero(p);
    st.E.resize(0, p);
    st.e.resize(0);
    scale = highest;
    return run_passes(st, 0, p, false);
  }
  // Most levels that reach this QP keep their whole scale by moving along
  // their null directions: the smallest such motion, when it exists, is
  // the answer at once.
  if (smallest_motion_at(lw, length, highest, highest)) {
    scale = highest;
    price_last_share(lw, length, highest, scale);
    return QpStatus::OPTIMAL;
  }
  // The largest scale, u almost free: moving it by the full step's length
  // costs kNullWeight.
  Statement &st = lw.largest_scale;
  const double null_scale = length / std::sqrt(kNullWeight);
  st.D.resize(n, 1 + p);
  st.D.col(0) = direction;
  st.D.rightCols(p) = lw.Zn * null_scale;
  st.target.setZero(1 + p);
  st.target[0] = kScaleAim;
  st.E.setZero(2, 1 + p);
  st.E(0, 0) = 1.0;   // s >= lowest
  st.E(1, 0) = -1.0;  // s <= highest
  st.e.resize(2);
  st.e << -lowest, highest;
  const QpStatus status = run_passes(st, 1, p, true);
  if (status != QpStatus::OPTIMAL) return status;
  scale = std::clamp(st.v[0], 0.0, 1.0);
  if (scale <= kCollapsedScale) return QpStatus::OPTIMAL;
  // The smallest motion at that scale.
  scale_answer = lifted;
  if (!smallest_motion_at(lw, length, scale, highest)) {
    lifted = scale_answer;
    return QpStatus::OPTIMAL;
  }
  scale = std::clamp(lw.least_motion.v[0] / length, 0.0, 1.0);
  price_last_share(lw, length, highest, scale);
  return QpStatus::OPTIMAL;
}

// The largest scale s* and its smallest motion v* = (s* |a|, u*) are in
// `lifted` and lw.least_motion (a: the level's scaled direction, the
// smallest motion that reaches its goal with no row in the way). Scale is
// given up where it costs null motion out of proportion:
//   min 1/2 (t - aim)^2 + 1/2 |u|^2,  t = s |a|,  aim = (1 + price) t*,
// keeps s* while the null motion's marginal cost there, d(|u|^2 / 2) / dt,
// stays within price t*: a motion u = c t keeps its scale while c^2 <=
// price. A joint that adds a sliver of scale at its limit, or rows that let
// the goal be reached only through a long detour, cost far more; priced,
// they move in proportion to what they buy, and the answer moves with the
// state instead of jumping from vertex to vertex of the box and rows.
void PriorityQpSolver::Impl::price_last_share(LevelWork &lw, double length, double highest,
                                              double &scale) {
  const VectorXd &v = lw.least_motion.v;
  const double t = v[0];
  // Without null motion nothing is priced: s* costs only its own motion.
  if (!(settings->null_motion_price > 0.0) || !(t > 0.0) ||
      v.tail(v.size() - 1).squaredNorm() <= 1e-24 * t * t)
    return;
  const double aim = t * (1.0 + settings->null_motion_price);
  scale_answer = lifted;
  if (smallest_motion_at(lw, length, 0.0, highest, aim / length))
    scale = std::clamp(lw.least_motion.v[0] / length, 0.0, 1.0);
  else
    lifted = scale_answer;
}

// The smallest motion x = base + s a + Zn u (a = direction, of the given
// length) with s between `least` (less its rounding) and `most`; into
// `lifted`, v holding (s |a|, u). With an aim, s is drawn toward it at the
// price of the motion: min 1/2 (s - aim)^2 |a|^2 + 1/2 |u|^2. False when
// none keeps the rows.
bool PriorityQpSolver::Impl::smallest_motion_at(LevelWork &lw, double length, double least,
                                                double most, double aim) {
  Statement &st = lw.least_motion;
  const Index p = lw.Zn.cols();
  st.D.resize(n, 1 + p);
  st.D.col(0) = direction / length;
  st.D.rightCols(p) = lw.Zn;
  st.target.setZero(1 + p);
  st.target[0] = aim * length;
  st.E.setZero(2, 1 + p);
  st.E(0, 0) = 1.0;
  st.E(1, 0) = -1.0;
  st.e.resize(2);
  st.e << -least * length * (1.0 - 1e-10), most * length;
  if (st.qp.solve(rows, base, st.D, st.target, st.E, st.e, settings->max_iterations,
                  outcome.iterations, st.v) != QpStatus::OPTIMAL)
    return false;
  lifted = base;
  lifted.noalias() += st.D * st.v;
  return true;
}

// With exact scaled targets, whether the closed-form step reaches the
// level's whole target (its rows may outnumber what it can still move).
bool PriorityQpSolver::Impl::reaches_target_at_full_scale(LevelWork &lw) {
  if (!settings->exact_scaled_targets) return true;
  const LevelBasis &w = lw.basis;
  const auto A = w.At.bottomRows(w.m);
  if (!w.spectral && !w.damped_closed_form && A.cols() <= w.m) return true;  // full row rank
  lw.residual.noalias() = A.transpose() * w.z;
  lw.residual -= w.gap;
  return lw.residual.norm() <= rows.tolerance * (1.0 + w.gap.norm());
}

// The scales at which the level's target lies within its reach: the part
// of gap0 + s gap1 outside the range of its rows must vanish (exact scaled
// targets), which pins s when gap1 has such a part. False when no s in
// [0, 1] does.
bool PriorityQpSolver::Impl::reachable_scales(const LevelBasis &w, double &lowest,
                                              double &highest) const {
  lowest = 0.0;
  highest = 1.0;
  if (!settings->exact_scaled_targets) return true;
  // |(I - P) g|^2 = |g|^2 - |gamma|^2 along the left singular vectors.
  const VectorXd &gap1 = w.scaled_gap;
  const double full = w.gap.squaredNorm(), scaled = gap1.squaredNorm();
  const double cross = w.gap.dot(gap1);
  double full_in = 0.0, scaled_in = 0.0, cross_in = 0.0;
  w.reach_products(full_in, scaled_in, cross_in);
  // gap0 = gap - gap1.
  const double a1 = std::max(scaled - scaled_in, 0.0);
  const double c = (cross - cross_in) - a1;
  const double a0 = std::max((full - full_in) - 2.0 * (cross - cross_in) + a1, 0.0);
  const double tolerance = rows.tolerance * (1.0 + std::sqrt(full) + std::sqrt(scaled));
  const double tolerance2 = tolerance * tolerance;
  if (a1 <= tolerance2) return a0 <= 4.0 * tolerance2;
  const double pinned = -c / a1;
  if (a0 - c * c / a1 > 4.0 * tolerance2) return false;
  const double slack = tolerance / std::sqrt(a1);
  if (pinned < -slack || pinned > 1.0 + slack) return false;
  lowest = std::clamp(pinned - 1e-12, 0.0, 1.0);
  highest = std::clamp(pinned + 1e-12, 0.0, 1.0);
  return true;
}

// --- A level --------------------------------------------------------------

// A level with no rows, or nothing left to move with: it keeps what the
// levels above give it, which meets a scaled target at some scale or not.
bool PriorityQpSolver::Impl::keep_level(LevelBasis &w, const LevelPlan &plan) {
  if (!plan.scaled) {
    report(plan, 1.0, TaskSolveMode::MIN_ERROR, false);
    return true;
  }
  w.rank = 0;
  w.spectral = true;
  w.gamma.resize(0);
  w.scaled_gamma.resize(0);
  // Without exact targets the level scales what it can reach: nothing, so
  // all of it.
  double lowest = 0.0, highest = 1.0;
  if (reachable_scales(w, lowest, highest)) {
    report(plan, highest, TaskSolveMode::SCALE, false);
    return true;
  }
  if (plan.elastic) {
    report(plan, 0.0, TaskSolveMode::SCALE_ELASTIC, false);
    return true;
  }
  if (!plan.may_fall_back)
    return fail(PriorityFailure::LEVEL_INFEASIBLE, plan.level, SolverStatus::INFEASIBLE);
  report(plan, -1.0, TaskSolveMode::MIN_ERROR, true);
  return true;
}

bool PriorityQpSolver::Impl::solve_level(const LevelPlan &plan) {
  const std::size_t k = used;
  LevelWork &lw = next_level();
  LevelBasis &w = lw.basis;
  assemble(plan, w);
  ++used;
  const bool objectives_level = plan.kind == LevelKind::OBJECTIVES;
  if (w.At.cols() == 0 || m == 0) return keep_level(w, plan);
  const DampingRule rule = objectives_level
                               ? DampingRule{settings->damping_threshold, settings->damping}
                               : DampingRule{};
  double condition = 1.0;
  double *estimate = objectives_level && settings->estimate_condition ? &condition : nullptr;
  // A level in the complement form leaves its rows where they are until a
  // QP needs them.
  bool projected = false;
  const auto project = [&] {
    if (!projected) project_above(w, k);
    projected = true;
  };
  // (A scaled level with exact targets must know its reach: not here.)
  const bool fast = !(plan.scaled && settings->exact_scaled_targets) && complement_gram(lw, k) &&
                    decompose_complement(lw, rule, estimate);
  if (!fast) {
    project();
    if (!w.decompose_fast(rule, estimate)) condition = w.decompose(rule, plan.scaled);
  }
  if (objectives_level) outcome.condition_number = std::max(outcome.condition_number, condition);

  // The closed-form step, when it keeps every row.
  lifted.setZero(n);
  lifted.tail(m) = w.z;
  lift(k, lifted.data(), 1);
  lifted += y;
  const bool reached = !plan.scaled || reaches_target_at_full_scale(lw);
  if (reached && accept(lifted, true)) {
    ++outcome.iterations;
    report(plan, plan.scaled ? w.delivered_fraction() : 1.0, members[plan.first]->mode, false);
    m -= w.rank;
    return true;
  }
  project();
  if (w.gram_deferred()) {
    form_complement_gram(lw);
    if (!w.factor_gram()) w.decompose(rule, plan.scaled);
  }
  double lowest = 0.0, highest = 1.0;
  if (!reached && !reachable_scales(w, lowest, highest) && plan.may_fall_back && !plan.elastic &&
      accept(lifted, true)) {
    // No scale reaches the target, and the least error (the closed-form
    // step, the MIN_ERROR fallback's optimum) keeps every row.
    ++outcome.iterations;
    report(plan, -1.0, TaskSolveMode::MIN_ERROR, true);
    m -= w.rank;
    return true;
  }
  // A well-conditioned undamped level states its QPs from the Cholesky
  // factor; the others, and SCALE_ELASTIC's progress row, need the
  // spectral form.
  if (!w.spectral && (plan.elastic || !w.cholesky_coordinates)) w.decompose(rule, plan.scaled);
  form_bases(lw, k);
  const QpStatus status = plan.scaled ? solve_scaled_level(lw, plan) : min_error_qp(lw, false, 0.0);
  if (outcome.failure != PriorityFailure::NONE) return false;
  if (status != QpStatus::OPTIMAL) return fail_qp(status, plan.level);
  if (!plan.scaled) report(plan, 1.0, TaskSolveMode::MIN_ERROR, false);
  level_start = y;
  const bool mended = mend_and_accept(lw, plan) || retry_least_error(lw, plan);
  if (!mended && !keep_level_start(plan)) return false;
  if (mended && plan.scaled && !plan.elastic &&
      report_realised_scale(lw, plan) <= kCollapsedScale && plan.may_fall_back &&
      settings->fallback_on_collapse && !fall_back_after_mend(lw, plan))
    return false;
  m -= w.rank;
  return true;
}

// A scaled level whose mend took its scale back to nothing, or past it
// against its goal (a row the mend had to meet moves the level's own
// joints), has collapsed: its least error, from where the level started.
bool PriorityQpSolver::Impl::fall_back_after_mend(LevelWork &lw, const LevelPlan &plan) {
  y = level_start;
  const QpStatus status = min_error_qp(lw, false, 0.0);
  if (status != QpStatus::OPTIMAL) return fail_qp(status, plan.level);
  report(plan, -1.0, TaskSolveMode::MIN_ERROR, true);
  return mend_and_accept(lw, plan) || retry_least_error(lw, plan) || keep_level_start(plan);
}

// A level whose QP answer no mend brings inside the rows (a nearly
// degenerate vertex of them) keeps the point the levels above reached,
// which holds every row: they keep their optimum, and this level is
// reported as fallen back instead of failing the whole solve.
bool PriorityQpSolver::Impl::keep_level_start(const LevelPlan &plan) {
  y = level_start;
  lifted = y;
  if (!accept(lifted))
    return fail(PriorityFailure::NUMERICAL, plan.level, SolverStatus::NUMERICAL_ERROR);
  report(plan, -1.0, TaskSolveMode::MIN_ERROR, true);
  return true;
}

// A least-error answer the mend cannot bring inside the rows (the method's
// stopping test, in stretched null directions, can leave sides a few
// allowances short): solved again with the null directions priced higher.
bool PriorityQpSolver::Impl::retry_least_error(LevelWork &lw, const LevelPlan &plan) {
  const bool least_error = !plan.scaled || reported(plan).fallback;
  if (!least_error || plan.elastic || lw.Zn.cols() == 0) return false;
  if (min_error_qp(lw, false, 0.0, kNullRetryPrice) != QpStatus::OPTIMAL) return false;
  return mend_and_accept(lw, plan);
}

// The mend moves the answer a little, along the scaled direction too: the
// scale reported is the one the accepted step realises, base + s a + null
// motion with a the scaled direction (orthogonal to the null directions).
// Returns s (infinite where the level reports no scale).
double PriorityQpSolver::Impl::report_realised_scale(const LevelWork &lw, const LevelPlan &plan) {
  constexpr double kNone = std::numeric_limits<double>::infinity();
  const ObjectiveOutcome &level = reported(plan);
  if (level.fallback || level.mode != TaskSolveMode::SCALE) return kNone;
  const double squared_length = direction.squaredNorm();
  if (!(squared_length > 0.0)) return kNone;
  const double realised = direction.dot(y - base) / squared_length;
  report(plan, std::clamp(realised, 0.0, 1.0) * lw.basis.delivered_fraction(),
         TaskSolveMode::SCALE, false);
  // A direction at rounding level (a target that does not move with s)
  // measures no scale.
  const double floor = 1e-14 * (1.0 + base.norm());
  return squared_length > floor * floor ? realised : kNone;
}

QpStatus PriorityQpSolver::Impl::solve_scaled_level(LevelWork &lw, const LevelPlan &plan) {
  const LevelBasis &w = lw.basis;
  double scale = 0.0;
  QpStatus status = scaled_qp(lw, scale);
  // A priced scale counts: a level whose every share of scale costs motion
  // out of all proportion has collapsed as surely as one with none.
  const bool collapsed =
      status == QpStatus::OPTIMAL && scale <= kCollapsedScale && settings->fallback_on_collapse;
  if (status == QpStatus::INFEASIBLE && plan.elastic) {
    // SCALE_ELASTIC with no scale at all: its least error, as its own mode.
    status = min_error_qp(lw, false, 0.0);
    report(plan, 0.0, TaskSolveMode::SCALE_ELASTIC, false);
    return status;
  }
  if (status == QpStatus::INFEASIBLE || (collapsed && plan.may_fall_back)) {
    // No scale keeps the rows, or none worth the name: the least error.
    if (!plan.may_fall_back) {
      fail(PriorityFailure::LEVEL_INFEASIBLE, plan.level, SolverStatus::INFEASIBLE);
      return status;
    }
    status = min_error_qp(lw, false, 0.0);
    report(plan, -1.0, TaskSolveMode::MIN_ERROR, true);
    return status;
  }
  if (status != QpStatus::OPTIMAL) return status;
  const double reached = scale * w.delivered_fraction();
  if (plan.elastic && scale < 1.0 - 1e-9) {
    // SCALE_ELASTIC: the least error that keeps the scaled progress.
    scale_answer = lifted;
    if (min_error_qp(lw, true, scale) != QpStatus::OPTIMAL) lifted = scale_answer;
  }
  report(plan, reached, TaskSolveMode::SCALE, false);
  return QpStatus::OPTIMAL;
}

// --- Equalities, start point, rest ---------------------------------------

void PriorityQpSolver::Impl::free_coordinates(const VectorXd &x, VectorXd &out) {
  out = x;
  for (std::size_t j = 0; j < used; ++j) {
    const LevelBasis &level = work[j]->basis;
    level.reflect(true, out.data() + (n - level.m), level.m, 1, n, scratch);
  }
}

// General rows held at one value (contacts, for one) come first, as a level
// solved exactly: the objective levels then move in their null space, and
// damping sees each task as the equalities leave it.
bool PriorityQpSolver::Impl::solve_equalities() {
  LevelBasis &w = next_level().basis;
  ++used;
  const std::vector<priority::Equality> &held = rows.level_equalities;
  const Index count = static_cast<Index>(held.size());
  w.At.resize(n, count);
  w.gap.resize(count);
  w.scaled_gap.resize(0);
  w.selected.setConstant(count, -1);
  w.selection = false;
  for (Index c = 0; c < count; ++c) {
    w.At.col(c) = rows.C.row(held[static_cast<std::size_t>(c)].row).transpose();
    w.gap[c] = held[static_cast<std::size_t>(c)].value;
  }
  if (!w.decompose_fast(DampingRule{}, nullptr)) w.decompose(DampingRule{}, false);
  for (Index c = 0; c < count; ++c) {
    const priority::Equality &row = held[static_cast<std::size_t>(c)];
    if (!(std::abs(w.At.col(c).dot(w.z) - row.value) <= row.allowance))
      return fail(PriorityFailure::EQUALITIES_CONTRADICT, -1, SolverStatus::INFEASIBLE);
  }
  y = w.z;
  at_rest = false;
  m -= w.rank;
  return true;
}

bool PriorityQpSolver::Impl::find_start() {
  if (rows.holds(y, values)) return true;
  // The point nearest to rest that keeps every row, in what the held rows
  // leave free.
  Statement &st = start;
  st.D.setZero(n, m);
  st.D.bottomRows(m).setIdentity();
  lift(used, st.D.data(), m);
  free_coordinates(y, tail);
  st.target = -tail.tail(m);
  st.E.resize(0, m);
  st.e.resize(0);
  base = y;
  const QpStatus status = st.qp.solve(rows, base, st.D, st.target, st.E, st.e,
                                      settings->max_iterations, outcome.iterations, st.v);
  if (status == QpStatus::INFEASIBLE && st.qp.equalities_contradict())
    return fail(PriorityFailure::EQUALITIES_CONTRADICT, -1, SolverStatus::INFEASIBLE);
  if (status != QpStatus::OPTIMAL) return fail_qp(status, -1);
  lifted = base;
  lifted.noalias() += st.D * st.v;
  if (!polish_and_accept(lifted, st.D, start_polish))
    return fail(PriorityFailure::ROWS_INFEASIBLE, -1, SolverStatus::INFEASIBLE);
  return true;
}

bool PriorityQpSolver::Impl::solve_rest() {
  if (m == 0) return true;
  const VectorXd *metric = settings->rest_metric, *reference = settings->rest_reference;
  if (!settings->always_rest && metric == nullptr && reference == nullptr) {
    // Only where the levels left a motion along what they leave free.
    free_coordinates(y, tail);
    if (tail.tail(m).norm() <= 1e-12 * (1.0 + y.norm())) return true;
  }
  rest_jacobian.setZero(n, n);
  rest_goal.setZero(n);
  for (Index i = 0; i < n; ++i) {
    const double weight = metric != nullptr ? std::max((*metric)[i], 0.0) : 1.0;
    rest_jacobian(i, i) = std::sqrt(weight);
    if (reference != nullptr) rest_goal[i] = rest_jacobian(i, i) * (*reference)[i];
  }
  rest_objective.jacobian = &rest_jacobian;
  rest_objective.goal = &rest_goal;
  rest_objective.mode = TaskSolveMode::MIN_ERROR;
  LevelPlan plan;
  plan.kind = LevelKind::REST;
  plan.first = members.size();
  members.push_back(&rest_objective);
  plan.last = members.size();
  return solve_level(plan);
}

// What the level reported last (its first member stands for all).
const ObjectiveOutcome &PriorityQpSolver::Impl::reported(const LevelPlan &plan) const {
  return (*outcomes)[static_cast<std::size_t>(members[plan.first] - objectives->data())];
}

void PriorityQpSolver::Impl::report(const LevelPlan &plan, double scale, TaskSolveMode mode,
                                    bool fallback) {
  if (plan.kind != LevelKind::OBJECTIVES) return;
  for (std::size_t i = plan.first; i < plan.last; ++i) {
    const auto index = static_cast<std::size_t>(members[i] - objectives->data());
    ObjectiveOutcome &out = (*outcomes)[index];
    out.scale = scale;
    out.mode = fallback ? TaskSolveMode::MIN_ERROR : members[i]->mode;
    out.fallback = fallback;
  }
}

// A variable that no objective and no general row touches belongs at rest
// (the smallest motion); the reflections leave it there only to their
// rounding.
void PriorityQpSolver::Impl::clear_untouched(VectorXd &x) const {
  const double rounding = 1e-9 * (1.0 + x.cwiseAbs().maxCoeff());
  for (Index j = 0; j < n; ++j) {
    if (x[j] == 0.0 || std::abs(x[j]) > rounding) continue;  // a real motion stays
    if (rows.C.rows() > 0 && rows.C.col(j).cwiseAbs().maxCoeff() > 0.0) continue;
    bool touched = false;
    for (const PriorityObjective &objective : *objectives)
      touched = touched || (objective.jacobian->rows() > 0 &&
                            objective.jacobian->col(j).cwiseAbs().maxCoeff() > 0.0);
    if (touched) continue;
    bool rest_admitted = true;
    for (const Side &side : rows.sides)
      if (side.box && side.row == j && side.sign * (0.0 - side.bound) < 0.0) rest_admitted = false;
    if (rest_admitted) x[j] = 0.0;
  }
}

// --- The solve ------------------------------------------------------------

PriorityOutcome PriorityQpSolver::solve(const std::vector<PriorityObjective> &objectives,
                                        const VectorRef &box_lower, const VectorRef &box_upper,
                                        const MatrixRef &C, const VectorRef &lower,
                                        const VectorRef &upper, const PrioritySettings &settings,
                                        VectorXd &x, std::vector<ObjectiveOutcome> &outcomes) {
  Impl &s = *impl_;
  s.settings = &settings;
  s.objectives = &objectives;
  s.outcomes = &outcomes;
  s.outcome = PriorityOutcome{};
  s.n = box_lower.size();
  s.y.setZero(s.n);
  s.at_rest = true;
  s.used = 0;
  s.m = s.n;
  outcomes.assign(objectives.size(), ObjectiveOutcome{});
  for (std::size_t i = 0; i < objectives.size(); ++i) outcomes[i].mode = objectives[i].mode;

  bool ok = s.prepare_rows(box_lower, box_upper, C, lower, upper);
  if (ok) s.plan_levels();
  if (ok && !s.rows.level_equalities.empty()) ok = s.solve_equalities();
  if (ok) ok = s.find_start();
  for (std::size_t i = 0; ok && i < s.plans.size(); ++i) ok = s.solve_level(s.plans[i]);
  if (ok) ok = s.solve_rest();
  if (!ok) {
    x.setZero(s.n);
    for (ObjectiveOutcome &out : outcomes) out.scale = 0.0;
    return s.outcome;
  }
  x = s.y;
  s.keep_box(x);
  s.clear_untouched(x);
  return s.outcome;
}

}  // namespace kivarno
