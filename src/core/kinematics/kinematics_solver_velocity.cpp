// Velocity IK of the kinematics solver: one step from the model update to the
// joint velocity, as the header describes. The prioritised solve is the
// engine's (core/shared/priority_qp); the weighted advisor and fallback use
// the constrained weighted velocity QP solver of velocity_qp/.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <exception>
#include <limits>
#include <string>
#include <utility>

#include "core/kinematics/velocity_step.hpp"
#include "core/shared/elapsed.hpp"
#include "core_interface/kinematics_solver.hpp"
#include "core_interface/pose_task_group.hpp"
#include "core_interface/task.hpp"

namespace kivarno {

struct KinematicsSolver::StepClock {
  using Clock = std::chrono::steady_clock;
  // The phase marks are read only by the timing breakdown: taken only
  // when it is enabled (a clock read costs a good share of a small step).
  bool breakdown = false;
  Clock::time_point kinematics, tasks, setup, solve;
  void mark(Clock::time_point &at) const {
    if (breakdown) at = Clock::now();
  }
};

namespace {

using Clock = std::chrono::steady_clock;

// Whether every entry is finite: x * 0 sums to exactly 0 then, to NaN
// otherwise. One vectorised pass, where Eigen's allFinite compares x - x
// entry by entry (a posture task's Jacobian has nv^2 entries).
template <typename Derived>
bool all_finite(const Eigen::DenseBase<Derived> &x) {
  return !std::isnan((x.derived().array() * 0.0).sum());
}

bool finite_positive(double value) { return std::isfinite(value) && value > 0.0; }

// What a failed prioritised solve reports.
std::string priority_failure_message(const PriorityOutcome &outcome, const VelocityStep &step) {
  const auto level = [&]() {
    const int k = outcome.failed_level;
    return k >= 0 && static_cast<std::size_t>(k) < step.level_count
               ? std::to_string(step.levels[static_cast<std::size_t>(k)].priority)
               : std::string("?");
  };
  switch (outcome.failure) {
    case PriorityFailure::NONE:
      return std::string();
    case PriorityFailure::ROWS_INFEASIBLE:
      return "the joint box and the constraint rows admit no joint velocity";
    case PriorityFailure::EQUALITIES_CONTRADICT:
      return "the constraint rows held at one value contradict each other";
    case PriorityFailure::LEVEL_INFEASIBLE:
      return "priority level " + level() +
             " cannot keep its direction within the joint box and the constraint rows, and a "
             "task of it does not allow its min-error fallback";
    case PriorityFailure::ITERATION_LIMIT:
      return "iteration limit reached";
    default:
      return "priority level " + level() + ": the QP found no usable solution";
  }
}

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
      if (!all_finite(velocity) || !all_finite(jacobian)) {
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

VelocitySolverResult KinematicsSolver::run_velocity_solve(const Eigen::VectorXd &current_q,
                                                          const Eigen::VectorXd *current_dq,
                                                          bool apply_limits, bool stall_recovery,
                                                          bool check_collision_step) {
  const Clock::time_point start = Clock::now();
  VelocitySolverResult result;
  VelocityStep &step = *step_;
  begin_velocity_step(step, current_q, current_dq, apply_limits, stall_recovery);
  result.joint_velocities = Eigen::VectorXd::Zero(step.nv);
  result.advisor_position_weight_scale_current = adapted_advisor_position_weight_scale;
  const auto finish_failed = [&]() {
    result.status = *step.failure_status;
    result.status_message = step.failure_message;
    result.solution.assign(static_cast<std::size_t>(step.nv), 0.0);
    result.computation_time_ms = ms_since(start);
    return std::move(result);
  };
  StepClock clock;
  clock.breakdown = timing_breakdown_enabled;
  if (!check_velocity_inputs(step, current_q, current_dq)) return finish_failed();
  if (!update_model_and_tasks(step, current_q, clock)) return finish_failed();
  if (!build_velocity_problem(step, result)) return finish_failed();

  clock.mark(clock.solve);
  state_metric_problem(step);
  solve_prioritised_levels(step, check_collision_step);
  weigh_in_the_weighted_solve(step, result, check_collision_step);
  if (clock.breakdown) result.solver_computation_time_ms = ms_since(clock.solve);

  fill_velocity_result(step, result);
  update_auto_task_layout(result.binding_score);
  after_velocity_solve(step, result, stall_recovery);
  collision_.record_debug();
  report_step_timing(clock, result);
  result.computation_time_ms = ms_since(start);
  return result;
}

void KinematicsSolver::begin_velocity_step(VelocityStep &step, const Eigen::VectorXd &current_q,
                                           const Eigen::VectorXd *current_dq, bool apply_limits,
                                           bool stall_recovery) {
  (void)current_q;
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
  step.contact_rows_count = 0;
  step.dq.setZero(nv);
  step.report = LevelSolveReport{};
  step.weighted_inputs_ready = false;
}

// Sizes, finiteness and the solver's numerical settings.
bool KinematicsSolver::check_velocity_inputs(VelocityStep &step, const Eigen::VectorXd &current_q,
                                             const Eigen::VectorXd *current_dq) {
  const Eigen::Index nv = step.nv;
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
  return !step.failure_status;
}

// The model at current_q (when given) and every active task on it.
bool KinematicsSolver::update_model_and_tasks(VelocityStep &step, const Eigen::VectorXd &current_q,
                                              StepClock &clock) {
  clock.mark(clock.kinematics);
  try {
    if (current_q.size() != 0) robot->update_configuration(current_q);
    clock.mark(clock.tasks);
    for (const auto &task : tasks)
      if (task && task->active()) task->update(*robot);
  } catch (const std::exception &error) {
    step.fail(SolverStatus::INVALID_INPUT, error.what());
  }
  clock.mark(clock.setup);
  return !step.failure_status;
}

// The joint box, the task levels and the rows of every constraint family.
bool KinematicsSolver::build_velocity_problem(VelocityStep &step, VelocitySolverResult &result) {
  try {
    step.position_limit_widening.setZero(step.nv);
    widen_position_limits(step);
    if (!step.failure_status) limits_.build_box(step, *robot, dt, runtime_config);
    if (!step.failure_status) build_task_levels(step);
    const Clock::time_point collision_start = Clock::now();
    if (!step.failure_status) append_collision_rows(step);
    result.collision_constraint_time_ms = ms_since(collision_start);
    if (!step.failure_status && balance_.any_enabled())
      balance_.append_rows(step, *robot, query_data());
    if (!step.failure_status) append_pose_constraint_rows(step);
  } catch (const std::exception &error) {
    step.fail(SolverStatus::INVALID_INPUT, error.what());
  }
  if (!step.failure_status && step.level_count == 0)
    step.fail(SolverStatus::EMPTY_PROBLEM, "no active task with rows to solve");
  return !step.failure_status;
}

// The problem in the metric's coordinates, dq = M y: the box, the rows (the
// box first, as the weighted solver reads them) and one objective per level.
void KinematicsSolver::state_metric_problem(VelocityStep &step) {
  const Eigen::Index nv = step.nv;
  SolveBuffers &buffers = step.solve;
  const Eigen::Index r = step.rows.count;
  if (joint_metric.size() == nv)
    buffers.metric = joint_metric;
  else
    buffers.metric.setOnes(nv);
  step.metric_box_lower = step.box_lower.cwiseQuotient(buffers.metric);
  step.metric_box_upper = step.box_upper.cwiseQuotient(buffers.metric);
  if (buffers.C.rows() != nv + r || buffers.C.cols() != nv) {
    buffers.C.resize(nv + r, nv);
    buffers.C.topRows(nv).setZero();
  }
  buffers.C.topRows(nv).diagonal() = buffers.metric;
  if (r > 0)
    buffers.C.bottomRows(r).noalias() = step.rows.C.topRows(r) * buffers.metric.asDiagonal();
  buffers.lower.resize(nv + r);
  buffers.upper.resize(nv + r);
  buffers.lower.head(nv) = step.box_lower;
  buffers.upper.head(nv) = step.box_upper;
  buffers.lower.tail(r) = step.rows.lower.head(r);
  buffers.upper.tail(r) = step.rows.upper.head(r);
  // With the unit metric the levels are read as they are; the copies in the
  // metric's coordinates serve the weighted solve too.
  const bool unit_metric = joint_metric.size() != nv;
  if (!unit_metric) prepare_weighted_inputs(step);
  const std::size_t levels = step.level_count;
  step.objectives.resize(levels);
  for (std::size_t k = 0; k < levels; ++k) {
    PriorityObjective &objective = step.objectives[k];
    objective.jacobian = unit_metric ? &step.levels[k].jacobian : &buffers.jacobians[k];
    objective.goal = unit_metric ? &step.levels[k].goal : &buffers.goals[k];
    objective.level = static_cast<int>(k);
    objective.mode = step.levels[k].mode;
    objective.allow_min_error_fallback = step.levels[k].allow_min_error_fallback;
  }
  step.level_scales.assign(levels, 0.0);
  step.level_modes.assign(levels, TaskSolveMode::SCALE);
  step.level_fallbacks.assign(levels, false);
}

namespace {

// The price of a level's progress in null motion (PrioritySettings::
// null_motion_price): 1 / tolerance, so that progress bought by null motion
// more than 1 / sqrt(tolerance) times the level's own motion (3.2 times at
// the default 0.1) is given up. The answer is continuous in the state at
// any price, but a weak one leaves it steep: at 1 / tolerance^2 (null
// motion up to ten times) Talos reaching past a near-singular arm swung
// that motion between its velocity limits from step to step, a
// period-doubling of the closed loop. Below a threshold of 1e-4, which asks
// for exact levels, each level keeps its exact optimum.
double null_motion_price_at(double tolerance) {
  return tolerance >= 1e-4 ? 1.0 / tolerance : 0.0;
}

}  // namespace

// One QP per level where a row binds, the closed-form damped least-squares
// step where none does; the checks at the step's end (contacts, collisions)
// may correct rows and solve again.
void KinematicsSolver::solve_prioritised_levels(VelocityStep &step, bool check_collision_step) {
  PrioritySettings settings;
  settings.damping_threshold = tolerance;
  settings.damping = damping;
  settings.feasibility = constraint_tolerance;
  settings.max_iterations = max_iterations;
  settings.null_motion_price = null_motion_price_at(tolerance);
  SolveBuffers &buffers = step.solve;
  const Eigen::Index nv = step.nv;
  step.report = solve_levels_with_step_checks(step, check_collision_step, [&]() {
    // The general rows follow the box in C (the check may add some).
    const Eigen::Index general = buffers.C.rows() - nv;
    const PriorityOutcome outcome =
        step.priority.solve(step.objectives, step.metric_box_lower, step.metric_box_upper,
                            buffers.C.bottomRows(general), buffers.lower.tail(general),
                            buffers.upper.tail(general), settings, step.y, step.objective_outcomes);
    return LevelSolveReport{outcome.status, priority_failure_message(outcome, step),
                            outcome.condition_number, outcome.iterations};
  });
}

// The result of a solve: the step (zero unless SUCCESS, clamped into the
// box), the per-task entries in the order of `tasks`, and the joints resting
// on the box.
void KinematicsSolver::fill_velocity_result(VelocityStep &step, VelocitySolverResult &result) {
  const Eigen::Index nv = step.nv;
  const LevelSolveReport &report = step.report;
  const bool success = report.status == SolverStatus::SUCCESS;
  Eigen::VectorXd &dq = step.dq;
  if (success) {
    // The solve holds the box to its tolerance; clamped, no step crosses a
    // position limit by that much either.
    step.take_scaled(1.0);
  } else {
    dq.setZero(nv);
  }
  result.status = report.status;
  result.status_message = report.message;
  result.joint_velocities = dq;
  result.solution.assign(dq.data(), dq.data() + nv);
  result.limits_applied = step.limits_applied;
  result.iterations = report.iterations;
  result.condition_number = report.condition_number;
  fill_task_entries(step, result);
  mark_saturated_joints(step, result);
  if (success) limits_.note_step_velocity(dq);
  // The layout this solve ran with; switching counts from the next solve.
  for (const auto &entry : pose_task_groups_) {
    if (entry.second->current_layout() == TaskLayout::MERGED) {
      result.active_task_layout = TaskLayout::MERGED;
      break;
    }
  }
}

void KinematicsSolver::fill_task_entries(VelocityStep &step, VelocitySolverResult &result) {
  const bool success = step.report.status == SolverStatus::SUCCESS;
  const std::size_t task_count = tasks.size();
  result.task_scales.assign(task_count, 0.0);
  result.task_errors.assign(task_count, 0.0);
  result.task_modes_effective.assign(task_count, TaskSolveMode::SCALE);
  result.task_used_fallback.assign(task_count, false);
  for (std::size_t t = 0; t < task_count; ++t)
    if (tasks[t]) result.task_modes_effective[t] = tasks[t]->solve_mode();
  double final_sq = 0.0;
  for (std::size_t k = 0; k < step.level_count; ++k) {
    TaskLevel &level = step.levels[k];
    level.residual.noalias() = level.jacobian * step.dq;
    level.residual -= level.goal;
    final_sq += level.residual.squaredNorm();
    for (std::size_t t = 0; t < level.task_indices.size(); ++t) {
      const std::size_t index = level.task_indices[t];
      const Eigen::Index offset = level.row_offsets[t];
      const Eigen::Index count =
          (t + 1 < level.row_offsets.size() ? level.row_offsets[t + 1] : level.goal.size()) -
          offset;
      result.task_scales[index] = success ? step.level_scales[k] : 0.0;
      result.task_errors[index] = level.residual.segment(offset, count).norm();
      result.task_modes_effective[index] = step.level_modes[k];
      result.task_used_fallback[index] = step.level_fallbacks[k];
      tasks[index]->record_solve_outcome(step.level_modes[k], step.level_fallbacks[k]);
    }
  }
  result.final_error = std::sqrt(final_sq);
}

void KinematicsSolver::mark_saturated_joints(const VelocityStep &step,
                                             VelocitySolverResult &result) const {
  if (step.report.status != SolverStatus::SUCCESS) {
    result.binding_score = 0.0;
    return;
  }
  std::size_t saturated = 0;
  const double tolerance_at_bound = std::max(constraint_tolerance, 1e-9);
  for (Eigen::Index i = 0; i < step.nv; ++i) {
    const std::size_t u = static_cast<std::size_t>(i);
    const double v = step.dq[i];
    if ((step.lower_limited[u] && v <= step.box_lower[i] + tolerance_at_bound) ||
        (step.upper_limited[u] && v >= step.box_upper[i] - tolerance_at_bound)) {
      result.saturated_joints.push_back(static_cast<int>(i));
      ++saturated;
    }
  }
  result.binding_score =
      step.nv > 0 ? static_cast<double>(saturated) / static_cast<double>(step.nv) : 0.0;
}

void KinematicsSolver::report_step_timing(const StepClock &clock,
                                          VelocitySolverResult &result) const {
  if (!timing_breakdown_enabled) {
    result.collision_constraint_time_ms = 0.0;
    result.solver_computation_time_ms = 0.0;
    return;
  }
  const auto between = [](Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<double, std::milli>(to - from).count();
  };
  result.pinocchio_kinematics_time_ms = between(clock.kinematics, clock.tasks);
  result.task_update_time_ms = between(clock.tasks, clock.setup);
  result.constraint_setup_time_ms = between(clock.setup, clock.solve);
}

}  // namespace kivarno
