// Position IK of the kinematics solver: single-target solves, position steps
// and solves in the TCP frame, all built on repeated velocity solves.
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
//
// Both iterations move each joint by at most 0.5 rad (or m) per iteration
// (a trust region: near singularities the linearisation does not support
// larger steps). solve_position leaves the model's current state as it
// found it.
//
// Statuses: SUCCESS within both tolerances; NO_PROGRESS (or INFEASIBLE when
// classify_stagnation_as_no_progress is false) after stagnation_iterations
// iterations that improved the error by less than stagnation_tolerance;
// INFEASIBLE when max_iterations ran out; INVALID_INPUT / NON_FINITE_INPUT
// for bad input, with q_solution the seed (empty when the seed itself is
// unusable). q_solution is always finite and within the position limits the
// solve applied.
//
// Position steps drive the solver's registered frame tasks instead (no
// temporary tasks): each step sets the tasks' direct target velocities from
// their pose errors, runs one velocity solve and integrates; the tasks'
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
// Collision: each candidate configuration of a step (and of solve_position's
// line search) passes the post-step collision check (post_step_threshold
// below) or is halved and checked again, each refusal counted in
// collision_rejection_count; a step whose every candidate is refused holds
// with COLLISION_VIOLATED. The post-step counters of the solver report the
// latest call of solve_position_step (all its inner runs); solve_position
// leaves them. A step that ends held (self-motion or collision) next to an
// obstacle counts as a stall for the stall handler; stall_escape_count is
// the number of times the handler relaxed the minimum distance in the call.
//
// Velocity ZMP: its rows need the velocity the robot has. A position step
// takes it from current_joint_velocity (required while the constraint is
// configured) and gives each later inner step the velocity the previous one
// commanded; solve_position has no such velocity (its iterates are no
// motion) and returns INVALID_INPUT while the constraint is configured.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <exception>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <pinocchio/algorithm/frames.hpp>
#include <pinocchio/algorithm/jacobian.hpp>
#include <pinocchio/algorithm/joint-configuration.hpp>
#include <pinocchio/algorithm/kinematics.hpp>
#include <pinocchio/multibody/data.hpp>
#include <pinocchio/multibody/model.hpp>

#include "core/kinematics/step_dt.hpp"
#include "core/shared/task_math.hpp"
#include "core/shared/velocity_step.hpp"
#include "core_interface/frame_task.hpp"
#include "core_interface/kinematics_solver.hpp"
#include "core_interface/posture_task.hpp"
#include "core_interface/task.hpp"

