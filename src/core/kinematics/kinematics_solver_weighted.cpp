// The weighted velocity solve beside the prioritised one: the advisory
// answer, when the runtime configuration asks for it, and the fallback when
// the prioritised solve fails and the configuration allows it. Both run the
// constrained weighted solver of velocity_qp/ on the levels weighted 1, 1e-2,
// 1e-4, ... under the same box and rows.

#include <cmath>
#include <string>

#include "core/kinematics/velocity_step.hpp"
#include "core_interface/kinematics_solver.hpp"
#include "core_interface/task.hpp"
#include "velocity_qp/constrained_weighted_solver.hpp"

namespace kivarno {

namespace {

// Level k of the weighted solve counts 1e-2^k: higher priorities dominate
// without making the stacked problem singular.
constexpr double kLevelRatio = 1e-2;

bool usable(const SolverResult &weighted, Eigen::Index nv) {
  return weighted.status == SolverStatus::SUCCESS &&
         weighted.solution.size() == static_cast<std::size_t>(nv);
}

// Calls visit(first row, root of the scale) for the position and the
// orientation rows of each frame task of a level.
template <typename Visit>
void for_each_frame_block(const std::vector<std::shared_ptr<Task>> &tasks, const TaskLevel &level,
                          double position_root, double orientation_root, Visit &&visit) {
  for (std::size_t t = 0; t < level.task_indices.size(); ++t) {
    const TaskType type = tasks[level.task_indices[t]]->get_type();
    const Eigen::Index offset = level.row_offsets[t];
    if (type == TaskType::FRAME_POSITION) visit(offset, position_root);
    if (type == TaskType::FRAME_ORIENTATION) visit(offset, orientation_root);
    if (type == TaskType::FRAME_POSE) {
      visit(offset, position_root);
      visit(offset + 3, orientation_root);
    }
  }
}

}  // namespace

void KinematicsSolver::prepare_weighted_inputs(VelocityStep &step) {
  if (step.weighted_inputs_ready) return;
  step.weighted_inputs_ready = true;
  SolveBuffers &buffers = step.solve;
  const std::size_t levels = step.level_count;
  buffers.goals.resize(levels);
  buffers.jacobians.resize(levels);
  buffers.weights.resize(levels);
  double weight = 1.0;
  for (std::size_t k = 0; k < levels; ++k) {
    buffers.goals[k] = step.levels[k].goal;
    buffers.jacobians[k].noalias() = step.levels[k].jacobian * buffers.metric.asDiagonal();
    buffers.weights[k] = weight;
    weight *= kLevelRatio;
  }
}

SolverResult KinematicsSolver::solve_weighted(const VelocityStep &step,
                                              const std::vector<Eigen::VectorXd> &goals,
                                              const std::vector<Eigen::MatrixXd> &jacobians) const {
  velocity_qp::VelocityQpOptions options;
  options.solver_tolerance = constraint_tolerance;
  options.max_iters = static_cast<std::uint32_t>(max_iterations);
  options.sr_tolerance = tolerance;
  options.sr_damping = damping;
  const SolveBuffers &buffers = step.solve;
  return velocity_qp::solve_constrained_weighted_velocity(
      goals, jacobians, buffers.C, buffers.lower, buffers.upper, buffers.weights, options);
}

void KinematicsSolver::weigh_in_the_weighted_solve(VelocityStep &step, VelocitySolverResult &result,
                                                   bool check_collision_step) {
  const bool want_advisory = runtime_config.weighted_advisor_enabled;
  const bool want_fallback =
      step.report.status != SolverStatus::SUCCESS && runtime_config.weighted_fallback_enabled;
  if (want_advisory || want_fallback) prepare_weighted_inputs(step);
  bool advisory_unscaled = false;
  SolverResult advisory;
  if (want_advisory) advisory = run_weighted_advisory(step, result, advisory_unscaled);
  if (want_fallback)
    apply_weighted_fallback(step, result, check_collision_step,
                            want_advisory && advisory_unscaled
                                ? advisory
                                : solve_weighted(step, step.solve.goals, step.solve.jacobians));
  result.advisor_position_weight_scale_current = adapted_advisor_position_weight_scale;
}

// The advisor's own objective: the position and orientation rows of frame
// tasks weighted by the advisor's scales (rows times their square root).
// Reports its answer's size and the tasks' residuals under it.
SolverResult KinematicsSolver::run_weighted_advisory(VelocityStep &step,
                                                     VelocitySolverResult &result, bool &unscaled) {
  SolveBuffers &buffers = step.solve;
  const double position_scale = adapted_advisor_position_weight_scale;
  double orientation_scale = runtime_config.advisor_orientation_weight_scale;
  if (!std::isfinite(orientation_scale) || orientation_scale < 0.0) orientation_scale = 1.0;
  unscaled = position_scale == 1.0 && orientation_scale == 1.0;
  SolverResult advisory;
  if (unscaled) {
    advisory = solve_weighted(step, buffers.goals, buffers.jacobians);
  } else {
    step.advisor_goals = buffers.goals;
    step.advisor_jacobians = buffers.jacobians;
    for (std::size_t k = 0; k < step.level_count; ++k)
      for_each_frame_block(tasks, step.levels[k], std::sqrt(position_scale),
                           std::sqrt(orientation_scale), [&](Eigen::Index first, double root) {
                             step.advisor_goals[k].segment(first, 3) *= root;
                             step.advisor_jacobians[k].middleRows(first, 3) *= root;
                           });
    advisory = solve_weighted(step, step.advisor_goals, step.advisor_jacobians);
  }
  if (!usable(advisory, step.nv)) return advisory;
  const Eigen::Map<const Eigen::VectorXd> y(advisory.solution.data(), step.nv);
  result.weighted_advisory_available = true;
  result.weighted_advisory_v_norm = (buffers.metric.asDiagonal() * y).norm();
  result.weighted_advisory_condition_number = advisory.condition_number;
  // Residuals of the tasks' own rows (unscaled).
  double position_sq = 0.0, orientation_sq = 0.0;
  for (std::size_t k = 0; k < step.level_count; ++k)
    for_each_frame_block(tasks, step.levels[k], 0.0, 1.0, [&](Eigen::Index first, double which) {
      const double sq =
          (buffers.jacobians[k].middleRows(first, 3) * y - step.levels[k].goal.segment(first, 3))
              .squaredNorm();
      (which == 0.0 ? position_sq : orientation_sq) += sq;
    });
  result.weighted_advisory_pos_task_error_norm = std::sqrt(position_sq);
  result.weighted_advisory_ori_task_error_norm = std::sqrt(orientation_sq);
  result.advisor_scale_adapt_active = advance_advisor_scale_adapter(
      result.weighted_advisory_pos_task_error_norm, result.weighted_advisory_ori_task_error_norm);
  return advisory;
}

// A failed prioritised solve answered by the weighted one, unless that too
// fails or its step ends a collision pair inside its row.
void KinematicsSolver::apply_weighted_fallback(VelocityStep &step, VelocitySolverResult &result,
                                               bool check_collision_step,
                                               const SolverResult &weighted) {
  LevelSolveReport &report = step.report;
  if (!usable(weighted, step.nv)) {
    report.message +=
        "; weighted fallback: " +
        (weighted.status_message.empty() ? std::string("no solution") : weighted.status_message);
    return;
  }
  step.y = Eigen::Map<const Eigen::VectorXd>(weighted.solution.data(), step.nv);
  if (check_collision_step && collision_step_shortfall(step) > 0.0) {
    report.message +=
        "; weighted fallback: the step ends a collision pair inside what its row allows";
    return;
  }
  report.status = SolverStatus::SUCCESS;
  report.message.clear();
  report.condition_number = std::max(report.condition_number, weighted.condition_number);
  report.iterations += weighted.iterations;
  result.weighted_fallback_used = true;
  result.recovery_stage = SolverRecoveryStage::WEIGHTED_FALLBACK;
  std::fill(step.level_scales.begin(), step.level_scales.end(), -1.0);
  std::fill(step.level_modes.begin(), step.level_modes.end(), TaskSolveMode::MIN_ERROR);
  std::fill(step.level_fallbacks.begin(), step.level_fallbacks.end(), true);
}

}  // namespace kivarno
