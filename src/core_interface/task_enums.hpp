#pragma once

#include <cstdint>

namespace kivarno {

// The quantity a task controls.
enum class TaskType : std::int32_t {
  FRAME_POSITION = 0,
  FRAME_ORIENTATION = 1,
  FRAME_POSE = 2,
  COM = 3,
  POSTURE = 4,
  JOINT = 5,
  CENTROIDAL_MOMENTUM = 6,
};

// How a solver treats a task it cannot meet in full: scale the task velocity
// down, fall back to the minimum-error solution, or scale with elastic slack.
enum class TaskSolveMode : std::int32_t {
  SCALE = 0,
  MIN_ERROR = 1,
  SCALE_ELASTIC = 2,
};

}  // namespace kivarno
