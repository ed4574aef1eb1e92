// Pose, linear-velocity, contact and tight constraints of the kinematics
// solver and their rows in the velocity solve.

#include <string>
#include <vector>

#include "core/velocity_step.hpp"
#include "core_interface/kinematics_solver.hpp"

namespace kivarno {

// A single relative-pose constraint is held. Assigning a new one replaces the previous frames,
// bounds and mask wholesale.
void KinematicsSolver::configure_relative_pose_constraint(const std::string &frame_a,
                                                          const std::string &frame_b,
                                                          const Eigen::VectorXd &lower_bounds,
                                                          const Eigen::VectorXd &upper_bounds,
                                                          const Eigen::VectorXd &axis_mask) {
  pose_constraints_.relative_pose =
      PoseConstraints::RelativePose{frame_a, frame_b, lower_bounds, upper_bounds, axis_mask};
}

// Empties the held relative pose, so no relative-pose constraint remains.
void KinematicsSolver::clear_relative_pose_constraint() { pose_constraints_.relative_pose.reset(); }

// Replaces the whole linear row set. The caller keeps C's row count equal to the sizes of both
// bound vectors.
void KinematicsSolver::set_linear_velocity_constraints(const Eigen::MatrixXd &C,
                                                       const Eigen::VectorXd &lower_bounds,
                                                       const Eigen::VectorXd &upper_bounds) {
  pose_constraints_.linear_C = C;
  pose_constraints_.linear_lower = lower_bounds;
  pose_constraints_.linear_upper = upper_bounds;
}

// Each of the three grows by its own input's size, so C, lower_bounds and upper_bounds must have
// equal row counts for rows and bounds to stay aligned. For example, 2 stored rows plus 3 appended
// give 5. After clear_linear_velocity_constraints (0×0), the first append sets the column count to
// C.cols().
void KinematicsSolver::append_linear_velocity_constraints(const Eigen::MatrixXd &C,
                                                          const Eigen::VectorXd &lower_bounds,
                                                          const Eigen::VectorXd &upper_bounds) {
  const Eigen::Index old_rows = pose_constraints_.linear_C.rows();
  pose_constraints_.linear_C.conservativeResize(old_rows + C.rows(), C.cols());
  pose_constraints_.linear_C.bottomRows(C.rows()) = C;
  pose_constraints_.linear_lower.conservativeResize(old_rows + lower_bounds.size());
  pose_constraints_.linear_lower.tail(lower_bounds.size()) = lower_bounds;
  pose_constraints_.linear_upper.conservativeResize(old_rows + upper_bounds.size());
  pose_constraints_.linear_upper.tail(upper_bounds.size()) = upper_bounds;
}

// Shrinks all three to empty, so the row count reads 0 and the next append starts a fresh matrix.
void KinematicsSolver::clear_linear_velocity_constraints() {
  pose_constraints_.linear_C.resize(0, 0);
  pose_constraints_.linear_lower.resize(0);
  pose_constraints_.linear_upper.resize(0);
}

// Row count of the stored linear rows, narrowed to int.
int KinematicsSolver::get_linear_velocity_constraint_rows() const {
  return static_cast<int>(pose_constraints_.linear_C.rows());
}

// Appends without checking duplicates, so the same frame added twice is listed twice.
void KinematicsSolver::add_contact_frame(const std::string &frame_name, ContactType contact_type) {
  contact_frames.push_back(ContactFrame{frame_name, contact_type});
}

// Replaces the whole list, giving every named frame the same contact_type.
void KinematicsSolver::configure_contact_frames(const std::vector<std::string> &frame_names,
                                                ContactType contact_type) {
  contact_frames.clear();
  for (const std::string &name : frame_names) add_contact_frame(name, contact_type);
}

void KinematicsSolver::clear_contact_frames() { contact_frames.clear(); }

// Each call adds another tight pose; earlier ones are kept until
// clear_tight_frame_pose_constraints removes them all.
void KinematicsSolver::add_tight_frame_pose_constraint(const std::string &frame_name,
                                                       const Eigen::Matrix4d &target_pose,
                                                       double position_epsilon,
                                                       double orientation_epsilon,
                                                       const Eigen::VectorXd &axis_mask) {
  pose_constraints_.tight_frame_poses.push_back(PoseConstraints::TightFramePose{
      frame_name, target_pose, position_epsilon, orientation_epsilon, axis_mask});
}

void KinematicsSolver::clear_tight_frame_pose_constraints() {
  pose_constraints_.tight_frame_poses.clear();
}

// Each call adds another tight point; clear_tight_point_constraints removes them all at once.
void KinematicsSolver::add_tight_point_constraint(const std::string &frame_name,
                                                  const Eigen::Vector3d &target_point,
                                                  double position_epsilon,
                                                  const Eigen::Vector3d &axis_mask) {
  pose_constraints_.tight_points.push_back(
      PoseConstraints::TightPoint{frame_name, target_point, position_epsilon, axis_mask});
}

void KinematicsSolver::clear_tight_point_constraints() { pose_constraints_.tight_points.clear(); }

void KinematicsSolver::append_pose_constraint_rows(VelocityStep &step) {}

}  // namespace kivarno
