// Accepting a level's answer: an answer is accepted where it keeps every
// row once clamped to the box; a QP answer that misses a side by its
// stopping test's rounding is mended (polished) first. What no mend brings
// inside the rows is retried as least error, or the level keeps the point
// it started from; a scaled level whose mend took its scale away falls
// back to least error.

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/shared/priority_engine.hpp"

namespace kivarno::priority {

namespace {

// Row `row` of the box (box) or of C, in the coordinates of `basis`.
void row_in_basis(const RowSet &rows, bool box, Index row, const MatrixXd &basis,
                  Eigen::Ref<Eigen::RowVectorXd, 0, Eigen::InnerStride<>> out) {
  if (box)
    out = basis.row(row);
  else
    out.noalias() = rows.C.row(row) * basis;
}

}  // namespace

// An answer keeps the box exactly (it holds to the tolerance; see solve's
// end): the rows are judged, and the levels below start, at the point the
// box takes it to, since a joint pulled back onto its bound moves the rows
// it is in. With `closed_form`, an answer the box would pull back by more
// than the rounding is refused: the pull moves the levels above, which a
// QP and its mend avoid.
bool Acceptance::accept(const SolveContext &cx, const VectorXd &x, Reached &reached,
                        bool closed_form) {
  const RowSet &rows = cx.rows();
  if (!x.allFinite() || !rows.holds(x, values_)) return false;
  boxed_ = x;
  cx.prepared.keep_box(boxed_);
  if (boxed_ != x) {
    if (closed_form)
      for (Index i = 0; i < x.size(); ++i)
        if (std::abs(boxed_[i] - x[i]) >
            kInsideShare * rows.tolerance * (1.0 + std::abs(boxed_[i])))
          return false;
    if (!rows.holds(boxed_, values_)) return false;
  }
  reached.y = boxed_;
  reached.at_rest = false;
  return true;
}

// Whether x misses a side or strays from a held value: what polish mends
// (C x is left in values_).
bool Acceptance::needs_mend(const SolveContext &cx, const VectorXd &x) {
  const RowSet &rows = cx.rows();
  rows.holds(x, values_);
  for (const Side &side : rows.sides)
    if (side.sign * (rows.value(side, values_, x) - side.bound) < 0.0) return true;
  for (const std::vector<Equality> *list : {&rows.equalities, &rows.level_equalities})
    for (const Equality &held : *list) {
      const double at = held.box ? x[held.row] : values_[held.row];
      if (std::abs(at - held.value) > kHeldStrayShare * held.allowance) return true;
    }
  return false;
}

// A QP answer meets its rows to the method's stopping test, which is
// absolute in the QP's scaled variables: where those are far from the
// joints' own scale, a side can end visibly short. The smallest move within
// `basis` (orthonormal columns, the level's free directions) that puts the
// sides it misses just inside their bounds and held rows on their values,
// and keeps the sides it rests on where they are, mends that.
void Acceptance::polish(const SolveContext &cx, VectorXd &x, const MatrixXd &basis,
                        Polish &work) {
  const RowSet &rows = cx.rows();
  for (Polish::Round &round : work.rounds) {
    if (!needs_mend(cx, x)) return;
    // The short sides, then those at rest.
    work.rows.clear();
    work.resting.clear();
    for (std::size_t i = 0; i < rows.sides.size(); ++i) {
      const Side &side = rows.sides[i];
      const double slack = side.sign * (rows.value(side, values_, x) - side.bound);
      if (slack < 0.0)
        work.rows.push_back(i);
      else if (slack < side.allowance)
        work.resting.push_back(i);
    }
    work.rows.insert(work.rows.end(), work.resting.begin(), work.resting.end());
    // The general rows held as a level of their own are not stated: every
    // basis a polish moves along lies in their null space (the levels move
    // in it), where their rows are the reflections' rounding, so they would
    // only widen the decomposition.
    work.held.assign(rows.equalities.begin(), rows.equalities.end());
    // Short sides to just inside their bound (those at rest held), held
    // rows to their value.
    const Index sides = static_cast<Index>(work.rows.size());
    const Index k = sides + static_cast<Index>(work.held.size());
    round.matrix.resize(k, basis.cols());
    round.rhs.resize(k);
    for (Index r = 0; r < sides; ++r) {
      const Side &side = rows.sides[work.rows[static_cast<std::size_t>(r)]];
      row_in_basis(rows, side.box, side.row, basis, round.matrix.row(r));
      const double slack = side.sign * (rows.value(side, values_, x) - side.bound);
      round.rhs[r] = slack < 0.0 ? side.sign * (kInsideShare * side.allowance - slack) : 0.0;
    }
    for (Index r = sides; r < k; ++r) {
      const Equality &held = work.held[static_cast<std::size_t>(r - sides)];
      row_in_basis(rows, held.box, held.row, basis, round.matrix.row(r));
      round.rhs[r] = held.value - (held.box ? x[held.row] : values_[held.row]);
    }
    // Rows that contradict each other are solved as far as they are
    // independent; what the step leaves short is then judged by accept().
    if (!round.solve.solve(round.matrix, round.rhs, std::numeric_limits<double>::infinity(),
                           round.solution))
      return;
    work.step.noalias() = basis * round.solution;
    if (!work.step.allFinite()) return;
    x += work.step;
  }
}

bool Acceptance::polish_and_accept(const SolveContext &cx, VectorXd &x, const MatrixXd &basis,
                                   Polish &work, Reached &reached) {
  polish(cx, x, basis, work);
  return accept(cx, x, reached);
}

// The mend prefers the null directions (the range ones weigh a thousand
// times more): they leave the level's own objective as it is. A scaled
// level is first mended along its scaled direction and the null directions
// only, so that its step keeps the direction of its goal (the mend then
// lowers its scale, as reported); where a side its direction barely moves
// needs the range, a step across it would turn the task off its goal for a
// miss of a micrometre.
bool Acceptance::mend_and_accept(const SolveContext &cx, LevelStack &stack, LevelWork &lw,
                                 const LevelPlan &plan, LevelAnswer &answer, Reached &reached) {
  VectorXd &lifted = answer.lifted;
  const Index n = lifted.size();
  const double length = answer.direction.norm();
  if (plan.scaled && !plan.elastic && !cx.reports.reported(plan).fallback && length > 0.0) {
    lw.unmended = lifted;
    lw.line_basis.resize(n, 1 + lw.Zn.cols());
    lw.line_basis << (kRangeMendWeight / length) * answer.direction, lw.Zn;
    polish(cx, lifted, lw.line_basis, lw.line_polish);
    if (accept(cx, lifted, reached)) return true;
    lifted = lw.unmended;
  }
  // Nothing to mend: polish would leave it as it is.
  if (!needs_mend(cx, lifted)) return accept(cx, lifted, reached);
  stack.lift_range(lw);
  lw.polish_basis.resize(n, lw.basis.m);
  lw.polish_basis << kRangeMendWeight * lw.ZVr, lw.Zn;
  return polish_and_accept(cx, lifted, lw.polish_basis, lw.polish, reached);
}

// A least-error answer the mend cannot bring inside the rows (the method's
// stopping test, in stretched null directions, can leave sides a few
// allowances short): solved again with the null directions priced higher.
bool Acceptance::retry_least_error(const SolveContext &cx, LevelStack &stack, LevelWork &lw,
                                   const LevelPlan &plan, LevelAnswer &answer,
                                   Reached &reached) {
  const bool least_error = !plan.scaled || cx.reports.reported(plan).fallback;
  if (!least_error || plan.elastic || lw.Zn.cols() == 0) return false;
  if (min_error_qp(cx, stack, lw, reached, answer, false, 0.0, kNullRetryPrice) !=
      QpStatus::OPTIMAL)
    return false;
  return mend_and_accept(cx, stack, lw, plan, answer, reached);
}

// A scaled level whose mend took its scale back to nothing, or past it
// against its goal (a row the mend had to meet moves the level's own
// joints), has collapsed: its least error, from where the level started.
bool Acceptance::fall_back_after_mend(const SolveContext &cx, LevelStack &stack, LevelWork &lw,
                                      const LevelPlan &plan, LevelAnswer &answer,
                                      Reached &reached) {
  reached.y = answer.start;
  const QpStatus status = min_error_qp(cx, stack, lw, reached, answer, false, 0.0);
  if (status != QpStatus::OPTIMAL) return cx.fail_qp(status, plan.level);
  cx.reports.report(plan, -1.0, true);
  return mend_and_accept(cx, stack, lw, plan, answer, reached) ||
         retry_least_error(cx, stack, lw, plan, answer, reached) ||
         keep_level_start(cx, plan, answer, reached);
}

// A level whose QP answer no mend brings inside the rows (a nearly
// degenerate vertex of them) keeps the point the levels above reached,
// which holds every row: they keep their optimum, and this level is
// reported as fallen back instead of failing the whole solve.
bool Acceptance::keep_level_start(const SolveContext &cx, const LevelPlan &plan,
                                  LevelAnswer &answer, Reached &reached) {
  reached.y = answer.start;
  answer.lifted = reached.y;
  if (!accept(cx, answer.lifted, reached))
    return cx.fail(PriorityFailure::NUMERICAL, plan.level);
  cx.reports.report(plan, -1.0, true);
  return true;
}

// The mend moves the answer a little, along the scaled direction too: the
// scale reported is the one the accepted step realises, base + s a + null
// motion with a the scaled direction (orthogonal to the null directions).
double Acceptance::report_realised_scale(const SolveContext &cx, const LevelWork &lw,
                                         const LevelPlan &plan, const LevelAnswer &answer,
                                         const Reached &reached) {
  constexpr double kNone = std::numeric_limits<double>::infinity();
  const ObjectiveOutcome &level = cx.reports.reported(plan);
  if (level.fallback || level.mode != TaskSolveMode::SCALE) return kNone;
  const double squared_length = answer.direction.squaredNorm();
  if (!(squared_length > 0.0)) return kNone;
  const double realised = answer.direction.dot(reached.y - answer.base) / squared_length;
  cx.reports.report(plan, std::clamp(realised, 0.0, 1.0) * lw.basis.delivered_fraction(),
                    false);
  // A direction at rounding level (a target that does not move with s)
  // measures no scale.
  const double floor = kDirectionRounding * (1.0 + answer.base.norm());
  return squared_length > floor * floor ? realised : kNone;
}

}  // namespace kivarno::priority
