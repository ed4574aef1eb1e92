#pragma once

// kivarno::AccelerationSolver: an acceleration-level whole-body solver over
// one robot model. It holds named tasks and solves, for a state (q, dq) and a
// step dt, for the joint accelerations ddq that track the tasks' reference
// accelerations under the joint limits.
//
// Task rows. Each task gives rows J ddq = a_ref - dJ dq in its own
// coordinates (frame tasks: world axes about the frame origin,
// [x y z rx ry rz]; the centre of mass: world axes; posture and joint tasks:
// velocity space), where
//   a_ref = desired_acceleration + proportional_gain * error
//           + derivative_gain * (desired_velocity - J dq)
// with the task's own error (desired - current) and the reference of
// set_task_reference (default: AccelerationTaskReference{}). Masked rows and
// the columns of excluded joints drop out. Posture rows follow the task's
// controlled joints and joint mask; its joint weights and the task weight
// weigh the rows of MIN_ERROR levels.
//
// Joint box. Per velocity variable the solve keeps
//   - |ddq| <= acceleration limit (options.acceleration_limits_override, else
//     the model's), for every variable;
//   - |dq + dt ddq| <= velocity limit (apply_velocity_limits);
//   - for one-variable joints with finite position limits
//     (apply_position_limits): the position after the step,
//     q + dt (dq + dt ddq), with room left to brake at the acceleration
//     limit before the limit (v^2 / (2 a) <= distance left). A joint already
//     beyond a limit may not move further out;
//   - zero_acceleration_joint_indices: ddq = 0;
//     zero_next_velocity_joint_indices and fixed_current_position_joint_indices:
//     dq + dt ddq = 0 (the position then stays where it is).
// Where the velocity and position bounds ask for more than the acceleration
// limit allows, the box brakes at the limit instead (the compatible box).
//
// Priority cascade. Active tasks are grouped by priority (smaller first).
// Each level is a QP (eiquadprog) over ddq with the rows of every earlier
// level held at what that level achieved; the held rows and a level's
// scaled rows are eliminated through their null space, so the QP itself
// sees inequalities only:
//   SCALE          J ddq = s a_ref - dJ dq with the largest s in [0, 1];
//   SCALE_ELASTIC  the same, with a heavily weighted slack once s = 0 is not
//                  enough;
//   MIN_ERROR      least squares on the rows.
// A SCALE level that no s satisfies falls back to MIN_ERROR: when the
// compatible box excludes ddq = 0 (the state needs braking) only if
// options.allow_state_box_task_fallback, otherwise only if every SCALE task
// of the level allows its min-error fallback; else the solve reports
// INFEASIBLE and returns the motion of the levels before. A
// GeneralizedAccelerationAllocation is a last level; without one every level
// carries a small Tikhonov term so that the motion is unique.
//
// A joint that braking at its acceleration limit cannot stop before a
// position limit (or, already beyond it, before moving further out) brakes
// at that limit and is listed in saturated_position_indices; the message
// names it and how far past the limit it comes to rest, and the step that
// takes it past the limit is INFEASIBLE (the steps before it, which keep the
// limit, are SUCCESS with that warning after "Success"). Every
// SUCCESS is checked: finite outputs, joints within their position and
// velocity limits after the step (a start beyond one no further beyond, no
// faster); an integration that overflows or loses a limit to rounding (a
// huge dt) gives INVALID_INPUT, non-finite accelerations or torques
// NUMERICAL_ERROR. Index requests replace the limits of their variables.
//
// Results: per task (in the order the tasks were added; inactive tasks
// report scale 1 and error 0) the scale, the norm of reference minus
// achieved task acceleration, the effective mode and the fallback flag, also
// written back to the task (Task::record_solve_outcome). An active frame or
// centre-of-mass task's handle also takes the pose or centre of mass the
// solve evaluated it at (the given q, normalised): get_error() reports the
// last solve's, as a kinematics solver's handles report theirs at the
// configuration it solved from, not at q_solution. condition_number is
// that of the first level's rows (1 when it has none). predicted_torques is
// RNEA(q, dq, ddq); joint_velocities_next is dq + dt ddq and q_solution the
// configuration after the semi-implicit step.
//
// Bad input never throws from solve: wrong sizes give SHAPE_MISMATCH,
// non-finite q or dq NON_FINITE_INPUT, dt <= 0, bad limits, out-of-range or
// conflicting indices, tasks that cannot be evaluated and constraint rows
// that overflow INVALID_INPUT, each with a message; such a result carries no
// motion (empty vectors). The
// configuration members throw std::invalid_argument (std::out_of_range for
// indices). A moved-from solver may only be destroyed or assigned to.
//
// Constraint families (AccelerationSolveOptions' lists and optionals, the
// collision constraint) add hard rows lower <= A ddq <= upper to every
// level, each family from its own source (src/core/acceleration_*.cpp, whose
// header comments state the rows); centroidal momentum rate objectives join
// the cascade as levels of their own priority. Family input that cannot be
// used gives INVALID_INPUT naming the constraint by its source_id; a state
// outside a constraint under REJECT gives INFEASIBLE (COLLISION_VIOLATED for
// the collision constraint). Contact forces are not variables: contacts are
// kinematic and effort limits bound the predicted torques.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <Eigen/Core>

