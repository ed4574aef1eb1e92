#pragma once

// The solvers' timings: milliseconds on the steady clock.

#include <chrono>

namespace kivarno {

inline double ms_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
      .count();
}

}  // namespace kivarno
