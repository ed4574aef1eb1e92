#include "velocity_qp/priority_loop.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include <Eigen/QR>

#include "velocity_qp/damped_pseudo_inverse.hpp"

namespace kivarno::velocity_qp {

namespace {

using Eigen::Index;
using Eigen::MatrixXd;
using Eigen::VectorXd;

// Where the pass over one objective goes next.
enum class Step {
  Pass,              // new candidate for the full goal, then choose a scale
  MinErrorPass,      // check the full goal in minimum-error mode
  ScaledPass,        // check the scaled goal in SCALE mode
  CheckAndSaturate,  // accept the candidate or hold violated rows at a bound
  FinalCandidate,    // last candidate after a restore or a finish-off
  Continue,          // count the pass, refresh projector and inverses
  GiveUp,            // drop the objective's contribution
  Finish,            // record scale, mode and fallback
  IterationLimit,    // the whole call ends
  NoProgress,        // the whole call ends: passes repeat until the cap
};

class PriorityLoop {
 public:
  PriorityLoop(const std::vector<VectorXd> &goals, const std::vector<MatrixXd> &jacobians,
               const MatrixXd &C, const VectorXd &lower, const VectorXd &upper,
               const VelocityQpOptions &options, double initial_condition_number)
      : goals_(goals),
        jacobians_(jacobians),
        C_(C),
        lower_(lower),
        upper_(upper),
        options_(options),
        tol_(options.solver_tolerance),
        tight_(options.solver_tight_tolerance),
        n_(C.cols()),
        r_(C.rows()) {
    const std::size_t m = goals.size();
    outcome_.scales.assign(m, 0.0);
    outcome_.modes.assign(m, TaskSolveMode::SCALE);
    outcome_.used_fallback.assign(m, false);
    outcome_.condition_number = initial_condition_number;

    x_ = VectorXd::Zero(n_);
    projector_ = MatrixXd::Identity(n_, n_);
    saturated_ = VectorXd::Zero(r_);
    saturated_rows_ = MatrixXd::Zero(r_, n_);
    saturation_values_ = VectorXd::Zero(r_);

    start_projector_.resize(n_, n_);
    task_projector_.resize(n_, n_);
    next_projector_.resize(n_, n_);
    start_solution_.resize(n_);
    projected_rows_.resize(r_, n_);
    rows_at_start_.resize(r_);
    row_inverse_.resize(n_, r_);
    correction_.resize(n_, r_);
    candidate_.resize(n_);
    row_values_.resize(r_);
    step_.resize(r_);
    offset_.resize(r_);
    row_gap_.resize(r_);
    task_step_.resize(n_);
    start_saturated_.resize(r_);
    start_saturation_values_.resize(r_);
    flagged_.resize(r_);
  }

  PriorityLoopOutcome run() {
    for (std::size_t k = 0; k < goals_.size(); ++k) {
      if (!solve_objective(k)) {
        outcome_.iteration_limit_reached = !no_progress_;
        outcome_.no_progress = no_progress_;
        // The stalled pass counts, although its continuation is not made.
        outcome_.iterations = no_progress_ ? it_ + 1 : it_;
        return std::move(outcome_);
      }
    }
    outcome_.solution = std::move(x_);
    return std::move(outcome_);
  }

