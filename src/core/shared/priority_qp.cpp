// The prioritised QP engine's driver (see priority_qp.hpp): the rows
// prepared, the equality level, a start point inside every row, the
// objective levels in order, the rest objective.
//
// Level k works on x = y + Z z, y the point the levels above reached and Z
// an orthonormal basis of what they leave free (kept as reflections, see
// priority_level.hpp). Each level climbs a ladder until an answer holds:
// its closed-form damped step; where no scale reaches its target, that
// step as its least error; its QPs (priority_statement.cpp); their answer
// mended (priority_accept.cpp); the least error retried with dearer null
// directions; the point the level started from. A scaled level the mend
// collapses falls back to its least error.

#include "core/shared/priority_qp.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/shared/priority_engine.hpp"

namespace kivarno {

using Eigen::Index;
using Eigen::MatrixXd;
using Eigen::VectorXd;
using priority::Acceptance;
using priority::DampingRule;
using priority::Equality;
using priority::LevelAnswer;
using priority::LevelBasis;
using priority::LevelKind;
using priority::LevelPlan;
using priority::LevelReports;
using priority::LevelStack;
using priority::LevelWork;
using priority::Polish;
using priority::PreparedRows;
using priority::QpStatus;
using priority::Reached;
using priority::RowBuffers;
using priority::RowSet;
using priority::RowTally;
using priority::Side;
using priority::SolveContext;
using priority::Statement;
using priority::kCollapsedScale;
using priority::kElasticFullScale;
using priority::kRestMotion;
using priority::kUntouchedRounding;

namespace priority {

void LevelReports::begin(const std::vector<PriorityObjective> &objectives,
                         const std::vector<const PriorityObjective *> &members,
                         std::vector<ObjectiveOutcome> &outcomes) {
  objectives_ = &objectives;
  members_ = &members;
  outcomes_ = &outcomes;
}

std::size_t LevelReports::index(const PriorityObjective *objective) const {
  return static_cast<std::size_t>(objective - objectives_->data());
}

const ObjectiveOutcome &LevelReports::reported(const LevelPlan &plan) const {
  return (*outcomes_)[index((*members_)[plan.first])];
}

void LevelReports::report(const LevelPlan &plan, double scale, bool fallback) {
  if (plan.kind != LevelKind::OBJECTIVES) return;
  for (std::size_t i = plan.first; i < plan.last; ++i) {
    ObjectiveOutcome &out = (*outcomes_)[index((*members_)[i])];
    out.scale = scale;
    out.mode = fallback ? TaskSolveMode::MIN_ERROR : (*members_)[i]->mode;
    out.fallback = fallback;
  }
}

bool SolveContext::fail(PriorityFailure failure, int level) const {
  const bool numerical = failure == PriorityFailure::NUMERICAL ||
                         failure == PriorityFailure::ITERATION_LIMIT;
  outcome.status = numerical ? SolverStatus::NUMERICAL_ERROR : SolverStatus::INFEASIBLE;
  outcome.failure = failure;
  outcome.failed_level = level;
  return false;
}

bool SolveContext::fail_qp(QpStatus status, int level) const {
  switch (status) {
    case QpStatus::ITERATION_LIMIT:
      return fail(PriorityFailure::ITERATION_LIMIT, level);
    case QpStatus::INFEASIBLE:
      return fail(PriorityFailure::ROWS_INFEASIBLE, level);
    default:
      return fail(PriorityFailure::NUMERICAL, level);
  }
}

}  // namespace priority

// The buffers each step keeps between solves, and the ladder of a level.
struct PriorityQpSolver::Impl {
  PreparedRows prepared;
  RowBuffers row_buffers;
  std::vector<LevelPlan> plans;
  std::vector<const PriorityObjective *> members;
  LevelReports reports;
  LevelStack stack;
  RowTally tally;
  Reached reached;
  LevelAnswer answer;
  Acceptance acceptance;
  // The start point's statement and polish; what the levels leave free.
  Statement start;
  Polish start_polish;
  VectorXd free_part;
  // The rest objective's rows.
  PriorityObjective rest_objective;
  MatrixXd rest_jacobian;
  VectorXd rest_goal;

