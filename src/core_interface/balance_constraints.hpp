#pragma once

// The kinematics solver's balance constraints: their settings, the rows they
// add to a velocity solve and the evaluations of a command against them
// (src/core/kinematics/balance_constraints.cpp).

#include <cstddef>
#include <string>

#include <Eigen/Core>
#include <pinocchio/multibody/fwd.hpp>

#include "core_interface/solver_enums.hpp"

namespace kivarno {

class RobotModel;
struct VelocityStep;

// Result of a support-polygon constraint evaluation (capture point or
// velocity ZMP).
struct SupportConstraintEvaluation {
  SolverStatus status = SolverStatus::SUCCESS;
  std::string message;
  Eigen::Vector2d point = Eigen::Vector2d::Zero();
  Eigen::VectorXd slacks;
  double force_z = 0.0;
};

// A convex support polygon as half-planes normals * p <= offsets in the xy
// plane of its frame (outward unit normals, one per edge), the offsets
// already shrunk by the margin.
struct SupportRegion {
  Eigen::MatrixXd normals;  // N x 2
  Eigen::VectorXd offsets;
  double inradius = 0.0;  // of the given polygon, from its centroid
  std::string frame = "world";
  bool world = true;
  std::size_t frame_id = 0;
};

// What the four balance families are configured with.
struct BalanceSettings {
  Eigen::VectorXd momentum_lower;
  Eigen::VectorXd momentum_upper;
  Eigen::VectorXd momentum_axis_mask;
  bool momentum_bounds_enabled = false;

  bool capture_point_enabled = false;
  SupportRegion capture_point;
  double capture_point_height = -1.0;
  double capture_point_omega = -1.0;
  double capture_point_gravity_z = -9.81;

  bool velocity_zmp_enabled = false;
  SupportRegion velocity_zmp;
  double velocity_zmp_fz_min = 1.0;
  double velocity_zmp_gravity_z = -9.81;

