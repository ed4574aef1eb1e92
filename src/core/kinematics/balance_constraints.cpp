// Balance constraints of the kinematics solver: centroidal momentum bounds,
// capture point, velocity ZMP and the CoM support polygon, their rows in the
// velocity solve and the two evaluations. The header states the behaviour.

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

#include <pinocchio/algorithm/center-of-mass.hpp>
#include <pinocchio/algorithm/centroidal.hpp>
#include <pinocchio/algorithm/frames.hpp>
#include <pinocchio/algorithm/kinematics.hpp>
#include <pinocchio/multibody/data.hpp>
#include <pinocchio/multibody/model.hpp>

#include "core/kinematics/step_dt.hpp"
#include "core/shared/support_region.hpp"
#include "core/kinematics/velocity_step.hpp"
#include "core_interface/balance_constraints.hpp"
#include "core_interface/robot_model.hpp"

namespace kivarno {

namespace {

// Marks an omega that cannot be derived, and the point and slacks of an evaluation that has no
// defined point.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// Evaluations count a point this far outside an edge as still inside.
constexpr double kInsideTolerance = 1e-9;

// Centre of mass, its Jacobian and (when asked) the centroidal momentum
// matrix at q, on scratch data; oMi valid for frame placements afterwards.
struct CentroidalState {
  Eigen::Vector3d com = Eigen::Vector3d::Zero();
  Eigen::Matrix3Xd com_jacobian;
  // Filled only when centroidal_state_at is asked for momentum; the momentum-bound and
  // velocity-ZMP code reads it, so callers request it whenever either of those is in use.
  Eigen::Matrix<double, 6, Eigen::Dynamic> momentum_matrix;
  double mass = 0.0;
};

void centroidal_state_at(const pinocchio::Model &model, pinocchio::Data &data,
                         const Eigen::VectorXd &q, bool with_momentum, CentroidalState &out) {
  // The total CoM and mass are read from entry 0 of data after this call; it also leaves the joint
  // placements that support_placement later reads.
  out.com_jacobian = pinocchio::jacobianCenterOfMass(model, data, q, false);
  out.com = data.com[0];
  out.mass = data.mass[0];
  // Rows 0 to 2 map dq to linear momentum and rows 3 to 5 to angular momentum about the CoM; the
  // velocity-ZMP code splits them in that order.
  if (with_momentum) out.momentum_matrix = pinocchio::computeCentroidalMap(model, data, q);
}

// The support frame's placement in the state just computed in data.
pinocchio::SE3 support_placement(const pinocchio::Model &model, pinocchio::Data &data,
                                 const SupportRegion &region) {
  // A world region is expressed in world axes, so no frame is looked up; otherwise the frame
  // placement comes from the kinematics already in data, so centroidal_state_at must run first.
  if (region.world) return pinocchio::SE3::Identity();
  return pinocchio::updateFramePlacement(model, data, region.frame_id);
}

// Infinite or very large bounds become ±kOpenBound, so every row bound handed to the velocity
// solve is finite; for example, an upper momentum bound of +inf becomes kOpenBound.
double open_bound(double value) { return std::clamp(value, -kOpenBound, kOpenBound); }

void require_positive(double value, const std::string &what) {
  // Written as a negated comparison so that NaN is rejected as well as zero and negatives.
  if (!(value > 0.0)) throw std::invalid_argument(what + " must be positive");
}

void require_gravity(double gravity_z, const std::string &what) {
  // Gravity must point down, because the weight used for scaling and for the static force is mass
  // times minus gravity_z, which must then be positive.
  if (!std::isfinite(gravity_z) || gravity_z >= 0.0)
    throw std::invalid_argument(what + ": gravity_z must be finite and negative");
}

// omega of the capture point: given, from the given height, or from the CoM
// height above the support plane (NaN when the CoM is not above it).
double capture_point_omega(const BalanceSettings &b, double com_height) {
  // An omega above zero wins, then a height above zero, then the CoM height; the default -1 fails
  // both tests. For example, with height 0.8 and gravity_z -9.81, omega = sqrt(9.81 / 0.8) ≈ 3.50.
  const double g = -b.capture_point_gravity_z;
  if (b.capture_point_omega > 0.0) return b.capture_point_omega;
  const double height = b.capture_point_height > 0.0 ? b.capture_point_height : com_height;
  return height > 0.0 ? std::sqrt(g / height) : kNaN;
}

// Status of an evaluation: vectors of the right size and finite.
bool check_vector(const Eigen::VectorXd &vector, Eigen::Index size, const char *name,
                  SupportConstraintEvaluation &evaluation) {
  // The size is checked before finiteness, and the first failing vector sets the status and
  // message, which name that vector.
  if (vector.size() != size) {
    evaluation.status = SolverStatus::INVALID_INPUT;
    evaluation.message = std::string(name) + " must have size " + std::to_string(size) + ", got " +
                         std::to_string(vector.size());
    return false;
  }
  if (!vector.allFinite()) {
    evaluation.status = SolverStatus::NON_FINITE_INPUT;
    evaluation.message = std::string(name) + " must contain only finite values";
    return false;
  }
  return true;
}

}  // namespace

// --- Configuration ------------------------------------------------------------

void BalanceConstraints::configure_momentum_bounds(const Eigen::VectorXd &lower_h,
                                                   const Eigen::VectorXd &upper_h,
                                                   const Eigen::VectorXd &axis_mask) {
  if (lower_h.size() != 6 || upper_h.size() != 6)
    throw std::invalid_argument("centroidal momentum bounds must have 6 entries each");
  // An empty mask selects all six axes; any other size but six is refused.
  if (axis_mask.size() != 0 && axis_mask.size() != 6)
    throw std::invalid_argument("centroidal momentum axis_mask must have 6 entries (or none)");
  // Only NaN is refused: an infinite bound stands for an open side, and open_bound later clamps it
  // when rows are built.
  if (lower_h.hasNaN() || upper_h.hasNaN())
    throw std::invalid_argument("centroidal momentum bounds must not be NaN");
  for (Eigen::Index i = 0; i < axis_mask.size(); ++i) {
    if (axis_mask[i] != 0.0 && axis_mask[i] != 1.0)
      throw std::invalid_argument("centroidal momentum axis_mask entries must be 0 or 1");
  }
  // The order is checked only on selected axes; an unselected axis may hold any non-NaN pair,
  // since its row is never built.
  for (Eigen::Index i = 0; i < 6; ++i) {
    const bool selected = axis_mask.size() == 0 || axis_mask[i] != 0.0;
    if (selected && lower_h[i] > upper_h[i])
      throw std::invalid_argument(
          "centroidal momentum lower bound exceeds the upper bound on axis " + std::to_string(i));
  }
  BalanceSettings &b = settings_;
  b.momentum_lower = lower_h;
  b.momentum_upper = upper_h;
  b.momentum_axis_mask = axis_mask;
  b.momentum_bounds_enabled = true;
}

void BalanceConstraints::clear_momentum_bounds() {
  BalanceSettings &b = settings_;
  b.momentum_bounds_enabled = false;
  b.momentum_lower.resize(0);
  b.momentum_upper.resize(0);
  b.momentum_axis_mask.resize(0);
}

void BalanceConstraints::configure_capture_point(const RobotModel &robot,
                                                 const Eigen::MatrixXd &support_polygon,
                                                 double margin, const std::string &frame_name,
                                                 double height, double omega, double gravity_z) {
  const std::string what = "capture-point constraint";
  // -1 (the default) leaves height and omega to the solver.
  if (height != -1.0) require_positive(height, what + ": height");
  if (omega != -1.0) require_positive(omega, what + ": omega");
  // Infinity passes the positivity check, so it is refused separately; the -1 default is finite
  // and passes.
  if (std::isinf(height) || std::isinf(omega))
    throw std::invalid_argument(what + ": height and omega must be finite");
  require_gravity(gravity_z, what);
  SupportRegion region =
      make_support_region(robot, support_polygon, margin, frame_name, true, what.c_str());
  BalanceSettings &b = settings_;
  b.capture_point = std::move(region);
  b.capture_point_height = height;
  b.capture_point_omega = omega;
  b.capture_point_gravity_z = gravity_z;
  b.capture_point_enabled = true;
}

void BalanceConstraints::configure_velocity_zmp(const RobotModel &robot,
                                                const Eigen::MatrixXd &support_polygon,
                                                double margin, const std::string &frame_name,
                                                double fz_min, double gravity_z) {
  const std::string what = "velocity-ZMP constraint";
  if (!std::isfinite(fz_min) || fz_min < 0.0)
    throw std::invalid_argument(what + ": fz_min must be finite and non-negative");
  require_gravity(gravity_z, what);
  SupportRegion region =
      make_support_region(robot, support_polygon, margin, frame_name, false, what.c_str());
  BalanceSettings &b = settings_;
  b.velocity_zmp = std::move(region);
  b.velocity_zmp_fz_min = fz_min;
  b.velocity_zmp_gravity_z = gravity_z;
  b.velocity_zmp_enabled = true;
}

void BalanceConstraints::configure_com(const RobotModel &robot,
                                       const Eigen::MatrixXd &support_polygon, double margin,
                                       const std::string &frame_name, double com_vel_max,
                                       double com_acc_max, bool use_acceleration_limits,
                                       double proximity_fraction) {
  const std::string what = "CoM constraint";
  require_positive(com_vel_max, what + ": com_vel_max");
  require_positive(com_acc_max, what + ": com_acc_max");
  if (!std::isfinite(proximity_fraction) || proximity_fraction < 0.0)
    throw std::invalid_argument(what + ": proximity_fraction must be finite and non-negative");
  SupportRegion region =
      make_support_region(robot, support_polygon, margin, frame_name, false, what.c_str());
  BalanceSettings &b = settings_;
  // The threshold is read from the region before the region is moved into the settings. For
  // example, a fraction of 0.5 and an inradius of 0.1 give 0.05; a fraction of 0 gives 0, which
  // keeps every edge row.
  b.com_proximity_threshold = proximity_fraction * region.inradius;
  b.com = std::move(region);
  b.com_vel_max = com_vel_max;
  b.com_acc_max = com_acc_max;
  b.com_use_acceleration_limits = use_acceleration_limits;
  b.com_enabled = true;
}

// --- Rows ---------------------------------------------------------------------

void BalanceConstraints::append_rows(VelocityStep &step, const RobotModel &robot,
                                     pinocchio::Data &scratch) const {
  const BalanceSettings &b = settings_;
  // With no balance family enabled, no rows are built and no kinematics are computed.
  if (!b.momentum_bounds_enabled && !b.capture_point_enabled && !b.velocity_zmp_enabled &&
      !b.com_enabled)
    return;
  // The velocity-ZMP rows depend on the current velocity through the momentum rate, so the solve
  // fails here rather than taking the current velocity as zero.
  if (b.velocity_zmp_enabled && step.current_dq == nullptr) {
    step.fail(SolverStatus::INVALID_INPUT,
              "the velocity-ZMP constraint needs the current joint velocity: call "
              "solve_velocity_with_state(current_q, current_dq) instead of solve_velocity");
    return;
  }
  // dt divides the momentum into a rate and the CoM slack into a speed, so it is checked before
  // any row is built.
  if (!usable_step_dt(step.dt)) {
    step.fail(SolverStatus::INVALID_INPUT, "dt must be finite and positive for balance rows");
    return;
  }
  const double dt = step.dt;
  const pinocchio::Model &model = robot.pinocchio_model();
  pinocchio::Data &data = scratch;
  CentroidalState state;
  // Rows are linearised at the robot's stored configuration; the centroidal map is computed only
  // for the families that read it.
  centroidal_state_at(model, data, robot.get_current_configuration(),
                      b.momentum_bounds_enabled || b.velocity_zmp_enabled, state);
  const Eigen::Index nv = step.nv;
  // Dividing by the mass turns the linear momentum rows into CoM velocity rows; with zero mass the
  // rows are left unscaled.
  const double mass_scale = state.mass > 0.0 ? 1.0 / state.mass : 1.0;

  if (b.momentum_bounds_enabled) {
    // Divided by the mass: rows of velocity size for the solvers.
    for (Eigen::Index i = 0; i < 6; ++i) {
      // A mask of six entries skips its zero axes; an empty mask keeps all six.
      if (b.momentum_axis_mask.size() == 6 && b.momentum_axis_mask[i] == 0.0) continue;
      const Eigen::Index r = step.rows.append(1);
      // Row i bounds (A_i dq) / m between the bounds divided by m. For example, with mass 50 and
      // an upper bound of 10, the row's upper side is 0.2.
      step.rows.C.row(r) = mass_scale * state.momentum_matrix.row(i);
      step.rows.lower[r] = open_bound(mass_scale * b.momentum_lower[i]);
      step.rows.upper[r] = open_bound(mass_scale * b.momentum_upper[i]);
    }
  }

  if (b.capture_point_enabled) {
    const SupportRegion &region = b.capture_point;
    // The CoM is moved into the support frame, while the Jacobian is only rotated, because
    // velocities are unaffected by the frame's translation.
    const pinocchio::SE3 frame = support_placement(model, data, region);
    const Eigen::Vector3d com = frame.actInv(state.com);
    const Eigen::Matrix3Xd jacobian = frame.rotation().transpose() * state.com_jacobian;
    // The CoM height used here is measured in the support frame, so a CoM below the polygon's
    // plane yields NaN unless height or omega is given.
    const double omega = capture_point_omega(b, com.z());
    if (!std::isfinite(omega)) {
      step.fail(SolverStatus::INVALID_INPUT,
                "capture-point constraint: the CoM is not above the support plane, so omega "
                "cannot be derived (give height or omega)");
      return;
    }
    // n . (c + Jc dq / omega) <= offset  <=>  n^T Jc dq <= omega (offset - n . c).
    for (Eigen::Index i = 0; i < region.normals.rows(); ++i) {
      const Eigen::Vector2d normal = region.normals.row(i).transpose();
      const Eigen::Index r = step.rows.append(1);
      step.rows.C.row(r) = normal.transpose() * jacobian.topRows<2>();
      step.rows.lower[r] = -kOpenBound;
      // The lower side is open, so each edge bounds motion in one direction only. For example,
      // with omega 3, an offset of 0.1 and n · c = 0.04, the upper side is 3 × 0.06 = 0.18.
      step.rows.upper[r] = open_bound(omega * (region.offsets[i] - normal.dot(com.head<2>())));
    }
  }

  if (b.velocity_zmp_enabled) {
    const SupportRegion &region = b.velocity_zmp;
    const pinocchio::SE3 frame = support_placement(model, data, region);
    const Eigen::Matrix3d rt = frame.rotation().transpose();
    const Eigen::Vector3d com = frame.actInv(state.com);
    const double height = com.z();
    // Dividing the rows by the robot's weight keeps them near unit scale whatever the mass; with
    // zero weight they are left unscaled.
    const double weight = state.mass * -b.velocity_zmp_gravity_z;
    const double row_scale = weight > 0.0 ? 1.0 / weight : 1.0;
    // Contact force F = Fm dq + F0 and CoM angular momentum rate L = Lm dq +
    // L0, both in the support frame's axes.
    const Eigen::Matrix3Xd force_rows = rt * state.momentum_matrix.topRows<3>() / dt;
    const Eigen::Matrix3Xd moment_rows = rt * state.momentum_matrix.bottomRows<3>() / dt;
    const Eigen::VectorXd &dq0 = *step.current_dq;
    const Eigen::Vector3d gravity(0.0, 0.0, b.velocity_zmp_gravity_z);
    // The momentum rate is approximated as A (dq - dq0) / dt with A held at the current
    // configuration, and the contact force is that rate minus m g. force_rows dq is the part that
    // depends on dq, and force0 gathers the rest; moment0 is formed the same way without gravity.
    const Eigen::Vector3d force0 = -force_rows * dq0 - rt * (state.mass * gravity);
    const Eigen::Vector3d moment0 = -moment_rows * dq0;
    Eigen::RowVectorXd a(nv);
    for (Eigen::Index i = 0; i < region.normals.rows(); ++i) {
      const double nx = region.normals(i, 0), ny = region.normals(i, 1);
      // Equals n · c minus the edge offset, the negated slack of the CoM itself: it is negative
      // while the CoM lies inside the edge.
      const double lever = nx * com.x() + ny * com.y() - region.offsets[i];
      // ZMP inside the edge, multiplied by Fz > 0:
      // lever Fz - nx (Ly + h Fx) + ny (Lx - h Fy) <= 0.
      a = lever * force_rows.row(2) - nx * (moment_rows.row(1) + height * force_rows.row(0)) +
          ny * (moment_rows.row(0) - height * force_rows.row(1));
      // The part independent of dq: a dq + k <= 0 becomes a dq <= -k, and both sides are
      // multiplied by the same positive row_scale, which keeps the inequality's direction.
      const double k = lever * force0.z() - nx * (moment0.y() + height * force0.x()) +
                       ny * (moment0.x() - height * force0.y());
      const Eigen::Index r = step.rows.append(1);
      step.rows.C.row(r) = row_scale * a;
      step.rows.lower[r] = -kOpenBound;
      step.rows.upper[r] = open_bound(-row_scale * k);
    }
    // The edge rows hold only while Fz is positive, since each was multiplied by Fz; this row
    // keeps Fz at or above fz_min, with fz_min = 0 bounding it only at zero.
    const Eigen::Index r = step.rows.append(1);
    step.rows.C.row(r) = row_scale * force_rows.row(2);
    step.rows.lower[r] = open_bound(row_scale * (b.velocity_zmp_fz_min - force0.z()));
    step.rows.upper[r] = kOpenBound;
  }

  if (b.com_enabled) {
    const SupportRegion &region = b.com;
    const pinocchio::SE3 frame = support_placement(model, data, region);
    const Eigen::Vector3d com = frame.actInv(state.com);
    const Eigen::Matrix3Xd jacobian = frame.rotation().transpose() * state.com_jacobian;
    for (Eigen::Index i = 0; i < region.normals.rows(); ++i) {
      const Eigen::Vector2d normal = region.normals.row(i).transpose();
      const double slack = region.offsets[i] - normal.dot(com.head<2>());
      // Only edges the CoM is near get a row: an edge whose slack reaches the threshold is
      // skipped, and a threshold of 0 skips none.
      if (b.com_proximity_threshold > 0.0 && slack >= b.com_proximity_threshold) continue;
      double outward;
      // Inside the edge, the outward CoM speed is held to what reaches the edge within one dt,
      // capped by com_vel_max and optionally by the braking speed sqrt(2 a slack). For example,
      // slack 0.02 and dt 0.01 give 2, the cap 0.5 gives 0.5, and acceleration 1 gives sqrt(0.04)
      // = 0.2.
      if (slack >= 0.0) {
        outward = std::min(slack / dt, b.com_vel_max);
        if (b.com_use_acceleration_limits)
          outward = std::min(outward, std::sqrt(2.0 * b.com_acc_max * slack));
      } else {
        // Outside the edge, the bound is negative, so the CoM must move back inward; for example,
        // slack -0.01 and dt 0.01 give -1, which the cap 0.5 raises to -0.5.
        outward = std::max(slack / dt, -b.com_vel_max);
      }
      const Eigen::Index r = step.rows.append(1);
      step.rows.C.row(r) = normal.transpose() * jacobian.topRows<2>();
      step.rows.lower[r] = -kOpenBound;
      step.rows.upper[r] = open_bound(outward);
    }
  }
}

// --- Evaluations --------------------------------------------------------------

SupportConstraintEvaluation BalanceConstraints::evaluate_capture_point(
    const RobotModel &robot, pinocchio::Data &scratch, const Eigen::VectorXd &current_q,
    const Eigen::VectorXd &dq_command) const {
  SupportConstraintEvaluation evaluation;
  const BalanceSettings &b = settings_;
  if (!b.capture_point_enabled) {
    evaluation.status = SolverStatus::INVALID_INPUT;
    evaluation.message = "capture-point constraint is not configured";
    return evaluation;
  }
  // An empty current_q means the robot's stored configuration; the size and finiteness checks
  // apply to whichever is used.
  const Eigen::VectorXd &q = current_q.size() == 0 ? robot.get_current_configuration() : current_q;
  if (!check_vector(q, robot.nq(), "current_q", evaluation) ||
      !check_vector(dq_command, robot.nv(), "dq_command", evaluation))
    return evaluation;
  const pinocchio::Model &model = robot.pinocchio_model();
  pinocchio::Data &data = scratch;
  CentroidalState state;
  // The checked q passes through robot.normalize before kinematics are computed.
  centroidal_state_at(model, data, robot.normalize(q), false, state);
  const SupportRegion &region = b.capture_point;
  const pinocchio::SE3 frame = support_placement(model, data, region);
  const Eigen::Vector3d com = frame.actInv(state.com);
  const Eigen::Vector3d com_velocity =
      frame.rotation().transpose() * (state.com_jacobian * dq_command);
  // The static weight is reported even when omega cannot be derived.
  evaluation.force_z = state.mass * -b.capture_point_gravity_z;
  const double omega = capture_point_omega(b, com.z());
  if (!std::isfinite(omega)) {
    evaluation.status = SolverStatus::INVALID_INPUT;
    evaluation.message = "the CoM is not above the support plane: omega cannot be derived";
    // On failure the point and slacks are NaN, with one slack per polygon edge, so callers can
    // still index them.
    evaluation.point.setConstant(kNaN);
    evaluation.slacks.setConstant(region.normals.rows(), kNaN);
    return evaluation;
  }
  // The capture point is c + v / omega in the support plane; for example, x = 0.05 with a velocity
  // of 0.3 and omega 3 gives 0.15.
  evaluation.point = com.head<2>() + com_velocity.head<2>() / omega;
  evaluation.slacks = region.offsets - region.normals * evaluation.point;
  // A slack down to -kInsideTolerance still counts as inside.
  const bool inside = evaluation.slacks.minCoeff() >= -kInsideTolerance;
  evaluation.status = inside ? SolverStatus::SUCCESS : SolverStatus::INFEASIBLE;
  evaluation.message = inside ? "capture point inside the support polygon"
                              : "capture point outside the support polygon";
  return evaluation;
}

SupportConstraintEvaluation BalanceConstraints::evaluate_velocity_zmp(
    const RobotModel &robot, pinocchio::Data &scratch, double dt,
    const Eigen::VectorXd &current_q, const Eigen::VectorXd &current_dq,
    const Eigen::VectorXd &dq_command) const {
  SupportConstraintEvaluation evaluation;
  const BalanceSettings &b = settings_;
  if (!b.velocity_zmp_enabled) {
    evaluation.status = SolverStatus::INVALID_INPUT;
    evaluation.message = "velocity-ZMP constraint is not configured";
    return evaluation;
  }
  const Eigen::VectorXd &q = current_q.size() == 0 ? robot.get_current_configuration() : current_q;
  if (!check_vector(q, robot.nq(), "current_q", evaluation) ||
      !check_vector(current_dq, robot.nv(), "current_dq", evaluation) ||
      !check_vector(dq_command, robot.nv(), "dq_command", evaluation))
    return evaluation;
  if (!usable_step_dt(dt)) {
    evaluation.status = SolverStatus::INVALID_INPUT;
    evaluation.message = "dt must be finite and positive";
    return evaluation;
  }
  const pinocchio::Model &model = robot.pinocchio_model();
  pinocchio::Data &data = scratch;
  CentroidalState state;
  centroidal_state_at(model, data, robot.normalize(q), true, state);
  const SupportRegion &region = b.velocity_zmp;
  const pinocchio::SE3 frame = support_placement(model, data, region);
  const Eigen::Matrix3d rt = frame.rotation().transpose();
  const Eigen::Vector3d com = frame.actInv(state.com);
  // Uses the same difference quotient as the velocity-ZMP rows, so the evaluation measures the
  // quantity those rows bound.
  const Eigen::Matrix<double, 6, 1> rate = state.momentum_matrix * (dq_command - current_dq) / dt;
  const Eigen::Vector3d gravity(0.0, 0.0, b.velocity_zmp_gravity_z);
  const Eigen::Vector3d force = rt * (rate.head<3>() - state.mass * gravity);
  const Eigen::Vector3d moment = rt * rate.tail<3>();
  evaluation.force_z = force.z();
  // Written as a negated comparison so that a NaN force is also treated as no contact.
  if (!(force.z() > 0.0)) {
    evaluation.status = SolverStatus::INFEASIBLE;
    evaluation.message = "vertical contact force is not positive: the ZMP is undefined";
    evaluation.point.setConstant(kNaN);
    evaluation.slacks.setConstant(region.normals.rows(), kNaN);
    return evaluation;
  }
  const double height = com.z();
  // The ZMP in the support frame, from the moment balance about the CoM at height h: x = c_x -
  // (L_y + h F_x) / F_z and y = c_y + (L_x - h F_y) / F_z.
  evaluation.point.x() = com.x() - (moment.y() + height * force.x()) / force.z();
  evaluation.point.y() = com.y() + (moment.x() - height * force.y()) / force.z();
  evaluation.slacks = region.offsets - region.normals * evaluation.point;
  const bool inside = evaluation.slacks.minCoeff() >= -kInsideTolerance;
  // Success needs both the point inside and enough force; when the force is too low, the message
  // reports that first, even if the point is outside.
  const bool enough_force = force.z() >= b.velocity_zmp_fz_min;
  evaluation.status = inside && enough_force ? SolverStatus::SUCCESS : SolverStatus::INFEASIBLE;
  evaluation.message = !enough_force ? "vertical contact force below fz_min"
                       : inside      ? "ZMP inside the support polygon"
                                     : "ZMP outside the support polygon";
  return evaluation;
}

}  // namespace kivarno