  bool solve_equalities(const SolveContext &cx);
  bool find_start(const SolveContext &cx);
  bool solve_level(const SolveContext &cx, const LevelPlan &plan);
  bool keep_level(const SolveContext &cx, LevelBasis &w, const LevelPlan &plan);
  QpStatus solve_scaled_level(const SolveContext &cx, LevelWork &lw, const LevelPlan &plan);
  bool least_error_from_the_start(const LevelPlan &plan) const;
  bool keep_level_after_lost_qp(const SolveContext &cx, LevelWork &lw, const LevelPlan &plan);
  bool solve_rest(const SolveContext &cx);
  void clear_untouched(const SolveContext &cx, const std::vector<PriorityObjective> &objectives,
                       VectorXd &x) const;
};

PriorityQpSolver::PriorityQpSolver() : impl_(std::make_unique<Impl>()) {}
PriorityQpSolver::~PriorityQpSolver() = default;
PriorityQpSolver::PriorityQpSolver(PriorityQpSolver &&) noexcept = default;
PriorityQpSolver &PriorityQpSolver::operator=(PriorityQpSolver &&) noexcept = default;

// A level with no rows, or nothing left to move with: it keeps what the
// levels above give it, which meets a scaled target at some scale or not.
bool PriorityQpSolver::Impl::keep_level(const SolveContext &cx, LevelBasis &w,
                                        const LevelPlan &plan) {
  if (!plan.scaled) {
    reports.report(plan, 1.0, false);
    return true;
  }
  w.rank = 0;
  w.spectral = true;
  w.gamma.resize(0);
  w.scaled_gamma.resize(0);
  // Without exact targets the level scales what it can reach: nothing, so
  // all of it.
  double lowest = 0.0, highest = 1.0;
  if (reachable_scales(cx, w, lowest, highest)) {
    reports.report(plan, highest, false);
    return true;
  }
  if (plan.elastic) {
    reports.report(plan, 0.0, false);
    return true;
  }
  if (!plan.may_fall_back) return cx.fail(PriorityFailure::LEVEL_INFEASIBLE, plan.level);
  reports.report(plan, -1.0, true);
  return true;
}

bool PriorityQpSolver::Impl::solve_level(const SolveContext &cx, const LevelPlan &plan) {
  const PrioritySettings &settings = cx.settings;
  const std::size_t k = stack.used();
  Index &m = reached.m;
  LevelWork &lw = stack.push(m);
  LevelBasis &w = lw.basis;
  assemble(plan, members, plan.scaled && settings.exact_scaled_targets, reached, tally, w);
  const bool objectives_level = plan.kind == LevelKind::OBJECTIVES;
  if (w.At.cols() == 0 || m == 0) return keep_level(cx, w, plan);
  const DampingRule rule = objectives_level
                               ? DampingRule{settings.damping_threshold, settings.damping}
                               : DampingRule{};
  double condition = 1.0;
  double *estimate = objectives_level && settings.estimate_condition ? &condition : nullptr;
  // A level in the complement form leaves its rows where they are until a
  // QP needs them.
  bool projected = false;
  const auto project = [&] {
    if (!projected) stack.project_above(w, k);
    projected = true;
  };
  // (A scaled level with exact targets must know its reach: not here.)
  const bool fast = !(plan.scaled && settings.exact_scaled_targets) &&
                    stack.complement_gram(lw, k, m) &&
                    decompose_complement(lw, m, rule, estimate);
  if (!fast) {
    project();
    if (!w.decompose_fast(rule, estimate)) condition = w.decompose(rule, plan.scaled);
  }
  if (objectives_level)
    cx.outcome.condition_number = std::max(cx.outcome.condition_number, condition);

  // The closed-form step, when it keeps every row.
  VectorXd &lifted = answer.lifted;
  const Index n = reached.y.size();
  lifted.setZero(n);
  lifted.tail(m) = w.z;
  stack.lift(k, lifted.data(), 1);
  lifted += reached.y;
  const bool reached_target = !plan.scaled || reaches_target_at_full_scale(cx, lw);
  if (reached_target && acceptance.accept(cx, lifted, reached, true)) {
    ++cx.outcome.iterations;
    reports.report(plan, plan.scaled ? w.delivered_fraction() : 1.0, false);
    m -= w.rank;
    return true;
  }
  project();
  if (w.gram_deferred()) {
    form_complement_gram(lw, m);
    if (!w.factor_gram()) w.decompose(rule, plan.scaled);
  }
  double lowest = 0.0, highest = 1.0;
  if (!reached_target && !reachable_scales(cx, w, lowest, highest) && plan.may_fall_back &&
      !plan.elastic && acceptance.accept(cx, lifted, reached, true)) {
    // No scale reaches the target, and the least error (the closed-form
    // step, the MIN_ERROR fallback's optimum) keeps every row: no QP needed.
    ++cx.outcome.iterations;
    reports.report(plan, -1.0, true);
    m -= w.rank;
    return true;
  }
  // A well-conditioned undamped level states its QPs from the Cholesky
  // factor; the others, and SCALE_ELASTIC's progress row, need the
  // spectral form.
  if (!w.spectral && (plan.elastic || !w.cholesky_coordinates)) w.decompose(rule, plan.scaled);
  stack.form_bases(lw, k);
  const QpStatus status = plan.scaled
                              ? solve_scaled_level(cx, lw, plan)
                              : min_error_qp(cx, stack, lw, reached, answer, false, 0.0);
  if (cx.outcome.failure != PriorityFailure::NONE) return false;
  if (status == QpStatus::INFEASIBLE && least_error_from_the_start(plan))
    return keep_level_after_lost_qp(cx, lw, plan);
  if (status != QpStatus::OPTIMAL) return cx.fail_qp(status, plan.level);
  if (!plan.scaled) reports.report(plan, 1.0, false);
  answer.start = reached.y;
  const bool mended = acceptance.mend_and_accept(cx, stack, lw, plan, answer, reached) ||
                      acceptance.retry_least_error(cx, stack, lw, plan, answer, reached);
  if (!mended && !acceptance.keep_level_start(cx, plan, answer, reached)) return false;
  if (mended && plan.scaled && !plan.elastic &&
      acceptance.report_realised_scale(cx, lw, plan, answer, reached) <= kCollapsedScale &&
      plan.may_fall_back && settings.fallback_on_collapse &&
      !acceptance.fall_back_after_mend(cx, stack, lw, plan, answer, reached))
    return false;
  m -= w.rank;
  return true;
}

bool PriorityQpSolver::Impl::least_error_from_the_start(const LevelPlan &plan) const {
  return !plan.elastic && (!plan.scaled || reports.reported(plan).fallback);
}

// A least-error QP starts where the levels above left the answer, which
// holds every row: its set is not empty. The method can still lose its way
// at a degenerate vertex (more sides at rest than the level has
// coordinates, nearly dependent), and the solve must not then call a
// feasible problem infeasible. Solved again with the null directions
// priced higher, else the level keeps its start, reported as fallen back.
bool PriorityQpSolver::Impl::keep_level_after_lost_qp(const SolveContext &cx, LevelWork &lw,
                                                      const LevelPlan &plan) {
  if (!plan.scaled) reports.report(plan, 1.0, false);
  answer.start = reached.y;
  if (!acceptance.retry_least_error(cx, stack, lw, plan, answer, reached) &&
      !acceptance.keep_level_start(cx, plan, answer, reached))
    return false;
  reached.m -= lw.basis.rank;
  return true;
}

QpStatus PriorityQpSolver::Impl::solve_scaled_level(const SolveContext &cx, LevelWork &lw,
                                                    const LevelPlan &plan) {
  const LevelBasis &w = lw.basis;
  double scale = 0.0;
  QpStatus status = scaled_qp(cx, lw, reached, answer, scale);
  // A priced scale counts: a level whose every share of scale costs motion
  // out of all proportion has collapsed as surely as one with none.
  const bool collapsed = status == QpStatus::OPTIMAL && scale <= kCollapsedScale &&
                         cx.settings.fallback_on_collapse;
  if (status == QpStatus::INFEASIBLE && plan.elastic) {
    // SCALE_ELASTIC with no scale at all: its least error, as its own mode.
    status = min_error_qp(cx, stack, lw, reached, answer, false, 0.0);
    reports.report(plan, 0.0, false);
    return status;
  }
  if (status == QpStatus::INFEASIBLE || (collapsed && plan.may_fall_back)) {
    // No scale keeps the rows, or none worth the name: the least error.
    if (!plan.may_fall_back) {
      cx.fail(PriorityFailure::LEVEL_INFEASIBLE, plan.level);
      return status;
    }
    status = min_error_qp(cx, stack, lw, reached, answer, false, 0.0);
    reports.report(plan, -1.0, true);
    return status;
  }
  if (status != QpStatus::OPTIMAL) return status;
  const double delivered = scale * w.delivered_fraction();
  if (plan.elastic && scale < 1.0 - kElasticFullScale) {
    // SCALE_ELASTIC: the least error that keeps the scaled progress.
    answer.saved = answer.lifted;
    if (min_error_qp(cx, stack, lw, reached, answer, true, scale) != QpStatus::OPTIMAL)
      answer.lifted = answer.saved;
  }
  reports.report(plan, delivered, false);
  return QpStatus::OPTIMAL;
}

// General rows held at one value (contacts, for one) come first, as a level
// solved exactly: the objective levels then move in their null space, and
// damping sees each task as the equalities leave it.
bool PriorityQpSolver::Impl::solve_equalities(const SolveContext &cx) {
  LevelBasis &w = stack.push(reached.m).basis;
  const RowSet &rows = cx.rows();
  const std::vector<Equality> &held = rows.level_equalities;
  const Index count = static_cast<Index>(held.size());
  w.At.resize(rows.n, count);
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
    const Equality &row = held[static_cast<std::size_t>(c)];
    if (!(std::abs(w.At.col(c).dot(w.z) - row.value) <= row.allowance))
      return cx.fail(PriorityFailure::EQUALITIES_CONTRADICT, -1);
  }
  reached.y = w.z;
  reached.at_rest = false;
  reached.m -= w.rank;
  return true;
}

