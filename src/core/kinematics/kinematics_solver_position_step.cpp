// Position steps of the kinematics solver: repeated velocity solves on the
// solver's own frame tasks, integrated step by step.
//
// Position steps drive the solver's registered frame tasks (no temporary
// tasks, unlike solve_position): each step sets the tasks' direct target
// velocities from their pose errors, runs one velocity solve and
// integrates; the tasks'
// target velocities, exclusions and modes are restored afterwards, their
// target poses stay set. A secondary target pose of a TaskTarget is tracked
// instead of the primary one once the primary turns out soft-infeasible;
// a positive priority tolerance rejects a step that would leave the task
// outside it (the step is halved until it does not, else the step holds).
// Continuity: a step whose command is unchanged since a step that ended
// holding (self-motion NO_PROGRESS) at the same configuration holds again at
// once instead of re-running the stalled solve, unless the stall handler is
// on: it counts the stalled solves, so they run again.
//
// Velocity ZMP: its rows need the velocity the robot has. A position step
// takes it from current_joint_velocity (required while the constraint is
// configured) and gives each later inner step the velocity the previous one
// commanded; solve_position has no such velocity (its iterates are no
// motion) and returns INVALID_INPUT while the constraint is configured.

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <pinocchio/multibody/data.hpp>
#include <pinocchio/multibody/model.hpp>

#include "core/kinematics/kinematics_solver_position_shared.hpp"
#include "core/kinematics/step_dt.hpp"
#include "core_interface/frame_task.hpp"
#include "core_interface/kinematics_solver.hpp"
#include "core_interface/posture_task.hpp"
#include "core_interface/task.hpp"

