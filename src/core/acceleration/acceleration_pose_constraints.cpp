// Pose-like constraints of the acceleration solver: tight point, tight frame
// pose, relative pose and torso pose bounds. Each axis k of a constraint has
// a deviation x_k with rate rows G_k (x_k moves by G_k dq), bounds
// [lo_k, hi_k] and a barrier on each finite side (the shared shaping): the
// slack x - lo with braking lower_braking_accelerations, the slack hi - x
// with upper_braking_accelerations.
//
// Deviations (world axes unless said):
//   tight point       p - target, bounds +-position_epsilon;
//   tight frame pose  [p - p_t; log3(R R_t^T)], bounds +-position_epsilon /
//                     +-orientation_epsilon;
//   relative pose     [R_a^T (p_b - p_a); rotation vector of R_a^T R_b]
//                     (frame a's axes; across a half turn, the rotation
//                     vector the bounds refer to: bounded_rotation_vector);
//   torso pose bound  [p - p_ref; log3(R R_ref^T)] against reference_pose,
//                     the world frame when it is empty.
// Axis masks: a nonzero entry constrains its axis; non-finite entries are
// refused. Policy vectors: one entry per axis, or three entries for a
// six-axis constraint, entry i then serving axes i and i + 3 (x and rx, y
// and ry, z and rz); other lengths, NaN and negative values are refused.
// Infinite values leave a limit open. Positions of tight points and tight
// frame poses count the step's curvature (the frame's acceleration at
// ddq = 0) to second order; the other deviations are first order. None of these constraints has an
// outside policy of its own: a state outside recovers without worsening
// (recovery scale 1, at most rate_limits, built up at the braking rate).

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

#include <pinocchio/algorithm/frames.hpp>
#include <pinocchio/spatial/explog.hpp>

#include "core/acceleration/acceleration_internal.hpp"
#include "core/shared/task_math.hpp"
#include "core_interface/robot_model.hpp"

