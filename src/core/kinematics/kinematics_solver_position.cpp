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
#include <functional>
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
#include "core/shared/elapsed.hpp"
#include "core/shared/task_math.hpp"
#include "core/kinematics/velocity_step.hpp"
#include "core_interface/frame_task.hpp"
#include "core_interface/kinematics_solver.hpp"
#include "core_interface/posture_task.hpp"
#include "core_interface/task.hpp"

namespace kivarno {

struct KinematicsSolver::StepTarget {
  std::shared_ptr<FrameTask> task;
  pinocchio::SE3 pose;
  std::optional<pinocchio::SE3> secondary;
  bool active_secondary = false;
  double position_gain = 1.0;
  double orientation_gain = 1.0;
  double priority_position_tolerance = -1.0;
  double priority_orientation_tolerance = -1.0;
};

namespace {

using Clock = std::chrono::steady_clock;
using Vector6 = Eigen::Matrix<double, 6, 1>;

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

void require_frame(const RobotModel &robot, const std::string &name, const char *unknown) {
  if (!robot.has_frame(name)) bad(std::string(unknown) + " '" + name + "'");
}

// The target of a solve, its seed and frame checked first.
pinocchio::SE3 checked_frame_target(const RobotModel &robot, const Eigen::VectorXd &seed_q,
                                    const Eigen::Matrix4d &pose, const char *what,
                                    const std::string &frame_name) {
  check_configuration(robot, seed_q, "seed_q");
  const pinocchio::SE3 target = checked_pose(pose, what);
  require_frame(robot, frame_name, "unknown frame");
  return target;
}

// A call's result starts at the entry configuration (empty when unusable).
PositionIKResult entry_result(const RobotModel &robot, const Eigen::VectorXd &q) {
  PositionIKResult result;
  result.q_solution = q.size() == robot.nq() && q.allFinite() ? q : Eigen::VectorXd();
  return result;
}

void report_error(PositionIKResult &result, const std::exception &error) {
  const auto *bad_input = dynamic_cast<const BadInput *>(&error);
  result.status = bad_input ? bad_input->status : SolverStatus::INVALID_INPUT;
  result.status_message = error.what();
}

// The last velocity solve's result, under the call's own status.
void adopt_velocity_result(PositionIKResult &result, VelocitySolverResult &&last) {
  const SolverStatus status = result.status;
  std::string message = std::move(result.status_message);
  static_cast<VelocitySolverResult &>(result) = std::move(last);
  result.status = status;
  result.status_message = std::move(message);
}

// The counts of a call cover all its runs.
void add_counts(PositionIKResult &result, const PositionIKResult &earlier) {
  result.collision_rejection_count += earlier.collision_rejection_count;
  result.stall_escape_count += earlier.stall_escape_count;
}

void finish(PositionIKResult &result) {
  result.iterations = static_cast<std::uint32_t>(std::max(result.iterations_used, 0));
  result.final_error = std::hypot(result.position_error, result.orientation_error);
  // SUCCESS promises finite outputs: anything else is a numerical failure.
  if (result.status == SolverStatus::SUCCESS &&
      !(result.q_solution.allFinite() && result.joint_velocities.allFinite())) {
    result.status = SolverStatus::NUMERICAL_ERROR;
    result.status_message = "the solution or its joint velocities are not finite";
  }
  result.solution.assign(result.q_solution.data(),
                         result.q_solution.data() + result.q_solution.size());
}

// Position and orientation parts of a pose error, or of several (root sums
// of squares).
struct ErrorNorms {
  double position = 0.0, orientation = 0.0;
};

ErrorNorms norms_of(const Vector6 &error) {
  return {error.head<3>().norm(), error.tail<3>().norm()};
}

ErrorNorms norms_of(const std::vector<Vector6> &errors) {
  double position_sq = 0.0, orientation_sq = 0.0;
  for (const Vector6 &e : errors) {
    position_sq += e.head<3>().squaredNorm();
    orientation_sq += e.tail<3>().squaredNorm();
  }
  return {std::sqrt(position_sq), std::sqrt(orientation_sq)};
}

double total_norm(const std::vector<Vector6> &errors) {
  double sum = 0.0;
  for (const Vector6 &e : errors) sum += e.squaredNorm();
  return std::sqrt(sum);
}

void trace(PositionIKResult &result, const ErrorNorms &errors) {
  result.position_error_trace.push_back(errors.position);
  result.orientation_error_trace.push_back(errors.orientation);
}

// limit_change_from_seed: q stays within seed_q +- velocity_limit * dt, per
// velocity index the limit the solver's settings give (reach < 0: none).
void anchor_to_seed(PoseConstraints::Transient &transient, const RobotModel &robot,
                    const std::unordered_map<int, double> &overrides, const Eigen::VectorXd &seed_q,
                    double dt) {
  const Eigen::VectorXd limits = robot.get_velocity_limits();
  Eigen::VectorXd reach(limits.size());
  for (Eigen::Index i = 0; i < limits.size(); ++i) {
    double limit = std::abs(limits[i]);
    const auto found = overrides.find(static_cast<int>(i));
    if (found != overrides.end() && found->second >= 0.0) limit = std::min(limit, found->second);
    reach[i] = std::isfinite(limit) && limit < 1e6 ? limit * dt : -1.0;
  }
  transient.anchor_q = seed_q;
  transient.reach = reach;
}

// A solver setting a call changes, set back when the call ends.
template <typename T>
struct Kept {
  T &setting;
  const T saved = setting;
  ~Kept() { setting = saved; }
};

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

// The check of the candidates of moves from q, refusals counted. The
// distance at q is asked only when a candidate comes inside the threshold
// (clearance); the candidate's (reached) becomes it once the move is taken.
struct PostStepCheck {
  const CollisionSettings &settings;
  std::function<std::optional<double>(const Eigen::VectorXd &)> distance_at;
  int &rejections;
  double threshold = 0.0;
  std::optional<double> clearance{}, reached{};