namespace kivarno {

using namespace position_ik;

namespace {

// A primary target scaled below this (near zero: the best feasible scale
// along its direction, or its least-error fallback), with a residual above
// kLargeResidual and less than kSelfMotionProgress of it removed by a step
// that moved, is soft-infeasible and moves only in its self-motion. A small
// positive scale is progress, however slow.
constexpr double kSoftInfeasibleScale = 1e-6;
constexpr double kLargeResidual = 1e-3;
constexpr double kSelfMotionProgress = 1e-3;


void check_step_options(const RobotModel &robot, const Eigen::VectorXd &current_q,
                        const PositionStepOptions &options, double solver_dt, bool velocity_zmp) {
  check_configuration(robot, current_q, "current_q");
  const int nv = robot.nv();
  if (options.max_steps < 0) bad("max_steps must not be negative");
  if (std::isnan(options.dt) || std::isinf(options.dt)) bad("dt must be finite");
  // A non-positive dt asks for the solver's own.
  if (options.dt > 0.0 && !usable_step_dt(options.dt)) bad("dt must be finite and positive");
  if (options.dt <= 0.0 && !usable_step_dt(solver_dt))
    bad("the solver's dt must be finite and positive");
  if (options.current_joint_velocity.size() != 0) {
    if (options.current_joint_velocity.size() != nv)
      bad("current_joint_velocity must have size nv (" + std::to_string(nv) + ")");
    if (!options.current_joint_velocity.allFinite())
      bad("current_joint_velocity must be finite", SolverStatus::NON_FINITE_INPUT);
  }
  if (velocity_zmp && options.current_joint_velocity.size() == 0)
    bad("the velocity-ZMP constraint needs the current joint velocity: set "
        "PositionStepOptions.current_joint_velocity (later inner steps use the velocity "
        "they commanded)");
  if (!options.continuity_reference_frame.empty())
    require_frame(robot, options.continuity_reference_frame, "unknown continuity_reference_frame");
  require_indices(options.excluded_joint_indices, nv, "excluded_joint_indices");
  require_indices(options.locked_joint_indices, nv, "locked_joint_indices");
  require_indices(options.integration_zero_velocity_indices, nv,
                  "integration_zero_velocity_indices");
  require_indices(options.preferred_locked_joint_indices, nv, "preferred_locked_joint_indices");
  for (const double value :
       {options.max_linear_speed, options.max_angular_speed, options.max_configuration_step_norm,
        options.adaptive_dt_max_scale, options.adaptive_dt_reference_distance,
        options.no_progress_error_tolerance, options.no_progress_dq_norm_tolerance})
    if (std::isnan(value)) bad("step options must not be NaN");
}

// The preferred lock's candidate: one step with the preferred joints locked.
PositionStepOptions preferred_lock_options(const PositionStepOptions &options) {
  PositionStepOptions candidate = options;
  candidate.max_steps = std::min(options.max_steps, 1);
  candidate.preferred_locked_joint_indices.clear();
  candidate.primary_solve_mode = options.preferred_lock_solve_mode;
  for (const int index : options.preferred_locked_joint_indices)
    candidate.locked_joint_indices.push_back(index);
  return candidate;
}

}  // namespace

PositionIKResult KinematicsSolver::solve_position_step(const Eigen::VectorXd &current_q,
                                                       const Eigen::Matrix4d &target_pose,
                                                       const std::string &frame_task_name,
                                                       const PositionStepOptions &options) {
  TaskTarget target;
  target.task_name = frame_task_name;
  target.target_pose = target_pose;
  target.position_gain = options.position_gain;
  target.orientation_gain = options.orientation_gain;
  return solve_position_step(current_q, std::vector<TaskTarget>{target}, options);
}

PositionIKResult KinematicsSolver::solve_position_step(const Eigen::VectorXd &current_q,
                                                       const std::vector<TaskTarget> &targets,
                                                       const PositionStepOptions &options) {
  const Clock::time_point start = Clock::now();
  collision_.post_step_counters() = PostStepCounters{};
  std::vector<StepTarget> step_targets;
  try {
    check_step_options(*robot, current_q, options, dt, balance_.velocity_zmp_enabled());
    step_targets = step_targets_of(targets);
  } catch (const BadInput &error) {
    PositionIKResult result = entry_result(*robot, current_q);
    report_error(result, error);
    result.computation_time_ms = ms_since(start);
    return result;
  }
  if (!options.preferred_locked_joint_indices.empty()) {
    PositionIKResult locked = run_preferred_lock(current_q, step_targets, options);
    locked.computation_time_ms = ms_since(start);
    return locked;
  }
  PositionIKResult stepped = run_position_steps(current_q, step_targets, options);
  if (stepped.position_step_hold_active && options.primary_allow_min_error_fallback &&
      options.primary_solve_mode != TaskSolveMode::MIN_ERROR) {
    PositionStepOptions retry = options;
    retry.primary_solve_mode = TaskSolveMode::MIN_ERROR;
    // The retry is a new evaluation of this command in another mode, not a
    // repeat of the hold just recorded (whose shortcut would answer it).
    position_step_state_.last_held = false;
    PositionIKResult retried = run_position_steps(current_q, step_targets, retry);
    add_counts(retried, stepped);
    stepped = std::move(retried);
  }
  stepped.computation_time_ms = ms_since(start);
  return stepped;
}

std::vector<KinematicsSolver::StepTarget> KinematicsSolver::step_targets_of(
    const std::vector<TaskTarget> &targets) {
  std::vector<StepTarget> step_targets;
  for (const TaskTarget &target : targets) {
    StepTarget entry;
    const std::shared_ptr<Task> task = get_task(target.task_name);
    if (!task) bad("unknown task '" + target.task_name + "'");
    entry.task = std::dynamic_pointer_cast<FrameTask>(task);
    if (!entry.task) bad("task '" + target.task_name + "' is not a frame task");
    entry.pose = checked_pose(target.target_pose, "target_pose");
    if (target.has_secondary_target_pose)
      entry.secondary = checked_pose(target.secondary_target_pose, "secondary_target_pose");
    for (const double value :
         {target.position_gain, target.orientation_gain, target.priority_position_tolerance,
          target.priority_orientation_tolerance})
      require_finite_number(value, "target gains and tolerances");
    entry.position_gain = target.position_gain;
    entry.orientation_gain = target.orientation_gain;
    entry.priority_position_tolerance = target.priority_position_tolerance;
    entry.priority_orientation_tolerance = target.priority_orientation_tolerance;
    for (const StepTarget &other : step_targets)
      if (other.task == entry.task) bad("task '" + target.task_name + "' is targeted twice");
    step_targets.push_back(std::move(entry));
  }
  return step_targets;
}

// One candidate step with the preferred joints locked, from the entry
// configuration; taken when it tracks (or keeps improving) every target,
// else the steps run unlocked.
PositionIKResult KinematicsSolver::run_preferred_lock(const Eigen::VectorXd &current_q,
                                                      const std::vector<StepTarget> &targets,
                                                      const PositionStepOptions &options) {
  const Clock::time_point start = Clock::now();
  PositionIKResult candidate =
      run_position_steps(current_q, targets, preferred_lock_options(options));
  const double candidate_ms = ms_since(start);
  const double step_norm = candidate.q_solution.size() == current_q.size()
                               ? robot->difference(current_q, candidate.q_solution).norm()
                               : std::numeric_limits<double>::infinity();
  bool accept = candidate.status == SolverStatus::SUCCESS && !candidate.position_step_hold_active &&
                !(options.preferred_lock_max_step_norm > 0.0 &&
                  step_norm > options.preferred_lock_max_step_norm);
  ErrorNorms worst;
  for (const StepTarget &target : targets) {
    robot->update_configuration(current_q);
    const Vector6 before = masked_target_error(target, target.pose);
    robot->update_configuration(candidate.q_solution);
    const Vector6 after = masked_target_error(target, target.pose);
    const ErrorNorms reached = norms_of(after);
    worst.position = std::max(worst.position, reached.position);
    worst.orientation = std::max(worst.orientation, reached.orientation);
    const bool tracked = reached.position <= options.preferred_lock_tracking_tolerance &&
                         (options.preferred_lock_orientation_tolerance <= 0.0 ||
                          reached.orientation <= options.preferred_lock_orientation_tolerance);
    const double reduction =
        before.norm() > 0.0 ? (before.norm() - after.norm()) / before.norm() : 0.0;
    if (!tracked && !(reduction >= options.preferred_lock_min_error_reduction_ratio))
      accept = false;
  }
  const SolverStatus candidate_status = candidate.status;
  PositionIKResult chosen;
  if (accept) {
    chosen = std::move(candidate);
    chosen.preferred_lock_used = true;
  } else {
    chosen = run_position_steps(current_q, targets, options);
    add_counts(chosen, candidate);
    chosen.preferred_lock_fallback_used = true;
  }
  chosen.preferred_lock_attempted = true;
  chosen.preferred_lock_candidate_status = candidate_status;
  chosen.preferred_lock_candidate_position_error = worst.position;
  chosen.preferred_lock_candidate_orientation_error = worst.orientation;
  chosen.preferred_lock_candidate_step_norm = step_norm;
  chosen.preferred_lock_candidate_time_ms = candidate_ms;
  return chosen;
}

// Masked pose error of a step target at the model's current state: rows the
// task does not drive read 0.
Eigen::Matrix<double, 6, 1> KinematicsSolver::masked_target_error(const StepTarget &target,
                                                                  const pinocchio::SE3 &pose) {
  Vector6 error = pose_error(robot->get_frame_pose(target.task->frame_name()), pose);
  const TaskType type = target.task->get_type();
  if (type == TaskType::FRAME_ORIENTATION) error.head<3>().setZero();
  if (type == TaskType::FRAME_POSITION) error.tail<3>().setZero();
  for (int k = 0; k < 3; ++k) {
    if (target.task->position_mask()[k] == 0.0) error[k] = 0.0;
    if (target.task->orientation_mask()[k] == 0.0) error[3 + k] = 0.0;
  }
  return error;
}

// One run of position steps from current_q.
struct KinematicsSolver::PositionSteps {
  KinematicsSolver &solver;
  const Eigen::VectorXd &current_q;
  std::vector<StepTarget> targets;
  const PositionStepOptions &options;
  RobotModel &robot = *solver.robot;
  PositionIKResult result;
  const double base_dt = options.dt > 0.0 ? options.dt : solver.dt;
  const Eigen::VectorXd identity = command_identity();
  std::vector<std::pair<std::shared_ptr<Task>, std::vector<int>>> saved_exclusions;
  std::vector<std::optional<Eigen::VectorXd>> saved_velocities;
  std::vector<std::pair<TaskSolveMode, bool>> saved_modes;
  Kept<double> kept_dt{solver.dt};