  bool com_enabled = false;
  SupportRegion com;
  double com_vel_max = 0.4;
  double com_acc_max = 0.1;
  bool com_use_acceleration_limits = true;
  double com_proximity_threshold = 0.0;
};

// Four families of rows, each active from its configure call to its clear
// call; configuring again replaces the earlier setting.
// - Centroidal momentum bounds: lower_h <= Ag(q) dq <= upper_h on the axes
//   that axis_mask selects (6 entries of 0 or 1; empty: all six), Ag the
//   centroidal momentum matrix, [linear; angular]. Infinite bounds leave a
//   side open.
// - Support polygons (capture point, velocity ZMP, CoM): N x 2 or N x 3
//   vertices (z ignored) in the xy plane of frame_name ("world" or a model
//   frame), N >= 3, finite, convex, either winding. The polygon shrinks
//   inward by margin * char_size, char_size the mean distance from its
//   centroid to its vertices, margin in [0, 1]; a margin that would reach
//   the centroid (margin * char_size >= the inradius, the smallest distance
//   from the centroid to an edge) leaves no support region.
//   A frame other than world is read at the state of each solve and held
//   still over the step.
// - Capture point: xi = c + (Jc dq) / omega stays inside the polygon, c the
//   CoM in the support frame's xy. omega: the given one; else
//   sqrt(g / height) with the given height; else sqrt(g / z), z the CoM
//   height above the support plane at the solve (a solve with z <= 0 fails
//   with INVALID_INPUT). g = -gravity_z. height and omega: -1 (the default)
//   means not given. The frame must be world or fixed to the universe.
// - Velocity ZMP: the ZMP of the centroidal wrench rate that the command
//   implies, hdot = Ag (dq - current_dq) / dt (the change of Ag over the
//   step neglected), stays inside the polygon, and the vertical contact
//   force m (cdd_z - gravity_z) stays at or above fz_min newtons. Needs the
//   current joint velocity: solve_velocity fails with INVALID_INPUT while
//   it is configured; solve_velocity_with_state carries it.
// - CoM: for each edge with slack s (distance of the CoM inside the shrunk
//   edge), the CoM's outward speed towards it is at most min(s / dt,
//   com_vel_max, sqrt(2 com_acc_max s) with use_acceleration_limits); a
//   CoM outside an edge must move back in at min(-s / dt, com_vel_max).
//   With proximity_fraction > 0 only edges whose slack is below
//   proximity_fraction * inradius (of the given polygon) get a row.
// Bad settings (sizes, NaN, a polygon as above, a non-positive height,
// omega, com_vel_max or com_acc_max, a gravity_z that is not negative, a
// negative fz_min or proximity_fraction, an unknown frame) throw
// std::invalid_argument and keep the previous setting.
// The evaluations work at the given q on scratch data (the model's state
// and the solver's stay as they are) and report status SUCCESS when the
// point is inside the shrunk polygon (and, for the ZMP, the force at least
// fz_min), INFEASIBLE when not, INVALID_INPUT / NON_FINITE_INPUT for a
// constraint not configured or bad vectors (current_q empty: the model's
// configuration); point and slacks (one per edge, positive inside) are in
// the support frame's xy; force_z is m g for the capture point and the
// vertical contact force for the ZMP (a force <= 0 leaves the ZMP
// undefined: point and slacks read NaN).
class BalanceConstraints {
 public:
  void configure_momentum_bounds(const Eigen::VectorXd &lower_h, const Eigen::VectorXd &upper_h,
                                 const Eigen::VectorXd &axis_mask);
  void clear_momentum_bounds();
  const Eigen::VectorXd &momentum_lower() const { return settings_.momentum_lower; }
  const Eigen::VectorXd &momentum_upper() const { return settings_.momentum_upper; }
  const Eigen::VectorXd &momentum_axis_mask() const { return settings_.momentum_axis_mask; }
  void configure_capture_point(const RobotModel &robot, const Eigen::MatrixXd &support_polygon,
                               double margin, const std::string &frame_name, double height,
                               double omega, double gravity_z);
  void clear_capture_point() { settings_.capture_point_enabled = false; }
  void configure_velocity_zmp(const RobotModel &robot, const Eigen::MatrixXd &support_polygon,
                              double margin, const std::string &frame_name, double fz_min,
                              double gravity_z);
  void clear_velocity_zmp() { settings_.velocity_zmp_enabled = false; }
  void configure_com(const RobotModel &robot, const Eigen::MatrixXd &support_polygon,
                     double margin, const std::string &frame_name, double com_vel_max,
                     double com_acc_max, bool use_acceleration_limits, double proximity_fraction);
  double com_proximity_threshold() const {
    return settings_.com_enabled ? settings_.com_proximity_threshold : 0.0;
  }
  void clear_com() { settings_.com_enabled = false; }

  bool any_enabled() const {
    return settings_.momentum_bounds_enabled || settings_.capture_point_enabled ||
           settings_.velocity_zmp_enabled || settings_.com_enabled;
  }
  bool velocity_zmp_enabled() const { return settings_.velocity_zmp_enabled; }

  // The rows of every configured family at the model's current state,
  // appended to step.rows; scratch takes the centroidal quantities so that
  // the model's own data keeps describing its state. May set step.failure.
  void append_rows(VelocityStep &step, const RobotModel &robot, pinocchio::Data &scratch) const;
  SupportConstraintEvaluation evaluate_capture_point(const RobotModel &robot,
                                                     pinocchio::Data &scratch,
                                                     const Eigen::VectorXd &current_q,
                                                     const Eigen::VectorXd &dq_command) const;
  SupportConstraintEvaluation evaluate_velocity_zmp(const RobotModel &robot,
                                                    pinocchio::Data &scratch, double dt,
                                                    const Eigen::VectorXd &current_q,
                                                    const Eigen::VectorXd &current_dq,
                                                    const Eigen::VectorXd &dq_command) const;

 private:
  BalanceSettings settings_;
};

}  // namespace kivarno
