// Position IK of the kinematics solver: single-target solves and solves in
// the TCP frame (the position steps are in kinematics_solver_position_step.cpp).
//
// solve_position runs the velocity pipeline on temporary tasks that stand in
// for the solver's own for the duration of the call: a pose task on the frame
// (priority 0, driven at the clipped, gain-scaled pose error per iteration),
// a posture task towards nullspace_bias (priority 1, gain nullspace_gain) and
// a torso orientation task (priority 1) when the options ask for them. Every
// constraint of the solver applies. Each iteration is a Newton-like step of
// length dt; a backtracking line search halves it until the pose error
// decreases, so the error never grows from one iterate to the next.
// Velocity and acceleration limits describe a real-time command and do not
// cap these iterations; position limits do, and limit_change_from_seed keeps
// q within seed_q +- velocity_limit * dt as its docstring says.
//
// When nothing but the frame target and the joint box takes part (no
// constraint family, null-space bias, torso option, seed box, stall
// recovery, elastic band, joint metric or limit softening is configured),
// the same iteration runs directly on Pinocchio: the step is the
// Levenberg-Marquardt solution J^T (J J^T + lambda I)^-1 e (lambda grows
// with the squared error, so far targets take short, well-conditioned steps
// and near ones full Newton steps), and a joint whose step would cross a
// position limit is held on it while the others are solved again in its
// place (saturation in the null space). With only the joint box binding, the
// three primary modes give this one step, scaled by the line search, and
// the step is the commanded error itself, so dt cancels. Its damping is
// tuned for iterating rather than the velocity solver's tolerance and
// damping settings, and it runs at a fraction of the pipeline's cost.
// A direct search that stalls short of the target (a local minimum at the
// joint limits or at a singularity such as a stretched elbow, or a crawl
// towards one) hands over early, with iterations left, to a second search
// from the seed that weighs the orientation error lightly: the position
// first, on another path. Going back to the seed is an iteration of its own
// (the trace shows it); the second search's line search decreases the
// weighted error, a stall of its own ends the call (unless
// stagnation_tolerance is 0), and if it ends short too, the answer is
// whichever end is nearer the target.
//
// Both iterations move each joint by at most 0.5 rad (or m) per iteration
// (a trust region: near singularities the linearisation does not support
// larger steps). solve_position leaves the model's current state as it
// found it.
//
// Statuses: SUCCESS within both tolerances; NO_PROGRESS (or INFEASIBLE when
// classify_stagnation_as_no_progress is false) after stagnation_iterations
// iterations of the last search that improved the error by less than
// stagnation_tolerance, or when the second search stalls; INFEASIBLE when
// max_iterations ran out; INVALID_INPUT / NON_FINITE_INPUT for bad input,
// with q_solution the seed (empty when the seed itself is unusable).
// q_solution is always finite and within the position limits the solve
// applied.

#include <algorithm>
#include <cmath>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <pinocchio/algorithm/frames.hpp>
#include <pinocchio/algorithm/jacobian.hpp>
#include <pinocchio/algorithm/joint-configuration.hpp>
#include <pinocchio/algorithm/kinematics.hpp>
#include <pinocchio/multibody/data.hpp>
#include <pinocchio/multibody/model.hpp>
#include <pinocchio/spatial.hpp>

#include "core/kinematics/kinematics_solver_position_shared.hpp"
#include "core/kinematics/step_dt.hpp"
#include "core_interface/frame_task.hpp"
#include "core_interface/kinematics_solver.hpp"
#include "core_interface/posture_task.hpp"
#include "core_interface/task.hpp"