  Eigen::VectorXd q = current_q, previous_dq = options.current_joint_velocity, dq, candidate;
  std::vector<Vector6> before, after;
  double step_dt = 0.0;
  double unmasked_primary_after = -1.0;
  int steps = 0;
  bool solved = false, held = false, stopped = false;
  VelocitySolverResult last;
  StallHandlerState stall_before;
  LowProgress low_progress;
  // Judged between steps: a held step rewrites the handler's view of its solve.
  EscapeCount escapes{solver.stall_handler_is_relaxed()};
  PostStepCheck post_step{
      solver.collision_.settings(),
      [this](const Eigen::VectorXd &c) { return solver.post_step_collision_distance(c); },
      result.collision_rejection_count};

  PositionSteps(KinematicsSolver &s, const Eigen::VectorXd &entry_q,
                std::vector<StepTarget> step_targets, const PositionStepOptions &o)
      : solver(s), current_q(entry_q), targets(std::move(step_targets)), options(o) {
    result.q_solution = current_q;
    for (const StepTarget &target : targets) {
      target.task->setTargetPose(target.pose.translation(), target.pose.rotation());
      saved_velocities.push_back(target.task->target_velocity());
      saved_modes.emplace_back(target.task->solve_mode(), target.task->allow_min_error_fallback());
    }
  }

