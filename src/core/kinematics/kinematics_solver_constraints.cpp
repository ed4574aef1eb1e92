// Pose, linear-velocity, contact and tight constraints of the kinematics
// solver and their rows in the velocity solve.
//
// Every family is a set of rows lower <= C dq <= upper on the joint velocity.
// Pose-like bounds (relative pose, tight frame pose, tight point, torso
// bounds) are first order: a deviation d with rate J dq stays in [lo, hi]
// after one step of length dt when J dq lies in [(lo - d) / dt, (hi - d) / dt].
// A deviation already outside its interval is driven back in the same way.
// Contact frames hold the frame still: J dq = 0 on the frame's linear
// velocity (point contact) or spatial velocity (rigid contact), with the
// target then corrected for what the integrated step still moves the frame.
//
// Bounds are clamped to +-1e6 (the QP solvers take finite bounds only);
// infinite bounds of linear rows therefore mean "free".

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

#include <pinocchio/algorithm/frames.hpp>
#include <pinocchio/algorithm/joint-configuration.hpp>
#include <pinocchio/algorithm/kinematics.hpp>
#include <pinocchio/multibody/data.hpp>
#include <pinocchio/multibody/model.hpp>
#include <pinocchio/spatial/explog.hpp>
#include <pinocchio/spatial/skew.hpp>

#include "core/kinematics/step_dt.hpp"
#include "core/shared/task_math.hpp"
#include "core/kinematics/velocity_step.hpp"
#include "core_interface/kinematics_solver.hpp"

