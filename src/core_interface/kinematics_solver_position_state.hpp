#pragma once

// Position-step continuity state of the kinematics solver, read and written
// by kinematics_solver_position.cpp.

#include <cstdint>
#include <optional>

#include <Eigen/Core>

namespace kivarno {

// Continuity tracking of position steps (position source file): what the
// last step was asked and whether it ended holding its entry configuration.
struct PositionStepState {
  std::optional<Eigen::VectorXd> last_q;
  std::optional<Eigen::VectorXd> last_dq;
  std::int64_t last_command_revision = -1;
  // Identity of the last command: its revision when the caller gave one,
  // else its target poses (relative to the continuity frame when one is set).
  Eigen::VectorXd last_command_identity;
  bool last_held = false;
};

}  // namespace kivarno