  ~PositionSteps() {
    for (std::size_t t = 0; t < targets.size(); ++t) {
      Task &task = *targets[t].task;
      if (saved_velocities[t])
        task.set_target_velocity(*saved_velocities[t]);
      else
        task.clear_target_velocity();
      task.set_solve_mode(saved_modes[t].first);
      task.set_allow_min_error_fallback(saved_modes[t].second);
    }
    for (auto &[task, excluded] : saved_exclusions) task->set_excluded_joint_indices(excluded);
    solver.pose_constraints_.transient = PoseConstraints::Transient{};
  }

  // Identity of the command for continuity: its revision when the caller
  // gives one, else its target poses (relative to the continuity frame).
  Eigen::VectorXd command_identity() {
    std::optional<pinocchio::SE3> reference;
    robot.update_configuration(current_q);
    if (!options.continuity_reference_frame.empty() &&
        robot.has_frame(options.continuity_reference_frame))
      reference = robot.get_frame_pose(options.continuity_reference_frame);
    if (options.continuity_command_revision >= 0)
      return Eigen::VectorXd::Constant(1, static_cast<double>(options.continuity_command_revision));
    Eigen::VectorXd poses(static_cast<Eigen::Index>(16 * targets.size()));
    for (std::size_t t = 0; t < targets.size(); ++t) {
      const pinocchio::SE3 pose = reference ? reference->actInv(targets[t].pose) : targets[t].pose;
      const Eigen::Matrix4d m = pose.toHomogeneousMatrix();
      poses.segment(static_cast<Eigen::Index>(16 * t), 16) =
          Eigen::Map<const Eigen::VectorXd>(m.data(), 16);
    }
    return poses;
  }

  // The continuity shortcut. An enabled stall handler counts the stalled
  // solves of each step: the shortcut would starve it, so the solve runs.
  bool repeats_a_hold() const {
    const PositionStepState &continuity = solver.position_step_state_;
    const bool same_command = continuity.last_command_identity.size() == identity.size() &&
                              continuity.last_command_identity == identity;
    const bool same_place = continuity.last_q && continuity.last_q->size() == current_q.size() &&
                            *continuity.last_q == current_q;
    const bool stall_handler_watches = solver.stall_handler_.enabled || options.stall_recovery;
    return same_command && same_place && continuity.last_held && !targets.empty() &&
           !stall_handler_watches;
  }

