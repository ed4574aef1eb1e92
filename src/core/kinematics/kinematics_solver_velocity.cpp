// Velocity IK of the kinematics solver: one step from the model update to the
// joint velocity, as the header describes. The prioritised solve is
// level_qp.cpp's; the weighted advisor and fallback use the constrained
// weighted velocity QP solver of velocity_qp/.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <exception>
#include <limits>
#include <string>
#include <utility>

#include "core/shared/velocity_step.hpp"
#include "core_interface/kinematics_solver.hpp"
#include "core_interface/pose_task_group.hpp"
#include "core_interface/task.hpp"
#include "velocity_qp/constrained_weighted_solver.hpp"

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

VelocitySolverResult KinematicsSolver::run_velocity_solve(const Eigen::VectorXd &current_q,
                                                          const Eigen::VectorXd *current_dq,
                                                          bool apply_limits, bool stall_recovery,
                                                          bool check_collision_step) {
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
  step.metric_box_lower = step.box_lower.cwiseQuotient(buffers.metric);
  step.metric_box_upper = step.box_upper.cwiseQuotient(buffers.metric);
  // The weighted advisor and fallback read the box as the first rows of C.
  if (buffers.C.rows() != nv + r || buffers.C.cols() != nv) {
    buffers.C.resize(nv + r, nv);
    buffers.C.topRows(nv).setZero();
  }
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
  buffers.weights.resize(levels);
  double level_weight = 1.0;
  for (std::size_t k = 0; k < levels; ++k) {
    buffers.weights[k] = level_weight;
    level_weight *= kFallbackLevelRatio;
  }
  // The levels in metric coordinates; with the unit metric the prioritised
  // solve reads the task levels themselves, and these copies are made only
  // for the weighted advisor or fallback.
  const bool unit_metric = joint_metric.size() != nv;
  bool weighted_inputs_ready = false;
  const auto prepare_weighted_inputs = [&]() {
    if (weighted_inputs_ready) return;
    weighted_inputs_ready = true;
    buffers.goals.resize(levels);
    buffers.jacobians.resize(levels);
    for (std::size_t k = 0; k < levels; ++k) {
      buffers.goals[k] = step.levels[k].goal;
      buffers.jacobians[k].noalias() = step.levels[k].jacobian * M;
    }
  };
  if (!unit_metric) prepare_weighted_inputs();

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

  // One QP per level where a row binds; the closed-form damped least
  // squares answer where none does.
  PrioritySettings settings;
  settings.damping_threshold = tolerance;
  settings.damping = damping;
  settings.feasibility = constraint_tolerance;
  settings.max_iterations = max_iterations;
  step.objectives.resize(levels);
  for (std::size_t k = 0; k < levels; ++k) {
    PriorityObjective &objective = step.objectives[k];
    objective.jacobian = unit_metric ? &step.levels[k].jacobian : &buffers.jacobians[k];
    objective.goal = unit_metric ? &step.levels[k].goal : &buffers.goals[k];
    objective.level = static_cast<int>(k);
    objective.mode = step.levels[k].mode;
    objective.allow_min_error_fallback = step.levels[k].allow_min_error_fallback;
  }
  // The general rows follow the box in C; the collision check may tighten
  // or add some between solves.
  const LevelSolveReport solved =
      solve_levels_with_collision_check(step, check_collision_step, [&]() {
        const Eigen::Index general = buffers.C.rows() - nv;
        const PriorityOutcome outcome = step.priority.solve(
            step.objectives, step.metric_box_lower, step.metric_box_upper,
            buffers.C.bottomRows(general), buffers.lower.tail(general),
            buffers.upper.tail(general), settings, y, step.objective_outcomes);
        return LevelSolveReport{outcome.status, priority_failure_message(outcome, step),
                                outcome.condition_number, outcome.iterations};
      });
  status = solved.status;
  message = solved.message;
  condition_number = solved.condition_number;
  iterations = solved.iterations;

  // --- Weighted advisory and fallback ---
  const bool want_advisory = runtime_config.weighted_advisor_enabled;
  const bool want_fallback =
      status != SolverStatus::SUCCESS && runtime_config.weighted_fallback_enabled;
  if (want_advisory || want_fallback) prepare_weighted_inputs();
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
    }
    if (usable(weighted) && check_collision_step && collision_step_shortfall(step) > 0.0) {
      message += "; weighted fallback: the step ends a collision pair inside what its row allows";
    } else if (usable(weighted)) {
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
