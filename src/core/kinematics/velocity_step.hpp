#pragma once

// Work record of one velocity solve of the kinematics solver. The solver
// keeps one and reuses it, so after the first solve with a given task set
// and constraint configuration the buffers keep their size and nothing here
// allocates again.
//
// The pipeline fills it in this order: the step settings, the position-limit
// widening (elastic band), the joint box and the base rows, the task levels,
// the rows of the constraint families, then the solution.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <Eigen/Core>

#include "core/shared/priority_qp.hpp"
#include "core_interface/solver_enums.hpp"
#include "core_interface/task_enums.hpp"

namespace kivarno {

// Stand-in for the open side of a joint box or row: the velocity QP solvers
// take finite bounds only, and no real joint moves at 1e6 rad/s or m/s.
constexpr double kOpenBound = 1e6;

// Rows lower <= C dq <= upper, grown on demand and never shrunk: `count`
// says how many of the stored rows belong to this step.
struct ConstraintRows {
  Eigen::MatrixXd C;
  Eigen::VectorXd lower;
  Eigen::VectorXd upper;
  Eigen::Index count = 0;

  // Forget the rows of the previous step; the columns are nv.
  void reset(Eigen::Index nv) {
    count = 0;
    if (C.cols() != nv) {
      C.resize(C.rows(), nv);
    }
  }

  // Makes room for k more rows, zeroes them and returns the index of the
  // first; the caller writes C.middleRows(first, k), lower and upper.
  Eigen::Index append(Eigen::Index k) {
    const Eigen::Index first = count;
    const Eigen::Index needed = count + k;
    if (needed > C.rows()) {
      const Eigen::Index capacity = std::max<Eigen::Index>(needed, 2 * C.rows());
      C.conservativeResize(capacity, C.cols());
      lower.conservativeResize(capacity);
      upper.conservativeResize(capacity);
    }
    C.middleRows(first, k).setZero();
    lower.segment(first, k).setZero();
    upper.segment(first, k).setZero();
    count = needed;
    return first;
  }

  // Appends one row per entry: lower_i <= C_i dq <= upper_i.
  template <typename Rows, typename Lower, typename Upper>
  void append_rows(const Eigen::MatrixBase<Rows> &rows, const Eigen::MatrixBase<Lower> &lo,
                   const Eigen::MatrixBase<Upper> &hi) {
    const Eigen::Index first = append(rows.rows());
    C.middleRows(first, rows.rows()) = rows;
    lower.segment(first, rows.rows()) = lo;
    upper.segment(first, rows.rows()) = hi;
  }
};

// The rows of the tasks that share one priority.
struct TaskLevel {
  int priority = 0;
  TaskSolveMode mode = TaskSolveMode::SCALE;
  bool allow_min_error_fallback = true;
  // Indices into the solver's `tasks` and each task's first row in goal.
  std::vector<std::size_t> task_indices;
  std::vector<Eigen::Index> row_offsets;
  Eigen::VectorXd goal;
  Eigen::MatrixXd jacobian;
  Eigen::VectorXd residual;  // J dq - goal after the solve
};

// What one prioritised solve of the levels reports: its status and message,
// the largest condition number and the QP iterations.
struct LevelSolveReport {
  SolverStatus status = SolverStatus::SUCCESS;
  std::string message;
  double condition_number = 1.0;
  std::uint32_t iterations = 0;
};

// The objectives and constraint rows as the QP solvers get them, in the
// metric's coordinates (dq = M y).
struct SolveBuffers {
  std::vector<Eigen::VectorXd> goals;
  std::vector<Eigen::MatrixXd> jacobians;
  std::vector<double> weights;
  Eigen::MatrixXd C;  // the box (diagonal) and then the general rows
  Eigen::VectorXd lower;
  Eigen::VectorXd upper;
  Eigen::VectorXd metric;
};

struct VelocityStep {
  // --- Settings of this step ---
  Eigen::Index nv = 0;
  double dt = 0.0;
  bool apply_limits = true;
  bool stall_recovery = false;
  // Joint velocity the step starts from when the caller gave one
  // (solve_velocity_with_state), else null.
  const Eigen::VectorXd *current_dq = nullptr;

  // --- (a) Joint box ---
  // Per velocity index, the configuration index of a joint that carries
  // position limits, else -1 (filled once; the joint structure is fixed).
  std::vector<Eigen::Index> position_coordinate;
  // Extra room added to both position limits of a velocity index (elastic band).
  Eigen::VectorXd position_limit_widening;
  Eigen::VectorXd box_lower;
  Eigen::VectorXd box_upper;
  Eigen::VectorXd model_acceleration_limits;
  // Whether a bound of the box comes from a limit (not the open sentinel).
  std::vector<bool> lower_limited;
  std::vector<bool> upper_limited;
  bool limits_applied = false;
  // Per velocity index, whether its lower (upper) position limit is in
  // recovery; kept across solves for the hysteresis.
  std::vector<unsigned char> recovering_lower;
  std::vector<unsigned char> recovering_upper;

  // --- (b) Task levels (only the first level_count are in use) ---
  // (priority, index into `tasks`) of the active tasks, sorted by priority.
  std::vector<std::pair<int, std::size_t>> task_order;
  std::vector<TaskLevel> levels;
  std::size_t level_count = 0;

  // --- (c) Constraint rows of the families and the base bounds ---
  ConstraintRows rows;

  // --- Solve ---
  SolveBuffers solve;
  // The prioritised solve, one QP per level where a row binds; the box in
  // the metric's coordinates.
  PriorityQpSolver priority;
  std::vector<PriorityObjective> objectives;
  std::vector<ObjectiveOutcome> objective_outcomes;
  Eigen::VectorXd metric_box_lower;
  Eigen::VectorXd metric_box_upper;
  // The weighted advisor's objective when its weight scales are not 1.
  std::vector<Eigen::VectorXd> advisor_goals;
  std::vector<Eigen::MatrixXd> advisor_jacobians;
  std::vector<double> level_scales;
  std::vector<TaskSolveMode> level_modes;
  std::vector<bool> level_fallbacks;
  Eigen::VectorXd y;
  // The last solution whose step the checks after a solve corrected rows for.
  Eigen::VectorXd y_checked;
  // What the prioritised solve (and the weighted fallback after it) reports.
  LevelSolveReport report;
  // Whether solve.goals / jacobians / weights hold this step's levels.
  bool weighted_inputs_ready = false;

  // --- Contact rows: the first of them in `rows` and how many ---
  Eigen::Index contact_rows_first = 0;
  Eigen::Index contact_rows_count = 0;
  Eigen::VectorXd step_motion;    // dq dt
  Eigen::VectorXd step_end_q;     // the configuration at the step's end
  Eigen::VectorXd contact_drift;  // what the step moves the contact frames

  // --- Outcome ---
  // Set by any stage that ends the solve early.
  std::optional<SolverStatus> failure_status;
  std::string failure_message;
  Eigen::VectorXd dq;

  // The step the result takes of scale * y: dq = M y scale, clamped to the box.
  void take_scaled(double scale) {
    if (scale == 1.0)
      dq.noalias() = solve.metric.asDiagonal() * y;
    else
      dq.noalias() = solve.metric.asDiagonal() * (y * scale);
    dq = dq.cwiseMax(box_lower).cwiseMin(box_upper);
  }

  void fail(SolverStatus status, std::string message) {
    if (failure_status) return;  // the first reason stands
    failure_status = status;
    failure_message = std::move(message);
  }
};

}  // namespace kivarno