  // Without a solve; the errors and pose still describe where it holds.
  void hold_again() {
    result.status = SolverStatus::NO_PROGRESS;
    result.status_message = "holding: the unchanged command still only produces self-motion";
    result.position_step_hold_active = true;
    result.joint_velocities = Eigen::VectorXd::Zero(robot.nv());
    report_errors_at(current_q);
    result.achieved_pose =
        robot.get_frame_pose(targets.front().task->frame_name()).toHomogeneousMatrix();
  }

  ErrorNorms report_errors_at(const Eigen::VectorXd &config) {
    errors_at(config, after);
    const ErrorNorms errors = norms_of(after);
    result.position_error = errors.position;
    result.orientation_error = errors.orientation;
    return errors;
  }

  void run() {
    result.status = SolverStatus::SUCCESS;
    if (targets.empty()) result.status_message = "no targets: nothing to step";
    try {
      set_up();
      while (!targets.empty() && steps < options.max_steps && !stopped && step()) {
      }
      fill_result();
    } catch (const std::exception &error) {
      report_error(result, error);
      result.q_solution = current_q;
    }
    PositionStepState &continuity = solver.position_step_state_;
    continuity.last_command_identity = identity;
    continuity.last_command_revision = options.continuity_command_revision;
    continuity.last_held = result.position_step_hold_active;
    continuity.last_q = result.q_solution;
    continuity.last_dq = result.joint_velocities;
  }

  void set_up() {
    // Excluded joints leave the driven tasks and every posture task; locked
    // joints lose their Jacobian columns on every task and get v = 0 rows.
    for (const auto &task : solver.tasks) {
      if (!task) continue;
      const bool driven = std::any_of(targets.begin(), targets.end(),
                                      [&](const StepTarget &t) { return t.task == task; });
      if (driven || dynamic_cast<PostureTask *>(task.get()) != nullptr)
        exclude(task, options.excluded_joint_indices);
      exclude(task, options.locked_joint_indices);
    }
    PoseConstraints::Transient &transient = solver.pose_constraints_.transient;
    transient.locked = options.locked_joint_indices;
    solver.apply_torso_bounds(options.torso_constraint, current_q, true);
    if (options.limit_change_from_seed)
      anchor_to_seed(transient, robot, solver.limits_.settings().velocity_limit_overrides,
                     current_q, base_dt);
    if (!targets.empty()) {
      targets.front().task->set_solve_mode(options.primary_solve_mode);
      targets.front().task->set_allow_min_error_fallback(options.primary_allow_min_error_fallback);
    }
    if (options.elastic_band && !solver.elastic_band_.enabled) solver.enable_elastic_band(0.05);
  }

  void exclude(const std::shared_ptr<Task> &task, const std::vector<int> &extra) {
    if (extra.empty()) return;
    if (std::none_of(saved_exclusions.begin(), saved_exclusions.end(),
                     [&](const auto &entry) { return entry.first == task; }))
      saved_exclusions.emplace_back(task, task->get_excluded_joint_indices());
    std::vector<int> merged = task->get_excluded_joint_indices();
    for (const int index : extra)
      if (std::find(merged.begin(), merged.end(), index) == merged.end()) merged.push_back(index);
    task->set_excluded_joint_indices(merged);
  }

  void errors_at(const Eigen::VectorXd &config, std::vector<Vector6> &out) {
    robot.update_configuration(config);
    out.clear();
    for (const StepTarget &target : targets)
      out.push_back(solver.masked_target_error(
          target, target.active_secondary ? *target.secondary : target.pose));
  }

