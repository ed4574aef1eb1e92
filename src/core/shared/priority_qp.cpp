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
//   scaled     x = p + s a + N u: first the largest s (a target beyond 1
//              with u almost free, re-centred likewise, which settles on
//              the linear programme's optimum), then the smallest motion
//              at that s.

#include "core/shared/priority_qp.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/shared/priority_level.hpp"
#include "core/shared/unit_qp.hpp"

namespace kivarno {

namespace {

using Eigen::Index;
using Eigen::MatrixXd;
using Eigen::VectorXd;
using priority::DampingRule;
using priority::LevelBasis;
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
constexpr double kNullWeight = 1e-10;
// Proximal passes of one QP statement (each re-centres the null directions).
constexpr int kPasses = 6;
// A scaled level below this scale has collapsed.
constexpr double kCollapsedScale = 1e-6;
// Where the scale programme aims: beyond the bound 1, so the bound or a row
// stops it.
constexpr double kScaleAim = 2.0;

enum class LevelKind { OBJECTIVES, REST };

struct LevelSpec {
  LevelKind kind = LevelKind::OBJECTIVES;
  int level = 0;
  bool scaled = false;
  bool elastic = false;
  bool may_fall_back = true;
  std::size_t first = 0, last = 0;  // range in Impl::members
};

}  // namespace

struct PriorityQpSolver::Impl {
  const PrioritySettings *settings = nullptr;
  const std::vector<PriorityObjective> *objectives = nullptr;
  std::vector<ObjectiveOutcome> *outcomes = nullptr;
  PriorityOutcome outcome;
  Index n = 0;

  RowSet rows;

  std::vector<LevelSpec> specs;
  std::vector<const PriorityObjective *> members;
  std::vector<std::unique_ptr<LevelBasis>> work;
  std::size_t used = 0;  // levels of `work` solved so far
  Index m = 0;           // dimension left free
  VectorXd y;            // the point the levels reached so far
  bool at_rest = true;   // y is exactly zero

  // Buffers of the QP statements.
  UnitQp qp;
  MatrixXd D, E, Zn, ZVr;
  VectorXd base, target, e, v, last_v, lifted, direction, scale_answer, scratch_row, values,
      scratch, tail;

  PriorityObjective rest_objective;
  MatrixXd rest_jacobian;
  VectorXd rest_goal;

  bool prepare_rows(const VectorRef &box_lower, const VectorRef &box_upper, const MatrixRef &C,
                    const VectorRef &lower, const VectorRef &upper);
  void plan_levels();
  bool find_start();
  bool solve_level(const LevelSpec &spec);
  bool solve_rest();

  LevelBasis &next_level();
  void assemble(const LevelSpec &spec, LevelBasis &w);
  void project_above(LevelBasis &w, std::size_t k);
  void lift(std::size_t k, double *data, Index cols);
  void free_coordinates(const VectorXd &x, VectorXd &out);
  void form_bases(LevelBasis &w, std::size_t k);
  bool accept(const VectorXd &x);

  QpStatus run_passes(Index fixed, Index free, bool stop_on_scale);
  QpStatus min_error_qp(const LevelBasis &w, bool progress, double scale);
  QpStatus scaled_qp(const LevelBasis &w, double &scale);
  QpStatus solve_scaled_level(const LevelBasis &w, const LevelSpec &spec);