namespace kivarno {

using namespace position_ik;

namespace {

// Largest joint motion of one position IK iteration (rad or m).
constexpr double kMaxJointStep = 0.5;
// Levenberg-Marquardt damping of the direct iteration: lambda = floor +
// gain * |e|^2.
constexpr double kDampingFloor = 1e-6;
constexpr double kDampingGain = 1e-1;
// A direct search whose iterations each remove less than kStallFraction of
// its error, kStallIterations times in a row, has stalled in a local
// minimum (or crawls along a singularity towards one).
constexpr double kStallFraction = 3e-3;
constexpr int kStallIterations = 5;
// Weight of the orientation error in the search that follows a stalled
// one: the position first, the orientation once the position is nearly
// there. The two paths meet different local minima: on random Panda and
// UR5 targets from mid-range, a third to a half of the first search's
// stalls end at the target on the second path.
constexpr double kPositionFirstOrientationWeight = 0.05;

}  // namespace

bool KinematicsSolver::position_solve_is_plain(const PositionIKOptions &options) const {
  const PoseConstraints &pc = pose_constraints_;
  return !options.nullspace_bias && !options.torso_constraint.enabled &&
         !options.limit_change_from_seed && !options.stall_recovery &&
         !collision_.configured() && !balance_.any_enabled() &&
         !pc.relative_pose && pc.linear_C.rows() == 0 && contact_frames.empty() &&
         pc.tight_frame_poses.empty() && pc.tight_points.empty() &&
         !limits_.has_base_bounds() && joint_metric.size() == 0 && !elastic_band_.enabled &&
         !limits_.settings().saturation_exit_behavior_enabled && !stall_handler_.enabled;
}

namespace {

// Work space of the direct position IK iteration.
struct DirectStep {
  const pinocchio::Model &model;
  pinocchio::Data &data;
  std::size_t frame_id;
  bool position_limits;
  // Per velocity index: the configuration index of a limited scalar joint,
  // else -1; and whether the joint is excluded from moving.
  std::vector<Eigen::Index> limited;
  std::vector<bool> excluded;
  Eigen::Matrix<double, 6, Eigen::Dynamic> frame_jacobian;
  Eigen::Matrix<double, 6, Eigen::Dynamic> task_jacobian;
  Eigen::VectorXd dq;
  std::vector<bool> held;
  // The configuration data's placements were last computed at: a step from
  // the iterate the line search just accepted needs no second forward pass.
  Eigen::VectorXd placed_q;

  DirectStep(const pinocchio::Model &m, pinocchio::Data &d, std::size_t frame, bool limits,
             const std::vector<int> &excluded_indices)
      : model(m), data(d), frame_id(frame), position_limits(limits) {
    const Eigen::Index nv = model.nv;
    limited.assign(static_cast<std::size_t>(nv), -1);
    excluded.assign(static_cast<std::size_t>(nv), false);
    for (const int i : excluded_indices) excluded[static_cast<std::size_t>(i)] = true;
    for (std::size_t j = 1; j < model.joints.size(); ++j) {
      const auto &joint = model.joints[j];
      if (joint.nq() != 1 || joint.nv() != 1) continue;
      const Eigen::Index iq = joint.idx_q();
      if (std::abs(model.lowerPositionLimit[iq]) >= 1e300 &&
          std::abs(model.upperPositionLimit[iq]) >= 1e300)
        continue;
      limited[static_cast<std::size_t>(joint.idx_v())] = iq;
    }
    frame_jacobian.setZero(6, nv);
    task_jacobian.setZero(6, nv);
    dq.setZero(nv);
    held.assign(static_cast<std::size_t>(nv), false);
  }

  pinocchio::SE3 pose(const Eigen::VectorXd &q) {
    pinocchio::forwardKinematics(model, data, q);
    placed_q = q;
    return pinocchio::updateFramePlacement(model, data, frame_id);
  }