#include "core_interface/acceleration_options.hpp"
#include "core_interface/acceleration_result.hpp"
#include "core_interface/constraint_definitions.hpp"
#include "core_interface/task_enums.hpp"

namespace kivarno {

class RobotModel;
class Task;
class FrameTask;
class COMTask;
class PostureTask;
class JointTask;
class KinematicsSolver;

class AccelerationSolver {
 public:
  explicit AccelerationSolver(std::shared_ptr<RobotModel> robot);
  AccelerationSolver(AccelerationSolver &&other) noexcept;
  AccelerationSolver &operator=(AccelerationSolver &&other) noexcept;
  AccelerationSolver(const AccelerationSolver &) = delete;
  AccelerationSolver &operator=(const AccelerationSolver &) = delete;
  ~AccelerationSolver();

  static AccelerationSolverCapabilities capabilities();

  // Task names are unique (std::invalid_argument for a name in use).
  std::shared_ptr<FrameTask> add_frame_task(const std::string &name, const std::string &frame_name,
                                            TaskType task_type = TaskType::FRAME_POSE);
  std::shared_ptr<COMTask> add_com_task(const std::string &name);
  std::shared_ptr<PostureTask> add_posture_task(const std::string &name,
                                                const std::vector<int> &controlled_joints = {});
  std::shared_ptr<JointTask> add_joint_task(const std::string &name, const std::string &joint_name,
                                            double target_value = 0.0);
  // Desired vectors are empty or have the task's dimension; everything
  // finite. Copied.
  void set_task_reference(const std::string &name, const AccelerationTaskReference &reference);
  // Empty for an unknown name.
  std::shared_ptr<Task> get_task(const std::string &name) const;
  // std::invalid_argument for an unknown name.
  void remove_task(const std::string &name);
  void clear_tasks();

  // The model must have collision geometry, the geometry names must be its
  // collision geometries and the distances finite. Both values are copied.
  void configure_collision_constraint(const CollisionConstraintDefinition &definition,
                                      const CollisionConstraintAccelerationPolicy &policy);
  void clear_collision_constraint();
  bool has_collision_constraint() const;
  // The configured global minimum distance, 0 without a constraint.
  double get_collision_min_distance() const;
  std::optional<CollisionConstraintDefinition> get_collision_constraint_definition() const;
  std::optional<CollisionConstraintAccelerationPolicy> get_collision_constraint_policy() const;
  // The model's collision pairs that the constraint selects: in
  // include_pairs (either order; an empty list selects all) and not in
  // exclude_pairs. Empty without a constraint.
  std::vector<CollisionGeometryPair> get_active_collision_pairs() const;

  AccelerationSolverResult solve(const Eigen::VectorXd &q, const Eigen::VectorXd &dq, double dt,
                                 const AccelerationSolveOptions &options);
  // solve() under the collision rows of a kinematics solver over the same
  // robot model (build_collision_rows at q), lifted to the acceleration
  // level: lower <= C (dq + dt ddq) <= upper, an approaching row shaped by
  // the barrier so that it brakes in time (this solver's collision policy,
  // or the default one), a recovering row reached at the braking rate. The
  // kinematics solver's
  // collision state advances as in a velocity solve. After a successful
  // solve the step is validated: every pair exactly at q and at the
  // validation_substeps substeps q (+) (k / N) dt dq+; it is certified when
  // no sample falls below min(the kinematics solver's minimum distance, the
  // distance at q) - 1e-4 m. validation_substeps outside [1, 1000], a
  // kinematics solver over another model and bad state give INVALID_INPUT
  // (or the status of solve()). Without a configured collision constraint on the kinematics
  // solver nothing is lifted or validated.
  AccelerationSolverResult solve_with_velocity_collision(
      KinematicsSolver &collision_solver, const Eigen::VectorXd &q, const Eigen::VectorXd &dq,
      double dt, const AccelerationSolveOptions &options,
      const VelocityCollisionLiftOptions &lift_options);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace kivarno