namespace kivarno::acceleration {

namespace {

using Rows6 = Eigen::Matrix<double, 6, Eigen::Dynamic>;

struct FramePose {
  pinocchio::SE3 pose;
  Rows6 jacobian;                                   // LOCAL_WORLD_ALIGNED, [linear; angular]
  Eigen::Vector3d drift = Eigen::Vector3d::Zero();  // origin's acceleration at ddq = 0
};

FramePose frame_pose(const SolveState &state, const std::string &frame, const std::string &what) {
  if (!state.robot.has_frame(frame))
    throw std::invalid_argument(what + ": unknown frame '" + frame + "'");
  const auto id = static_cast<pinocchio::FrameIndex>(state.robot.get_frame_id(frame));
  FramePose out;
  out.pose = pinocchio::updateFramePlacement(state.model, state.data, id);
  out.jacobian = Rows6::Zero(6, state.model.nv);
  pinocchio::getFrameJacobian(state.model, state.data, id, pinocchio::LOCAL_WORLD_ALIGNED,
                              out.jacobian);
  out.drift = pinocchio::getFrameClassicalAcceleration(state.model, state.data, id,
                                                       pinocchio::LOCAL_WORLD_ALIGNED)
                  .linear();
  return out;
}

// [p - p_ref; log3(R R_ref^T)] and its rate rows.
void world_deviation(const FramePose &frame, const pinocchio::SE3 &reference,
                     Eigen::VectorXd &deviation, Eigen::MatrixXd &rate) {
  deviation.resize(6);
  deviation.head<3>() = frame.pose.translation() - reference.translation();
  deviation.tail<3>() = -task_math::orientation_error(reference.rotation(), frame.pose.rotation());
  rate.resize(6, frame.jacobian.cols());
  rate.topRows<3>() = frame.jacobian.topRows<3>();
  rate.bottomRows<3>().noalias() =
      task_math::orientation_error_jacobian(reference.rotation(), frame.pose.rotation()) *
      frame.jacobian.bottomRows<3>();
}

Eigen::Matrix3d cross_matrix(const Eigen::Vector3d &v) {
  Eigen::Matrix3d m;
  m << 0, -v.z(), v.y(), v.z(), 0, -v.x(), -v.y(), v.x(), 0;
  return m;
}

double policy_entry(const Eigen::VectorXd &values, Eigen::Index axis, Eigen::Index axes,
                    const std::string &what, const char *name) {
  const Eigen::Index n = values.size();
  if (n != axes && !(axes == 6 && n == 3))
    throw std::invalid_argument(what + ": policy " + name + " must have " +
                                (axes == 6 ? std::string("3 or 6") : std::to_string(axes)) +
                                " entries, got " + std::to_string(n));
  const double value = values[n == axes ? axis : axis % 3];
  if (std::isnan(value) || value < 0.0)
    throw std::invalid_argument(what + ": policy " + name + " must be non-negative");
  return value;
}

void check_mask(const Eigen::VectorXd &mask, const std::string &what) {
  if (!mask.allFinite()) throw std::invalid_argument(what + ": axis_mask must be finite");
}

void check_bounds(const Eigen::VectorXd &lower, const Eigen::VectorXd &upper,
                  const std::string &what) {
  for (Eigen::Index k = 0; k < lower.size(); ++k) {
    if (std::isnan(lower[k]) || std::isnan(upper[k]))
      throw std::invalid_argument(what + ": bounds must not be NaN");
    if (lower[k] > upper[k])
      throw std::invalid_argument(what + ": lower bound exceeds upper bound on axis " +
                                  std::to_string(k));
  }
}

void check_epsilon(double epsilon, const std::string &what, const char *name) {
  if (!std::isfinite(epsilon) || epsilon < 0.0)
    throw std::invalid_argument(what + ": " + name + " must be finite and non-negative");
}

// Barrier rows of every constrained axis. `curvature` (per axis, may be
// empty) is the deviation's acceleration at ddq = 0: the step moves the
// deviation by dt r+ plus about dt^2 / 2 of it, which the slack spends first.
void append_axes(FamilyContext &context, const Eigen::VectorXd &deviation,
                 const Eigen::MatrixXd &rate, const Eigen::VectorXd &lower,
                 const Eigen::VectorXd &upper, const Eigen::VectorXd &mask,
                 const GeometricConstraintAccelerationPolicy &policy, const std::string &what,
                 const Eigen::VectorXd &curvature = Eigen::VectorXd()) {
  const Eigen::Index axes = deviation.size();
  const double half_step = 0.5 * context.state.dt * context.state.dt;
  for (Eigen::Index k = 0; k < axes; ++k) {
    // Checked on every axis so that a bad policy is refused whatever the mask.
    BarrierPolicy barrier;
    barrier.rate_limit = policy_entry(policy.rate_limits, k, axes, what, "rate_limits");
    barrier.acceleration_limit =
        policy_entry(policy.acceleration_limits, k, axes, what, "acceleration_limits");
    const double lower_braking = policy_entry(policy.lower_braking_accelerations, k, axes, what,
                                              "lower_braking_accelerations");
    const double upper_braking = policy_entry(policy.upper_braking_accelerations, k, axes, what,
                                              "upper_braking_accelerations");
    barrier.max_recovery_speed = barrier.rate_limit;
    if (mask[k] == 0.0) continue;
    const std::string axis = what + " axis " + std::to_string(k);
    const double bend = curvature.size() != 0 ? half_step * curvature[k] : 0.0;
    if (std::isfinite(lower[k])) {
      barrier.braking = lower_braking;
      append_barrier_row(context, rate.row(k), deviation[k] - lower[k] + bend, barrier, axis);
    }
    if (std::isfinite(upper[k])) {
      barrier.braking = upper_braking;
      append_barrier_row(context, -rate.row(k), upper[k] - deviation[k] - bend, barrier, axis);
    }
  }
}

}  // namespace

void append_pose_constraint_rows(FamilyContext &context) {
  const SolveState &state = context.state;
  const AccelerationSolveOptions &options = context.options;
  Eigen::VectorXd deviation;
  Eigen::MatrixXd rate;

  for (const TightPointAccelerationConstraint &c : options.tight_point_constraints) {
    const std::string what = "tight point constraint '" + c.source_id + "'";
    const TightPointConstraintDefinition &d = c.definition;
    check_mask(d.axis_mask, what);
    check_epsilon(d.position_epsilon, what, "position_epsilon");
    if (!d.target_point.allFinite())
      throw std::invalid_argument(what + ": target_point must be finite");
    const FramePose frame = frame_pose(state, d.frame_name, what);
    deviation = frame.pose.translation() - d.target_point;
    rate = frame.jacobian.topRows<3>();
    const Eigen::VectorXd eps = Eigen::VectorXd::Constant(3, d.position_epsilon);
    append_axes(context, deviation, rate, -eps, eps, d.axis_mask, c.policy, what, frame.drift);
  }

  for (const TightFramePoseAccelerationConstraint &c : options.tight_frame_pose_constraints) {
    const std::string what = "tight frame pose constraint '" + c.source_id + "'";
    const TightFramePoseConstraintDefinition &d = c.definition;
    check_mask(d.axis_mask, what);
    check_epsilon(d.position_epsilon, what, "position_epsilon");
    check_epsilon(d.orientation_epsilon, what, "orientation_epsilon");
    const pinocchio::SE3 target = task_math::rigid_transform(d.target_pose, what, "target_pose");
    const FramePose frame = frame_pose(state, d.frame_name, what);
    world_deviation(frame, target, deviation, rate);
    Eigen::VectorXd curvature = Eigen::VectorXd::Zero(6);
    curvature.head<3>() = frame.drift;
    Eigen::VectorXd eps(6);
    eps << Eigen::Vector3d::Constant(d.position_epsilon),
        Eigen::Vector3d::Constant(d.orientation_epsilon);
    append_axes(context, deviation, rate, -eps, eps, d.axis_mask, c.policy, what, curvature);
  }

  for (const RelativePoseAccelerationConstraint &c : options.relative_pose_constraints) {
    const std::string what = "relative pose constraint '" + c.source_id + "'";
    const RelativePoseConstraintDefinition &d = c.definition;
    check_mask(d.axis_mask, what);
    check_bounds(d.lower_bounds, d.upper_bounds, what);
    const FramePose a = frame_pose(state, d.frame_a, what);
    const FramePose b = frame_pose(state, d.frame_b, what);
    const Eigen::Matrix3d Ra_t = a.pose.rotation().transpose();
    const Eigen::Vector3d gap = b.pose.translation() - a.pose.translation();
    const Eigen::Matrix3d R_rel = Ra_t * b.pose.rotation();
    // The rotation vector the bounds refer to: of its two within a full
    // turn, the one nearer the bounds' centre on the constrained axes.
    const bool constrained[3] = {d.axis_mask[3] != 0.0, d.axis_mask[4] != 0.0,
                                 d.axis_mask[5] != 0.0};
    Eigen::Vector3d rotation;
    Eigen::Matrix3d rotation_rate;
    task_math::bounded_rotation_vector(R_rel, d.lower_bounds.tail<3>(), d.upper_bounds.tail<3>(),
                                       constrained, rotation, rotation_rate);
    deviation.resize(6);
    deviation << Ra_t * gap, rotation;
    rate.resize(6, state.model.nv);
    // p_rel = R_a^T (p_b - p_a) moves with R_a^T (v_b - v_a + [gap]x w_a);
    // the rotation with its rate map times the relative angular velocity in a.
    rate.topRows<3>().noalias() = Ra_t * (b.jacobian.topRows<3>() - a.jacobian.topRows<3>() +
                                          cross_matrix(gap) * a.jacobian.bottomRows<3>());
    rate.bottomRows<3>().noalias() =
        rotation_rate * Ra_t * (b.jacobian.bottomRows<3>() - a.jacobian.bottomRows<3>());
    append_axes(context, deviation, rate, d.lower_bounds, d.upper_bounds, d.axis_mask, c.policy,
                what);
  }

  for (const TorsoPoseBoundAccelerationConstraint &c : options.torso_pose_bound_constraints) {
    const std::string what = "torso pose bound '" + c.source_id + "'";
    const TorsoPoseBoundDefinition &d = c.definition;
    check_mask(d.axis_mask, what);
    check_bounds(d.lower_bounds, d.upper_bounds, what);
    const pinocchio::SE3 reference =
        d.reference_pose ? task_math::rigid_transform(*d.reference_pose, what, "reference_pose")
                         : pinocchio::SE3::Identity();
    world_deviation(frame_pose(state, d.frame_name, what), reference, deviation, rate);
    append_axes(context, deviation, rate, d.lower_bounds, d.upper_bounds, d.axis_mask, c.policy,
                what);
  }
}

}  // namespace kivarno::acceleration
