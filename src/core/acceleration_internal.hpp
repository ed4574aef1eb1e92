#pragma once

// Pieces of the acceleration solver shared by its sources: the solve's state,
// task rows, the joint box, general constraint rows and the priority
// cascade. Constraint families add their rows to ConstraintRows, each from
// its own source, without touching the cascade.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <Eigen/Core>
#include <pinocchio/multibody/data.hpp>
#include <pinocchio/multibody/model.hpp>

#include "core_interface/acceleration_options.hpp"
#include "core_interface/acceleration_solver.hpp"
#include "core_interface/solver_enums.hpp"

namespace kivarno {

class RobotModel;
class Task;

namespace acceleration {

// The state of one solve; data holds forward kinematics at (q, dq, ddq = 0)
// and the joint Jacobians.
struct SolveState {
  const RobotModel &robot;
  const pinocchio::Model &model;
  pinocchio::Data &data;
  const Eigen::VectorXd &q;
  const Eigen::VectorXd &dq;
  double dt;
  bool com_computed = false;
};

// Rows J ddq = reference - bias of one task; rows that drop out (masks, the
// joints a posture task leaves alone) have zero weight and zero rows.
struct TaskRows {
  Eigen::MatrixXd full_jacobian;  // every row and column, for what ddq achieves
  Eigen::MatrixXd jacobian;       // dim x nv, excluded joints' columns zero
  Eigen::VectorXd bias;           // dJ dq
  Eigen::VectorXd reference;      // a_ref
  Eigen::VectorXd selected;       // 1 for the rows in use, 0 for rows that drop out
  Eigen::VectorXd row_weight;     // weight of each row in MIN_ERROR levels
};

// Throws std::invalid_argument when the task or its reference cannot be
// evaluated.
void evaluate_task(const Task &task, const AccelerationTaskReference &reference, SolveState &state,
                   TaskRows &rows);
// Rows a task has, for checking references.
int task_dimension(const Task &task);

enum class BoundSource : std::uint8_t { NONE, ACCELERATION, VELOCITY, POSITION, FIXED };

// Per velocity variable: lower <= ddq <= upper, and what set each side.
struct JointBox {
  Eigen::VectorXd lower;
  Eigen::VectorXd upper;
  std::vector<BoundSource> lower_source;
  std::vector<BoundSource> upper_source;
  // Some variable must accelerate (brake): ddq = 0 lies outside the box.
  bool excludes_zero = false;
  bool acceleration_limited = false;
};

// Throws std::invalid_argument (bad limits, conflicting index requests) and
// std::out_of_range (indices).
void compute_joint_box(const SolveState &state, const Eigen::VectorXd &acceleration_limits,
                       const AccelerationSolveOptions &options, JointBox &box);

// General hard rows lower <= matrix ddq <= upper (infinite sides unused).
struct ConstraintRows {
  Eigen::MatrixXd matrix;
  Eigen::VectorXd lower;
  Eigen::VectorXd upper;
};

// The name of the first constraint family the options ask for that the
// solver does not build yet, if any.
std::optional<std::string> unbuilt_family_request(const AccelerationSolveOptions &options,
                                                  bool collision_configured);

struct CascadeTask {
  const TaskRows *rows = nullptr;
  int priority = 0;
  TaskSolveMode mode = TaskSolveMode::SCALE;
  bool allow_min_error_fallback = true;
};

struct CascadeOutcome {
  double scale = 1.0;
  TaskSolveMode mode = TaskSolveMode::SCALE;
  bool used_fallback = false;
};

// The QP library's state and buffers, kept by the result from solve to solve
// so that a repeated problem of the same sizes allocates nothing there.
struct CascadeWork;

struct CascadeResult {
  SolverStatus status = SolverStatus::SUCCESS;
  std::string message;
  Eigen::VectorXd ddq;
  std::vector<CascadeOutcome> outcomes;  // one per cascade task
  bool state_box_fallback = false;
  std::uint32_t iterations = 0;
  std::shared_ptr<CascadeWork> work;
};

// Solves the levels in priority order, then the allocation level.
void solve_cascade(const std::vector<CascadeTask> &tasks, const JointBox &box,
                   const ConstraintRows &rows,
                   const std::optional<GeneralizedAccelerationAllocation> &allocation,
                   bool allow_state_box_fallback, CascadeResult &result);

}  // namespace acceleration
}  // namespace kivarno