  // Joint step that reduces the commanded error `command` (the true error
  // is `error`) from q, holding limited joints on their limits. The
  // orientation rows count `orientation_weight` times in the least squares.
  const Eigen::VectorXd &step(const Eigen::VectorXd &q, const Vector6 &command,
                              const Vector6 &error, double orientation_weight) {
    const Eigen::Index nv = model.nv;
    if (placed_q.size() != q.size() || placed_q != q) pose(q);
    pinocchio::computeJointJacobians(model, data);
    frame_jacobian.setZero();
    pinocchio::getFrameJacobian(model, data, frame_id, pinocchio::LOCAL_WORLD_ALIGNED,
                                frame_jacobian);
    // The error's rotation vector is log3 at q already: its Jacobian needs
    // no second logarithm.
    Eigen::Matrix3d log_jacobian;
    pinocchio::Jlog3(error.tail<3>().norm(), error.tail<3>(), log_jacobian);
    task_jacobian.topRows<3>() = frame_jacobian.topRows<3>();
    task_jacobian.bottomRows<3>().noalias() =
        orientation_weight * log_jacobian * frame_jacobian.bottomRows<3>();
    for (Eigen::Index i = 0; i < nv; ++i)
      if (excluded[static_cast<std::size_t>(i)]) task_jacobian.col(i).setZero();
    Vector6 remaining = command, weighted_error = error;
    remaining.tail<3>() *= orientation_weight;
    weighted_error.tail<3>() *= orientation_weight;
    const double lambda = kDampingFloor + kDampingGain * weighted_error.squaredNorm();
    std::fill(held.begin(), held.end(), false);
    dq.setZero();
    // Positive definite (lambda > 0); a held joint's column leaves it.
    Eigen::Matrix<double, 6, 6> normal;
    normal.noalias() = task_jacobian * task_jacobian.transpose();
    normal.diagonal().array() += lambda;
    for (Eigen::Index pass = 0; pass <= nv; ++pass) {
      const Vector6 multiplier = normal.llt().solve(remaining);
      // Free joints take the least-norm share; held ones keep their limit step.
      Eigen::Index worst = -1;
      double worst_excess = 0.0;
      for (Eigen::Index i = 0; i < nv; ++i) {
        const std::size_t u = static_cast<std::size_t>(i);
        if (held[u]) continue;
        dq[i] = task_jacobian.col(i).dot(multiplier);
        const Eigen::Index iq = limited[u];
        if (!position_limits || iq < 0) continue;
        const double to_lower = model.lowerPositionLimit[iq] - q[iq];
        const double to_upper = model.upperPositionLimit[iq] - q[iq];
        const double excess = std::max(to_lower - dq[i], dq[i] - to_upper);
        if (excess > worst_excess) {
          worst_excess = excess;
          worst = i;
        }
      }
      if (worst < 0) break;
      // Hold the joint that overshoots most on its limit and solve the rest
      // for what it no longer delivers.
      const Eigen::Index iq = limited[static_cast<std::size_t>(worst)];
      const double bound = std::clamp(dq[worst], model.lowerPositionLimit[iq] - q[iq],
                                      model.upperPositionLimit[iq] - q[iq]);
      dq[worst] = bound;
      held[static_cast<std::size_t>(worst)] = true;
      remaining -= task_jacobian.col(worst) * dq[worst];
      normal.noalias() -= task_jacobian.col(worst) * task_jacobian.col(worst).transpose();
    }
    return dq;
  }

