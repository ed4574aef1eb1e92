#pragma once

// Result of a velocity-level solve. Filled by the compiled-in velocity QP
// solvers and by the core library's solvers; member order is part of the
// interface with the core library.

#include <cstdint>
#include <string>
#include <vector>

#include "core_interface/solver_enums.hpp"
#include "core_interface/task_enums.hpp"

namespace kivarno {

struct SolverResult {
  std::vector<double> solution;
  SolverStatus status = SolverStatus::INVALID_INPUT;
  double computation_time_ms = 0.0;
  std::uint32_t iterations = 0;
  double final_error = 0.0;
  std::vector<double> task_scales;
  std::vector<double> task_errors;
  std::vector<TaskSolveMode> task_modes_effective;
  std::vector<bool> task_used_fallback;
  std::string status_message;
  double condition_number = 1.0;
};

}  // namespace kivarno