 private:
  // Returns false when the objective met the iteration cap.
  bool solve_objective(std::size_t k) {
    k_ = k;
    const MatrixXd &J = jacobians_[k];
    goal_ = goals_[k];
    task_rows_ = J.rows();
    start_solution_ = x_;
    start_projector_ = projector_;
    task_projector_ = start_projector_;
    start_saturated_ = saturated_;
    start_saturation_values_ = saturation_values_;
    projector_updated_ = false;
    min_error_ = false;
    scaled_pass_ = false;
    rank_ = 0;
    s_ = 0.0;
    row_ = 0;

    const bool active = !(tight_ > goal_.cwiseAbs().sum());
    task_inverse_is_current_ = false;
    projector_condition_folded_ = false;
    if (active) {
      refresh_task_inverse(J);
    } else {
      // An inactive objective never uses the inverse, only its condition number.
      fold_projector_condition(J);
    }
    task_at_start_.noalias() = J * start_solution_;
    if (saturated_.cwiseAbs().maxCoeff() > 1e-12) {
      projected_rows_.noalias() = saturated_rows_ * start_projector_;
      rows_at_start_.noalias() = saturated_rows_ * start_solution_;
    } else {
      projected_rows_.setZero();
      rows_at_start_.setZero();
    }

    it_ = 0;
    zc_ = 0;
    nc_ = 0;
    repeat_armed_ = false;
    Step step = Step::Pass;
    if (!active) {
      // Leaves x, P and the saturations as they are: the next objective keeps
      // the whole null space.
      s_ = 1.0;
      step = Step::Finish;
    }

    while (step != Step::Finish) {
      switch (step) {
        case Step::Pass:
          step = pass(J);
          break;
        case Step::MinErrorPass:
          target_ = goal_;
          cont_ = cont0_;
          zc_ = 0;
          min_error_ = true;
          s_ = 1.0;
          scaled_pass_ = false;
          step = Step::CheckAndSaturate;
          break;
        case Step::ScaledPass:
          target_ = s_ * goal_;
          cont_ = cont0_;
          scaled_pass_ = true;
          step = Step::CheckAndSaturate;
          break;
        case Step::CheckAndSaturate:
          step = check_and_saturate(J);
          break;
        case Step::FinalCandidate:
          step = final_candidate(J);
          break;
        case Step::Continue:
          step = continue_objective(J);
          break;
        case Step::GiveUp:
          step = give_up(J);
          break;
        case Step::IterationLimit:
        case Step::NoProgress:
          return false;
        case Step::Finish:
          break;
      }
    }

    outcome_.scales[k] = min_error_ ? -1.0 : s_;
    outcome_.modes[k] = min_error_ ? TaskSolveMode::MIN_ERROR : TaskSolveMode::SCALE;
    return true;
  }

  Step pass(const MatrixXd &J) {
    row_pseudo_inverse();
    refresh_correction(J);

    candidate(goal_, x_);
    row_values_.noalias() = C_ * x_;
    const bool violates = any_row_outside(row_values_);

    if (min_error_) {
      row_ = 0;
      if (violates) {
        double largest = -std::numeric_limits<double>::infinity();
        for (Index i = 0; i < r_; ++i) {
          const double y = row_values_[i];
          const double violation = std::max(lower_[i] - y, 0.0) + std::max(y - upper_[i], 0.0);
          if (violation > largest) {
            largest = violation;
            row_ = i;
          }
        }
      }
      cont0_ = violates;
      return it_ < options_.max_iters ? Step::MinErrorPass : Step::GiveUp;
    }

    cont0_ = violates;
    task_step_.noalias() = task_inverse_ * goal_;
    step_.noalias() = C_ * task_step_;
    offset_ = row_values_ - step_;
    const double step_norm = step_.norm();

    if (step_norm < tol_) {
      row_ = 0;
      s_ = 1.0;
      return tol_ >= 1.0 ? fall_back() : keep_scale();
    }
    if (step_norm > options_.norm_threshold) {
      outcome_.status = SolverStatus::NUMERICAL_ERROR;
      row_ = 0;
      s_ = 0.0;
      return tol_ >= 0.0 ? fall_back() : zero_scale();
    }

    // Largest scale that keeps every unsaturated row within its bounds; the
    // lowest row wins ties.
    s_ = row_ratio(0);
    row_ = 0;
    for (Index i = 1; i < r_; ++i) {
      const double ratio = row_ratio(i);
      if (ratio < s_) {
        s_ = ratio;
        row_ = i;
      }
    }
    if (std::isinf(s_)) {
      s_ = 0.0;
      return tol_ >= 0.0 ? fall_back() : zero_scale();
    }
    if (s_ <= tol_) return fall_back();
    if (s_ == 0.0) return zero_scale();
    return keep_scale();
  }