  // One step; whether the run goes on.
  bool step() {
    escapes.note(solver.stall_handler_is_relaxed(), result.stall_escape_count);
    errors_at(q, before);
    const double cost = total_norm(before);
    trace(result, norms_of(before));
    command_targets();
    if (!solve_velocity()) return false;
    mask_joint_step();
    double alpha = capped_step_scale();
    const Backtrack outcome = backtrack(
        alpha, q, post_step,
        [&](double a) -> const Eigen::VectorXd & {
          candidate = robot.integrate(q, dq * (a * step_dt));
          return candidate;
        },
        [&](const Eigen::VectorXd &c) {
          errors_at(c, after);
          return keeps_priority_tolerances();
        });
    if (outcome == Backtrack::COLLIDING)
      return hold_step(
          "step held: every candidate would come closer than the collision minimum distance",
          SolverStatus::COLLISION_VIOLATED);
    if (outcome == Backtrack::REFUSED)
      return hold_step("step held: it would leave a protected task's tolerance");
    if (primary_only_self_moves()) return take_secondary_or_hold();
    q = candidate;
    post_step.moved();
    // The velocity this step commanded is the next one's current velocity.
    previous_dq = dq * alpha;
    return !without_progress(cost);
  }

  void command_targets() {
    step_dt = base_dt;
    if (options.adaptive_dt && options.adaptive_dt_reference_distance > 0.0) {
      const double scale = before.front().head<3>().norm() / options.adaptive_dt_reference_distance;
      step_dt *= std::clamp(scale, 1.0, std::max(1.0, options.adaptive_dt_max_scale));
    }
    solver.dt = step_dt;
    for (std::size_t t = 0; t < targets.size(); ++t) {
      const StepTarget &target = targets[t];
      Vector6 command;
      command.head<3>() =
          capped(target.position_gain * before[t].head<3>() / step_dt, options.max_linear_speed);
      command.tail<3>() = capped(target.orientation_gain * before[t].tail<3>() / step_dt,
                                 options.max_angular_speed);
      // The rows the task drives: linear, angular or both.
      const TaskType type = target.task->get_type();
      const bool position = type == TaskType::FRAME_POSITION;
      const bool orientation = type == TaskType::FRAME_ORIENTATION;
      target.task->set_target_velocity(
          command.segment(orientation ? 3 : 0, position || orientation ? 3 : 6));
    }
  }

  // The step's velocity solve; false (the run ends with its status) when it fails.
  bool solve_velocity() {
    post_step.arm(solver.stall_handler_);
    stall_before = solver.stall_handler_;
    last = solver.run_velocity_solve(q, previous_dq.size() == robot.nv() ? &previous_dq : nullptr,
                                     true, options.stall_recovery, false);
    solved = true;
    ++steps;
    if (last.status == SolverStatus::SUCCESS) return true;
    result.status = last.status;
    result.status_message = last.status_message;
    return false;
  }

  // The solver's answer with locked joints held exactly (not only to the
  // solver's tolerance) and integration_zero_velocity_indices zeroed. The
  // primary's progress is judged on the answer before the latter, which is
  // the caller's doing.
  void mask_joint_step() {
    dq = last.joint_velocities;
    for (const int index : options.locked_joint_indices) dq[index] = 0.0;
    unmasked_primary_after = -1.0;
    if (!options.integration_zero_velocity_indices.empty()) {
      std::vector<Vector6> unmasked;
      errors_at(robot.integrate(q, dq * step_dt), unmasked);
      unmasked_primary_after = unmasked.front().norm();
    }
    for (const int index : options.integration_zero_velocity_indices) dq[index] = 0.0;
    last.joint_velocities = dq;
  }

  // Scale of the step that keeps the whole call's configuration change
  // within max_configuration_step_norm; a cut step is the run's last.
  double capped_step_scale() {
    if (!(options.max_configuration_step_norm > 0.0)) return 1.0;
    const Eigen::VectorXd offset = robot.difference(current_q, q);
    const Eigen::VectorXd motion = dq * step_dt;
    const double a = motion.squaredNorm(), b = 2.0 * offset.dot(motion),
                 c = offset.squaredNorm() - std::pow(options.max_configuration_step_norm, 2);
    if (!(a > 0.0 && (offset + motion).norm() > options.max_configuration_step_norm)) return 1.0;
    const double disc = std::max(b * b - 4.0 * a * c, 0.0);
    stopped = true;
    return std::clamp((-b + std::sqrt(disc)) / (2.0 * a), 0.0, 1.0);
  }

