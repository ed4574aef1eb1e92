#pragma once

// The step length of the kinematics solver's velocity rows and position
// steps: every position gap becomes a velocity as gap / dt.

#include <cmath>

namespace kivarno {

// Below this a gap of 1e6 (the open bound of the velocity rows) comes close
// to overflowing as a velocity, and a subnormal dt overflows outright, so
// such a dt is refused like a non-positive one.
constexpr double kSmallestStepDt = 1e-300;

inline bool usable_step_dt(double dt) { return std::isfinite(dt) && dt >= kSmallestStepDt; }

}  // namespace kivarno