  double row_ratio(Index i) const {
    if (saturated_[i] == 1.0) return std::numeric_limits<double>::infinity();
    const double d = step_[i];
    const double magnitude = std::abs(d);
    if (!(1e-10 < magnitude && magnitude < 1e10)) return 1.0;
    const double lo = lower_[i] - offset_[i];
    const double hi = upper_[i] - offset_[i];
    double ratio = 1.0;
    if (d < 0.0 && lo < 0.0 && d <= hi) {
      ratio = lo / d;
    } else if (d > 0.0 && hi > 0.0 && d >= lo) {
      ratio = hi / d;
    }
    return std::min(ratio, 1.0);
  }

  Step fall_back() {
    outcome_.modes[k_] = TaskSolveMode::MIN_ERROR;
    outcome_.used_fallback[k_] = true;
    min_error_ = true;
    return it_ < options_.max_iters ? Step::MinErrorPass : Step::GiveUp;
  }

  Step keep_scale() {
    zc_ = 0;
    return it_ < options_.max_iters ? Step::ScaledPass : Step::GiveUp;
  }

  // Reached only with a negative tolerance: the first objective may retry
  // with a zero scale, later ones give up.
  Step zero_scale() {
    ++zc_;
    if (k_ > 0 || it_ >= options_.max_iters) return Step::GiveUp;
    return Step::ScaledPass;
  }

  Step check_and_saturate(const MatrixXd &J) {
    candidate(target_, candidate_);
    row_values_.noalias() = C_ * candidate_;
    bool any_flagged = false;
    for (Index i = 0; i < r_; ++i) {
      const double y = row_values_[i];
      flagged_[i] = y < lower_[i] - tol_ || y > upper_[i] + tol_;
      any_flagged = any_flagged || flagged_[i];
    }

    if (!any_flagged) {
      // Accepting ends the objective, so the saved best state would never be
      // read again: nothing to save.
      x_ = candidate_;
      cont_ = false;
      return Step::Continue;
    }

    bool added = false;
    if (!min_error_ && s_ == 1.0 && !flagged_[row_]) {
      for (Index i = 0; i < r_; ++i) {
        if (flagged_[i]) added = saturate_row(i) || added;
      }
    } else {
      added = saturate_row(row_);
    }
    saturated_rows_.noalias() = saturated_.asDiagonal() * C_;
    projected_rows_.noalias() = saturated_rows_ * start_projector_;
    row_pseudo_inverse();
    task_projector_ = start_projector_;
    task_projector_.noalias() -= row_inverse_ * projected_rows_;
    task_projector_changed();
    rank_ = projected_task_rank(J);

    const std::uint64_t zero_scale_cap = options_.max_zero_scale_iters;
    if (min_error_) {
      if (added) {
        nc_ = 0;
        return after_saturation(J);
      }
      ++nc_;
      if (nc_ <= zero_scale_cap) return after_saturation(J);
      return finish_off(J);
    }

    if (rank_ < task_rows_ || zc_ > zero_scale_cap) {
      restore_best();
      target_ = s_ * goal_;
      return Step::FinalCandidate;
    }
    return after_saturation(J);
  }

  // The held values agree with the last saturation's up to rounding: held
  // rows of C x come back from the candidate within rounding (more than a few
  // units in the last place when the held rows are dependent), and re-holding
  // them at those values is no progress.
  bool same_saturation_values() const {
    for (Index i = 0; i < r_; ++i) {
      const double before = armed_values_[i];
      const double now = saturation_values_[i];
      const double scale =
          std::abs(before) + std::abs(now) + std::abs(lower_[i]) + std::abs(upper_[i]);
      if (!(std::abs(now - before) <= 1e-10 * scale)) return false;
    }
    return true;
  }

  // Saturations stopped adding rows in minimum-error mode: the last candidate.
  Step finish_off(const MatrixXd &J) {
    if (best_scale() > tol_) {
      restore_best();
    } else {
      // The row projection and its inverse were formed from the current
      // saturations; only the task inverse and correction change.
      s_ = 1.0;
      refresh_task_inverse(J);
      refresh_correction(J);
    }
    target_ = goal_;
    return Step::FinalCandidate;
  }