namespace kivarno {

namespace {

// How far (m, or rad) a contact frame may move over one step before its
// rows' targets are corrected.
constexpr double kContactDriftTolerance = 1e-6;

double clamp_bound(double value) { return std::clamp(value, -kOpenBound, kOpenBound); }

void require_known_frame(const RobotModel &robot, const std::string &frame, const char *what) {
  if (!robot.has_frame(frame))
    throw std::invalid_argument(std::string(what) + ": unknown frame '" + frame + "'");
}

void require_bounds(const Eigen::VectorXd &lower, const Eigen::VectorXd &upper, Eigen::Index size,
                    const char *what) {
  if (lower.size() != size || upper.size() != size)
    throw std::invalid_argument(std::string(what) + ": bounds must have " + std::to_string(size) +
                                " entries");
  for (Eigen::Index i = 0; i < size; ++i) {
    if (std::isnan(lower[i]) || std::isnan(upper[i]))
      throw std::invalid_argument(std::string(what) + ": bounds must not be NaN");
    if (lower[i] > upper[i])
      throw std::invalid_argument(std::string(what) + ": lower bound exceeds upper bound");
  }
}

void require_mask(const Eigen::VectorXd &mask, const char *what) {
  if (mask.size() != 0 && mask.size() != 6)
    throw std::invalid_argument(std::string(what) + ": axis_mask must have 0 or 6 entries");
  if (!mask.allFinite())
    throw std::invalid_argument(std::string(what) + ": axis_mask must be finite");
}

void require_epsilon(double epsilon, const char *what) {
  if (!std::isfinite(epsilon) || epsilon < 0.0)
    throw std::invalid_argument(std::string(what) + " must be finite and non-negative");
}

bool masked_in(const Eigen::VectorXd &mask, Eigen::Index axis) {
  return mask.size() == 0 || mask[axis] != 0.0;
}

// Appends the row `rate` with the first-order bounds of a deviation.
template <typename Row>
void append_deviation_row(ConstraintRows &rows, const Eigen::MatrixBase<Row> &rate,
                          double deviation, double lo, double hi, double dt) {
  const Eigen::Index i = rows.append(1);
  rows.C.row(i) = rate;
  rows.lower[i] = clamp_bound((lo - deviation) / dt);
  rows.upper[i] = clamp_bound((hi - deviation) / dt);
  if (rows.lower[i] > rows.upper[i]) rows.lower[i] = rows.upper[i];
}

// Deviation of a frame's pose from a reference, [position; rotation vector]
// in world axes, and its rate rows (6 x nv) from the frame Jacobian
// (LOCAL_WORLD_ALIGNED).
void pose_deviation(const pinocchio::SE3 &pose, const Eigen::Vector3d &reference_position,
                    const Eigen::Matrix3d &reference_rotation, const Eigen::MatrixXd &jacobian,
                    Eigen::Matrix<double, 6, 1> &deviation, Eigen::MatrixXd &rate) {
  deviation.head<3>() = pose.translation() - reference_position;
  // log3(R R_ref^T) = -orientation_error(R_ref, R); its rate is the error
  // Jacobian times the angular velocity.
  deviation.tail<3>() = -task_math::orientation_error(reference_rotation, pose.rotation());
  rate.resize(6, jacobian.cols());
  rate.topRows<3>() = jacobian.topRows<3>();
  rate.bottomRows<3>().noalias() =
      task_math::orientation_error_jacobian(reference_rotation, pose.rotation()) *
      jacobian.bottomRows<3>();
}

}  // namespace

void KinematicsSolver::configure_relative_pose_constraint(const std::string &frame_a,
                                                          const std::string &frame_b,
                                                          const Eigen::VectorXd &lower_bounds,
                                                          const Eigen::VectorXd &upper_bounds,
                                                          const Eigen::VectorXd &axis_mask) {
  const char *what = "relative pose constraint";
  require_known_frame(*robot, frame_a, what);
  require_known_frame(*robot, frame_b, what);
  require_bounds(lower_bounds, upper_bounds, 6, what);
  require_mask(axis_mask, what);
  pose_constraints_.relative_pose =
      PoseConstraints::RelativePose{frame_a, frame_b, lower_bounds, upper_bounds, axis_mask};
}

void KinematicsSolver::clear_relative_pose_constraint() { pose_constraints_.relative_pose.reset(); }

namespace {

void check_linear_rows(const Eigen::MatrixXd &C, const Eigen::VectorXd &lower,
                       const Eigen::VectorXd &upper, Eigen::Index nv) {
  if (C.cols() != nv)
    throw std::invalid_argument("linear velocity constraints: C must have nv (" +
                                std::to_string(nv) + ") columns, got " + std::to_string(C.cols()));
  if (!C.allFinite()) throw std::invalid_argument("linear velocity constraints: C must be finite");
  require_bounds(lower, upper, C.rows(), "linear velocity constraints");
}

}  // namespace

void KinematicsSolver::set_linear_velocity_constraints(const Eigen::MatrixXd &C,
                                                       const Eigen::VectorXd &lower_bounds,
                                                       const Eigen::VectorXd &upper_bounds) {
  check_linear_rows(C, lower_bounds, upper_bounds, robot->nv());
  pose_constraints_.linear_C = C;
  pose_constraints_.linear_lower = lower_bounds;
  pose_constraints_.linear_upper = upper_bounds;
}

void KinematicsSolver::append_linear_velocity_constraints(const Eigen::MatrixXd &C,
                                                          const Eigen::VectorXd &lower_bounds,
                                                          const Eigen::VectorXd &upper_bounds) {
  check_linear_rows(C, lower_bounds, upper_bounds, robot->nv());
  PoseConstraints &pc = pose_constraints_;
  const Eigen::Index old_rows = pc.linear_C.rows();
  // Rows of width nv, also when nothing was set before.
  pc.linear_C.conservativeResize(old_rows + C.rows(), C.cols());
  pc.linear_C.bottomRows(C.rows()) = C;
  pc.linear_lower.conservativeResize(old_rows + C.rows());
  pc.linear_lower.tail(C.rows()) = lower_bounds;
  pc.linear_upper.conservativeResize(old_rows + C.rows());
  pc.linear_upper.tail(C.rows()) = upper_bounds;
}

void KinematicsSolver::clear_linear_velocity_constraints() {
  pose_constraints_.linear_C.resize(0, 0);
  pose_constraints_.linear_lower.resize(0);
  pose_constraints_.linear_upper.resize(0);
}

int KinematicsSolver::get_linear_velocity_constraint_rows() const {
  return static_cast<int>(pose_constraints_.linear_C.rows());
}

void KinematicsSolver::add_contact_frame(const std::string &frame_name, ContactType contact_type) {
  require_known_frame(*robot, frame_name, "contact frame");
  if (contact_type != ContactType::POINT_CONTACT && contact_type != ContactType::RIGID_CONTACT)
    throw std::invalid_argument("contact frame: unknown contact type");
  contact_frames.push_back(ContactFrame{frame_name, contact_type});
}

void KinematicsSolver::configure_contact_frames(const std::vector<std::string> &frame_names,
                                                ContactType contact_type) {
  // Checked as a whole first, so a bad name leaves the previous set in place.
  for (const std::string &name : frame_names) require_known_frame(*robot, name, "contact frame");
  if (contact_type != ContactType::POINT_CONTACT && contact_type != ContactType::RIGID_CONTACT)
    throw std::invalid_argument("contact frame: unknown contact type");
  contact_frames.clear();
  for (const std::string &name : frame_names) contact_frames.push_back({name, contact_type});
}

void KinematicsSolver::clear_contact_frames() { contact_frames.clear(); }

void KinematicsSolver::add_tight_frame_pose_constraint(const std::string &frame_name,
                                                       const Eigen::Matrix4d &target_pose,
                                                       double position_epsilon,
                                                       double orientation_epsilon,
                                                       const Eigen::VectorXd &axis_mask) {
  const char *what = "tight frame pose constraint";
  require_known_frame(*robot, frame_name, what);
  task_math::rigid_transform(target_pose, what, "target_pose");
  require_epsilon(position_epsilon, "tight frame pose constraint: position_epsilon");
  require_epsilon(orientation_epsilon, "tight frame pose constraint: orientation_epsilon");
  require_mask(axis_mask, what);
  pose_constraints_.tight_frame_poses.push_back(PoseConstraints::TightFramePose{
      frame_name, target_pose, position_epsilon, orientation_epsilon, axis_mask});
}

void KinematicsSolver::clear_tight_frame_pose_constraints() {
  pose_constraints_.tight_frame_poses.clear();
}

void KinematicsSolver::add_tight_point_constraint(const std::string &frame_name,
                                                  const Eigen::Vector3d &target_point,
                                                  double position_epsilon,
                                                  const Eigen::Vector3d &axis_mask) {
  require_known_frame(*robot, frame_name, "tight point constraint");
  if (!target_point.allFinite())
    throw std::invalid_argument("tight point constraint: target_point must be finite");
  if (!axis_mask.allFinite())
    throw std::invalid_argument("tight point constraint: axis_mask must be finite");
  require_epsilon(position_epsilon, "tight point constraint: position_epsilon");
  pose_constraints_.tight_points.push_back(
      PoseConstraints::TightPoint{frame_name, target_point, position_epsilon, axis_mask});
}

void KinematicsSolver::clear_tight_point_constraints() { pose_constraints_.tight_points.clear(); }

namespace {

// The masked axes of the relative pose T_a^-1 T_b within their bounds.
void append_relative_pose_rows(const RobotModel &robot, const PoseConstraints::RelativePose &rel,
                               double dt, ConstraintRows &rows) {
  const pinocchio::SE3 Ta = robot.get_frame_pose(rel.frame_a);
  const pinocchio::SE3 Tb = robot.get_frame_pose(rel.frame_b);
  const Eigen::MatrixXd Ja = robot.get_frame_jacobian(rel.frame_a);
  const Eigen::MatrixXd Jb = robot.get_frame_jacobian(rel.frame_b);
  const Eigen::Matrix3d Ra_t = Ta.rotation().transpose();
  const Eigen::Vector3d gap = Tb.translation() - Ta.translation();
  const Eigen::Matrix3d R_rel = Ra_t * Tb.rotation();
  Eigen::MatrixXd rate(6, Ja.cols());
  // p_rel = R_a^T (p_b - p_a): its rate is R_a^T (v_b - v_a + [gap]x w_a).
  rate.topRows<3>().noalias() =
      Ra_t * (Jb.topRows<3>() - Ja.topRows<3>() + pinocchio::skew(gap) * Ja.bottomRows<3>());
  // The rotation vector of R_a^T R_b the bounds refer to (of its two within
  // a full turn, the one nearer the bounds' centre on the constrained axes);
  // its rate comes from the relative angular velocity in frame A.
  const bool rotation_constrained[3] = {masked_in(rel.axis_mask, 3), masked_in(rel.axis_mask, 4),
                                        masked_in(rel.axis_mask, 5)};
  Eigen::Vector3d rotation;
  Eigen::Matrix3d rotation_rate;
  task_math::bounded_rotation_vector(R_rel, rel.lower.tail<3>(), rel.upper.tail<3>(),
                                     rotation_constrained, rotation, rotation_rate);
  rate.bottomRows<3>().noalias() = rotation_rate * Ra_t * (Jb.bottomRows<3>() - Ja.bottomRows<3>());
  Eigen::Matrix<double, 6, 1> deviation;
  deviation << Ra_t * gap, rotation;
  for (Eigen::Index k = 0; k < 6; ++k) {
    if (masked_in(rel.axis_mask, k))
      append_deviation_row(rows, rate.row(k), deviation[k], rel.lower[k], rel.upper[k], dt);
  }
}

void append_tight_frame_pose_rows(const RobotModel &robot,
                                  const PoseConstraints::TightFramePose &tight, double dt,
                                  ConstraintRows &rows) {
  Eigen::Matrix<double, 6, 1> deviation;
  Eigen::MatrixXd rate;
  pose_deviation(robot.get_frame_pose(tight.frame_name), tight.target_pose.topRightCorner<3, 1>(),
                 tight.target_pose.topLeftCorner<3, 3>(),
                 robot.get_frame_jacobian(tight.frame_name), deviation, rate);
  for (Eigen::Index k = 0; k < 6; ++k) {
    if (!masked_in(tight.axis_mask, k)) continue;
    const double eps = k < 3 ? tight.position_epsilon : tight.orientation_epsilon;
    append_deviation_row(rows, rate.row(k), deviation[k], -eps, eps, dt);
  }
}

void append_tight_point_rows(const RobotModel &robot, const PoseConstraints::TightPoint &tight,
                             double dt, ConstraintRows &rows) {
  const pinocchio::SE3 pose = robot.get_frame_pose(tight.frame_name);
  const Eigen::MatrixXd J = robot.get_frame_jacobian(tight.frame_name);
  for (Eigen::Index k = 0; k < 3; ++k) {
    if (tight.axis_mask[k] == 0.0) continue;
    append_deviation_row(rows, J.row(k), pose.translation()[k] - tight.target_point[k],
                         -tight.position_epsilon, tight.position_epsilon, dt);
  }
}

// Each velocity coordinate of difference(anchor, q) within [-reach, reach]
// after the step (a negative reach leaves it free).
void append_anchor_rows(const RobotModel &robot, const PoseConstraints::Transient &tr, double dt,
                        ConstraintRows &rows) {
  const Eigen::VectorXd offset = robot.difference(*tr.anchor_q, robot.get_current_configuration());
  for (Eigen::Index i = 0; i < offset.size(); ++i) {
    if (tr.reach[i] >= 0.0)
      append_deviation_row(rows, Eigen::RowVectorXd::Unit(offset.size(), i), offset[i],
                           -tr.reach[i], tr.reach[i], dt);
  }
}

// The masked axes of the torso's deviation from its reference, each an
// interval of the velocity box calculator.
void append_torso_bound_rows(const KinematicsSolver &solver, const PoseConstraints::Transient &tr,
                             const pinocchio::SE3 &pose, const Eigen::MatrixXd &J, double dt,
                             ConstraintRows &rows) {
  Eigen::Matrix<double, 6, 1> deviation;
  Eigen::MatrixXd rate;
  pose_deviation(pose, tr.torso_reference_position, tr.torso_reference_rotation, J, deviation,
                 rate);
  for (Eigen::Index k = 0; k < 6; ++k) {
    if (tr.torso_mask[k] == 0.0) continue;
    const double velocity_limit = tr.torso_velocity_limits[k];
    const double headroom = tr.torso_headroom_fraction >= 0.0
                                ? tr.torso_headroom_fraction * std::max(velocity_limit, 0.0)
                                : -1.0;
    const auto box = solver.calculate_velocity_box_constraint(
        deviation[k] - tr.torso_lower[k], tr.torso_upper[k] - deviation[k],
        velocity_limit > 0.0 ? velocity_limit : kOpenBound,
        std::max(tr.torso_acceleration_limits[k], 0.0), dt, headroom,
        tr.torso_headroom_activation_margin);
    const Eigen::Index r = rows.append(1);
    rows.C.row(r) = rate.row(k);
    rows.lower[r] = clamp_bound(box.first);
    rows.upper[r] = clamp_bound(std::max(box.first, box.second));
  }
}

// The error shrinks by (error_rate * w) dt: allow that up to the gain's
// share of the error, never growth.
void append_torso_orientation_rows(const PoseConstraints::Transient &tr, const pinocchio::SE3 &pose,
                                   const Eigen::MatrixXd &J, double dt, ConstraintRows &rows) {
  const Eigen::Matrix3d &target = *tr.torso_orientation_target;
  const Eigen::Vector3d error = task_math::orientation_error(target, pose.rotation());
  const Eigen::Matrix3d error_rate = task_math::orientation_error_jacobian(target, pose.rotation());
  for (Eigen::Index k = 0; k < 3; ++k) {
    if (tr.torso_orientation_mask[k] == 0.0) continue;
    const double reach = tr.torso_orientation_gain * error[k] / dt;
    const Eigen::Index r = rows.append(1);
    rows.C.row(r).noalias() = error_rate.row(k) * J.bottomRows<3>();
    rows.lower[r] = clamp_bound(std::min(0.0, reach));
    rows.upper[r] = clamp_bound(std::max(0.0, reach));
  }
}

}  // namespace

void KinematicsSolver::append_pose_constraint_rows(VelocityStep &step) {
  const PoseConstraints &pc = pose_constraints_;
  const PoseConstraints::Transient &tr = pc.transient;
  const bool any = pc.relative_pose || pc.linear_C.rows() > 0 || !contact_frames.empty() ||
                   !pc.tight_frame_poses.empty() || !pc.tight_points.empty() || tr.anchor_q ||
                   !tr.locked.empty() || tr.torso_bounds || tr.torso_orientation_target;
  if (!any) return;
  if (!usable_step_dt(step.dt)) {
    step.fail(SolverStatus::INVALID_INPUT, "dt must be finite and positive");
    return;
  }
  ConstraintRows &rows = step.rows;
  if (pc.relative_pose) append_relative_pose_rows(*robot, *pc.relative_pose, step.dt, rows);
  if (pc.linear_C.rows() > 0)
    rows.append_rows(pc.linear_C, pc.linear_lower.cwiseMax(-kOpenBound).cwiseMin(kOpenBound),
                     pc.linear_upper.cwiseMax(-kOpenBound).cwiseMin(kOpenBound));
  step.contact_rows_first = rows.count;
  for (const ContactFrame &contact : contact_frames) {
    const Eigen::Index k = contact.type == ContactType::POINT_CONTACT ? 3 : 6;
    rows.append_rows(robot->get_frame_jacobian(contact.frame_name).topRows(k),
                     Eigen::VectorXd::Zero(k), Eigen::VectorXd::Zero(k));
  }
  step.contact_rows_count = rows.count - step.contact_rows_first;
  for (const auto &tight : pc.tight_frame_poses)
    append_tight_frame_pose_rows(*robot, tight, step.dt, rows);
  for (const auto &tight : pc.tight_points) append_tight_point_rows(*robot, tight, step.dt, rows);
  if (tr.anchor_q) append_anchor_rows(*robot, tr, step.dt, rows);
  for (int index : tr.locked)
    append_deviation_row(rows, Eigen::RowVectorXd::Unit(step.nv, index), 0.0, 0.0, 0.0, step.dt);
  if (tr.torso_bounds || tr.torso_orientation_target) {
    const pinocchio::SE3 pose = robot->get_frame_pose(tr.torso_frame);
    const Eigen::MatrixXd J = robot->get_frame_jacobian(tr.torso_frame);
    if (tr.torso_bounds) append_torso_bound_rows(*this, tr, pose, J, step.dt, rows);
    if (tr.torso_orientation_target) append_torso_orientation_rows(tr, pose, J, step.dt, rows);
  }
}

// Contact rows hold their frames still to first order only: over dt a
// step at a few rad/s still moves them by its second-order terms, which
// add up to millimetres. Places the contact frames at the end of step.dq
// and, where one moved more than 1e-6 (m, or rad for a rigid contact's
// rotation), moves every contact row's target in step.solve by what its
// frame moved over dt (a Newton step on "the frame ends where it
// starts"). Returns whether it did (kinematics_solver_constraints.cpp).
bool KinematicsSolver::correct_contact_drift(VelocityStep &step) {
  if (step.contact_rows_count == 0) return false;
  const pinocchio::Model &model = robot->pinocchio_model();
  pinocchio::Data &end = query_data();
  step.step_motion.noalias() = step.dq * step.dt;
  step.step_end_q.resize(model.nq);
  pinocchio::integrate(model, robot->get_current_configuration(), step.step_motion,
                       step.step_end_q);
  pinocchio::forwardKinematics(model, end, step.step_end_q);
  // The frames' motion over the step, in the rows' order: the origin's
  // displacement, then for a rigid contact the rotation in world axes (the
  // rows are LOCAL_WORLD_ALIGNED).
  step.contact_drift.resize(step.contact_rows_count);
  Eigen::Index row = 0;
  for (const ContactFrame &contact : contact_frames) {
    const std::size_t id = robot->get_frame_id(contact.frame_name);
    const pinocchio::SE3 start = robot->get_frame_pose(id);
    const pinocchio::SE3 &reached = pinocchio::updateFramePlacement(model, end, id);
    step.contact_drift.segment<3>(row) = reached.translation() - start.translation();
    if (contact.type == ContactType::RIGID_CONTACT)
      step.contact_drift.segment<3>(row + 3) =
          pinocchio::log3(reached.rotation() * start.rotation().transpose());
    row += contact.type == ContactType::POINT_CONTACT ? 3 : 6;
  }
  if (step.contact_drift.cwiseAbs().maxCoeff() <= kContactDriftTolerance) return false;
  const Eigen::Index first = step.nv + step.contact_rows_first;
  step.solve.lower.segment(first, row) -= step.contact_drift / step.dt;
  step.solve.upper.segment(first, row) = step.solve.lower.segment(first, row);
  return true;
}

}  // namespace kivarno