  // q integrated by dq, with limited joints clamped onto their limits
  // (rounding must not carry them out).
  Eigen::VectorXd integrate(const Eigen::VectorXd &q, const Eigen::VectorXd &motion) const {
    Eigen::VectorXd next = pinocchio::integrate(model, q, motion);
    if (!position_limits) return next;
    for (const Eigen::Index iq : limited) {
      if (iq >= 0)
        next[iq] = std::clamp(next[iq], model.lowerPositionLimit[iq], model.upperPositionLimit[iq]);
    }
    return next;
  }
};

}  // namespace

// ---------------------------------------------------------------------------
// solve_position

namespace {

// The options of a solve, after its seed, target and frame.
void check_position_options(const RobotModel &robot, const PositionIKOptions &options,
                            bool velocity_zmp) {
  const int nv = robot.nv();
  if (options.max_iterations < 0) bad("max_iterations must not be negative");
  // The finite-difference ZMP rows need the velocity the robot has now; a
  // position solve's iterates are no motion and it takes none.
  if (velocity_zmp)
    bad("the velocity-ZMP constraint needs the current joint velocity, which solve_position "
        "does not take: use solve_position_step with current_joint_velocity, or "
        "clear_velocity_zmp_constraint first");
  if (!usable_step_dt(options.dt)) bad("dt must be finite and positive");
  if (!(options.position_tolerance >= 0.0) || !(options.orientation_tolerance >= 0.0) ||
      !std::isfinite(options.position_tolerance) || !std::isfinite(options.orientation_tolerance))
    bad("tolerances must be finite and non-negative");
  if (!(options.stagnation_tolerance >= 0.0))
    bad("stagnation_tolerance must not be NaN or negative");
  for (const double value :
       {options.nullspace_gain, options.max_linear_step, options.max_angular_step,
        options.position_gain, options.orientation_gain})
    require_finite_number(value, "gains and step caps");
  require_indices(options.excluded_joint_indices, nv, "excluded_joint_indices");
  require_indices(options.nullspace_active_joints, nv, "nullspace_active_joints");
  if (options.nullspace_bias) check_configuration(robot, *options.nullspace_bias, "nullspace_bias");
  if (options.nullspace_joint_weights) {
    const Eigen::VectorXd &w = *options.nullspace_joint_weights;
    const auto active = static_cast<Eigen::Index>(options.nullspace_active_joints.size());
    if (w.size() != nv && (active == 0 || w.size() != active))
      bad("nullspace_joint_weights must have size nv or len(nullspace_active_joints)");
    if (!w.allFinite() || (w.array() < 0.0).any())
      bad("nullspace_joint_weights must be finite and non-negative");
  }
}

bool within_tolerances(const Vector6 &error, const PositionIKOptions &options) {
  return error.head<3>().norm() <= options.position_tolerance &&
         error.tail<3>().norm() <= options.orientation_tolerance;
}

}  // namespace

// One solve_position call; what it changes on the solver is set back when it ends.
struct KinematicsSolver::PositionSolve {
  KinematicsSolver &solver;
  const Eigen::VectorXd &seed_q;
  const PositionIKOptions &options;
  PositionIKResult &result;
  RobotModel &robot = *solver.robot;
  Kept<std::vector<std::shared_ptr<Task>>> kept_tasks{solver.tasks};
  JointLimitSettings &limits = solver.limits_.settings();
  Kept<bool> kept_velocity_limits{limits.velocity_limits_enabled};
  Kept<bool> kept_acceleration_limits{limits.acceleration_limits_enabled};
  Kept<Eigen::VectorXd> kept_previous_velocities{limits.previous_joint_velocities};
  Kept<double> kept_dt{solver.dt};
  // The post-step counters report position steps: a solve leaves them.
  Kept<PostStepCounters> kept_post_step_counters{solver.collision_.post_step_counters()};
  const Eigen::VectorXd saved_q = robot.get_current_configuration();
  bool restore_model = false;

  pinocchio::SE3 target;
  std::size_t frame_id = 0;
  std::optional<DirectStep> direct;
  std::shared_ptr<FrameTask> frame_task;
  Eigen::VectorXd q, motion, candidate;
  Vector6 error, candidate_error;
  // cost: the norm the line search decreases, orientation rows weighted.
  double cost = 0.0, last_alpha = 0.0, orientation_weight = 1.0;
  int iteration = 0;
  LowProgress stagnant, stalling;
  // Where the first search stalled, while a second one runs.
  struct SearchEnd {
    Eigen::VectorXd q, motion;
    Vector6 error;
    double alpha;
    std::vector<bool> held;
  };
  std::optional<SearchEnd> first_end;
  EscapeCount escapes{solver.stall_handler_is_relaxed()};
  VelocitySolverResult last;
  bool solved_once = false;
  PostStepCheck post_step{
      solver.collision_.settings(),
      [this](const Eigen::VectorXd &c) { return solver.post_step_collision_distance(c); },
      result.collision_rejection_count};

  PositionSolve(KinematicsSolver &s, const Eigen::VectorXd &seed, const PositionIKOptions &o,
                PositionIKResult &r)
      : solver(s), seed_q(seed), options(o), result(r) {}

  ~PositionSolve() {
    // The velocity solves moved the model; the call leaves it as it was.
    if (restore_model && saved_q.size() == robot.nq()) robot.update_configuration(saved_q);
    solver.pose_constraints_.transient = PoseConstraints::Transient{};
  }