  // A saturation that changes neither W, sat (up to rounding) nor the mode
  // after a pass that ended the same way leaves the next pass where this one
  // started: every later pass repeats it and only the counters move. Instead
  // of running those passes, work out where they would end: at a counter's cap
  // or at the iteration cap, whichever comes first, with the same result. When
  // no counter moves, only the iteration cap would end them: the call stops
  // as stalled.
  Step after_saturation(const MatrixXd &J) {
    const bool zero_scale_route = !min_error_ && zc_ > 0;
    const bool repeats = repeat_armed_ && armed_min_error_ == min_error_ &&
                         armed_zero_scale_route_ == zero_scale_route &&
                         armed_saturated_ == saturated_ && same_saturation_values();
    repeat_armed_ = true;
    armed_min_error_ = min_error_;
    armed_zero_scale_route_ = zero_scale_route;
    armed_saturated_ = saturated_;
    armed_values_ = saturation_values_;
    if (!repeats) return Step::Continue;

    // Every pass gate let this pass through, so it < max_iters.
    const std::uint64_t cap = options_.max_zero_scale_iters;
    const std::uint64_t passes_to_gate = std::uint64_t{options_.max_iters} - it_;
    std::uint64_t passes_to_cap = std::numeric_limits<std::uint64_t>::max();
    if (min_error_) passes_to_cap = cap - nc_ + 1;
    if (zero_scale_route) passes_to_cap = cap - zc_ + 1;
    if (!min_error_ && !zero_scale_route) {
      // No counter moves: only the iteration cap would end the passes.
      no_progress_ = true;
      return Step::NoProgress;
    }
    if (passes_to_cap >= passes_to_gate) {
      it_ = options_.max_iters;
      return Step::GiveUp;
    }
    it_ += static_cast<std::uint32_t>(passes_to_cap);
    if (min_error_) {
      nc_ += passes_to_cap;
      return finish_off(J);
    }
    zc_ += passes_to_cap;
    restore_best();
    target_ = s_ * goal_;
    return Step::FinalCandidate;
  }

  Step final_candidate(const MatrixXd &J) {
    double damping = options_.sr_damping;
    if (task_rows_ > 0 && scaled_pass_ && rank_ > 0 && rank_ < task_rows_) {
      damping *= static_cast<double>(task_rows_) / static_cast<double>(rank_);
    }
    double condition = 1.0;
    inverse_.compute_weighted(J, task_projector_, options_.sr_tolerance, damping, &condition,
                              final_inverse_);
    fold_condition(condition);
    // The condition number does not depend on the damping: it is the one the
    // continuation would report for Pk.
    projector_condition_folded_ = true;

    rows_at_start_.noalias() = saturated_rows_ * start_solution_;
    task_gap_ = target_ - task_at_start_;
    row_gap_ = saturation_values_ - rows_at_start_;
    x_ = start_solution_;
    x_.noalias() += final_inverse_ * task_gap_;
    x_.noalias() += correction_ * row_gap_;
    cont_ = false;
    return Step::Continue;
  }

  Step continue_objective(const MatrixXd &J) {
    ++it_;
    if (s_ > 0.0 || min_error_) update_projector(J);
    if (!cont_) {
      // The objective ends here: the next one recomputes the inverse, so only
      // the condition number of this one counts.
      fold_projector_condition(J);
      return Step::Finish;
    }
    refresh_task_inverse_if_stale(J);
    projected_rows_.noalias() = saturated_rows_ * start_projector_;
    rows_at_start_.noalias() = saturated_rows_ * start_solution_;
    return Step::Pass;
  }

  Step give_up(const MatrixXd &J) {
    x_ = start_solution_;
    if (it_ == options_.max_iters) return Step::IterationLimit;
    ++it_;
    s_ = 0.0;
    cont_ = false;
    if (min_error_) update_projector(J);
    fold_projector_condition(J);
    return Step::Finish;
  }

  // x0 + Jp (h - J x0) + M (sat - A x0)
  void candidate(const VectorXd &target, VectorXd &out) {
    task_gap_ = target - task_at_start_;
    row_gap_ = saturation_values_ - rows_at_start_;
    out = start_solution_;
    out.noalias() += task_inverse_ * task_gap_;
    out.noalias() += correction_ * row_gap_;
  }