  void arm(const StallHandlerState &stall) { threshold = post_step_threshold(settings, stall); }
  void moved() { clearance = reached; }
  bool passes(const Eigen::VectorXd &q, const Eigen::VectorXd &candidate) {
    if (!settings.configured) return true;
    reached = distance_at(candidate);
    if (!reached || *reached >= threshold - kPostStepTolerance) return true;
    if (!clearance) clearance = distance_at(q);
    if (clearance && *reached >= *clearance - kPostStepRounding) return true;
    ++rejections;
    return false;
  }
};

enum class Backtrack { ACCEPTED, REFUSED, COLLIDING };

// Line search of a move from q: halves alpha until the candidate move_to
// gives passes the post-step check and accept, over kLineSearchHalvings + 1
// candidates; failing, whether the check (COLLIDING) or accept refused the
// last one.
template <typename MoveTo, typename Accept>
Backtrack backtrack(double &alpha, const Eigen::VectorXd &q, PostStepCheck &check, MoveTo &&move_to,
                    Accept &&accept) {
  bool colliding = false;
  for (int halving = 0; halving <= kLineSearchHalvings; ++halving, alpha *= 0.5) {
    const Eigen::VectorXd &candidate = move_to(alpha);
    colliding = !check.passes(q, candidate);
    if (!colliding && accept(candidate)) return Backtrack::ACCEPTED;
  }
  return colliding ? Backtrack::COLLIDING : Backtrack::REFUSED;
}

// Escapes: the times the stall handler turns relaxed during a call.
struct EscapeCount {
  bool relaxed = false;
  void note(bool now_relaxed, int &escapes) {
    if (now_relaxed && !relaxed) ++escapes;
    relaxed = now_relaxed;
  }
};

// Consecutive iterations of too little progress.
struct LowProgress {
  int count = 0;
  bool reached(bool low, int limit) {
    count = low ? count + 1 : 0;
    return count >= limit;
  }
};

}  // namespace

// ---------------------------------------------------------------------------
// Torso options, shared by solves and steps.

void KinematicsSolver::apply_torso_bounds(const TorsoPoseConstraintOptions &torso,
                                          const Eigen::VectorXd &reference_q,
                                          bool orientation_as_rows) {
  PoseConstraints::Transient &tr = pose_constraints_.transient;
  if (!torso.enabled) return;
  require_frame(*robot, torso.frame_name, "torso_constraint: unknown frame");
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
  // The seed's torso pose: the default reference and orientation target.
  robot->update_configuration(reference_q);
  const pinocchio::SE3 seed_pose = robot->get_frame_pose(tr.torso_frame);
  if (torso.pose_lower_bounds || torso.pose_upper_bounds) {
    auto six = [](const Eigen::VectorXd &v, const char *what) {
      if (v.size() != 6) bad(std::string("torso_constraint.") + what + " must have 6 entries");
      if (v.hasNaN()) bad(std::string("torso_constraint.") + what + " must not be NaN");
      return Vector6(v);
    };
    Vector6 lower = Vector6::Constant(-1e6), upper = Vector6::Constant(1e6);
    if (torso.pose_lower_bounds) lower = six(*torso.pose_lower_bounds, "pose_lower_bounds");
    if (torso.pose_upper_bounds) upper = six(*torso.pose_upper_bounds, "pose_upper_bounds");
    if ((lower.array() > upper.array()).any())
      bad("torso_constraint: pose_lower_bounds exceed pose_upper_bounds");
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
  double cost = 0.0, last_alpha = 0.0;
  int iteration = 0;
  LowProgress stagnant;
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
    q = robot.normalize(seed_q);
    error = pose_error(pose_at(q), target);
    cost = error.norm();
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
      if (iteration >= options.max_iterations) return;
      const double previous_cost = cost;
      const bool moved = advance();
      const double improvement = moved ? previous_cost - cost : 0.0;
      const bool slow = stagnant.reached(improvement < options.stagnation_tolerance,
                                         options.stagnation_iterations);
      const bool stagnated = options.stagnation_iterations > 0 ? slow : !moved;
      // One more look at the tolerances before giving up.
      if (!stagnated || within_tolerances(error, options)) continue;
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
          return candidate_error.norm() < cost;
        });
    if (outcome != Backtrack::ACCEPTED) return false;
    q = candidate;
    post_step.moved();
    error = candidate_error;
    cost = error.norm();
    last_alpha = alpha;
    return true;
  }

  // The iteration's motion; false when there is none to use.
  bool propose(const Vector6 &command) {
    if (direct) {
      // An iterate is no motion: velocity limits do not shorten it.
      motion = direct->step(q, command, error, target);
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

// ---------------------------------------------------------------------------
// Position steps

namespace {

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