  void set_up(const pinocchio::SE3 &goal, const std::string &frame_name) {
    target = goal;
    frame_id = robot.get_frame_id(frame_name);
    if (solver.position_solve_is_plain(options)) {
      if (!solver.position_ik_data_)
        solver.position_ik_data_ = std::make_unique<pinocchio::Data>(robot.pinocchio_model());
      direct.emplace(robot.pinocchio_model(), *solver.position_ik_data_, frame_id,
                     solver.limits_.settings().position_limits_enabled,
                     options.excluded_joint_indices);
    } else {
      use_temporary_tasks(frame_name);
    }
    start_search(1.0);
  }

  // A search from the seed, its orientation rows weighted.
  void start_search(double weight) {
    orientation_weight = weight;
    q = robot.normalize(seed_q);
    error = pose_error(pose_at(q), target);
    cost = weighted_norm(error);
    stagnant = LowProgress{};
    stalling = LowProgress{};
  }

  double weighted_norm(const Vector6 &e) const {
    return std::sqrt(e.head<3>().squaredNorm() +
                     orientation_weight * orientation_weight * e.tail<3>().squaredNorm());
  }

  void use_temporary_tasks(const std::string &frame_name) {
    restore_model = true;
    frame_task = std::make_shared<FrameTask>("position_ik_target", solver.robot, frame_name,
                                             TaskType::FRAME_POSE, 0, 1.0);
    frame_task->setTargetPose(target.translation(), target.rotation());
    frame_task->set_solve_mode(options.primary_solve_mode);
    frame_task->set_allow_min_error_fallback(options.primary_allow_min_error_fallback);
    frame_task->set_excluded_joint_indices(options.excluded_joint_indices);
    std::vector<std::shared_ptr<Task>> temporary{frame_task};
    if (options.nullspace_bias) temporary.push_back(nullspace_task());
    solver.apply_torso_bounds(options.torso_constraint, seed_q, false);
    if (options.torso_constraint.enabled) temporary.push_back(torso_task());
    if (options.limit_change_from_seed)
      anchor_to_seed(solver.pose_constraints_.transient, robot,
                     solver.limits_.settings().velocity_limit_overrides, seed_q, options.dt);
    solver.tasks = temporary;
    limits.velocity_limits_enabled = false;
    limits.acceleration_limits_enabled = false;
    solver.dt = options.dt;
  }

  std::shared_ptr<Task> nullspace_task() const {
    auto posture = std::make_shared<PostureTask>("position_ik_nullspace", solver.robot,
                                                 options.nullspace_active_joints, 1,
                                                 options.nullspace_gain / options.dt);
    posture->setTargetConfiguration(*options.nullspace_bias);
    if (options.nullspace_joint_weights) {
      const Eigen::VectorXd &w = *options.nullspace_joint_weights;
      if (w.size() == robot.nv())
        posture->setJointWeights(w);
      else
        posture->setControlledJointWeights(w);
    }
    posture->set_excluded_joint_indices(options.excluded_joint_indices);
    posture->set_solve_mode(TaskSolveMode::MIN_ERROR);
    return posture;
  }

  std::shared_ptr<Task> torso_task() const {
    const TorsoPoseConstraintOptions &torso = options.torso_constraint;
    auto task = std::make_shared<FrameTask>("position_ik_torso", solver.robot, torso.frame_name,
                                            TaskType::FRAME_ORIENTATION, 1,
                                            std::max(torso.orientation_gain, 0.0) / options.dt);
    robot.update_configuration(seed_q);
    task->setTargetOrientation(torso.target_orientation
                                   ? *torso.target_orientation
                                   : robot.get_frame_pose(torso.frame_name).rotation());
    task->setOrientationMask(torso.orientation_mask);
    task->set_solve_mode(TaskSolveMode::MIN_ERROR);
    return task;
  }

  pinocchio::SE3 pose_at(const Eigen::VectorXd &config) {
    if (direct) return direct->pose(config);
    robot.update_configuration(config);
    return robot.get_frame_pose(frame_id);
  }