  bool any_row_outside(const VectorXd &y) const {
    for (Index i = 0; i < r_; ++i) {
      if (lower_[i] - tol_ > y[i] || y[i] > upper_[i] + tol_) return true;
    }
    return false;
  }

  // Holds row i at its current value clamped into its bounds; true when the
  // row was not saturated before.
  bool saturate_row(Index i) {
    const bool added = saturated_[i] == 0.0;
    if (added) saturated_[i] = 1.0;
    saturation_values_[i] = std::min(upper_[i], std::max(row_values_[i], lower_[i]));
    return added;
  }

  // The best state is only ever overwritten by an acceptance, which ends the
  // objective, so a restore always finds the objective's starting state.
  double best_scale() const { return 0.0; }

  void restore_best() {
    saturated_ = start_saturated_;
    saturation_values_ = start_saturation_values_;
    task_projector_.setZero();
    task_projector_changed();
    correction_.setZero();
    saturated_rows_.noalias() = saturated_.asDiagonal() * C_;
    s_ = best_scale();
    repeat_armed_ = false;
  }

  // P := P0 - pinv(J P0) (J P0) with negligible entries cleared. It depends
  // on P0 alone, so it is formed once per objective, and not at all for the
  // last one, after which nothing reads P.
  void update_projector(const MatrixXd &J) {
    if (projector_updated_ || k_ + 1 == goals_.size()) return;
    projected_task_.noalias() = J * start_projector_;
    cod_pseudo_inverse(projected_task_, projected_task_inverse_);
    next_projector_ = start_projector_;
    next_projector_.noalias() -= projected_task_inverse_ * projected_task_;
    for (Index i = 0; i < next_projector_.size(); ++i) {
      double &entry = next_projector_.data()[i];
      if (std::abs(entry) < tight_) entry = 0.0;
    }
    projector_ = next_projector_;
    projector_updated_ = true;
  }

  Index projected_task_rank(const MatrixXd &J) {
    if (task_rows_ == 0) return 0;
    if (task_projector_.cwiseAbs().colwise().sum().maxCoeff() < tight_) return 0;
    projected_task_.noalias() = J * task_projector_;
    rank_qr_.setThreshold(tol_);
    rank_qr_.compute(projected_task_);
    return rank_qr_.rank();
  }

  void refresh_task_inverse(const MatrixXd &J) {
    double condition = 1.0;
    inverse_.compute_weighted(J, task_projector_, options_.sr_tolerance, options_.sr_damping,
                              &condition, task_inverse_);
    fold_condition(condition);
    task_inverse_is_current_ = true;
    projector_condition_folded_ = true;
  }

  void task_projector_changed() {
    task_inverse_is_current_ = false;
    projector_condition_folded_ = false;
  }

  // Folds the condition number of J Pk unless a call with this Pk already did.
  void fold_projector_condition(const MatrixXd &J) {
    if (projector_condition_folded_) return;
    fold_condition(inverse_.weighted_condition_number(J, task_projector_, options_.sr_tolerance));
    projector_condition_folded_ = true;
  }

  // The inverse depends on J and Pk alone: while Pk has not changed since the
  // last computation, recomputing it would give the same matrix and the same
  // condition number. This saves one decomposition per objective that is
  // accepted without saturating a row.
  void refresh_task_inverse_if_stale(const MatrixXd &J) {
    if (!task_inverse_is_current_) refresh_task_inverse(J);
  }

  // M := (I - Jp J) X, the correction holding saturated rows at their values
  // inside the task's null space.
  void refresh_correction(const MatrixXd &J) {
    // With no saturated row X is zero and so is M, unless Jp holds a
    // non-finite value that the products would spread.
    if (row_inverse_is_zero_ && task_inverse_.allFinite()) {
      correction_.setZero(n_, r_);
      return;
    }
    task_times_row_inverse_.noalias() = J * row_inverse_;
    correction_ = row_inverse_;
    correction_.noalias() -= task_inverse_ * task_times_row_inverse_;
  }