  void clear_untouched(VectorXd &x) const;
  void report(const LevelSpec &spec, double scale, TaskSolveMode mode, bool fallback);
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

bool PriorityQpSolver::Impl::prepare_rows(const VectorRef &box_lower,
                                          const VectorRef &box_upper, const MatrixRef &C,
                                          const VectorRef &lower, const VectorRef &upper) {
  rows.n = n;
  rows.tolerance = std::max(settings->feasibility, 1e-12);
  rows.sides.clear();
  rows.equalities.clear();
  const auto open = [](double bound) { return !std::isfinite(bound) || std::abs(bound) >= kOpenBound; };
  // A row holds when it misses its bound by no more than the tolerance
  // times 1 + |bound|, in the row's own units.
  const auto allowance = [&](double bound, double size) {
    return rows.tolerance * (1.0 + std::abs(bound)) / size;
  };
  for (Index i = 0; i < n; ++i) {
    const double lo = box_lower[i], hi = box_upper[i];
    if (std::isnan(lo) || std::isnan(hi))
      return fail(PriorityFailure::NUMERICAL, -1, SolverStatus::NUMERICAL_ERROR);
    if (!open(lo) && !open(hi) && lo >= hi) {
      if (lo - hi > rows.tolerance * (1.0 + std::abs(lo)))
        return fail(PriorityFailure::ROWS_INFEASIBLE, -1, SolverStatus::INFEASIBLE);
      rows.equalities.push_back({i, 0.5 * (lo + hi), true, allowance(lo, 1.0)});
      continue;
    }
    if (!open(lo)) rows.sides.push_back({i, 1.0, lo, true, allowance(lo, 1.0)});
    if (!open(hi)) rows.sides.push_back({i, -1.0, hi, true, allowance(hi, 1.0)});
  }
  const Index r = C.rows();
  rows.C.resize(r, n);
  for (Index k = 0; k < r; ++k) {
    const double size = r > 0 ? C.row(k).cwiseAbs().maxCoeff() : 0.0;
    const double lo = lower[k], hi = upper[k];
    if (!std::isfinite(size) || std::isnan(lo) || std::isnan(hi))
      return fail(PriorityFailure::NUMERICAL, -1, SolverStatus::NUMERICAL_ERROR);
    if (size == 0.0) {
      // A row of zeros holds or fails whatever x is.
      if (lo > rows.tolerance * (1.0 + std::abs(lo)) || hi < -rows.tolerance * (1.0 + std::abs(hi)))
        return fail(PriorityFailure::ROWS_INFEASIBLE, -1, SolverStatus::INFEASIBLE);
      rows.C.row(k).setZero();
      continue;
    }
    rows.C.row(k) = C.row(k) / size;
    const double slo = lo / size, shi = hi / size;
    if (std::isfinite(slo) && std::isfinite(shi) && slo >= shi) {
      if (slo - shi > rows.tolerance * (1.0 + std::abs(slo)))
        return fail(PriorityFailure::ROWS_INFEASIBLE, -1, SolverStatus::INFEASIBLE);
      rows.equalities.push_back({k, 0.5 * (slo + shi), false, allowance(lo, size)});
      continue;
    }
    if (std::isfinite(slo)) rows.sides.push_back({k, 1.0, slo, false, allowance(lo, size)});
    if (std::isfinite(shi)) rows.sides.push_back({k, -1.0, shi, false, allowance(hi, size)});
  }
  return true;
}

// --- Levels -------------------------------------------------------------

void PriorityQpSolver::Impl::plan_levels() {
  specs.clear();
  members.clear();
  const auto &list = *objectives;
  for (std::size_t begin = 0; begin < list.size();) {
    std::size_t end = begin;
    while (end < list.size() && list[end].level == list[begin].level) ++end;
    // Scaled objectives first, the least-error ones on what they leave.
    for (const bool scaled : {true, false}) {
      LevelSpec spec;
      spec.level = list[begin].level;
      spec.scaled = scaled;
      spec.first = members.size();
      for (std::size_t i = begin; i < end; ++i) {
        const bool is_scaled = list[i].mode != TaskSolveMode::MIN_ERROR;
        if (is_scaled != scaled) continue;
        members.push_back(&list[i]);
        spec.elastic = spec.elastic || list[i].mode == TaskSolveMode::SCALE_ELASTIC;
        spec.may_fall_back = spec.may_fall_back && list[i].allow_min_error_fallback;
      }
      spec.last = members.size();
      if (spec.last > spec.first) specs.push_back(spec);
    }
    begin = end;
  }
}

LevelBasis &PriorityQpSolver::Impl::next_level() {
  if (work.size() <= used) work.push_back(std::make_unique<LevelBasis>());
  LevelBasis &w = *work[used];
  w.m = m;
  w.rank = 0;
  return w;
}

void PriorityQpSolver::Impl::assemble(const LevelSpec &spec, LevelBasis &w) {
  // Rows of the level's objectives that carry weight and an entry; each
  // weighted by the square root of its least-squares weight.
  Index count = 0;
  for (std::size_t i = spec.first; i < spec.last; ++i) {
    const PriorityObjective &o = *members[i];
    const MatrixXd &J = *o.jacobian;
    for (Index r = 0; r < J.rows(); ++r)
      if ((o.row_weight == nullptr || (*o.row_weight)[r] > 0.0) && J.row(r).cwiseAbs().maxCoeff() > 0.0)
        ++count;
  }
  w.At.resize(n, count);
  w.gap.resize(count);
  w.scaled_gap.resize(spec.scaled ? count : 0);
  w.selected.resize(count);
  w.selection = true;
  Index c = 0;
  for (std::size_t i = spec.first; i < spec.last; ++i) {
    const PriorityObjective &o = *members[i];
    const MatrixXd &J = *o.jacobian;
    for (Index r = 0; r < J.rows(); ++r) {
      const double weight = o.row_weight == nullptr ? 1.0 : (*o.row_weight)[r];
      if (!(weight > 0.0)) continue;
      Index entries = 0, column = -1;
      for (Index j = 0; j < n; ++j)
        if (J(r, j) != 0.0) {
          ++entries;
          column = j;
        }
      if (entries == 0) continue;
      const double root = weight == 1.0 ? 1.0 : std::sqrt(weight);
      w.At.col(c) = root * J.row(r).transpose();
      const double goal = (*o.goal)[r];
      w.gap[c] = root * (at_rest ? goal : goal - J.row(r).dot(y));
      if (spec.scaled) w.scaled_gap[c] = root * (goal - (o.offset ? (*o.offset)[r] : 0.0));
      w.selected[c] = entries == 1 ? static_cast<int>(column) : -1;
      w.selection = w.selection && entries == 1;
      ++c;
    }
  }
}

void PriorityQpSolver::Impl::project_above(LevelBasis &w, std::size_t k) {
  for (std::size_t j = 0; j < k; ++j) {
    const LevelBasis &above = *work[j];
    if (j == 0 && w.selection && w.At.cols() >= 8)
      above.reflect_selection(w.At, w.selected, scratch);
    else
      above.reflect(true, w.At.data() + (n - above.m), above.m, w.At.cols(), n, scratch);
  }
}

void PriorityQpSolver::Impl::lift(std::size_t k, double *data, Index cols) {
  for (std::size_t j = k; j-- > 0;) {
    const LevelBasis &above = *work[j];
    above.reflect(false, data + (n - above.m), above.m, cols, n, scratch);
  }
}

void PriorityQpSolver::Impl::form_bases(LevelBasis &w, std::size_t k) {
  const Index rank = w.rank, p = w.m - w.rank;
  Zn.setZero(n, p);
  Zn.bottomRows(p).setIdentity();
  w.reflect(false, Zn.data() + (n - w.m), w.m, p, n, scratch);
  lift(k, Zn.data(), p);
  ZVr.setZero(n, rank);
  ZVr.bottomRows(w.m) = w.Vr;
  lift(k, ZVr.data(), rank);
}

bool PriorityQpSolver::Impl::accept(const VectorXd &x) {
  if (!x.allFinite() || !rows.holds(x, values)) return false;
  y = x;
  at_rest = false;
  return true;
}


// --- One QP statement, with its proximal passes ---------------------------

// The level's QP on x = base + D v: v's first `fixed` entries are the
// level's own coordinates, the `free` ones after them its null directions,
// re-centred on the last answer from pass to pass. `target` holds the aim
// of the fixed entries (and the centre of the free ones). With
// stop_on_scale the passes end once v[0] stops growing, else once the
// fixed entries settle. `lifted` receives x.
QpStatus PriorityQpSolver::Impl::run_passes(Index fixed, Index free, bool stop_on_scale) {
  double previous = -std::numeric_limits<double>::infinity();
  for (int pass = 0; pass < (free > 0 ? kPasses : 1); ++pass) {
    const QpStatus status = qp.solve(rows, base, D, target, E, e, settings->max_iterations,
                                     outcome.iterations, v);
    if (status != QpStatus::OPTIMAL) {
      if (pass == 0) return status;
      v = last_v;  // the previous pass stands
      break;
    }
    const bool settled =
        stop_on_scale ? !(v[0] > previous + 1e-12) || v[0] >= 1.0 - 1e-12
                      : pass > 0 && (v.head(fixed) - last_v.head(fixed)).norm() <=
                                        1e-10 * (1.0 + v.head(fixed).norm());
    previous = v[0];
    last_v = v;
    if (settled) break;
    target.tail(free) = v.tail(free);
  }
  lifted = base;
  lifted.noalias() += D * v;
  return QpStatus::OPTIMAL;
}

// MIN_ERROR: min |A Z z - gap|^2 + damping, in the coordinates sqrt(h) w of
// the range and the cheap null directions. With a progress row (SCALE_ELASTIC)
// the answer keeps at least the given progress along the scaled direction.
QpStatus PriorityQpSolver::Impl::min_error_qp(const LevelBasis &w, bool progress,
                                              double scale) {
  const Index rank = w.rank, p = w.m - w.rank;
  const double top = rank > 0 ? w.h.maxCoeff() : 1.0;
  const double null_scale = 1.0 / std::sqrt(kNullWeight * top);
  D.resize(n, rank + p);
  for (Index j = 0; j < rank; ++j) D.col(j) = ZVr.col(j) / std::sqrt(w.h[j]);
  D.rightCols(p) = Zn * null_scale;
  target.resize(rank + p);
  target.head(rank) = w.w.cwiseProduct(w.h.cwiseSqrt());
  target.tail(p).setZero();
  E.setZero(0, rank + p);
  e.resize(0);
  if (progress) {
    // sum sigma^2 w_s (w - w_0) >= scale sum sigma^2 w_s^2, w_0 = w - w_s:
    // the progress the scaled answer made along its direction.
    VectorXd &row = scratch_row;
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
      E.setZero(1, rank + p);
      E.row(0).head(rank) = row.transpose() / norm;
      e.resize(1);
      e[0] = -bound / norm;
    }
  }
  base = y;
  return run_passes(rank, p, false);
}

// Scaled: x = base + s a + Zn u with base the answer at s = 0; the largest
// s, then the smallest motion at it. Returns the scale through `scale`.
QpStatus PriorityQpSolver::Impl::scaled_qp(const LevelBasis &w, double &scale) {
  const Index p = w.m - w.rank;
  direction.noalias() = ZVr * w.w_scaled;
  base = y;
  base.noalias() += ZVr * (w.w - w.w_scaled);
  const double length = direction.norm();
  E.resize(0, p);
  e.resize(0);
  if (!(length > 1e-14 * (1.0 + base.norm()))) {
    // Nothing to scale: the target does not move with s.
    D = Zn;
    target.setZero(p);
    scale = 1.0;
    return run_passes(0, p, false);
  }
  // The largest scale, u almost free: moving it by the full step's length
  // costs kNullWeight.
  const double null_scale = length / std::sqrt(kNullWeight);
  D.resize(n, 1 + p);
  D.col(0) = direction;
  D.rightCols(p) = Zn * null_scale;
  target.setZero(1 + p);
  target[0] = kScaleAim;
  E.setZero(2, 1 + p);
  E(0, 0) = 1.0;   // s >= 0
  E(1, 0) = -1.0;  // s <= 1
  e.resize(2);
  e << 0.0, 1.0;
  const QpStatus status = run_passes(1, p, true);
  if (status != QpStatus::OPTIMAL) return status;
  scale = std::clamp(v[0], 0.0, 1.0);
  if (scale <= kCollapsedScale) return QpStatus::OPTIMAL;
  // The smallest motion at that scale: s = |a| v0 / |a|, u itself.
  scale_answer = lifted;
  D.col(0) = direction / length;
  D.rightCols(p) = Zn;
  target.setZero(1 + p);
  e << -scale * length * (1.0 - 1e-10), length;
  if (qp.solve(rows, base, D, target, E, e, settings->max_iterations, outcome.iterations, v) ==
      QpStatus::OPTIMAL) {
    lifted = base;
    lifted.noalias() += D * v;
    scale = std::clamp(v[0] / length, 0.0, 1.0);
  } else {
    lifted = scale_answer;
  }
  return QpStatus::OPTIMAL;
}

// --- A level --------------------------------------------------------------

bool PriorityQpSolver::Impl::solve_level(const LevelSpec &spec) {
  const std::size_t k = used;
  LevelBasis &w = next_level();
  assemble(spec, w);
  ++used;
  const bool objectives_level = spec.kind == LevelKind::OBJECTIVES;
  if (w.At.cols() == 0 || m == 0) {
    // Nothing to move, or nothing to move with: the level keeps what the
    // levels above give it.
    const bool met = w.gap.norm() <= 1e-12 * (1.0 + w.gap.size());
    report(spec, spec.scaled ? (met ? 1.0 : 0.0) : 1.0, members[spec.first]->mode, false);
    return true;
  }
  project_above(w, k);
  const DampingRule rule =
      objectives_level ? DampingRule{settings->damping_threshold, settings->damping} : DampingRule{};
  double condition = 1.0;
  if (!w.decompose_fast(rule, condition)) condition = w.decompose(rule, spec.scaled);
  if (objectives_level)
    outcome.condition_number = std::max(outcome.condition_number, condition);

  // The closed-form step, when it keeps every row.
  lifted.setZero(n);
  lifted.tail(m) = w.z;
  lift(k, lifted.data(), 1);
  lifted += y;
  if (accept(lifted)) {
    ++outcome.iterations;
    report(spec, spec.scaled ? w.delivered_fraction() : 1.0, members[spec.first]->mode, false);
    m -= w.rank;
    return true;
  }
  if (!w.spectral) w.decompose(rule, spec.scaled);
  form_bases(w, k);
  const QpStatus status = spec.scaled ? solve_scaled_level(w, spec) : min_error_qp(w, false, 0.0);
  if (outcome.failure != PriorityFailure::NONE) return false;
  if (status != QpStatus::OPTIMAL) return fail_qp(status, spec.level);
  if (!spec.scaled) report(spec, 1.0, TaskSolveMode::MIN_ERROR, false);
  if (!accept(lifted)) return fail(PriorityFailure::NUMERICAL, spec.level, SolverStatus::NUMERICAL_ERROR);
  m -= w.rank;
  return true;
}

QpStatus PriorityQpSolver::Impl::solve_scaled_level(const LevelBasis &w, const LevelSpec &spec) {
  double scale = 0.0;
  QpStatus status = scaled_qp(w, scale);
  const bool collapsed = status == QpStatus::OPTIMAL && scale <= kCollapsedScale &&
                         settings->fallback_on_collapse;
  if (status == QpStatus::INFEASIBLE || (collapsed && spec.may_fall_back)) {
    // No scale keeps the rows, or none worth the name: the least error.
    if (!spec.may_fall_back) {
      fail(PriorityFailure::LEVEL_INFEASIBLE, spec.level, SolverStatus::INFEASIBLE);
      return status;
    }
    status = min_error_qp(w, false, 0.0);
    report(spec, -1.0, TaskSolveMode::MIN_ERROR, true);
    return status;
  }
  if (status != QpStatus::OPTIMAL) return status;
  const double reached = scale * w.delivered_fraction();
  if (spec.elastic && scale < 1.0 - 1e-9) {
    // SCALE_ELASTIC: the least error that keeps the scaled progress.
    scale_answer = lifted;
    if (min_error_qp(w, true, scale) != QpStatus::OPTIMAL) lifted = scale_answer;
  }
  report(spec, reached, TaskSolveMode::SCALE, false);
  return QpStatus::OPTIMAL;
}

// --- Equalities, start point, rest ---------------------------------------

void PriorityQpSolver::Impl::free_coordinates(const VectorXd &x, VectorXd &out) {
  out = x;
  for (std::size_t j = 0; j < used; ++j) {
    const LevelBasis &level = *work[j];
    level.reflect(true, out.data() + (n - level.m), level.m, 1, n, scratch);
  }
}

bool PriorityQpSolver::Impl::find_start() {
  if (rows.holds(y, values)) return true;
  // The point nearest to rest that keeps every row.
  D.setIdentity(n, n);
  target.setZero(n);
  E.resize(0, n);
  e.resize(0);
  base = y;
  const QpStatus status =
      qp.solve(rows, base, D, target, E, e, settings->max_iterations, outcome.iterations, v);
  if (status == QpStatus::INFEASIBLE && qp.equalities_contradict())
    return fail(PriorityFailure::EQUALITIES_CONTRADICT, -1, SolverStatus::INFEASIBLE);
  if (status != QpStatus::OPTIMAL) return fail_qp(status, -1);
  lifted = base + v;
  if (!accept(lifted)) return fail(PriorityFailure::ROWS_INFEASIBLE, -1, SolverStatus::INFEASIBLE);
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
  LevelSpec spec;
  spec.kind = LevelKind::REST;
  spec.first = members.size();
  members.push_back(&rest_objective);
  spec.last = members.size();
  return solve_level(spec);
}

void PriorityQpSolver::Impl::report(const LevelSpec &spec, double scale, TaskSolveMode mode,
                                    bool fallback) {
  if (spec.kind != LevelKind::OBJECTIVES) return;
  for (std::size_t i = spec.first; i < spec.last; ++i) {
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
  if (ok) ok = s.find_start();
  for (std::size_t i = 0; ok && i < s.specs.size(); ++i) ok = s.solve_level(s.specs[i]);
  if (ok) ok = s.solve_rest();
  if (!ok) {
    x.setZero(s.n);
    for (ObjectiveOutcome &out : outcomes) out.scale = 0.0;
    return s.outcome;
  }
  // The box holds to the tolerance; an answer must keep it exactly.
  x = s.y;
  for (const Side &side : s.rows.sides)
    if (side.box)
      x[side.row] = side.sign > 0.0 ? std::max(x[side.row], side.bound)
                                    : std::min(x[side.row], side.bound);
  for (const priority::Equality &held : s.rows.equalities)
    if (held.box) x[held.row] = held.value;
  s.clear_untouched(x);
  return s.outcome;
}

}  // namespace kivarno
