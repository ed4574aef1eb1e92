#pragma once

// Position-step continuity state of the kinematics solver, read and written
// by kinematics_solver_position.cpp.

#include <cstdint>
#include <optional>

#include <Eigen/Core>

namespace kivarno {

// Continuity tracking of position steps (position source file).
struct PositionStepState {
  std::optional<Eigen::VectorXd> last_q;
  std::optional<Eigen::VectorXd> last_dq;
  std::int64_t last_command_revision = -1;
};

}  // namespace kivarno