bool PriorityQpSolver::Impl::find_start(const SolveContext &cx) {
  if (cx.rows().holds(reached.y, answer.values)) return true;
  // The point nearest to rest that keeps every row, in what the held rows
  // leave free.
  const Index n = reached.y.size(), m = reached.m;
  Statement &st = start;
  st.D.setZero(n, m);
  st.D.bottomRows(m).setIdentity();
  stack.lift(stack.used(), st.D.data(), m);
  stack.free_coordinates(reached.y, free_part);
  st.target = -free_part.tail(m);
  st.E.resize(0, m);
  st.e.resize(0);
  answer.base = reached.y;
  const QpStatus status = st.qp.solve(cx.rows(), answer.base, st.D, st.target, st.E, st.e,
                                      cx.settings.max_iterations, cx.outcome.iterations, st.v);
  if (status == QpStatus::INFEASIBLE && st.qp.equalities_contradict())
    return cx.fail(PriorityFailure::EQUALITIES_CONTRADICT, -1);
  if (status != QpStatus::OPTIMAL) return cx.fail_qp(status, -1);
  answer.lifted = answer.base;
  answer.lifted.noalias() += st.D * st.v;
  if (!acceptance.polish_and_accept(cx, answer.lifted, st.D, start_polish, reached))
    return cx.fail(PriorityFailure::ROWS_INFEASIBLE, -1);
  return true;
}

