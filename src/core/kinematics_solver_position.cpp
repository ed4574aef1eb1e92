// Position IK of the kinematics solver: single-target solves, position steps
// and solves in the TCP frame, all built on repeated velocity solves.

#include <string>
#include <vector>

#include "core_interface/kinematics_solver.hpp"

namespace kivarno {

namespace {

// Builds a result with status INVALID_INPUT and a message naming the entry point, e.g.
// "solve_position is not available in this build". All other fields keep their defaults.
PositionIKResult not_available(const char *what) {
  PositionIKResult result;
  result.status = SolverStatus::INVALID_INPUT;
  result.status_message = std::string(what) + " is not available in this build";
  return result;
}

}  // namespace

// Returns the not-available result straight away, without reading the seed, target or options.
PositionIKResult KinematicsSolver::solve_position(const Eigen::VectorXd &seed_q,
                                                  const Eigen::Matrix4d &target_pose,
                                                  const std::string &frame_name,
                                                  const PositionIKOptions &options) {
  return not_available("solve_position");
}

PositionIKResult KinematicsSolver::solve_position_step(const Eigen::VectorXd &current_q,
                                                       const Eigen::Matrix4d &target_pose,
                                                       const std::string &frame_task_name,
                                                       const PositionStepOptions &options) {
  return not_available("solve_position_step");
}

// This overload reports under the same name as the single-target overload, so the message does not
// tell the two apart.
PositionIKResult KinematicsSolver::solve_position_step(const Eigen::VectorXd &current_q,
                                                       const std::vector<TaskTarget> &targets,
                                                       const PositionStepOptions &options) {
  return not_available("solve_position_step");
}

PositionIKResult KinematicsSolver::solve_position_in_tcp(const Eigen::VectorXd &seed_q,
                                                         const Eigen::Matrix4d &relative_target,
                                                         const std::string &frame_name,
                                                         const PositionIKOptions &options) {
  return not_available("solve_position_in_tcp");
}

// Replaces the continuity state with a default-constructed PositionStepState, discarding whatever
// the position steps carried over.
void KinematicsSolver::reset_position_step_continuity_state() {
  position_step_state_ = PositionStepState{};
}

}  // namespace kivarno
