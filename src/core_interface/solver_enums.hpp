#pragma once

#include <cstdint>

namespace kivarno {

// Outcome code carried by every solver result.
enum class SolverStatus : std::int32_t {
  SUCCESS = 0,
  INVALID_INPUT = 1,
  NUMERICAL_ERROR = 2,
  SHAPE_MISMATCH = 3,
  EMPTY_PROBLEM = 4,
  CONSTRAINT_BOUNDS_MISMATCH = 5,
  NON_FINITE_INPUT = 6,
  INFEASIBLE = 7,
  NO_PROGRESS = 8,
  COLLISION_VIOLATED = 9,
};

// Collision tuning presets of the kinematics solver.
enum class CollisionTuningMode : std::int32_t {
  PRECISE = 0,
  BALANCED = 1,
  SPEED = 2,
};

// Whether a pose task group runs as separate position/orientation tasks or one pose task.
enum class TaskLayout : std::int32_t {
  SPLIT = 0,
  MERGED = 1,
};

// Which stage of a velocity solve produced the accepted velocity.
enum class SolverRecoveryStage : std::int32_t {
  PRIORITIZED = 0,
  WEIGHTED_FALLBACK = 1,
};

}  // namespace kivarno