  void iterate() {
    result.status = SolverStatus::INFEASIBLE;
    result.status_message = "maximum iterations reached before the tolerances";
    for (;; ++iteration) {
      trace(result, norms_of(error));
      if (within_tolerances(error, options)) {
        result.status = SolverStatus::SUCCESS;
        result.status_message.clear();
        return;
      }
      if (iteration >= options.max_iterations) {
        // The trace ends with the answer's error.
        if (keep_the_better_end()) trace(result, norms_of(error));
        return;
      }
      const double previous_cost = cost;
      const bool moved = advance();
      const double improvement = moved ? previous_cost - cost : 0.0;
      const bool slow = stagnant.reached(improvement < options.stagnation_tolerance,
                                         options.stagnation_iterations);
      const bool stagnated = options.stagnation_iterations > 0 ? slow : !moved;
      const bool stalled =
          stalling.reached(improvement < kStallFraction * previous_cost, kStallIterations);
      // One more look at the tolerances before giving up.
      if (!(stagnated || stalled) || within_tolerances(error, options)) continue;
      if (search_again()) continue;
      // The second search has no other path to hand over to: while
      // stagnation ends calls at all, its stall ends this one.
      const bool last_stall = stalled && first_end && options.stagnation_tolerance > 0.0;
      if (!stagnated && !last_stall) continue;
      keep_the_better_end();
      result.status = options.classify_stagnation_as_no_progress ? SolverStatus::NO_PROGRESS
                                                                 : SolverStatus::INFEASIBLE;
      result.status_message = "stagnated: the pose error stopped improving";
      if (solved_once && last.status != SolverStatus::SUCCESS && !last.status_message.empty())
        result.status_message += " (velocity solve: " + last.status_message + ")";
      ++iteration;
      trace(result, norms_of(error));
      return;
    }
  }

  // After a stalled first direct search, a second one from the seed that
  // takes the position first; going back to the seed counts as an
  // iteration, so the trace shows it. Whether it starts.
  bool search_again() {
    if (!direct || first_end || iteration + 2 > options.max_iterations) return false;
    first_end = SearchEnd{q, motion, error, last_alpha, direct->held};
    start_search(kPositionFirstOrientationWeight);
    last_alpha = 0.0;
    return true;
  }

  // A second search that ends short of the target answers with whichever
  // end is nearer to it; whether that is the first's.
  bool keep_the_better_end() {
    if (!first_end || !(first_end->error.norm() < error.norm())) return false;
    q = std::move(first_end->q);
    motion = std::move(first_end->motion);
    error = first_end->error;
    last_alpha = first_end->alpha;
    direct->held = std::move(first_end->held);
    first_end.reset();
    return true;
  }

  // One iteration towards the gain-scaled, capped error; whether it moved.
  bool advance() {
    Vector6 command;
    command.head<3>() = capped(options.position_gain * error.head<3>(), options.max_linear_step);
    command.tail<3>() =
        capped(options.orientation_gain * error.tail<3>(), options.max_angular_step);
    last_alpha = 0.0;
    if (!propose(command) || !(motion.squaredNorm() > 0.0)) return false;
    // Trust region in joint space: near singularities the Newton step asks
    // for large joint motion that the linearisation does not support.
    double alpha = 1.0;
    const double largest = motion.cwiseAbs().maxCoeff();
    if (largest > kMaxJointStep) alpha = kMaxJointStep / largest;
    const Backtrack outcome = backtrack(
        alpha, q, post_step,
        [&](double a) -> const Eigen::VectorXd & {
          candidate = direct ? direct->integrate(q, motion * a) : robot.integrate(q, motion * a);
          return candidate;
        },
        [&](const Eigen::VectorXd &c) {
          candidate_error = pose_error(pose_at(c), target);
          return weighted_norm(candidate_error) < cost;
        });
    if (outcome != Backtrack::ACCEPTED) return false;
    q = candidate;
    post_step.moved();
    error = candidate_error;
    cost = weighted_norm(error);
    last_alpha = alpha;
    return true;
  }

