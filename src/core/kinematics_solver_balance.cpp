// Balance constraints of the kinematics solver: centroidal momentum bounds,
// capture point, velocity ZMP and the CoM support polygon.

#include <string>

#include "core/velocity_step.hpp"
#include "core_interface/kinematics_solver.hpp"

namespace kivarno {

// Stores the three vectors by value and switches the momentum bounds on. A later call replaces all
// three. Their sizes are not checked against each other or against the robot here.
void KinematicsSolver::configure_centroidal_momentum_bounds(const Eigen::VectorXd &lower_h,
                                                            const Eigen::VectorXd &upper_h,
                                                            const Eigen::VectorXd &axis_mask) {
  balance_constraints_.momentum_lower = lower_h;
  balance_constraints_.momentum_upper = upper_h;
  balance_constraints_.momentum_axis_mask = axis_mask;
  balance_constraints_.momentum_bounds_enabled = true;
}

// Clearing drops only the enabled flag. The stored bounds and mask are kept, so the getters below
// still return the last configured vectors, and the bounds stay off until
// configure_centroidal_momentum_bounds runs again.
void KinematicsSolver::clear_centroidal_momentum_bounds() {
  balance_constraints_.momentum_bounds_enabled = false;
}

// Returns a copy of the stored lower bound whether or not the bounds are currently enabled.
Eigen::VectorXd KinematicsSolver::get_centroidal_momentum_bounds_lower() const {
  return balance_constraints_.momentum_lower;
}

Eigen::VectorXd KinematicsSolver::get_centroidal_momentum_bounds_upper() const {
  return balance_constraints_.momentum_upper;
}

// Like the two bound getters, this reads the stored mask regardless of the enabled flag.
Eigen::VectorXd KinematicsSolver::get_centroidal_momentum_bounds_axis_mask() const {
  return balance_constraints_.momentum_axis_mask;
}

// Enables the capture-point constraint and overwrites every stored capture-point setting (polygon,
// margin, frame, height, omega, gravity_z) with the given values. Nothing is checked or derived at
// this point.
void KinematicsSolver::configure_capture_point_constraint(const Eigen::MatrixXd &support_polygon,
                                                          double margin,
                                                          const std::string &frame_name,
                                                          double height, double omega,
                                                          double gravity_z) {
  balance_constraints_.capture_point_enabled = true;
  balance_constraints_.capture_point_polygon = support_polygon;
  balance_constraints_.capture_point_margin = margin;
  balance_constraints_.capture_point_frame = frame_name;
  balance_constraints_.capture_point_height = height;
  balance_constraints_.capture_point_omega = omega;
  balance_constraints_.capture_point_gravity_z = gravity_z;
}

// Only the enabled flag is cleared; the polygon and the other settings stay stored.
void KinematicsSolver::clear_capture_point_constraint() {
  balance_constraints_.capture_point_enabled = false;
}

// Enables the velocity-ZMP constraint and overwrites its polygon, margin, frame, fz_min and
// gravity_z with the given values, as given.
void KinematicsSolver::configure_velocity_zmp_constraint(const Eigen::MatrixXd &support_polygon,
                                                         double margin,
                                                         const std::string &frame_name,
                                                         double fz_min, double gravity_z) {
  balance_constraints_.velocity_zmp_enabled = true;
  balance_constraints_.velocity_zmp_polygon = support_polygon;
  balance_constraints_.velocity_zmp_margin = margin;
  balance_constraints_.velocity_zmp_frame = frame_name;
  balance_constraints_.velocity_zmp_fz_min = fz_min;
  balance_constraints_.velocity_zmp_gravity_z = gravity_z;
}

// Only the enabled flag is cleared; the stored velocity-ZMP settings remain.
void KinematicsSolver::clear_velocity_zmp_constraint() {
  balance_constraints_.velocity_zmp_enabled = false;
}

SupportConstraintEvaluation KinematicsSolver::evaluate_capture_point_constraint(
    const Eigen::VectorXd &current_q, const Eigen::VectorXd &dq_command) {
  SupportConstraintEvaluation evaluation;
  evaluation.status = SolverStatus::INVALID_INPUT;
  evaluation.message = "capture-point constraint is not configured";
  return evaluation;
}

SupportConstraintEvaluation KinematicsSolver::evaluate_velocity_zmp_constraint(
    const Eigen::VectorXd &current_q, const Eigen::VectorXd &current_dq,
    const Eigen::VectorXd &dq_command) {
  SupportConstraintEvaluation evaluation;
  evaluation.status = SolverStatus::INVALID_INPUT;
  evaluation.message = "velocity-ZMP constraint is not configured";
  return evaluation;
}

// Enables the CoM constraint and stores its polygon, margin, frame, velocity and acceleration
// caps, the acceleration-limit switch and proximity_fraction. com_proximity_threshold, which the
// getter below reads, is not written here.
void KinematicsSolver::configure_com_constraint(const Eigen::MatrixXd &support_polygon,
                                                double margin, const std::string &frame_name,
                                                double com_vel_max, double com_acc_max,
                                                bool use_acceleration_limits,
                                                double proximity_fraction) {
  balance_constraints_.com_enabled = true;
  balance_constraints_.com_polygon = support_polygon;
  balance_constraints_.com_margin = margin;
  balance_constraints_.com_frame = frame_name;
  balance_constraints_.com_vel_max = com_vel_max;
  balance_constraints_.com_acc_max = com_acc_max;
  balance_constraints_.com_use_acceleration_limits = use_acceleration_limits;
  balance_constraints_.com_proximity_fraction = proximity_fraction;
}

// Gives the stored threshold only while the CoM constraint is enabled, and 0.0 otherwise, so a
// cleared constraint reads as no threshold.
double KinematicsSolver::get_com_proximity_threshold() const {
  return balance_constraints_.com_enabled ? balance_constraints_.com_proximity_threshold : 0.0;
}

// Turns off only the flag; the stored CoM settings are kept.
void KinematicsSolver::clear_com_constraint() { balance_constraints_.com_enabled = false; }

void KinematicsSolver::append_balance_rows(VelocityStep &step) {}

}  // namespace kivarno