  // X := pinv(A P0). Before the first saturation A P0 is exactly zero, and so
  // is its pseudo-inverse: no decomposition needed.
  void row_pseudo_inverse() {
    row_inverse_is_zero_ = projected_rows_.isZero(0.0);
    if (row_inverse_is_zero_) {
      row_inverse_.setZero(n_, r_);
    } else {
      cod_pseudo_inverse(projected_rows_, row_inverse_);
    }
  }

  void cod_pseudo_inverse(const MatrixXd &B, MatrixXd &out) {
    cod_.setThreshold(tol_);
    cod_.compute(B);
    out = cod_.pseudoInverse();
  }

  void fold_condition(double condition) {
    if (condition > outcome_.condition_number) outcome_.condition_number = condition;
  }

  // Inputs.
  const std::vector<VectorXd> &goals_;
  const std::vector<MatrixXd> &jacobians_;
  const MatrixXd &C_;
  const VectorXd &lower_;
  const VectorXd &upper_;
  const VelocityQpOptions &options_;
  const double tol_;
  const double tight_;
  const Index n_;
  const Index r_;

  // Shared across objectives.
  PriorityLoopOutcome outcome_;  // scales, modes, fallback flags, status, condition
  VectorXd x_;
  MatrixXd projector_;          // P
  VectorXd saturated_;          // diagonal of W
  MatrixXd saturated_rows_;     // A = W C
  VectorXd saturation_values_;  // sat

  // State of the objective being solved.
  std::size_t k_ = 0;
  Index task_rows_ = 0;
  VectorXd goal_;
  VectorXd target_;
  VectorXd start_solution_;   // x0
  MatrixXd start_projector_;  // P0
  MatrixXd task_projector_;   // Pk
  VectorXd start_saturated_;
  VectorXd start_saturation_values_;
  MatrixXd task_inverse_;    // Jp
  VectorXd task_at_start_;   // J x0
  MatrixXd projected_rows_;  // A P0
  VectorXd rows_at_start_;   // A x0
  MatrixXd row_inverse_;     // X
  MatrixXd correction_;      // M
  double s_ = 0.0;
  Index row_ = 0;
  std::uint32_t it_ = 0;
  // Wide enough that a cap of 2^32 - 1 can be exceeded.
  std::uint64_t zc_ = 0;
  std::uint64_t nc_ = 0;
  // State after the last saturation, to recognise a pass that repeats it.
  bool repeat_armed_ = false;
  bool armed_min_error_ = false;
  bool armed_zero_scale_route_ = false;
  VectorXd armed_saturated_;
  VectorXd armed_values_;
  bool no_progress_ = false;
  bool min_error_ = false;
  bool cont_ = false;
  bool cont0_ = false;
  bool scaled_pass_ = false;
  bool projector_updated_ = false;
  bool task_inverse_is_current_ = false;
  bool projector_condition_folded_ = false;
  bool row_inverse_is_zero_ = false;
  Index rank_ = 0;

  // Work buffers.
  VectorXd candidate_;
  VectorXd row_values_;
  VectorXd step_;
  VectorXd offset_;
  VectorXd task_step_;
  VectorXd task_gap_;
  VectorXd row_gap_;
  Eigen::Array<bool, Eigen::Dynamic, 1> flagged_;
  MatrixXd final_inverse_;
  MatrixXd next_projector_;
  MatrixXd projected_task_;
  MatrixXd projected_task_inverse_;
  MatrixXd task_times_row_inverse_;
  DampedPseudoInverse inverse_;
  Eigen::CompleteOrthogonalDecomposition<MatrixXd> cod_;
  Eigen::ColPivHouseholderQR<MatrixXd> rank_qr_;
};

}  // namespace

PriorityLoopOutcome run_priority_loop(const std::vector<VectorXd> &goals,
                                      const std::vector<MatrixXd> &jacobians, const MatrixXd &C,
                                      const VectorXd &lower, const VectorXd &upper,
                                      const VelocityQpOptions &options,
                                      double initial_condition_number) {
  PriorityLoop loop(goals, jacobians, C, lower, upper, options, initial_condition_number);
  return loop.run();
}

}  // namespace kivarno::velocity_qp