  // Protected tasks stay within their priority tolerances.
  bool keeps_priority_tolerances() const {
    for (std::size_t t = 0; t < targets.size(); ++t) {
      auto leaves = [&](double tolerance, Eigen::Index part) {
        return tolerance > 0.0 && after[t].segment<3>(part).norm() >
                                      std::max(tolerance, before[t].segment<3>(part).norm());
      };
      if (leaves(targets[t].priority_position_tolerance, 0) ||
          leaves(targets[t].priority_orientation_tolerance, 3))
        return false;
    }
    return true;
  }

  // Whether a SCALE-family primary target is soft-infeasible: scaled down
  // (or not moving at all) with a large residual that the step hardly
  // reduces, so that the step is only self-motion.
  bool primary_only_self_moves() const {
    const StepTarget &primary = targets.front();
    const std::size_t index =
        static_cast<std::size_t>(std::find(solver.tasks.begin(), solver.tasks.end(),
                                           std::static_pointer_cast<Task>(primary.task)) -
                                 solver.tasks.begin());
    const double scale = index < last.task_scales.size() ? last.task_scales[index] : 1.0;
    const double error_before = before.front().norm();
    const double error_after =
        unmasked_primary_after >= 0.0 ? unmasked_primary_after : after.front().norm();
    return options.primary_solve_mode != TaskSolveMode::MIN_ERROR &&
           error_before > kLargeResidual &&
           error_before - error_after < kSelfMotionProgress * error_before &&
           (scale < kSoftInfeasibleScale || dq.norm() <= options.no_progress_dq_norm_tolerance);
  }

  // A secondary target takes over from a soft-infeasible primary (the run
  // goes on); without one the step holds at current_q.
  bool take_secondary_or_hold() {
    StepTarget &primary = targets.front();
    if (primary.secondary && !primary.active_secondary) {
      primary.active_secondary = true;
      primary.task->setTargetPose(primary.secondary->translation(), primary.secondary->rotation());
      return true;
    }
    held = true;
    q = current_q;
    return hold_step("primary target is soft-infeasible and the step produced only self-motion",
                     SolverStatus::NO_PROGRESS);
  }

  // The run ends with the step held: nothing of it is integrated. Held by the
  // collision check or in self-motion, it has a status and counts as a stall.
  bool hold_step(const char *message, std::optional<SolverStatus> status = std::nullopt) {
    if (status) {
      solver.count_held_step_as_stall(stall_before);
      result.status = *status;
    }
    result.status_message = message;
    last.joint_velocities.setZero();
    return false;
  }

  bool without_progress(double cost) {
    if (options.no_progress_max_steps <= 0) return false;
    const bool low = cost - total_norm(after) < options.no_progress_error_tolerance ||
                     dq.norm() < options.no_progress_dq_norm_tolerance;
    if (!low_progress.reached(low, options.no_progress_max_steps)) return false;
    result.status = SolverStatus::NO_PROGRESS;
    result.status_message = "no progress over no_progress_max_steps steps";
    return true;
  }

  void fill_result() {
    escapes.note(solver.stall_handler_is_relaxed(), result.stall_escape_count);
    if (solved) adopt_velocity_result(result, std::move(last));
    if (result.joint_velocities.size() != robot.nv())
      result.joint_velocities = Eigen::VectorXd::Zero(robot.nv());
    result.q_solution = q;
    result.position_step_hold_active = held;
    result.iterations_used = steps;
    trace(result, report_errors_at(q));
    if (!targets.empty())
      result.achieved_pose =
          robot.get_frame_pose(targets.front().task->frame_name()).toHomogeneousMatrix();
  }
};

PositionIKResult KinematicsSolver::run_position_steps(const Eigen::VectorXd &current_q,
                                                      std::vector<StepTarget> targets,
                                                      const PositionStepOptions &options) {
  PositionSteps run(*this, current_q, std::move(targets), options);
  if (run.repeats_a_hold())
    run.hold_again();
  else
    run.run();
  finish(run.result);
  return std::move(run.result);
}

void KinematicsSolver::reset_position_step_continuity_state() {
  position_step_state_ = PositionStepState{};
}

}  // namespace kivarno