  // The iteration's motion; false when there is none to use.
  bool propose(const Vector6 &command) {
    if (direct) {
      // An iterate is no motion: velocity limits do not shorten it.
      motion = direct->step(q, command, error, orientation_weight);
      return motion.allFinite();
    }
    frame_task->set_target_velocity(command / options.dt);
    post_step.arm(solver.stall_handler_);
    last = solver.run_velocity_solve(q, nullptr, true, options.stall_recovery, false);
    solved_once = true;
    escapes.note(solver.stall_handler_is_relaxed(), result.stall_escape_count);
    const bool usable = last.status == SolverStatus::SUCCESS &&
                        last.joint_velocities.size() == robot.nv() &&
                        last.joint_velocities.allFinite();
    if (usable) motion = last.joint_velocities * options.dt;
    return usable;
  }

  void fill_result() {
    if (solved_once)
      adopt_velocity_result(result, std::move(last));
    else
      report_direct_step();
    // The velocities are the last step taken over dt, on either path: a
    // velocity solve's answer shortened by the trust region or the line
    // search is not what moved q (and a step of at most kMaxJointStep stays
    // finite over any usable dt).
    result.joint_velocities = Eigen::VectorXd::Zero(robot.nv());
    if (motion.size() == robot.nv() && last_alpha > 0.0)
      result.joint_velocities = motion * (last_alpha / options.dt);
    result.q_solution = q;
    result.achieved_pose = pose_at(q).toHomogeneousMatrix();
    result.position_error = error.head<3>().norm();
    result.orientation_error = error.tail<3>().norm();
    result.iterations_used = iteration;
  }

  // The direct iteration's stand-in for a velocity result.
  void report_direct_step() {
    const int nv = robot.nv();
    result.limits_applied = solver.limits_.settings().position_limits_enabled;
    if (direct && last_alpha > 0.0) {
      for (Eigen::Index i = 0; i < nv; ++i)
        if (direct->held[static_cast<std::size_t>(i)])
          result.saturated_joints.push_back(static_cast<int>(i));
    }
    result.task_scales = {last_alpha};
    result.task_errors = {error.norm()};
    result.task_modes_effective = {options.primary_solve_mode};
    result.task_used_fallback = {false};
  }
};

PositionIKResult KinematicsSolver::solve_position(const Eigen::VectorXd &seed_q,
                                                  const Eigen::Matrix4d &target_pose,
                                                  const std::string &frame_name,
                                                  const PositionIKOptions &options) {
  const Clock::time_point start = Clock::now();
  PositionIKResult result = entry_result(*robot, seed_q);
  PositionSolve solve(*this, seed_q, options, result);
  try {
    const pinocchio::SE3 target =
        checked_frame_target(*robot, seed_q, target_pose, "target_pose", frame_name);
    check_position_options(*robot, options, balance_.velocity_zmp_enabled());
    solve.set_up(target, frame_name);
    solve.iterate();
    solve.fill_result();
  } catch (const std::exception &error) {
    report_error(result, error);
  }
  finish(result);
  result.computation_time_ms = ms_since(start);
  return result;
}

PositionIKResult KinematicsSolver::solve_position_in_tcp(const Eigen::VectorXd &seed_q,
                                                         const Eigen::Matrix4d &relative_target,
                                                         const std::string &frame_name,
                                                         const PositionIKOptions &options) {
  Eigen::Matrix4d target;
  try {
    const pinocchio::SE3 relative =
        checked_frame_target(*robot, seed_q, relative_target, "relative_target", frame_name);
    const Eigen::VectorXd saved_q = robot->get_current_configuration();
    robot->update_configuration(seed_q);
    target = (robot->get_frame_pose(frame_name) * relative).toHomogeneousMatrix();
    if (saved_q.size() == robot->nq()) robot->update_configuration(saved_q);
  } catch (const BadInput &error) {
    PositionIKResult result = entry_result(*robot, seed_q);
    report_error(result, error);
    return result;
  }
  return solve_position(seed_q, target, frame_name, options);
}

}  // namespace kivarno