namespace kivarno {

namespace {

using Clock = std::chrono::steady_clock;
using Vector6 = Eigen::Matrix<double, 6, 1>;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Halvings of the line search before an iteration counts as stalled.
constexpr int kLineSearchHalvings = 6;
// Largest joint motion of one position IK iteration (rad or m).
constexpr double kMaxJointStep = 0.5;
// Levenberg-Marquardt damping of the direct iteration: lambda = floor +
// gain * |e|^2.
constexpr double kDampingFloor = 1e-6;
constexpr double kDampingGain = 1e-1;
// A primary target scaled below this (near zero: the best feasible scale
// along its direction, or its least-error fallback), with a residual above
// kLargeResidual and less than kSelfMotionProgress of it removed by a step
// that moved, is soft-infeasible and moves only in its self-motion. A small
// positive scale is progress, however slow.
constexpr double kSoftInfeasibleScale = 1e-6;
constexpr double kLargeResidual = 1e-3;
constexpr double kSelfMotionProgress = 1e-3;

struct BadInput : std::invalid_argument {
  SolverStatus status;
  BadInput(SolverStatus s, const std::string &message)
      : std::invalid_argument(message), status(s) {}
};

[[noreturn]] void bad(const std::string &message,
                      SolverStatus status = SolverStatus::INVALID_INPUT) {
  throw BadInput(status, message);
}

void require_indices(const std::vector<int> &indices, int nv, const char *what) {
  for (const int i : indices) {
    if (i < 0 || i >= nv)
      bad(std::string(what) + ": index " + std::to_string(i) + " outside [0, " +
          std::to_string(nv) + ")");
  }
}

void require_finite_number(double value, const char *what) {
  if (!std::isfinite(value)) bad(std::string(what) + " must be finite");
}

pinocchio::SE3 checked_pose(const Eigen::Matrix4d &matrix, const char *what) {
  if (!matrix.allFinite())
    bad(std::string(what) + " must be finite", SolverStatus::NON_FINITE_INPUT);
  try {
    return task_math::rigid_transform(matrix, "position IK", what);
  } catch (const std::invalid_argument &error) {
    bad(error.what());
  }
}

void check_configuration(const RobotModel &robot, const Eigen::VectorXd &q, const char *what) {
  if (q.size() != robot.nq())
    bad(std::string(what) + " must have size nq (" + std::to_string(robot.nq()) + "), got " +
        std::to_string(q.size()));
  if (!q.allFinite())
    bad(std::string(what) + " must contain only finite values", SolverStatus::NON_FINITE_INPUT);
}

// Pose error [position; rotation vector] from current to target, world axes.
Vector6 pose_error(const pinocchio::SE3 &current, const pinocchio::SE3 &target) {
  Vector6 error;
  error.head<3>() = target.translation() - current.translation();
  error.tail<3>() = task_math::orientation_error(target.rotation(), current.rotation());
  return error;
}

Eigen::Vector3d capped(const Eigen::Vector3d &v, double cap) {
  const double norm = v.norm();
  if (cap > 0.0 && norm > cap) return v * (cap / norm);
  return v;
}

// Per velocity index, the velocity limit the solver's settings give (< 0:
// none), for limit_change_from_seed.
Eigen::VectorXd velocity_reach(const RobotModel &robot,
                               const std::unordered_map<int, double> &overrides, double dt) {
  const Eigen::VectorXd limits = robot.get_velocity_limits();
  Eigen::VectorXd reach(limits.size());
  for (Eigen::Index i = 0; i < limits.size(); ++i) {
    double limit = std::abs(limits[i]);
    const auto found = overrides.find(static_cast<int>(i));
    if (found != overrides.end() && found->second >= 0.0) limit = std::min(limit, found->second);
    reach[i] = std::isfinite(limit) && limit < 1e6 ? limit * dt : -1.0;
  }
  return reach;
}

// Post-step collision check: a candidate configuration passes when its
// smallest pair distance keeps the minimum distance the collision rows held
// it to, less kPostStepTolerance (a step that slides along an obstacle at
// that distance curves into it at second order, which the rows, linear in
// dq, cannot see), or, coming from inside that, does not shrink by more than
// rounding (so the tolerance cannot add up from step to step). The
// threshold is the smallest minimum distance in force for any pair (the
// stall handler's current distance or the configured one, and the pair
// overrides scaled with it): the check works on the smallest distance
// alone, so it never refuses a step that the rows allowed.
constexpr double kPostStepTolerance = 5e-4;
constexpr double kPostStepRounding = 1e-9;

double post_step_threshold(const CollisionSettings &settings, const StallHandlerState &stall) {
  const bool relaxing = stall.enabled;
  const double global = relaxing ? stall.current_min_distance : settings.min_distance;
  const double scale = relaxing && stall.nominal_min_distance > 0.0
                           ? stall.current_min_distance / stall.nominal_min_distance
                           : 1.0;
  double threshold = global;
  for (const CollisionPairOverride &entry : settings.pair_overrides)
    threshold = std::min(threshold, entry.min_distance * scale);
  return std::max(threshold, 0.0);
}

// The post-step check of a candidate reached from q: distance_at is the
// post-step distance query; clearance caches the distance at q (asked only
// when the candidate comes inside the threshold). The candidate's distance
// is left in reached, to become the clearance once the caller moves there.
template <typename Distance>
bool post_step_clear(Distance &&distance_at, const Eigen::VectorXd &q,
                     const Eigen::VectorXd &candidate, double threshold,
                     std::optional<double> &clearance, std::optional<double> &reached) {
  reached = distance_at(candidate);
  if (!reached || *reached >= threshold - kPostStepTolerance) return true;
  if (!clearance) clearance = distance_at(q);
  return clearance && *reached >= *clearance - kPostStepRounding;
}

// Restores what a position solve or step changed on the solver when it ends,
// also when it ends by an exception.
template <typename Restore>
struct OnExit {
  Restore restore;
  ~OnExit() { restore(); }
};
template <typename Restore>
OnExit(Restore) -> OnExit<Restore>;

}  // namespace

// ---------------------------------------------------------------------------
// Torso options, shared by solves and steps.

void KinematicsSolver::apply_torso_bounds(const TorsoPoseConstraintOptions &torso,
                                          const Eigen::VectorXd &reference_q,
                                          bool orientation_as_rows) {
  PoseConstraints::Transient &tr = pose_constraints_.transient;
  if (!torso.enabled) return;
  if (!robot->has_frame(torso.frame_name))
    bad("torso_constraint: unknown frame '" + torso.frame_name + "'");
  tr.torso_frame = robot->get_frame_id(torso.frame_name);
  if (!torso.orientation_mask.allFinite()) bad("torso_constraint.orientation_mask must be finite");
  require_finite_number(torso.orientation_gain, "torso_constraint.orientation_gain");
  if (torso.target_orientation) {
    try {
      task_math::require_rotation(*torso.target_orientation, "torso_constraint",
                                  "target_orientation");
    } catch (const std::invalid_argument &error) {
      bad(error.what());
    }
  }
  const bool has_lower = torso.pose_lower_bounds.has_value();
  const bool has_upper = torso.pose_upper_bounds.has_value();
  // The seed's torso pose: the default reference and orientation target.
  robot->update_configuration(reference_q);
  const pinocchio::SE3 seed_pose = robot->get_frame_pose(tr.torso_frame);
  if (has_lower || has_upper) {
    Vector6 lower = Vector6::Constant(-1e6), upper = Vector6::Constant(1e6);
    auto take = [](const std::optional<Eigen::VectorXd> &given, Vector6 &out, const char *what) {
      if (!given) return;
      if (given->size() != 6) bad(std::string("torso_constraint.") + what + " must have 6 entries");
      if (given->hasNaN()) bad(std::string("torso_constraint.") + what + " must not be NaN");
      out = *given;
    };
    take(torso.pose_lower_bounds, lower, "pose_lower_bounds");
    take(torso.pose_upper_bounds, upper, "pose_upper_bounds");
    if ((lower.array() > upper.array()).any())
      bad("torso_constraint: pose_lower_bounds exceed pose_upper_bounds");
    auto six = [](const Eigen::VectorXd &v, const char *what) {
      if (v.size() != 6) bad(std::string("torso_constraint.") + what + " must have 6 entries");
      if (v.hasNaN()) bad(std::string("torso_constraint.") + what + " must not be NaN");
      return Vector6(v);
    };
    tr.torso_mask = six(torso.pose_axis_mask, "pose_axis_mask");
    tr.torso_velocity_limits = six(torso.velocity_limits, "velocity_limits");
    tr.torso_acceleration_limits = six(torso.acceleration_limits, "acceleration_limits");
    pinocchio::SE3 reference = seed_pose;
    if (torso.pose_bounds_reference_pose)
      reference = checked_pose(*torso.pose_bounds_reference_pose,
                               "torso_constraint.pose_bounds_reference_pose");
    tr.torso_reference_position = reference.translation();
    tr.torso_reference_rotation = reference.rotation();
    tr.torso_lower = lower;
    tr.torso_upper = upper;
    // The deprecated aliases switch the headroom on too; the policy's own
    // fraction counts when the policy is enabled.
    const VelocityBoxHeadroomPolicy &policy = torso.velocity_box_headroom;
    if (policy.enabled || torso.pose_bound_softening_enabled) {
      const double fraction =
          policy.enabled ? policy.fraction : torso.pose_bound_softening_fraction;
      if (!std::isfinite(fraction) || !std::isfinite(policy.activation_margin))
        bad("torso_constraint: headroom fraction and activation margin must be finite");
      tr.torso_headroom_fraction = std::clamp(fraction, 0.0, 1.0);
      tr.torso_headroom_activation_margin = policy.activation_margin;
    }
    tr.torso_bounds = true;
  }
  if (orientation_as_rows) {
    tr.torso_orientation_target =
        torso.target_orientation ? *torso.target_orientation : seed_pose.rotation();
    tr.torso_orientation_mask = torso.orientation_mask;
    tr.torso_orientation_gain = std::clamp(torso.orientation_gain, 0.0, 1.0);
  }
}

bool KinematicsSolver::position_solve_is_plain(const PositionIKOptions &options) const {
  const PoseConstraints &pc = pose_constraints_;
  const BalanceConstraints &bc = balance_constraints_;
  return !options.nullspace_bias && !options.torso_constraint.enabled &&
         !options.limit_change_from_seed && !options.stall_recovery &&
         !collision_settings_.configured && !bc.momentum_bounds_enabled &&
         !bc.capture_point_enabled && !bc.velocity_zmp_enabled && !bc.com_enabled &&
         !pc.relative_pose && pc.linear_C.rows() == 0 && contact_frames.empty() &&
         pc.tight_frame_poses.empty() && pc.tight_points.empty() && !base_position_lower_ &&
         !base_orientation_lower_ && joint_metric.size() == 0 && !elastic_band_.enabled &&
         !saturation_exit_behavior_enabled && !stall_handler_.enabled;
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
    return pinocchio::updateFramePlacement(model, data, frame_id);
  }

