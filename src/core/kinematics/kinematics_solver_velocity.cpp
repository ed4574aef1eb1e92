// Velocity IK of the kinematics solver: one step from the model update to the
// joint velocity, as the header describes. The prioritised and weighted
// solves are the velocity QP solvers of velocity_qp/.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <exception>
#include <limits>
#include <string>
#include <utility>

#include <Eigen/Eigenvalues>
#include <Eigen/SVD>

#include "core/shared/velocity_step.hpp"
#include "core_interface/kinematics_solver.hpp"
#include "core_interface/pose_task_group.hpp"
#include "core_interface/task.hpp"
#include "velocity_qp/constrained_weighted_solver.hpp"
#include "velocity_qp/multi_objective_solver.hpp"

namespace kivarno {

namespace {

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

bool finite_positive(double value) { return std::isfinite(value) && value > 0.0; }

// Level k of the weighted fallback counts 1e-2^k: higher priorities dominate
// without making the stacked problem singular.
constexpr double kFallbackLevelRatio = 1e-2;

}  // namespace

VelocitySolverResult KinematicsSolver::solve_velocity(const Eigen::VectorXd &current_q,
                                                      bool apply_limits, bool stall_recovery) {
  return run_velocity_solve(current_q, nullptr, apply_limits, stall_recovery);
}

VelocitySolverResult KinematicsSolver::solve_velocity_with_state(const Eigen::VectorXd &current_q,
                                                                 const Eigen::VectorXd &current_dq,
                                                                 bool apply_limits,
                                                                 bool stall_recovery) {
  return run_velocity_solve(current_q, &current_dq, apply_limits, stall_recovery);
}

bool KinematicsSolver::build_task_levels(VelocityStep &step) {
  const Eigen::Index nv = step.nv;
  // Active tasks by priority, insertion order within one priority (an
  // insertion sort: stable, and it needs no temporary buffer).
  auto &order = step.task_order;
  order.clear();
  for (std::size_t t = 0; t < tasks.size(); ++t) {
    const Task *task = tasks[t].get();
    if (task == nullptr || !task->active()) continue;
    order.emplace_back(task->priority(), t);
    for (std::size_t i = order.size() - 1; i > 0 && order[i - 1].first > order[i].first; --i)
      std::swap(order[i - 1], order[i]);
  }

  step.level_count = 0;
  std::size_t i = 0;
  while (i < order.size()) {
    std::size_t end = i;
    while (end < order.size() && order[end].first == order[i].first) ++end;
    if (step.levels.size() <= step.level_count) step.levels.emplace_back();
    TaskLevel &level = step.levels[step.level_count];
    level.priority = order[i].first;
    level.task_indices.clear();
    level.row_offsets.clear();
    bool min_error = false, elastic = false, allow = true;
    Eigen::Index rows = 0;
    for (std::size_t k = i; k < end; ++k) {
      const Task &task = *tasks[order[k].second];
      const int dimension = task.get_dimension();
      level.task_indices.push_back(order[k].second);
      level.row_offsets.push_back(rows);
      rows += std::max(dimension, 0);
      min_error = min_error || task.solve_mode() == TaskSolveMode::MIN_ERROR;
      elastic = elastic || task.solve_mode() == TaskSolveMode::SCALE_ELASTIC;
      allow = allow && task.allow_min_error_fallback();
    }
    level.mode = min_error ? TaskSolveMode::MIN_ERROR
                 : elastic ? TaskSolveMode::SCALE_ELASTIC
                           : TaskSolveMode::SCALE;
    level.allow_min_error_fallback = allow;
    if (level.goal.size() != rows) level.goal.resize(rows);
    if (level.jacobian.rows() != rows || level.jacobian.cols() != nv)
      level.jacobian.resize(rows, nv);
    for (std::size_t k = 0; k < level.task_indices.size(); ++k) {
      const Task &task = *tasks[level.task_indices[k]];
      const Eigen::Index offset = level.row_offsets[k];
      const Eigen::Index dimension =
          (k + 1 < level.row_offsets.size() ? level.row_offsets[k + 1] : rows) - offset;
      if (dimension == 0) continue;
      const auto &target = task.target_velocity();
      if (target && target->size() != dimension) {
        step.fail(SolverStatus::SHAPE_MISMATCH,
                  "task '" + task.name() + "' gives a velocity or Jacobian of the wrong size");
        return false;
      }
      // Written in place: after the first solve of a task set nothing here
      // allocates.
      auto velocity = level.goal.segment(offset, dimension);
      auto jacobian = level.jacobian.middleRows(offset, dimension);
      task.write_velocity(velocity);
      task.write_jacobian(jacobian);
      if (!velocity.allFinite() || !jacobian.allFinite()) {
        step.fail(SolverStatus::NON_FINITE_INPUT,
                  "task '" + task.name() + "' gives non-finite values");
        return false;
      }
    }
    if (rows > 0) ++step.level_count;
    i = end;
  }
  return true;
}

namespace {

// Orthonormal basis of the null space of the rows above a level: the level
// moves only along it, so it never disturbs them (exact, unlike damped
// projectors or equality rows that the solvers would hold only to their
// tolerance).
void null_space_basis(const Eigen::MatrixXd &rows, Eigen::MatrixXd &basis) {
  const Eigen::Index n = rows.cols();
  if (rows.rows() == 0) {
    basis.setIdentity(n, n);
    return;
  }
  const Eigen::JacobiSVD<Eigen::MatrixXd> svd(rows, Eigen::ComputeFullV);
  const Eigen::VectorXd &values = svd.singularValues();
  const double threshold = 1e-9 * std::max(1.0, values.size() ? values[0] : 0.0);
  Eigen::Index rank = 0;
  while (rank < values.size() && values[rank] > threshold) ++rank;
  basis = svd.matrixV().rightCols(n - rank);
}

// A SCALE level in the null space Z of the levels above, with saturation in
// the null space: the prioritised solver scales the level's velocity down
// until every row holds. When it has to, the joints that rest on a bound of
// the box are fixed there and the level is solved again with the joints
// left free; if these deliver the whole velocity (no scaling, and the level
// keeps its rank), that answer is taken: a throttled joint hands its share
// to the others. Otherwise the scaled answer stands. A scale that collapses
// to zero falls back to the least-error answer where the level's tasks
// allow it, else the level stays still. On success y holds the new velocity
// (metric coordinates).
SolverResult scale_with_saturation(VelocityStep &step, const Eigen::VectorXd &goal,
                                   const Eigen::MatrixXd &jacobian, const Eigen::MatrixXd &Z,
                                   bool allow_min_error_fallback,
                                   const velocity_qp::VelocityQpOptions &options,
                                   Eigen::VectorXd &y) {
  const SolveBuffers &buffers = step.solve;
  const Eigen::Index nv = buffers.C.cols();
  const double tolerance = options.solver_tolerance;
  Eigen::MatrixXd &free = step.sns_basis;
  Eigen::VectorXd &start = step.sns_start;
  std::vector<Eigen::Index> &fixed = step.sns_fixed;
  std::vector<double> &fixed_at = step.sns_fixed_values;
  fixed.clear();
  fixed_at.clear();
  free = Z;
  start = y;

  // Solves the level from start within span(free); the candidate velocity
  // goes to step.sns_candidate.
  const auto solve_pass = [&]() {
    step.level_goal = goal;
    step.level_goal.noalias() -= jacobian * start;
    step.level_jacobian.noalias() = jacobian * free;
    step.cascade_C.noalias() = buffers.C * free;
    step.cascade_lower.noalias() = buffers.lower - buffers.C * start;
    step.cascade_upper.noalias() = buffers.upper - buffers.C * start;
    // Rows fixed at a bound can sit a rounding error outside it.
    step.cascade_upper = step.cascade_upper.cwiseMax(step.cascade_lower);
    SolverResult solved = velocity_qp::solve_multi_objective_velocity(
        {step.level_goal}, {step.level_jacobian}, step.cascade_C, step.cascade_lower,
        step.cascade_upper, options);
    if (solved.status == SolverStatus::SUCCESS) {
      step.sns_candidate = start;
      step.sns_candidate.noalias() +=
          free * Eigen::Map<const Eigen::VectorXd>(solved.solution.data(), free.cols());
    }
    return solved;
  };
  const auto scale_of = [](const SolverResult &solved) {
    return solved.task_scales.empty() ? 1.0 : solved.task_scales.front();
  };

  SolverResult best = solve_pass();
  if (best.status != SolverStatus::SUCCESS) return best;
  step.sns_best = step.sns_candidate;
  double scale = scale_of(best);
  std::uint32_t iterations = best.iterations;
  double condition = best.condition_number;

  if (scale >= 0.0 && scale < 1.0) {
    step.sns_decomposition.setThreshold(tolerance);
    step.sns_decomposition.compute(step.level_jacobian);
    const Eigen::Index level_rank = step.sns_decomposition.rank();
    for (Eigen::Index pass = 0; pass < nv; ++pass) {
      // Fix the joints that rest on a bound of the box and were still free.
      step.row_values.noalias() = buffers.C.topRows(nv) * step.sns_candidate;
      const std::size_t before = fixed.size();
      for (Eigen::Index j = 0; j < nv; ++j) {
        if (std::find(fixed.begin(), fixed.end(), j) != fixed.end()) continue;
        const double value = step.row_values[j];
        if (value <= buffers.lower[j] + tolerance) {
          fixed.push_back(j);
          fixed_at.push_back(buffers.lower[j]);
        } else if (value >= buffers.upper[j] - tolerance) {
          fixed.push_back(j);
          fixed_at.push_back(buffers.upper[j]);
        }
      }
      if (fixed.size() == before) break;
      // start: y moved within span(Z) so that the fixed joints sit on their
      // bound; free: the part of span(Z) that leaves them alone.
      const Eigen::Index count = static_cast<Eigen::Index>(fixed.size());
      step.sns_rows.resize(count, Z.cols());
      step.sns_targets.resize(count);
      for (Eigen::Index i = 0; i < count; ++i) {
        const Eigen::Index j = fixed[static_cast<std::size_t>(i)];
        step.sns_rows.row(i).noalias() = buffers.C.row(j) * Z;
        step.sns_targets[i] = fixed_at[static_cast<std::size_t>(i)] - buffers.C.row(j).dot(y);
      }
      step.sns_decomposition.compute(step.sns_rows);
      start = y;
      start.noalias() += Z * step.sns_decomposition.solve(step.sns_targets);
      null_space_basis(step.sns_rows, step.sns_null);
      free.noalias() = Z * step.sns_null;
      if (free.cols() == 0) break;
      step.level_jacobian.noalias() = jacobian * free;
      step.sns_decomposition.compute(step.level_jacobian);
      if (step.sns_decomposition.rank() < level_rank) break;  // the rest cannot take over
      SolverResult solved = solve_pass();
      iterations += solved.iterations;
      if (solved.status != SolverStatus::SUCCESS) break;
      condition = std::max(condition, solved.condition_number);
      const double pass_scale = scale_of(solved);
      if (pass_scale >= 1.0) {
        best = std::move(solved);
        step.sns_best = step.sns_candidate;
        scale = 1.0;
        break;
      }
      if (pass_scale < 0.0) break;
    }
  }

  const bool fell_back = !best.task_used_fallback.empty() && best.task_used_fallback.front();
  const bool collapsed = scale >= 0.0 && scale <= tolerance;
  best.iterations = iterations;
  best.condition_number = condition;
  if ((fell_back || collapsed) && !allow_min_error_fallback) {
    // The tasks refuse the least-error answer: the level stays still.
    best.task_scales = {0.0};
    best.task_modes_effective = {TaskSolveMode::SCALE};
    best.task_used_fallback = {false};
    return best;
  }
  if (collapsed) {
    step.level_goal = goal - jacobian * y;
    step.level_jacobian.noalias() = jacobian * Z;
    step.cascade_C.noalias() = buffers.C * Z;
    step.cascade_lower.noalias() = buffers.lower - buffers.C * y;
    step.cascade_upper.noalias() = buffers.upper - buffers.C * y;
    SolverResult least = velocity_qp::solve_constrained_weighted_velocity(
        {step.level_goal}, {step.level_jacobian}, step.cascade_C, step.cascade_lower,
        step.cascade_upper, {1.0}, options);
    if (least.status == SolverStatus::SUCCESS) {
      y.noalias() += Z * Eigen::Map<const Eigen::VectorXd>(least.solution.data(), Z.cols());
      least.task_scales = {-1.0};
      least.task_modes_effective = {TaskSolveMode::MIN_ERROR};
      least.task_used_fallback = {true};
      return least;
    }
  }
  y = step.sns_best;
  return best;
}

// One level alone under the rows C (box and constraint families, in the
// null-space coordinates of the levels above), in its mode:
//   MIN_ERROR      the constrained least-squares answer;
//   SCALE_ELASTIC  the least-error answer that makes at least the scaled
//                  answer's progress along the goal (the prioritised
//                  solver's scaled answer when it needs no scaling); a
//                  collapsed scale that the tasks do not allow to fall back
//                  leaves the level still.
// SCALE levels go through scale_with_saturation.
SolverResult solve_level(const Eigen::VectorXd &goal, const Eigen::MatrixXd &jacobian,
                         TaskSolveMode mode, bool allow_min_error_fallback,
                         const Eigen::MatrixXd &C, const Eigen::VectorXd &lower,
                         const Eigen::VectorXd &upper,
                         const velocity_qp::VelocityQpOptions &options) {
  const std::vector<Eigen::VectorXd> goals{goal};
  const std::vector<Eigen::MatrixXd> jacobians{jacobian};
  const std::vector<double> unit_weight{1.0};
  if (mode == TaskSolveMode::MIN_ERROR)
    return velocity_qp::solve_constrained_weighted_velocity(goals, jacobians, C, lower, upper,
                                                            unit_weight, options);
  SolverResult scaled =
      velocity_qp::solve_multi_objective_velocity(goals, jacobians, C, lower, upper, options);
  if (scaled.status != SolverStatus::SUCCESS) return scaled;
  const bool fell_back = !scaled.task_used_fallback.empty() && scaled.task_used_fallback.front();
  if (fell_back && !allow_min_error_fallback) {
    // Scaling collapsed and the tasks refuse the least-error answer: the
    // level gives up its motion (scale 0) instead.
    std::fill(scaled.solution.begin(), scaled.solution.end(), 0.0);
    scaled.task_scales = {0.0};
    scaled.task_modes_effective = {mode};
    scaled.task_used_fallback = {false};
    return scaled;
  }
  const double scale = scaled.task_scales.empty() ? 1.0 : scaled.task_scales.front();
  if (!(scale >= 0.0 && scale < 1.0)) return scaled;

  const Eigen::Index rows = C.rows();
  Eigen::MatrixXd C_elastic(rows + 1, C.cols());
  Eigen::VectorXd lower_elastic(rows + 1), upper_elastic(rows + 1);
  C_elastic.topRows(rows) = C;
  lower_elastic.head(rows) = lower;
  upper_elastic.head(rows) = upper;
  C_elastic.row(rows) = (jacobian.transpose() * goal).transpose();
  lower_elastic[rows] = scale * goal.squaredNorm();
  upper_elastic[rows] = std::max(lower_elastic[rows], goal.squaredNorm());
  SolverResult elastic = velocity_qp::solve_constrained_weighted_velocity(
      goals, jacobians, C_elastic, lower_elastic, upper_elastic, unit_weight, options);
  if (elastic.status != SolverStatus::SUCCESS) return scaled;
  elastic.task_scales = {scale};
  elastic.task_modes_effective = {TaskSolveMode::SCALE_ELASTIC};
  elastic.task_used_fallback = {false};
  return elastic;
}

// Damped least-squares step x = A^+ r (A given transposed, as At) with the
// damping law of the velocity QP's damped pseudo-inverse: a uniform damping
// growing as det(A A^T) falls below eps^2, and one along each singular direction below eps, up to
// max_damping. The eigenvalues of the Gram matrix of A's smaller side decide;
// when no singular value lies below eps (the usual case) only the uniform
// damping acts and one Cholesky factorisation gives the step, else the
// eigenvectors apply the damping direction by direction. Returns A's
// condition number as that pseudo-inverse reports it.
double damped_least_squares(const Eigen::Ref<const Eigen::MatrixXd> &At, const Eigen::VectorXd &r,
                            double eps, double max_damping, DirectLevel &level,
                            Eigen::VectorXd &x) {
  const auto A = At.transpose();
  const bool wide = A.rows() <= A.cols();
  const Eigen::Index k = std::min(A.rows(), A.cols());
  if (k == 0) {
    x.setZero(A.cols());
    return 1.0;
  }
  Eigen::MatrixXd &gram = level.gram;
  Eigen::VectorXd &work = level.work;
  // Lower triangle only: the eigenvalue and Cholesky solvers read no more.
  gram.setZero(k, k);
  if (wide)
    gram.selfadjointView<Eigen::Lower>().rankUpdate(At.transpose());
  else
    gram.selfadjointView<Eigen::Lower>().rankUpdate(At);
  // Eigenvalues first; the eigenvectors only when a direction needs its own
  // damping (the answer depends on nothing but this solve's input).
  auto &eigen = level.eigen;
  eigen.compute(gram, Eigen::EigenvaluesOnly);
  const Eigen::VectorXd &lambda = eigen.eigenvalues();  // ascending
  double det = 1.0;
  for (Eigen::Index i = 0; i < k; ++i) det *= lambda[i];
  const double eps_squared = eps * eps;
  double uniform = 0.0;
  if (eps_squared > det) {
    const double ratio = std::clamp(det / eps_squared, 0.0, 1.0);
    uniform = (1.0 - ratio * ratio) * eps_squared;
  }
  const double largest = std::sqrt(std::max(lambda[k - 1], 0.0));
  const double smallest = std::sqrt(std::max(lambda[0], 0.0));
  const double condition =
      smallest > 1e-4 * eps ? largest / smallest : std::numeric_limits<double>::infinity();
  if (wide)
    work = r;
  else
    work.noalias() = At * r;

  const bool directional = eps > 0.0 && smallest < eps;
  if (!directional) {
    // (G + uniform I)^-1 by Cholesky.
    gram.diagonal().array() += uniform;
    level.llt.compute(gram);
    if (level.llt.info() == Eigen::Success) {
      level.llt.solveInPlace(work);
      if (wide)
        x.noalias() = At * work;
      else
        x = work;
      return condition;
    }
    gram.diagonal().array() -= uniform;
  }

  // Project onto the eigenvectors, scale by 1 / (sigma^2 + damping), and
  // come back: (G + D)^-1 applied without forming it.
  eigen.compute(gram, Eigen::ComputeEigenvectors);
  Eigen::VectorXd &coordinates = level.eigen_coordinates;
  coordinates.noalias() = eigen.eigenvectors().transpose() * work;
  for (Eigen::Index i = 0; i < k; ++i) {
    const double sigma = std::sqrt(std::max(lambda[i], 0.0));
    const double closeness = eps > 0.0 ? std::min(sigma / eps, 1.0) : 1.0;
    double direction = (1.0 - closeness * closeness) * max_damping;
    if (!(direction > 0.0)) direction = 0.0;
    coordinates[i] /= lambda[i] + uniform + direction;
  }
  work.noalias() = eigen.eigenvectors() * coordinates;
  if (wide)
    x.noalias() = At * work;
  else
    x = work;
  return condition;
}

// The orthogonal factor Q of a Householder QR (Q = H_0 H_1 ...), applied to
// the columns of a column-major block in place: Q^T x when transposed,
// else Q x. Plain dot and axpy on contiguous columns, which beat the
// general reflector products at these sizes.
void apply_reflections(const Eigen::ColPivHouseholderQR<Eigen::MatrixXd> &qr, bool transposed,
                       double *data, Eigen::Index rows, Eigen::Index cols, Eigen::Index stride) {
  const Eigen::MatrixXd &packed = qr.matrixQR();
  const auto &taus = qr.hCoeffs();
  const Eigen::Index count = taus.size();
  for (Eigen::Index n = 0; n < count; ++n) {
    const Eigen::Index j = transposed ? n : count - 1 - n;
    const double tau = taus[j];
    if (tau == 0.0) continue;
    const Eigen::Index length = rows - j - 1;
    const auto essential = packed.col(j).tail(length);
    for (Eigen::Index c = 0; c < cols; ++c) {
      double *x = data + c * stride + j;
      Eigen::Map<Eigen::VectorXd> rest(x + 1, length);
      const double w = tau * (x[0] + essential.dot(rest));
      x[0] -= w;
      rest.noalias() -= w * essential;
    }
  }
}

// The prioritised answer without constraints. Level k moves only in the
// null space of the levels above, by the damped least-squares step of its
// Jacobian there. That null space is never formed: it is the trailing part
// of the orthogonal factors of the levels above (rank-revealing QR of each
// level's projected Jacobian), whose reflections are applied to the
// Jacobians below from the right and to each step from the left. Unlike the
// prioritised QP solver, a level whose goal is zero still claims its rows,
// so lower levels cannot disturb a task at its target. Returns true, with
// step.y set, when every constraint row holds within the tolerance.
bool solve_unconstrained(VelocityStep &step, const velocity_qp::VelocityQpOptions &options,
                         double &condition_number) {
  SolveBuffers &buffers = step.solve;
  const Eigen::Index n = buffers.C.cols();
  const std::size_t levels = buffers.goals.size();
  Eigen::VectorXd &y = step.y;
  y.setZero(n);
  if (step.direct.size() < levels) step.direct.resize(levels);
  Eigen::VectorXd &lift = step.direct_lift;
  Eigen::Index free = n;  // dimension of the null space of the levels so far
  for (std::size_t k = 0; k < levels && free > 0; ++k) {
    DirectLevel &level = step.direct[k];
    const Eigen::MatrixXd &J = buffers.jacobians[k];
    // (J Z)^T: the transposed reflections of each level above, applied
    // from the left (contiguous columns), leave its null-space coordinates
    // in the bottom rows.
    level.projected = J.transpose();
    const Eigen::Index rows = J.rows();
    Eigen::Index columns = n;
    for (std::size_t j = 0; j < k; ++j) {
      const DirectLevel &above = step.direct[j];
      apply_reflections(above.qr, true, level.projected.data() + (n - columns), columns, rows, n);
      columns -= above.rank;
    }
    const auto At = level.projected.bottomRows(columns);
    level.gap = buffers.goals[k];
    level.gap.noalias() -= J * y;
    const double condition = damped_least_squares(At, level.gap, options.sr_tolerance,
                                                  options.sr_damping, level, level.step);
    condition_number = std::max(condition_number, condition);
    // y += Z step: from the innermost coordinates outwards, each level's
    // reflections carry [0; coordinates] back to the space above.
    lift.setZero(n);
    lift.tail(columns) = level.step;
    Eigen::Index outer = columns;
    for (std::size_t j = k; j-- > 0;) {
      const DirectLevel &above = step.direct[j];
      outer += above.rank;
      apply_reflections(above.qr, false, lift.data() + (n - outer), outer, 1, outer);
    }
    y += lift;
    if (k + 1 == levels) break;
    level.qr.setThreshold(options.solver_tolerance);
    level.qr.compute(level.projected.bottomRows(columns));
    level.rank = level.qr.rank();
    free = columns - level.rank;
  }
  if (!y.allFinite()) return false;
  step.row_values.noalias() = buffers.C * y;
  const double tolerance = options.solver_tolerance;
  for (Eigen::Index i = 0; i < step.row_values.size(); ++i) {
    const double value = step.row_values[i];
    if (!(value >= buffers.lower[i] - tolerance && value <= buffers.upper[i] + tolerance))
      return false;
  }
  return true;
}

}  // namespace

VelocitySolverResult KinematicsSolver::run_velocity_solve(const Eigen::VectorXd &current_q,
                                                          const Eigen::VectorXd *current_dq,
                                                          bool apply_limits, bool stall_recovery) {
  const Clock::time_point start = Clock::now();
  VelocitySolverResult result;
  VelocityStep &step = *step_;
  const Eigen::Index nv = robot->nv();
  step.nv = nv;
  step.dt = dt;
  step.apply_limits = apply_limits;
  step.stall_recovery = stall_recovery;
  step.current_dq = current_dq;
  step.failure_status.reset();
  step.failure_message.clear();
  step.level_count = 0;
  step.rows.reset(nv);
  step.dq.setZero(nv);
  result.joint_velocities = Eigen::VectorXd::Zero(nv);
  result.advisor_position_weight_scale_current = adapted_advisor_position_weight_scale;

  auto finish_failed = [&]() {
    result.status = *step.failure_status;
    result.status_message = step.failure_message;
    result.solution.assign(static_cast<std::size_t>(nv), 0.0);
    result.computation_time_ms = ms_since(start);
    return std::move(result);
  };

  // --- Input and settings ---
  if (current_q.size() != 0 && current_q.size() != robot->nq()) {
    step.fail(SolverStatus::INVALID_INPUT, "current_q must have size nq (" +
                                               std::to_string(robot->nq()) + "), got " +
                                               std::to_string(current_q.size()));
  } else if (!current_q.allFinite()) {
    step.fail(SolverStatus::NON_FINITE_INPUT, "current_q must contain only finite values");
  } else if (current_dq != nullptr && current_dq->size() != nv) {
    step.fail(SolverStatus::INVALID_INPUT, "current_dq must have size nv (" + std::to_string(nv) +
                                               "), got " + std::to_string(current_dq->size()));
  } else if (current_dq != nullptr && !current_dq->allFinite()) {
    step.fail(SolverStatus::NON_FINITE_INPUT, "current_dq must contain only finite values");
  } else if (!finite_positive(tolerance)) {
    step.fail(SolverStatus::INVALID_INPUT, "tolerance must be finite and positive");
  } else if (!finite_positive(damping)) {
    step.fail(SolverStatus::INVALID_INPUT, "damping must be finite and positive");
  } else if (!std::isfinite(constraint_tolerance) || constraint_tolerance < 0.0) {
    step.fail(SolverStatus::INVALID_INPUT, "constraint tolerance must be finite and non-negative");
  } else if (max_iterations < 0) {
    step.fail(SolverStatus::INVALID_INPUT, "max_iterations must not be negative");
  } else if (joint_metric.size() != 0 && joint_metric.size() != nv) {
    step.fail(SolverStatus::INVALID_INPUT, "joint metric weights must have size nv (" +
                                               std::to_string(nv) + "), got " +
                                               std::to_string(joint_metric.size()));
  }
  if (step.failure_status) return finish_failed();

  // --- Model and tasks ---
  const Clock::time_point kinematics_start = Clock::now();
  try {
    if (current_q.size() != 0) robot->update_configuration(current_q);
  } catch (const std::exception &error) {
    step.fail(SolverStatus::INVALID_INPUT, error.what());
    return finish_failed();
  }
  const Clock::time_point tasks_start = Clock::now();
  try {
    for (const auto &task : tasks) {
      if (task && task->active()) task->update(*robot);
    }
  } catch (const std::exception &error) {
    step.fail(SolverStatus::INVALID_INPUT, error.what());
    return finish_failed();
  }
  const Clock::time_point setup_start = Clock::now();

  // --- (a) joint box, (b) task levels, (c) constraint rows ---
  try {
    step.position_limit_widening.setZero(nv);
    widen_position_limits(step);
    if (!step.failure_status) build_joint_box(step);
    if (!step.failure_status) build_task_levels(step);
    const Clock::time_point collision_start = Clock::now();
    if (!step.failure_status) append_collision_rows(step);
    result.collision_constraint_time_ms = ms_since(collision_start);
    if (!step.failure_status) append_balance_rows(step);
    if (!step.failure_status) append_pose_constraint_rows(step);
  } catch (const std::exception &error) {
    step.fail(SolverStatus::INVALID_INPUT, error.what());
  }
  if (step.failure_status) return finish_failed();
  if (step.level_count == 0) {
    step.fail(SolverStatus::EMPTY_PROBLEM, "no active task with rows to solve");
    return finish_failed();
  }

  // --- Problem in metric coordinates: dq = M y ---
  SolveBuffers &buffers = step.solve;
  const Eigen::Index r = step.rows.count;
  if (joint_metric.size() == nv)
    buffers.metric = joint_metric;
  else
    buffers.metric.setOnes(nv);
  const auto M = buffers.metric.asDiagonal();
  buffers.C.resize(nv + r, nv);
  buffers.C.topRows(nv).setZero();
  buffers.C.topRows(nv).diagonal() = buffers.metric;
  if (r > 0) buffers.C.bottomRows(r).noalias() = step.rows.C.topRows(r) * M;
  buffers.lower.resize(nv + r);
  buffers.upper.resize(nv + r);
  buffers.lower.head(nv) = step.box_lower;
  buffers.upper.head(nv) = step.box_upper;
  if (r > 0) {
    buffers.lower.tail(r) = step.rows.lower.head(r);
    buffers.upper.tail(r) = step.rows.upper.head(r);
  }
  const std::size_t levels = step.level_count;
  buffers.goals.resize(levels);
  buffers.jacobians.resize(levels);
  buffers.weights.resize(levels);
  double level_weight = 1.0;
  for (std::size_t k = 0; k < levels; ++k) {
    buffers.goals[k] = step.levels[k].goal;
    buffers.jacobians[k].noalias() = step.levels[k].jacobian * M;
    buffers.weights[k] = level_weight;
    level_weight *= kFallbackLevelRatio;
  }

  velocity_qp::VelocityQpOptions options;
  options.solver_tolerance = constraint_tolerance;
  options.max_iters = static_cast<std::uint32_t>(max_iterations);
  options.sr_tolerance = tolerance;
  options.sr_damping = damping;

  // --- Prioritised solve ---
  const Clock::time_point solve_start = Clock::now();
  std::vector<double> &scales = step.level_scales;
  std::vector<TaskSolveMode> &modes = step.level_modes;
  std::vector<bool> &fallbacks = step.level_fallbacks;
  scales.assign(levels, 0.0);
  modes.assign(levels, TaskSolveMode::SCALE);
  fallbacks.assign(levels, false);
  SolverStatus status = SolverStatus::SUCCESS;
  std::string message;
  Eigen::VectorXd &y = step.y;
  double condition_number = 1.0;
  std::uint32_t iterations = 0;

  auto take = [&](const SolverResult &solved, std::size_t level) {
    scales[level] = solved.task_scales.empty() ? 0.0 : solved.task_scales.front();
    modes[level] = solved.task_modes_effective.empty() ? TaskSolveMode::MIN_ERROR
                                                       : solved.task_modes_effective.front();
    fallbacks[level] = !solved.task_used_fallback.empty() && solved.task_used_fallback.front();
    condition_number = std::max(condition_number, solved.condition_number);
    iterations += solved.iterations;
  };

  // Direct answer first: when no constraint row binds, the prioritised
  // answer needs no QP, in any mode (nothing to scale, and the least-error
  // answer is the unconstrained one); the QP solvers run only when a row
  // binds.
  const bool solved_at_once = solve_unconstrained(step, options, condition_number);
  if (solved_at_once) {
    std::fill(scales.begin(), scales.end(), 1.0);
    for (std::size_t k = 0; k < levels; ++k) modes[k] = step.levels[k].mode;
    iterations = static_cast<std::uint32_t>(levels);
  }
  if (!solved_at_once) {
    status = SolverStatus::SUCCESS;
    message.clear();
    // Level by level, each in the null space of the levels above.
    Eigen::MatrixXd &above = step.rows_above;
    Eigen::MatrixXd &basis = step.null_basis;
    above.resize(0, nv);
    y.setZero(nv);
    for (std::size_t k = 0; k < levels && status == SolverStatus::SUCCESS; ++k) {
      if (k > 0) {
        const Eigen::MatrixXd &previous = buffers.jacobians[k - 1];
        above.conservativeResize(above.rows() + previous.rows(), Eigen::NoChange);
        above.bottomRows(previous.rows()) = previous;
      }
      null_space_basis(above, basis);
      if (basis.cols() == 0) {
        // Nothing left to move: the level keeps what the levels above give.
        scales[k] = 0.0;
        modes[k] = step.levels[k].mode;
        continue;
      }
      const TaskLevel &level = step.levels[k];
      SolverResult solved;
      if (level.mode == TaskSolveMode::SCALE) {
        solved = scale_with_saturation(step, buffers.goals[k], buffers.jacobians[k], basis,
                                       level.allow_min_error_fallback, options, y);
      } else {
        step.level_goal = buffers.goals[k] - buffers.jacobians[k] * y;
        step.level_jacobian.noalias() = buffers.jacobians[k] * basis;
        step.cascade_C.noalias() = buffers.C * basis;
        step.cascade_lower.noalias() = buffers.lower - buffers.C * y;
        step.cascade_upper.noalias() = buffers.upper - buffers.C * y;
        solved = solve_level(step.level_goal, step.level_jacobian, level.mode,
                             level.allow_min_error_fallback, step.cascade_C, step.cascade_lower,
                             step.cascade_upper, options);
        if (solved.status == SolverStatus::SUCCESS)
          y.noalias() +=
              basis * Eigen::Map<const Eigen::VectorXd>(solved.solution.data(), basis.cols());
      }
      status = solved.status;
      message = solved.status_message;
      if (status != SolverStatus::SUCCESS) break;
      take(solved, k);
    }
  }
  if (status == SolverStatus::SUCCESS && !y.allFinite()) {
    status = SolverStatus::NUMERICAL_ERROR;
    message = "non-finite joint velocity";
  }

  // --- Weighted advisory and fallback ---
  const bool want_advisory = runtime_config.weighted_advisor_enabled;
  const bool want_fallback =
      status != SolverStatus::SUCCESS && runtime_config.weighted_fallback_enabled;
  const auto solve_weighted = [&](const std::vector<Eigen::VectorXd> &goals,
                                  const std::vector<Eigen::MatrixXd> &jacobians) {
    return velocity_qp::solve_constrained_weighted_velocity(
        goals, jacobians, buffers.C, buffers.lower, buffers.upper, buffers.weights, options);
  };
  const auto usable = [&](const SolverResult &weighted) {
    return weighted.status == SolverStatus::SUCCESS &&
           weighted.solution.size() == static_cast<std::size_t>(nv);
  };
  SolverResult advisory;
  bool advisory_unscaled = false;
  if (want_advisory) {
    // The advisor's own objective: position and orientation rows of frame
    // tasks weighted by the advisor's scales (rows times their square root).
    const double position_scale = adapted_advisor_position_weight_scale;
    double orientation_scale = runtime_config.advisor_orientation_weight_scale;
    if (!std::isfinite(orientation_scale) || orientation_scale < 0.0) orientation_scale = 1.0;
    advisory_unscaled = position_scale == 1.0 && orientation_scale == 1.0;
    if (advisory_unscaled) {
      advisory = solve_weighted(buffers.goals, buffers.jacobians);
    } else {
      step.advisor_goals.resize(levels);
      step.advisor_jacobians.resize(levels);
      const double position_root = std::sqrt(position_scale);
      const double orientation_root = std::sqrt(orientation_scale);
      for (std::size_t k = 0; k < levels; ++k) {
        Eigen::VectorXd &goal = step.advisor_goals[k];
        Eigen::MatrixXd &jacobian = step.advisor_jacobians[k];
        goal = buffers.goals[k];
        jacobian = buffers.jacobians[k];
        const TaskLevel &level = step.levels[k];
        for (std::size_t t = 0; t < level.task_indices.size(); ++t) {
          const TaskType type = tasks[level.task_indices[t]]->get_type();
          const Eigen::Index offset = level.row_offsets[t];
          const auto scale_rows = [&](Eigen::Index first, double root) {
            goal.segment(first, 3) *= root;
            jacobian.middleRows(first, 3) *= root;
          };
          if (type == TaskType::FRAME_POSITION) scale_rows(offset, position_root);
          if (type == TaskType::FRAME_ORIENTATION) scale_rows(offset, orientation_root);
          if (type == TaskType::FRAME_POSE) {
            scale_rows(offset, position_root);
            scale_rows(offset + 3, orientation_root);
          }
        }
      }
      advisory = solve_weighted(step.advisor_goals, step.advisor_jacobians);
    }
    if (usable(advisory)) {
      const Eigen::Map<const Eigen::VectorXd> y_weighted(advisory.solution.data(), nv);
      result.weighted_advisory_available = true;
      result.weighted_advisory_v_norm = (buffers.metric.asDiagonal() * y_weighted).norm();
      result.weighted_advisory_condition_number = advisory.condition_number;
      // Residuals of the tasks' own rows (unscaled).
      double position_sq = 0.0, orientation_sq = 0.0;
      for (std::size_t k = 0; k < levels; ++k) {
        const TaskLevel &level = step.levels[k];
        for (std::size_t t = 0; t < level.task_indices.size(); ++t) {
          const Task &task = *tasks[level.task_indices[t]];
          const TaskType type = task.get_type();
          const Eigen::Index offset = level.row_offsets[t];
          const auto residual = [&](Eigen::Index first, Eigen::Index count) {
            return (buffers.jacobians[k].middleRows(first, count) * y_weighted -
                    level.goal.segment(first, count))
                .squaredNorm();
          };
          if (type == TaskType::FRAME_POSITION) position_sq += residual(offset, 3);
          if (type == TaskType::FRAME_ORIENTATION) orientation_sq += residual(offset, 3);
          if (type == TaskType::FRAME_POSE) {
            position_sq += residual(offset, 3);
            orientation_sq += residual(offset + 3, 3);
          }
        }
      }
      result.weighted_advisory_pos_task_error_norm = std::sqrt(position_sq);
      result.weighted_advisory_ori_task_error_norm = std::sqrt(orientation_sq);
      result.advisor_scale_adapt_active =
          advance_advisor_scale_adapter(result.weighted_advisory_pos_task_error_norm,
                                        result.weighted_advisory_ori_task_error_norm);
    }
  }
  if (want_fallback) {
    const SolverResult weighted = want_advisory && advisory_unscaled
                                      ? advisory
                                      : solve_weighted(buffers.goals, buffers.jacobians);
    if (usable(weighted)) {
      y = Eigen::Map<const Eigen::VectorXd>(weighted.solution.data(), nv);
      status = SolverStatus::SUCCESS;
      message.clear();
      result.weighted_fallback_used = true;
      result.recovery_stage = SolverRecoveryStage::WEIGHTED_FALLBACK;
      std::fill(scales.begin(), scales.end(), -1.0);
      std::fill(modes.begin(), modes.end(), TaskSolveMode::MIN_ERROR);
      std::fill(fallbacks.begin(), fallbacks.end(), true);
      condition_number = std::max(condition_number, weighted.condition_number);
      iterations += weighted.iterations;
    } else {
      message +=
          "; weighted fallback: " +
          (weighted.status_message.empty() ? std::string("no solution") : weighted.status_message);
    }
  }
  result.advisor_position_weight_scale_current = adapted_advisor_position_weight_scale;
  result.solver_computation_time_ms = ms_since(solve_start);

  // --- Result ---
  Eigen::VectorXd &dq = step.dq;
  if (status == SolverStatus::SUCCESS) {
    dq.noalias() = buffers.metric.asDiagonal() * y;
    // The solvers hold the box to their tolerance; clamp so that no step
    // crosses a position limit by that much either.
    dq = dq.cwiseMax(step.box_lower).cwiseMin(step.box_upper);
  } else {
    dq.setZero(nv);
  }
  result.status = status;
  result.status_message = message;
  result.joint_velocities = dq;
  result.solution.assign(dq.data(), dq.data() + nv);
  result.limits_applied = step.limits_applied;
  result.iterations = iterations;
  result.condition_number = condition_number;

  // Per-task entries, in the order of `tasks`.
  const std::size_t task_count = tasks.size();
  result.task_scales.assign(task_count, 0.0);
  result.task_errors.assign(task_count, 0.0);
  result.task_modes_effective.assign(task_count, TaskSolveMode::SCALE);
  result.task_used_fallback.assign(task_count, false);
  for (std::size_t t = 0; t < task_count; ++t) {
    if (tasks[t]) result.task_modes_effective[t] = tasks[t]->solve_mode();
  }
  double final_sq = 0.0;
  for (std::size_t k = 0; k < levels; ++k) {
    TaskLevel &level = step.levels[k];
    level.residual.noalias() = level.jacobian * dq;
    level.residual -= level.goal;
    final_sq += level.residual.squaredNorm();
    for (std::size_t t = 0; t < level.task_indices.size(); ++t) {
      const std::size_t index = level.task_indices[t];
      const Eigen::Index offset = level.row_offsets[t];
      const Eigen::Index count =
          (t + 1 < level.row_offsets.size() ? level.row_offsets[t + 1] : level.goal.size()) -
          offset;
      result.task_scales[index] = status == SolverStatus::SUCCESS ? scales[k] : 0.0;
      result.task_errors[index] = level.residual.segment(offset, count).norm();
      result.task_modes_effective[index] = modes[k];
      result.task_used_fallback[index] = fallbacks[k];
      tasks[index]->record_solve_outcome(modes[k], fallbacks[k]);
    }
  }
  result.final_error = std::sqrt(final_sq);

  // Joints resting on a bound of the box.
  std::size_t saturated = 0;
  const double saturation_tolerance = std::max(constraint_tolerance, 1e-9);
  for (Eigen::Index i = 0; i < nv && status == SolverStatus::SUCCESS; ++i) {
    const std::size_t u = static_cast<std::size_t>(i);
    const bool at_lower =
        step.lower_limited[u] && dq[i] <= step.box_lower[i] + saturation_tolerance;
    const bool at_upper =
        step.upper_limited[u] && dq[i] >= step.box_upper[i] - saturation_tolerance;
    if (at_lower || at_upper) {
      result.saturated_joints.push_back(static_cast<int>(i));
      ++saturated;
    }
  }
  result.binding_score = nv > 0 ? static_cast<double>(saturated) / static_cast<double>(nv) : 0.0;

  if (acceleration_limits_enabled && status == SolverStatus::SUCCESS)
    previous_joint_velocities = dq;
  // The layout this solve ran with; switching counts from the next solve.
  for (const auto &entry : pose_task_groups_) {
    if (entry.second->current_layout() == TaskLayout::MERGED) {
      result.active_task_layout = TaskLayout::MERGED;
      break;
    }
  }
  update_auto_task_layout(result.binding_score);
  after_velocity_solve(step, result, stall_recovery);
  record_collision_debug(step);

  if (timing_breakdown_enabled) {
    result.pinocchio_kinematics_time_ms =
        std::chrono::duration<double, std::milli>(tasks_start - kinematics_start).count();
    result.task_update_time_ms =
        std::chrono::duration<double, std::milli>(setup_start - tasks_start).count();
    result.constraint_setup_time_ms =
        std::chrono::duration<double, std::milli>(solve_start - setup_start).count();
  } else {
    result.collision_constraint_time_ms = 0.0;
    result.solver_computation_time_ms = 0.0;
  }
  result.computation_time_ms = ms_since(start);
  return result;
}

}  // namespace kivarno