bool PriorityQpSolver::Impl::solve_rest(const SolveContext &cx) {
  if (reached.m == 0) return true;
  const Index n = reached.y.size();
  const VectorXd *metric = cx.settings.rest_metric, *reference = cx.settings.rest_reference;
  if (!cx.settings.always_rest && metric == nullptr && reference == nullptr) {
    // Only where the levels left a motion along what they leave free.
    stack.free_coordinates(reached.y, free_part);
    if (free_part.tail(reached.m).norm() <= kRestMotion * (1.0 + reached.y.norm())) return true;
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
  return solve_level(cx, plan);
}

// A variable that no objective and no general row touches belongs at rest
// (the smallest motion); the reflections leave it there only to their
// rounding.
void PriorityQpSolver::Impl::clear_untouched(const SolveContext &cx,
                                             const std::vector<PriorityObjective> &objectives,
                                             VectorXd &x) const {
  const RowSet &rows = cx.rows();
  const double rounding = kUntouchedRounding * (1.0 + x.cwiseAbs().maxCoeff());
  for (Index j = 0; j < x.size(); ++j) {
    if (x[j] == 0.0 || std::abs(x[j]) > rounding) continue;  // a real motion stays
    if (rows.C.rows() > 0 && rows.C.col(j).cwiseAbs().maxCoeff() > 0.0) continue;
    bool touched = false;
    for (const PriorityObjective &objective : objectives)
      touched = touched || (objective.jacobian->rows() > 0 &&
                            objective.jacobian->col(j).cwiseAbs().maxCoeff() > 0.0);
    if (touched) continue;
    bool rest_admitted = true;
    for (const Side &side : rows.sides)
      if (side.box && side.row == j && side.sign * (0.0 - side.bound) < 0.0) rest_admitted = false;
    if (rest_admitted) x[j] = 0.0;
  }
}

PriorityOutcome PriorityQpSolver::solve(const std::vector<PriorityObjective> &objectives,
                                        const VectorRef &box_lower, const VectorRef &box_upper,
                                        const MatrixRef &C, const VectorRef &lower,
                                        const VectorRef &upper, const PrioritySettings &settings,
                                        VectorXd &x, std::vector<ObjectiveOutcome> &outcomes) {
  Impl &s = *impl_;
  PriorityOutcome outcome;
  const SolveContext cx{settings, s.prepared, outcome, s.reports};
  const Index n = box_lower.size();
  s.reached.y.setZero(n);
  s.reached.at_rest = true;
  s.reached.m = n;
  s.stack.begin(n);
  outcomes.assign(objectives.size(), ObjectiveOutcome{});
  for (std::size_t i = 0; i < objectives.size(); ++i) outcomes[i].mode = objectives[i].mode;

  const PriorityFailure failure =
      prepare_rows(settings, box_lower, box_upper, C, lower, upper, s.prepared, s.row_buffers);
  bool ok = failure == PriorityFailure::NONE || cx.fail(failure, -1);
  if (ok) plan_levels(objectives, s.plans, s.members);
  s.reports.begin(objectives, s.members, outcomes);
  if (ok && !s.prepared.rows.level_equalities.empty()) ok = s.solve_equalities(cx);
  if (ok) ok = s.find_start(cx);
  for (std::size_t i = 0; ok && i < s.plans.size(); ++i) ok = s.solve_level(cx, s.plans[i]);
  if (ok) ok = s.solve_rest(cx);
  if (!ok) {
    x.setZero(n);
    for (ObjectiveOutcome &out : outcomes) out.scale = 0.0;
    return outcome;
  }
  x = s.reached.y;
  s.prepared.keep_box(x);
  s.clear_untouched(cx, objectives, x);
  return outcome;
}

}  // namespace kivarno
