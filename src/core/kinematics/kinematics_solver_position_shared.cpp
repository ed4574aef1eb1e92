// What solve_position and the position steps share (see the header), and
// the torso options both apply.

#include "core/kinematics/kinematics_solver_position_shared.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include "core/shared/task_math.hpp"

namespace kivarno {
namespace position_ik {

// Throws BadInput carrying the status, so report_error can later read that status back from the
// exception; the status defaults to INVALID_INPUT.
[[noreturn]] void bad(const std::string &message, SolverStatus status) {
  throw BadInput(status, message);
}

// An empty list passes; with nv = 7, index 7 or -1 is refused.
void require_indices(const std::vector<int> &indices, int nv, const char *what) {
  for (const int i : indices) {
    if (i < 0 || i >= nv)
      bad(std::string(what) + ": index " + std::to_string(i) + " outside [0, " +
          std::to_string(nv) + ")");
  }
}

// NaN and both infinities are refused, with the default INVALID_INPUT status rather than
// NON_FINITE_INPUT.
void require_finite_number(double value, const char *what) {
  if (!std::isfinite(value)) bad(std::string(what) + " must be finite");
}

pinocchio::SE3 checked_pose(const Eigen::Matrix4d &matrix, const char *what) {
  // Finiteness is checked first so that non-finite matrices report NON_FINITE_INPUT; any other
  // problem rigid_transform raises is rethrown as INVALID_INPUT.
  if (!matrix.allFinite())
    bad(std::string(what) + " must be finite", SolverStatus::NON_FINITE_INPUT);
  try {
    return task_math::rigid_transform(matrix, "position IK", what);
  } catch (const std::invalid_argument &error) {
    // bad never returns, so no return is needed after the catch.
    bad(error.what());
  }
}

void check_configuration(const RobotModel &robot, const Eigen::VectorXd &q, const char *what) {
  // Size is checked before finiteness, so a wrong-size vector reports its size with INVALID_INPUT.
  if (q.size() != robot.nq())
    bad(std::string(what) + " must have size nq (" + std::to_string(robot.nq()) + "), got " +
        std::to_string(q.size()));
  if (!q.allFinite())
    bad(std::string(what) + " must contain only finite values", SolverStatus::NON_FINITE_INPUT);
}

// The translation part is a plain world-axis difference; the rotation part comes from
// orientation_error with the target rotation given first.
Vector6 pose_error(const pinocchio::SE3 &current, const pinocchio::SE3 &target) {
  Vector6 error;
  error.head<3>() = target.translation() - current.translation();
  error.tail<3>() = task_math::orientation_error(target.rotation(), current.rotation());
  return error;
}

// Keeps the direction and shortens to length cap; a cap of zero or less means no cap. For v = (3,
// 4, 0) and cap 2, the norm is 5 and the result is (1.2, 1.6, 0). A zero vector is never divided.
Eigen::Vector3d capped(const Eigen::Vector3d &v, double cap) {
  const double norm = v.norm();
  if (cap > 0.0 && norm > cap) return v * (cap / norm);
  return v;
}

void require_frame(const RobotModel &robot, const std::string &name, const char *unknown) {
  if (!robot.has_frame(name)) bad(std::string(unknown) + " '" + name + "'");
}

// Seed, then pose, then frame: the first failing check is the one reported.
pinocchio::SE3 checked_frame_target(const RobotModel &robot, const Eigen::VectorXd &seed_q,
                                    const Eigen::Matrix4d &pose, const char *what,
                                    const std::string &frame_name) {
  check_configuration(robot, seed_q, "seed_q");
  const pinocchio::SE3 target = checked_pose(pose, what);
  require_frame(robot, frame_name, "unknown frame");
  return target;
}

PositionIKResult entry_result(const RobotModel &robot, const Eigen::VectorXd &q) {
  PositionIKResult result;
  // An entry q of the wrong size or with non-finite values gives an empty q_solution instead of
  // copying it.
  result.q_solution = q.size() == robot.nq() && q.allFinite() ? q : Eigen::VectorXd();
  return result;
}

void report_error(PositionIKResult &result, const std::exception &error) {
  // Only BadInput carries a status; any other exception thrown during a run is reported as
  // INVALID_INPUT.
  const auto *bad_input = dynamic_cast<const BadInput *>(&error);
  result.status = bad_input ? bad_input->status : SolverStatus::INVALID_INPUT;
  result.status_message = error.what();
}

void adopt_velocity_result(PositionIKResult &result, VelocitySolverResult &&last) {
  const SolverStatus status = result.status;
  std::string message = std::move(result.status_message);
  // Assigning over the base part overwrites status and message, so both are saved before and
  // restored after.
  static_cast<VelocitySolverResult &>(result) = std::move(last);
  result.status = status;
  result.status_message = std::move(message);
}

// Only these two counters are summed; every other field of earlier is dropped.
void add_counts(PositionIKResult &result, const PositionIKResult &earlier) {
  result.collision_rejection_count += earlier.collision_rejection_count;
  result.stall_escape_count += earlier.stall_escape_count;
}

void finish(PositionIKResult &result) {
  // A negative iterations_used becomes 0 before the unsigned cast.
  result.iterations = static_cast<std::uint32_t>(std::max(result.iterations_used, 0));
  // For example, a position error of 0.003 and an orientation error of 0.004 give a final_error of
  // 0.005.
  result.final_error = std::hypot(result.position_error, result.orientation_error);
  // SUCCESS promises finite outputs: anything else is a numerical failure.
  if (result.status == SolverStatus::SUCCESS &&
      !(result.q_solution.allFinite() && result.joint_velocities.allFinite())) {
    result.status = SolverStatus::NUMERICAL_ERROR;
    result.status_message = "the solution or its joint velocities are not finite";
  }
  // The copy comes after the finiteness check; an empty q_solution gives an empty solution.
  result.solution.assign(result.q_solution.data(),
                         result.q_solution.data() + result.q_solution.size());
}

ErrorNorms norms_of(const Vector6 &error) {
  return {error.head<3>().norm(), error.tail<3>().norm()};
}

// Sums squares across targets: position errors of 3 and 4 give 5.
ErrorNorms norms_of(const std::vector<Vector6> &errors) {
  double position_sq = 0.0, orientation_sq = 0.0;
  for (const Vector6 &e : errors) {
    position_sq += e.head<3>().squaredNorm();
    orientation_sq += e.tail<3>().squaredNorm();
  }
  return {std::sqrt(position_sq), std::sqrt(orientation_sq)};
}

// Equals the hypot of the two norms_of parts, since it sums every row of every error.
double total_norm(const std::vector<Vector6> &errors) {
  double sum = 0.0;
  for (const Vector6 &e : errors) sum += e.squaredNorm();
  return std::sqrt(sum);
}

// One entry per call to each trace, so both traces stay the same length.
void trace(PositionIKResult &result, const ErrorNorms &errors) {
  result.position_error_trace.push_back(errors.position);
  result.orientation_error_trace.push_back(errors.orientation);
}

void anchor_to_seed(PoseConstraints::Transient &transient, const RobotModel &robot,
                    const std::unordered_map<int, double> &overrides, const Eigen::VectorXd &seed_q,
                    double dt) {
  const Eigen::VectorXd limits = robot.get_velocity_limits();
  Eigen::VectorXd reach(limits.size());
  for (Eigen::Index i = 0; i < limits.size(); ++i) {
    double limit = std::abs(limits[i]);
    const auto found = overrides.find(static_cast<int>(i));
    // An override can only lower the limit; a negative override is ignored.
    if (found != overrides.end() && found->second >= 0.0) limit = std::min(limit, found->second);
    // Limits that are infinite or at least 1e6 get reach -1, meaning unbounded. A limit of 2 with
    // dt 0.01 gives a reach of 0.02.
    reach[i] = std::isfinite(limit) && limit < 1e6 ? limit * dt : -1.0;
  }
  // The PositionSteps destructor resets the transient, so the anchor lasts only for that run.
  transient.anchor_q = seed_q;
  transient.reach = reach;
}

double post_step_threshold(const CollisionSettings &settings, const StallHandlerState &stall) {
  const bool relaxing = stall.enabled;
  // While the stall handler is relaxing, its current distance replaces the configured one, and
  // pair overrides shrink in proportion. With nominal 0.05 and current 0.025, the scale is 0.5, so
  // an override of 0.02 becomes 0.01, and the threshold is min(0.025, 0.01) = 0.01.
  const double global = relaxing ? stall.current_min_distance : settings.min_distance;
  const double scale = relaxing && stall.nominal_min_distance > 0.0
                           ? stall.current_min_distance / stall.nominal_min_distance
                           : 1.0;
  double threshold = global;
  for (const CollisionPairOverride &entry : settings.pair_overrides)
    threshold = std::min(threshold, entry.min_distance * scale);
  // Overrides or relaxation can never push the threshold below zero.
  return std::max(threshold, 0.0);
}

}  // namespace position_ik

using namespace position_ik;

// ---------------------------------------------------------------------------
// Torso options, shared by solves and steps.

void KinematicsSolver::apply_torso_bounds(const TorsoPoseConstraintOptions &torso,
                                          const Eigen::VectorXd &reference_q,
                                          bool orientation_as_rows) {
  PoseConstraints::Transient &tr = pose_constraints_.transient;
  // A disabled constraint leaves the transient exactly as it was.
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
    // Requires exactly six entries and no NaN; infinities pass and act as open bounds.
    auto six = [](const Eigen::VectorXd &v, const char *what) {
      if (v.size() != 6) bad(std::string("torso_constraint.") + what + " must have 6 entries");
      if (v.hasNaN()) bad(std::string("torso_constraint.") + what + " must not be NaN");
      return Vector6(v);
    };
    // A side that is not given defaults to ±1e6, which is effectively unbounded.
    Vector6 lower = Vector6::Constant(-1e6), upper = Vector6::Constant(1e6);
    if (torso.pose_lower_bounds) lower = six(*torso.pose_lower_bounds, "pose_lower_bounds");
    if (torso.pose_upper_bounds) upper = six(*torso.pose_upper_bounds, "pose_upper_bounds");
    // Checked only after both sides are filled, so one given side is compared with the other
    // side's default.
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
    // The activation margin always comes from the policy, even when only the alias switches the
    // headroom on.
    if (policy.enabled || torso.pose_bound_softening_enabled) {
      const double fraction =
          policy.enabled ? policy.fraction : torso.pose_bound_softening_fraction;
      if (!std::isfinite(fraction) || !std::isfinite(policy.activation_margin))
        bad("torso_constraint: headroom fraction and activation margin must be finite");
      // The fraction is clamped to [0, 1]: 1.5 becomes 1 and -0.2 becomes 0.
      tr.torso_headroom_fraction = std::clamp(fraction, 0.0, 1.0);
      tr.torso_headroom_activation_margin = policy.activation_margin;
    }
    tr.torso_bounds = true;
  }
  // Orientation rows are set only on request; without them the torso orientation fields keep their
  // transient values.
  if (orientation_as_rows) {
    tr.torso_orientation_target =
        torso.target_orientation ? *torso.target_orientation : seed_pose.rotation();
    tr.torso_orientation_mask = torso.orientation_mask;
    // The gain is clamped to [0, 1], like the headroom fraction.
    tr.torso_orientation_gain = std::clamp(torso.orientation_gain, 0.0, 1.0);
  }
}

}  // namespace kivarno
