#pragma once

// The prioritised velocity solve of the kinematics solver: one small dense
// QP per priority level (eiquadprog), each level moving only in the null
// space of the levels above, every constraint row on the whole velocity.
// A level whose unconstrained damped least-squares answer already keeps
// every row needs no QP: that answer is then the level's optimum.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <Eigen/Core>

#include "core_interface/solver_enums.hpp"
#include "core_interface/task_enums.hpp"

namespace eiquadprog::solvers {
class EiquadprogFast;
}

namespace kivarno {

struct LevelQpSettings {
  // Singular values below this are damped, the others solved exactly.
  double damping_threshold = 0.1;
  // Largest damping (added to sigma^2) of a direction of singular value 0.
  double damping = 0.1;
  // A row holds when violated by no more than this.
  double feasibility = 1e-6;
  // Active-set iterations of one QP.
  int max_iterations = 20;
};

struct LevelInput {
  const Eigen::MatrixXd *jacobian = nullptr;
  const Eigen::VectorXd *goal = nullptr;
  TaskSolveMode mode = TaskSolveMode::SCALE;
  bool allow_min_error_fallback = true;
};

struct LevelOutcome {
  double scale = 0.0;
  TaskSolveMode mode = TaskSolveMode::SCALE;
  bool fallback = false;
};

struct PrioritySolveOutcome {
  SolverStatus status = SolverStatus::SUCCESS;
  std::string message;
  double condition_number = 1.0;
  std::uint32_t iterations = 0;
};

// Work buffers of the prioritised solve; sized by the first solve of a task
// set and constraint configuration and reused after that.
class PriorityLevelSolver {
 public:
  PriorityLevelSolver();
  ~PriorityLevelSolver();
  PriorityLevelSolver(PriorityLevelSolver &&) noexcept;
  PriorityLevelSolver &operator=(PriorityLevelSolver &&) noexcept;

  // Solves the levels in order under lower <= C y <= upper (sides whose
  // bound is not finite or beyond 1e6 in size are open); the first n rows
  // of C are the joint box, one diagonal entry each. y receives the
  // answer; outcomes one entry per level.
  PrioritySolveOutcome solve(const std::vector<LevelInput> &levels, const Eigen::MatrixXd &C,
                             const Eigen::VectorXd &lower, const Eigen::VectorXd &upper,
                             const LevelQpSettings &settings, Eigen::VectorXd &y,
                             std::vector<LevelOutcome> &outcomes);

 private:
  struct Side {
    Eigen::Index row;
    double sign;  // +1: C_i y - bound >= 0; -1: bound - C_i y >= 0
    double bound;
  };
  struct LevelWork;

  bool holds(const Eigen::VectorXd &x, double tolerance);
  int run_qp(eiquadprog::solvers::EiquadprogFast &qp, LevelWork &w, Eigen::Index d,
             const LevelQpSettings &s, std::uint32_t &iterations);

  std::vector<Side> sides_;
  std::vector<std::unique_ptr<LevelWork>> work_;
  std::unique_ptr<LevelWork> start_;
  Eigen::VectorXd values_;
  Eigen::VectorXd workspace_;
};

}  // namespace kivarno