  // Joint step that reduces the commanded error `command` (the true error
  // is `error`) from q, holding limited joints on their limits.
  const Eigen::VectorXd &step(const Eigen::VectorXd &q, const Vector6 &command,
                              const Vector6 &error, const pinocchio::SE3 &target) {
    const Eigen::Index nv = model.nv;
    frame_jacobian.setZero();
    pinocchio::computeFrameJacobian(model, data, q, frame_id, pinocchio::LOCAL_WORLD_ALIGNED,
                                    frame_jacobian);
    const pinocchio::SE3 &current = pinocchio::updateFramePlacement(model, data, frame_id);
    task_jacobian.topRows<3>() = frame_jacobian.topRows<3>();
    task_jacobian.bottomRows<3>().noalias() =
        task_math::orientation_error_jacobian(target.rotation(), current.rotation()) *
        frame_jacobian.bottomRows<3>();
    for (Eigen::Index i = 0; i < nv; ++i)
      if (excluded[static_cast<std::size_t>(i)]) task_jacobian.col(i).setZero();
    const double lambda = kDampingFloor + kDampingGain * error.squaredNorm();
    std::fill(held.begin(), held.end(), false);
    dq.setZero();
    Vector6 remaining = command;
    for (Eigen::Index pass = 0; pass <= nv; ++pass) {
      Eigen::Matrix<double, 6, 6> normal = Eigen::Matrix<double, 6, 6>::Identity() * lambda;
      for (Eigen::Index i = 0; i < nv; ++i)
        if (!held[static_cast<std::size_t>(i)])
          normal.noalias() += task_jacobian.col(i) * task_jacobian.col(i).transpose();
      const Vector6 multiplier = normal.ldlt().solve(remaining);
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

// SUCCESS promises finite outputs: anything else is a numerical failure.
void refuse_non_finite_success(PositionIKResult &result) {
  if (result.status != SolverStatus::SUCCESS) return;
  if (result.q_solution.allFinite() && result.joint_velocities.allFinite()) return;
  result.status = SolverStatus::NUMERICAL_ERROR;
  result.status_message = "the solution or its joint velocities are not finite";
}

}  // namespace

PositionIKResult KinematicsSolver::solve_position(const Eigen::VectorXd &seed_q,
                                                  const Eigen::Matrix4d &target_pose,
                                                  const std::string &frame_name,
                                                  const PositionIKOptions &options) {
  const Clock::time_point start = Clock::now();
  PositionIKResult result;
  const int nv = robot->nv();
  const bool seed_usable = seed_q.size() == robot->nq() && seed_q.allFinite();
  result.q_solution = seed_usable ? seed_q : Eigen::VectorXd();

  // Everything the call changes on the solver, restored on every way out.
  std::vector<std::shared_ptr<Task>> saved_tasks = tasks;
  const bool saved_velocity_limits = velocity_limits_enabled;
  const bool saved_acceleration_limits = acceleration_limits_enabled;
  const Eigen::VectorXd saved_previous = previous_joint_velocities;
  const double saved_dt = dt;
  const Eigen::VectorXd saved_q = robot->get_current_configuration();
  // The post-step counters report position steps: a solve leaves them.
  const std::size_t saved_exact = last_post_step_collision_exact_distance_queries;
  const std::size_t saved_culled = last_post_step_collision_motion_bound_culled_pairs;
  bool restore_model = false;
  OnExit restore{[&] {
    last_post_step_collision_exact_distance_queries = saved_exact;
    last_post_step_collision_motion_bound_culled_pairs = saved_culled;
    // The velocity solves moved the model; the call leaves it as it was.
    if (restore_model && saved_q.size() == robot->nq()) robot->update_configuration(saved_q);
    tasks = saved_tasks;
    velocity_limits_enabled = saved_velocity_limits;
    acceleration_limits_enabled = saved_acceleration_limits;
    previous_joint_velocities = saved_previous;
    dt = saved_dt;
    pose_constraints_.transient = PoseConstraints::Transient{};
  }};

  try {
    check_configuration(*robot, seed_q, "seed_q");
    const pinocchio::SE3 target = checked_pose(target_pose, "target_pose");
    if (!robot->has_frame(frame_name)) bad("unknown frame '" + frame_name + "'");
    if (options.max_iterations < 0) bad("max_iterations must not be negative");
    // The finite-difference ZMP rows need the velocity the robot has now; a
    // position solve's iterates are no motion and it takes none.
    if (balance_constraints_.velocity_zmp_enabled)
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
    if (options.nullspace_bias)
      check_configuration(*robot, *options.nullspace_bias, "nullspace_bias");
    if (options.nullspace_joint_weights) {
      const Eigen::VectorXd &w = *options.nullspace_joint_weights;
      const auto active = static_cast<Eigen::Index>(options.nullspace_active_joints.size());
      if (w.size() != nv && (active == 0 || w.size() != active))
        bad("nullspace_joint_weights must have size nv or len(nullspace_active_joints)");
      if (!w.allFinite() || (w.array() < 0.0).any())
        bad("nullspace_joint_weights must be finite and non-negative");
    }

    const double step_dt = options.dt;
    const std::size_t frame_id = robot->get_frame_id(frame_name);
    const bool plain = position_solve_is_plain(options);
    std::optional<DirectStep> direct;
    std::shared_ptr<FrameTask> frame_task;
    if (plain) {
      if (!position_ik_data_)
        position_ik_data_ = std::make_unique<pinocchio::Data>(robot->pinocchio_model());
      direct.emplace(robot->pinocchio_model(), *position_ik_data_, frame_id,
                     position_limits_enabled, options.excluded_joint_indices);
    } else {
      restore_model = true;
      // Temporary tasks.
      frame_task = std::make_shared<FrameTask>("position_ik_target", robot, frame_name,
                                               TaskType::FRAME_POSE, 0, 1.0);
      frame_task->setTargetPose(target.translation(), target.rotation());
      frame_task->set_solve_mode(options.primary_solve_mode);
      frame_task->set_allow_min_error_fallback(options.primary_allow_min_error_fallback);
      frame_task->set_excluded_joint_indices(options.excluded_joint_indices);
      std::vector<std::shared_ptr<Task>> temporary{frame_task};
      if (options.nullspace_bias) {
        auto posture = std::make_shared<PostureTask>("position_ik_nullspace", robot,
                                                     options.nullspace_active_joints, 1,
                                                     options.nullspace_gain / step_dt);
        posture->setTargetConfiguration(*options.nullspace_bias);
        if (options.nullspace_joint_weights) {
          const Eigen::VectorXd &w = *options.nullspace_joint_weights;
          if (w.size() == nv)
            posture->setJointWeights(w);
          else
            posture->setControlledJointWeights(w);
        }
        posture->set_excluded_joint_indices(options.excluded_joint_indices);
        posture->set_solve_mode(TaskSolveMode::MIN_ERROR);
        temporary.push_back(posture);
      }
      apply_torso_bounds(options.torso_constraint, seed_q, false);
      if (options.torso_constraint.enabled) {
        const TorsoPoseConstraintOptions &torso = options.torso_constraint;
        auto torso_task = std::make_shared<FrameTask>(
            "position_ik_torso", robot, torso.frame_name, TaskType::FRAME_ORIENTATION, 1,
            std::max(torso.orientation_gain, 0.0) / step_dt);
        robot->update_configuration(seed_q);
        torso_task->setTargetOrientation(torso.target_orientation
                                             ? *torso.target_orientation
                                             : robot->get_frame_pose(torso.frame_name).rotation());
        torso_task->setOrientationMask(torso.orientation_mask);
        torso_task->set_solve_mode(TaskSolveMode::MIN_ERROR);
        temporary.push_back(torso_task);
      }
      if (options.limit_change_from_seed) {
        pose_constraints_.transient.anchor_q = seed_q;
        pose_constraints_.transient.reach =
            velocity_reach(*robot, joint_velocity_limit_overrides, step_dt);
      }
      tasks = temporary;
      velocity_limits_enabled = false;
      acceleration_limits_enabled = false;
      dt = step_dt;
    }

    Eigen::VectorXd q = robot->normalize(seed_q);
    auto pose_at = [&](const Eigen::VectorXd &config) {
      if (direct) return direct->pose(config);
      robot->update_configuration(config);
      return robot->get_frame_pose(frame_id);
    };
    Vector6 error = pose_error(pose_at(q), target);
    double cost = error.norm();
    int stagnant = 0;
    int iteration = 0;
    bool relaxed = stall_handler_is_relaxed();
    VelocitySolverResult last;
    bool solved_once = false;
    Eigen::VectorXd motion;
    double last_alpha = 0.0;
    // Minimum distance the last velocity solve held pairs to, and the
    // smallest distance at q once the post-step check needed it.
    double collision_threshold = 0.0;
    std::optional<double> clearance, reached;
    auto post_step_distance = [this](const Eigen::VectorXd &config) {
      return post_step_collision_distance(config);
    };
    result.status = SolverStatus::INFEASIBLE;
    result.status_message = "maximum iterations reached before the tolerances";
    for (;; ++iteration) {
      const double position_error = error.head<3>().norm();
      const double orientation_error = error.tail<3>().norm();
      result.position_error_trace.push_back(position_error);
      result.orientation_error_trace.push_back(orientation_error);
      if (position_error <= options.position_tolerance &&
          orientation_error <= options.orientation_tolerance) {
        result.status = SolverStatus::SUCCESS;
        result.status_message.clear();
        break;
      }
      if (iteration >= options.max_iterations) break;

      // The error this iteration asks to remove: gains, then step caps.
      Vector6 command;
      command.head<3>() = capped(options.position_gain * error.head<3>(), options.max_linear_step);
      command.tail<3>() =
          capped(options.orientation_gain * error.tail<3>(), options.max_angular_step);
      bool usable = false;
      if (direct) {
        motion = direct->step(q, command, error, target);
        usable = motion.allFinite();
      } else {
        frame_task->set_target_velocity(command / step_dt);
        collision_threshold = post_step_threshold(collision_settings_, stall_handler_);
        last = run_velocity_solve(q, nullptr, true, options.stall_recovery, false);
        solved_once = true;
        const bool now_relaxed = stall_handler_is_relaxed();
        if (now_relaxed && !relaxed) ++result.stall_escape_count;
        relaxed = now_relaxed;
        usable = last.status == SolverStatus::SUCCESS && last.joint_velocities.size() == nv &&
                 last.joint_velocities.allFinite();
        if (usable) motion = last.joint_velocities * step_dt;
      }

      // Backtracking line search on the pose error.
      bool accepted = false;
      double alpha = 1.0;
      Eigen::VectorXd candidate;
      Vector6 candidate_error;
      if (usable && motion.squaredNorm() > 0.0) {
        // Trust region in joint space: near singularities the Newton step
        // asks for large joint motion that the linearisation does not support.
        const double largest = motion.cwiseAbs().maxCoeff();
        if (largest > kMaxJointStep) alpha = kMaxJointStep / largest;
        for (int halving = 0; halving <= kLineSearchHalvings; ++halving, alpha *= 0.5) {
          candidate =
              direct ? direct->integrate(q, motion * alpha) : robot->integrate(q, motion * alpha);
          if (collision_settings_.configured &&
              !post_step_clear(post_step_distance, q, candidate, collision_threshold, clearance,
                               reached)) {
            ++result.collision_rejection_count;
            continue;
          }
          candidate_error = pose_error(pose_at(candidate), target);
          if (candidate_error.norm() < cost) {
            accepted = true;
            break;
          }
        }
      }
      double improvement = 0.0;
      if (accepted) {
        improvement = cost - candidate_error.norm();
        q = candidate;
        clearance = reached;
        error = candidate_error;
        cost = error.norm();
        last_alpha = alpha;
      } else {
        last_alpha = 0.0;
      }
      stagnant = improvement < options.stagnation_tolerance ? stagnant + 1 : 0;
      if (options.stagnation_iterations > 0 ? stagnant >= options.stagnation_iterations
                                            : !accepted) {
        // One more look at the tolerances before giving up.
        if (error.head<3>().norm() <= options.position_tolerance &&
            error.tail<3>().norm() <= options.orientation_tolerance)
          continue;
        result.status = options.classify_stagnation_as_no_progress ? SolverStatus::NO_PROGRESS
                                                                   : SolverStatus::INFEASIBLE;
        result.status_message = "stagnated: the pose error stopped improving";
        if (solved_once && last.status != SolverStatus::SUCCESS && !last.status_message.empty())
          result.status_message += " (velocity solve: " + last.status_message + ")";
        ++iteration;
        result.position_error_trace.push_back(error.head<3>().norm());
        result.orientation_error_trace.push_back(error.tail<3>().norm());
        break;
      }
    }

    const SolverStatus status = result.status;
    const std::string message = result.status_message;
    if (solved_once) {
      static_cast<VelocitySolverResult &>(result) = std::move(last);
    } else {
      // The direct iteration reports its last step as the velocity result.
      result.joint_velocities = Eigen::VectorXd::Zero(nv);
      if (motion.size() == nv && last_alpha > 0.0)
        result.joint_velocities = motion * (last_alpha / step_dt);
      result.limits_applied = position_limits_enabled;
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
    result.status = status;
    result.status_message = message;
    result.q_solution = q;
    result.achieved_pose = pose_at(q).toHomogeneousMatrix();
    result.position_error = error.head<3>().norm();
    result.orientation_error = error.tail<3>().norm();
    result.iterations_used = iteration;
  } catch (const BadInput &error) {
    result.status = error.status;
    result.status_message = error.what();
  } catch (const std::exception &error) {
    result.status = SolverStatus::INVALID_INPUT;
    result.status_message = error.what();
  }
  result.iterations = static_cast<std::uint32_t>(std::max(result.iterations_used, 0));
  result.final_error = std::hypot(result.position_error, result.orientation_error);
  refuse_non_finite_success(result);
  result.solution.assign(result.q_solution.data(),
                         result.q_solution.data() + result.q_solution.size());
  result.computation_time_ms = ms_since(start);
  return result;
}

PositionIKResult KinematicsSolver::solve_position_in_tcp(const Eigen::VectorXd &seed_q,
                                                         const Eigen::Matrix4d &relative_target,
                                                         const std::string &frame_name,
                                                         const PositionIKOptions &options) {
  PositionIKResult result;
  const bool seed_usable = seed_q.size() == robot->nq() && seed_q.allFinite();
  result.q_solution = seed_usable ? seed_q : Eigen::VectorXd();
  Eigen::Matrix4d target;
  try {
    check_configuration(*robot, seed_q, "seed_q");
    const pinocchio::SE3 relative = checked_pose(relative_target, "relative_target");
    if (!robot->has_frame(frame_name)) bad("unknown frame '" + frame_name + "'");
    const Eigen::VectorXd saved_q = robot->get_current_configuration();
    robot->update_configuration(seed_q);
    target = (robot->get_frame_pose(frame_name) * relative).toHomogeneousMatrix();
    if (saved_q.size() == robot->nq()) robot->update_configuration(saved_q);
  } catch (const BadInput &error) {
    result.status = error.status;
    result.status_message = error.what();
    return result;
  }
  return solve_position(seed_q, target, frame_name, options);
}

// ---------------------------------------------------------------------------
// Position steps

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
  reset_post_step_collision_counters();
  PositionIKResult result;
  const bool usable = current_q.size() == robot->nq() && current_q.allFinite();
  result.q_solution = usable ? current_q : Eigen::VectorXd();
  std::vector<StepTarget> step_targets;
  try {
    check_configuration(*robot, current_q, "current_q");
    const int nv = robot->nv();
    if (options.max_steps < 0) bad("max_steps must not be negative");
    if (std::isnan(options.dt) || std::isinf(options.dt)) bad("dt must be finite");
    // A non-positive dt asks for the solver's own.
    if (options.dt > 0.0 && !usable_step_dt(options.dt)) bad("dt must be finite and positive");
    if (options.dt <= 0.0 && !usable_step_dt(dt))
      bad("the solver's dt must be finite and positive");
    if (options.current_joint_velocity.size() != 0) {
      if (options.current_joint_velocity.size() != nv)
        bad("current_joint_velocity must have size nv (" + std::to_string(nv) + ")");
      if (!options.current_joint_velocity.allFinite())
        bad("current_joint_velocity must be finite", SolverStatus::NON_FINITE_INPUT);
    }
    if (balance_constraints_.velocity_zmp_enabled && options.current_joint_velocity.size() == 0)
      bad("the velocity-ZMP constraint needs the current joint velocity: set "
          "PositionStepOptions.current_joint_velocity (later inner steps use the velocity "
          "they commanded)");
    if (!options.continuity_reference_frame.empty() &&
        !robot->has_frame(options.continuity_reference_frame))
      bad("unknown continuity_reference_frame '" + options.continuity_reference_frame + "'");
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
  } catch (const BadInput &error) {
    result.status = error.status;
    result.status_message = error.what();
    result.computation_time_ms = ms_since(start);
    return result;
  }

  if (!options.preferred_locked_joint_indices.empty()) {
    // One candidate step with the preferred joints locked, from the entry
    // configuration; taken when it tracks (or keeps improving) every target.
    PositionStepOptions candidate_options = options;
    candidate_options.max_steps = std::min(options.max_steps, 1);
    candidate_options.preferred_locked_joint_indices.clear();
    candidate_options.primary_solve_mode = options.preferred_lock_solve_mode;
    for (const int index : options.preferred_locked_joint_indices)
      candidate_options.locked_joint_indices.push_back(index);
    const Clock::time_point candidate_start = Clock::now();
    PositionIKResult candidate = run_position_steps(current_q, step_targets, candidate_options);
    const double candidate_ms = ms_since(candidate_start);
    bool accept = candidate.status == SolverStatus::SUCCESS && !candidate.position_step_hold_active;
    const double step_norm = candidate.q_solution.size() == current_q.size()
                                 ? robot->difference(current_q, candidate.q_solution).norm()
                                 : std::numeric_limits<double>::infinity();
    if (options.preferred_lock_max_step_norm > 0.0 &&
        step_norm > options.preferred_lock_max_step_norm)
      accept = false;
    double worst_position = 0.0, worst_orientation = 0.0;
    for (const StepTarget &target : step_targets) {
      robot->update_configuration(current_q);
      const Vector6 before = masked_target_error(target, target.pose);
      robot->update_configuration(candidate.q_solution);
      const Vector6 after = masked_target_error(target, target.pose);
      const double p = after.head<3>().norm(), o = after.tail<3>().norm();
      worst_position = std::max(worst_position, p);
      worst_orientation = std::max(worst_orientation, o);
      const bool tracked = p <= options.preferred_lock_tracking_tolerance &&
                           (options.preferred_lock_orientation_tolerance <= 0.0 ||
                            o <= options.preferred_lock_orientation_tolerance);
      const double reduction =
          before.norm() > 0.0 ? (before.norm() - after.norm()) / before.norm() : 0.0;
      if (!tracked && !(reduction >= options.preferred_lock_min_error_reduction_ratio))
        accept = false;
    }
    const SolverStatus candidate_status = candidate.status;
    auto report_candidate = [&](PositionIKResult &result) {
      result.preferred_lock_attempted = true;
      result.preferred_lock_candidate_status = candidate_status;
      result.preferred_lock_candidate_position_error = worst_position;
      result.preferred_lock_candidate_orientation_error = worst_orientation;
      result.preferred_lock_candidate_step_norm = step_norm;
      result.preferred_lock_candidate_time_ms = candidate_ms;
      result.computation_time_ms = ms_since(start);
    };
    if (accept) {
      candidate.preferred_lock_used = true;
      report_candidate(candidate);
      return candidate;
    }
    PositionIKResult fallback = run_position_steps(current_q, step_targets, options);
    // The counts cover the whole call, the candidate's run included.
    fallback.collision_rejection_count += candidate.collision_rejection_count;
    fallback.stall_escape_count += candidate.stall_escape_count;
    fallback.preferred_lock_fallback_used = true;
    report_candidate(fallback);
    return fallback;
  }

  PositionIKResult stepped = run_position_steps(current_q, step_targets, options);
  if (stepped.position_step_hold_active && options.primary_allow_min_error_fallback &&
      options.primary_solve_mode != TaskSolveMode::MIN_ERROR) {
    PositionStepOptions retry = options;
    retry.primary_solve_mode = TaskSolveMode::MIN_ERROR;
    // The retry is a new evaluation of this command in another mode, not a
    // repeat of the hold just recorded (whose shortcut would answer it).
    position_step_state_.last_held = false;
    const int rejections = stepped.collision_rejection_count;
    const int escapes = stepped.stall_escape_count;
    stepped = run_position_steps(current_q, step_targets, retry);
    stepped.collision_rejection_count += rejections;
    stepped.stall_escape_count += escapes;
  }
  stepped.computation_time_ms = ms_since(start);
  return stepped;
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

PositionIKResult KinematicsSolver::run_position_steps(const Eigen::VectorXd &current_q,
                                                      std::vector<StepTarget> targets,
                                                      const PositionStepOptions &options) {
  PositionIKResult result;
  result.q_solution = current_q;
  const int nv = robot->nv();
  const double base_dt = options.dt > 0.0 ? options.dt : dt;

  // Command identity for continuity.
  Eigen::VectorXd identity;
  {
    std::optional<pinocchio::SE3> reference;
    robot->update_configuration(current_q);
    if (!options.continuity_reference_frame.empty() &&
        robot->has_frame(options.continuity_reference_frame))
      reference = robot->get_frame_pose(options.continuity_reference_frame);
    if (options.continuity_command_revision >= 0) {
      identity =
          Eigen::VectorXd::Constant(1, static_cast<double>(options.continuity_command_revision));
    } else {
      identity.resize(static_cast<Eigen::Index>(16 * targets.size()));
      for (std::size_t t = 0; t < targets.size(); ++t) {
        const pinocchio::SE3 pose =
            reference ? reference->actInv(targets[t].pose) : targets[t].pose;
        const Eigen::Matrix4d m = pose.toHomogeneousMatrix();
        identity.segment(static_cast<Eigen::Index>(16 * t), 16) =
            Eigen::Map<const Eigen::VectorXd>(m.data(), 16);
      }
    }
  }
  PositionStepState &continuity = position_step_state_;
  const bool same_command = continuity.last_command_identity.size() == identity.size() &&
                            continuity.last_command_identity == identity;
  const bool same_place = continuity.last_q && continuity.last_q->size() == current_q.size() &&
                          *continuity.last_q == current_q;
  auto remember = [&](bool held) {
    continuity.last_command_identity = identity;
    continuity.last_command_revision = options.continuity_command_revision;
    continuity.last_held = held;
    continuity.last_q = result.q_solution;
    continuity.last_dq = result.joint_velocities;
  };

  // Set the target poses (they stay set) and the temporary settings.
  std::vector<std::pair<std::shared_ptr<Task>, std::vector<int>>> saved_exclusions;
  std::vector<std::optional<Eigen::VectorXd>> saved_velocities;
  std::vector<std::pair<TaskSolveMode, bool>> saved_modes;
  for (const StepTarget &target : targets) {
    target.task->setTargetPose(target.pose.translation(), target.pose.rotation());
    saved_velocities.push_back(target.task->target_velocity());
    saved_modes.emplace_back(target.task->solve_mode(), target.task->allow_min_error_fallback());
  }
  const double saved_dt = dt;
  OnExit restore{[&] {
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
    pose_constraints_.transient = PoseConstraints::Transient{};
    dt = saved_dt;
  }};

  if (targets.empty() || options.max_steps == 0) {
    result.status = SolverStatus::SUCCESS;
    result.status_message = targets.empty() ? "no targets: nothing to step" : "";
    result.iterations_used = 0;
  }
  // An enabled stall handler counts the stalled solves of each step: the
  // shortcut would starve it, so the solve runs again.
  const bool stall_handler_watches = stall_handler_.enabled || options.stall_recovery;
  if (same_command && same_place && continuity.last_held && !targets.empty() &&
      !stall_handler_watches) {
    result.status = SolverStatus::NO_PROGRESS;
    result.status_message = "holding: the unchanged command still only produces self-motion";
    result.position_step_hold_active = true;
    result.joint_velocities = Eigen::VectorXd::Zero(nv);
    // The errors and pose still describe where it holds.
    robot->update_configuration(current_q);
    double position_sq = 0.0, orientation_sq = 0.0;
    for (const StepTarget &target : targets) {
      const Vector6 e = masked_target_error(target, target.pose);
      position_sq += e.head<3>().squaredNorm();
      orientation_sq += e.tail<3>().squaredNorm();
    }
    result.position_error = std::sqrt(position_sq);
    result.orientation_error = std::sqrt(orientation_sq);
    result.final_error = std::hypot(result.position_error, result.orientation_error);
    result.achieved_pose =
        robot->get_frame_pose(targets.front().task->frame_name()).toHomogeneousMatrix();
    result.solution.assign(current_q.data(), current_q.data() + current_q.size());
    return result;
  }

  try {
    // Exclusions: on the driven tasks and every posture task; locked joints
    // lose their Jacobian columns on every task and get v = 0 rows.
    auto exclude = [&](const std::shared_ptr<Task> &task, const std::vector<int> &extra) {
      if (extra.empty()) return;
      auto found = std::find_if(saved_exclusions.begin(), saved_exclusions.end(),
                                [&](const auto &entry) { return entry.first == task; });
      if (found == saved_exclusions.end())
        found = saved_exclusions.insert(saved_exclusions.end(),
                                        {task, task->get_excluded_joint_indices()});
      std::vector<int> merged = task->get_excluded_joint_indices();
      for (const int index : extra)
        if (std::find(merged.begin(), merged.end(), index) == merged.end()) merged.push_back(index);
      task->set_excluded_joint_indices(merged);
    };
    for (const auto &task : tasks) {
      if (!task) continue;
      const bool driven = std::any_of(targets.begin(), targets.end(),
                                      [&](const StepTarget &t) { return t.task == task; });
      if (driven || dynamic_cast<PostureTask *>(task.get()) != nullptr)
        exclude(task, options.excluded_joint_indices);
      exclude(task, options.locked_joint_indices);
    }
    pose_constraints_.transient.locked = options.locked_joint_indices;
    apply_torso_bounds(options.torso_constraint, current_q, true);
    if (options.limit_change_from_seed) {
      pose_constraints_.transient.anchor_q = current_q;
      pose_constraints_.transient.reach =
          velocity_reach(*robot, joint_velocity_limit_overrides, base_dt);
    }
    if (!targets.empty()) {
      targets.front().task->set_solve_mode(options.primary_solve_mode);
      targets.front().task->set_allow_min_error_fallback(options.primary_allow_min_error_fallback);
    }
    if (options.elastic_band && !elastic_band_.enabled) enable_elastic_band(0.05);

    Eigen::VectorXd q = current_q;
    Eigen::VectorXd previous_dq = options.current_joint_velocity;
    int low_progress = 0;
    int steps = 0;
    bool relaxed = stall_handler_is_relaxed();
    VelocitySolverResult last;
    bool solved = false;
    bool held = false;
    bool stopped = false;
    result.status = SolverStatus::SUCCESS;
    auto errors_at = [&](const Eigen::VectorXd &config, std::vector<Vector6> &out) {
      robot->update_configuration(config);
      out.clear();
      for (const StepTarget &target : targets)
        out.push_back(
            masked_target_error(target, target.active_secondary ? *target.secondary : target.pose));
    };
    auto total = [](const std::vector<Vector6> &errors) {
      double sum = 0.0;
      for (const Vector6 &e : errors) sum += e.squaredNorm();
      return std::sqrt(sum);
    };
    std::vector<Vector6> before, after;
    // Post-step collision check: the minimum distance the step's velocity
    // solve held pairs to, the distance at q (once known) and at the
    // candidate.
    double collision_threshold = 0.0;
    std::optional<double> clearance, reached;
    auto post_step_distance = [this](const Eigen::VectorXd &config) {
      return post_step_collision_distance(config);
    };
    // Escapes: each time the stall handler relaxes during the call, judged
    // between steps (a held step rewrites the handler's view of its solve).
    auto track_escapes = [&] {
      const bool now_relaxed = stall_handler_is_relaxed();
      if (now_relaxed && !relaxed) ++result.stall_escape_count;
      relaxed = now_relaxed;
    };
    StallHandlerState stall_before;
    while (!targets.empty() && steps < options.max_steps && !stopped) {
      track_escapes();
      errors_at(q, before);
      const double cost = total(before);
      {
        double p = 0.0, o = 0.0;
        for (const Vector6 &e : before) {
          p += e.head<3>().squaredNorm();
          o += e.tail<3>().squaredNorm();
        }
        result.position_error_trace.push_back(std::sqrt(p));
        result.orientation_error_trace.push_back(std::sqrt(o));
      }
      double step_dt = base_dt;
      if (options.adaptive_dt && options.adaptive_dt_reference_distance > 0.0) {
        const double scale =
            before.front().head<3>().norm() / options.adaptive_dt_reference_distance;
        step_dt *= std::clamp(scale, 1.0, std::max(1.0, options.adaptive_dt_max_scale));
      }
      dt = step_dt;
      for (std::size_t t = 0; t < targets.size(); ++t) {
        const StepTarget &target = targets[t];
        Eigen::Vector3d linear =
            capped(target.position_gain * before[t].head<3>() / step_dt, options.max_linear_speed);
        Eigen::Vector3d angular = capped(target.orientation_gain * before[t].tail<3>() / step_dt,
                                         options.max_angular_speed);
        const TaskType type = target.task->get_type();
        if (type == TaskType::FRAME_POSITION)
          target.task->set_target_velocity(linear);
        else if (type == TaskType::FRAME_ORIENTATION)
          target.task->set_target_velocity(angular);
        else {
          Vector6 command;
          command << linear, angular;
          target.task->set_target_velocity(command);
        }
      }
      collision_threshold = post_step_threshold(collision_settings_, stall_handler_);
      stall_before = stall_handler_;
      last = previous_dq.size() == nv
                 ? run_velocity_solve(q, &previous_dq, true, options.stall_recovery, false)
                 : run_velocity_solve(q, nullptr, true, options.stall_recovery, false);
      solved = true;
      ++steps;
      if (last.status != SolverStatus::SUCCESS) {
        result.status = last.status;
        result.status_message = last.status_message;
        break;
      }
      Eigen::VectorXd dq = last.joint_velocities;
      // Locked joints are held exactly, not only to the solver's tolerance.
      for (const int index : options.locked_joint_indices) dq[index] = 0.0;
      // The primary's progress is judged on the solver's own answer: the
      // post-solve mask below is the caller's doing.
      double unmasked_primary_after = -1.0;
      if (!options.integration_zero_velocity_indices.empty()) {
        std::vector<Vector6> unmasked;
        errors_at(robot->integrate(q, dq * step_dt), unmasked);
        unmasked_primary_after = unmasked.front().norm();
      }
      for (const int index : options.integration_zero_velocity_indices) dq[index] = 0.0;
      last.joint_velocities = dq;
      double alpha = 1.0;
      if (options.max_configuration_step_norm > 0.0) {
        // Keep the whole call's configuration change within the cap.
        const Eigen::VectorXd offset = robot->difference(current_q, q);
        const Eigen::VectorXd motion = dq * step_dt;
        const double a = motion.squaredNorm(), b = 2.0 * offset.dot(motion),
                     c = offset.squaredNorm() - std::pow(options.max_configuration_step_norm, 2);
        if (a > 0.0 && (offset + motion).norm() > options.max_configuration_step_norm) {
          const double disc = std::max(b * b - 4.0 * a * c, 0.0);
          alpha = std::clamp((-b + std::sqrt(disc)) / (2.0 * a), 0.0, 1.0);
          stopped = true;
        }
      }
      // Protected tasks stay within their priority tolerances.
      Eigen::VectorXd candidate;
      bool viable = false;
      bool collides = false;
      for (int halving = 0; halving <= kLineSearchHalvings && !viable; ++halving) {
        candidate = robot->integrate(q, dq * (alpha * step_dt));
        collides = collision_settings_.configured &&
                   !post_step_clear(post_step_distance, q, candidate, collision_threshold,
                                    clearance, reached);
        if (collides) {
          ++result.collision_rejection_count;
          alpha *= 0.5;
          continue;
        }
        errors_at(candidate, after);
        viable = true;
        for (std::size_t t = 0; t < targets.size(); ++t) {
          const StepTarget &target = targets[t];
          if (target.priority_position_tolerance > 0.0 &&
              after[t].head<3>().norm() >
                  std::max(target.priority_position_tolerance, before[t].head<3>().norm()))
            viable = false;
          if (target.priority_orientation_tolerance > 0.0 &&
              after[t].tail<3>().norm() >
                  std::max(target.priority_orientation_tolerance, before[t].tail<3>().norm()))
            viable = false;
        }
        if (!viable) alpha *= 0.5;
      }
      if (!viable && collides) {
        count_held_step_as_stall(stall_before);
        result.status = SolverStatus::COLLISION_VIOLATED;
        result.status_message =
            "step held: every candidate would come closer than the collision minimum distance";
        last.joint_velocities.setZero();
        break;
      }
      if (!viable) {
        result.status_message = "step held: it would leave a protected task's tolerance";
        last.joint_velocities.setZero();
        break;
      }

      // Self-motion of a soft-infeasible SCALE-family primary target.
      const StepTarget &primary = targets.front();
      const std::size_t primary_index = static_cast<std::size_t>(
          std::find(tasks.begin(), tasks.end(), std::static_pointer_cast<Task>(primary.task)) -
          tasks.begin());
      const double primary_scale =
          primary_index < last.task_scales.size() ? last.task_scales[primary_index] : 1.0;
      const bool scale_family = options.primary_solve_mode != TaskSolveMode::MIN_ERROR;
      const double primary_before = before.front().norm();
      const double primary_after =
          unmasked_primary_after >= 0.0 ? unmasked_primary_after : after.front().norm();
      // Soft-infeasible: scaled down (or not moving at all) with a large
      // residual that the step hardly reduces.
      const bool self_motion =
          scale_family && primary_before > kLargeResidual &&
          primary_before - primary_after < kSelfMotionProgress * primary_before &&
          (primary_scale < kSoftInfeasibleScale ||
           dq.norm() <= options.no_progress_dq_norm_tolerance);
      if (self_motion) {
        if (primary.secondary && !primary.active_secondary) {
          targets.front().active_secondary = true;
          primary.task->setTargetPose(primary.secondary->translation(),
                                      primary.secondary->rotation());
          continue;
        }
        held = true;
        q = current_q;
        count_held_step_as_stall(stall_before);
        result.status = SolverStatus::NO_PROGRESS;
        result.status_message =
            "primary target is soft-infeasible and the step produced only self-motion";
        last.joint_velocities.setZero();
        break;
      }
      q = candidate;
      clearance = reached;
      // The velocity this step commanded is the next one's current velocity.
      previous_dq = dq * alpha;
      if (options.no_progress_max_steps > 0) {
        const double progress = cost - total(after);
        const bool low = progress < options.no_progress_error_tolerance ||
                         dq.norm() < options.no_progress_dq_norm_tolerance;
        low_progress = low ? low_progress + 1 : 0;
        if (low_progress >= options.no_progress_max_steps) {
          result.status = SolverStatus::NO_PROGRESS;
          result.status_message = "no progress over no_progress_max_steps steps";
          break;
        }
      }
    }

    track_escapes();
    const SolverStatus status = result.status;
    const std::string message = result.status_message;
    const int stall_escapes = result.stall_escape_count;
    if (solved) static_cast<VelocitySolverResult &>(result) = std::move(last);
    result.status = status;
    result.status_message = message;
    result.stall_escape_count = stall_escapes;
    if (result.joint_velocities.size() != nv) result.joint_velocities = Eigen::VectorXd::Zero(nv);
    result.q_solution = q;
    result.position_step_hold_active = held;
    result.iterations_used = steps;
    errors_at(q, after);
    double position_sq = 0.0, orientation_sq = 0.0;
    for (const Vector6 &e : after) {
      position_sq += e.head<3>().squaredNorm();
      orientation_sq += e.tail<3>().squaredNorm();
    }
    result.position_error = std::sqrt(position_sq);
    result.orientation_error = std::sqrt(orientation_sq);
    result.position_error_trace.push_back(result.position_error);
    result.orientation_error_trace.push_back(result.orientation_error);
    if (!targets.empty())
      result.achieved_pose =
          robot->get_frame_pose(targets.front().task->frame_name()).toHomogeneousMatrix();
  } catch (const BadInput &error) {
    result.status = error.status;
    result.status_message = error.what();
    result.q_solution = current_q;
  } catch (const std::exception &error) {
    result.status = SolverStatus::INVALID_INPUT;
    result.status_message = error.what();
    result.q_solution = current_q;
  }
  result.iterations = static_cast<std::uint32_t>(std::max(result.iterations_used, 0));
  result.final_error = std::hypot(result.position_error, result.orientation_error);
  refuse_non_finite_success(result);
  result.solution.assign(result.q_solution.data(),
                         result.q_solution.data() + result.q_solution.size());
  remember(result.position_step_hold_active);
  return result;
}

void KinematicsSolver::reset_position_step_continuity_state() {
  position_step_state_ = PositionStepState{};
}

}  // namespace kivarno
