#pragma once

// kivarno::Task: the abstract root of every kinematic task.
//
// Sign convention, shared by every task and relied on by the solvers:
//
//   get_error()    e(q) = desired - current, in the coordinates the task
//                  states (world axes for frame tasks, frame A's axes for the
//                  relative frame task, velocity space for joint tasks);
//   get_jacobian() J = -de/dq with one column per velocity variable (nv), so
//                  that to first order e(q (+) dq) = e(q) - J dq, where (+) is
//                  RobotModel::integrate.
//
// Moving by dq = pinv(J) e therefore drives the error to zero to first order,
// and a velocity solve J qdot = get_velocity() = weight * e reduces it. For
// positions J is simply d(current)/dq; orientation errors are
// log3(R_desired * R_current^T) (world axes) and their rows are
// Jlog3(R_desired * R_current^T) times the angular Jacobian, which is the
// angular Jacobian itself once the error is small. The centroidal momentum
// task is the one velocity-level task: its Jacobian is -de/dv.
//
// Masks select rows: a row whose mask entry is 0 reads 0 in the error and in
// the Jacobian, any other entry keeps the row. Dimensions never change with
// masks. Joint weights scale error and Jacobian rows alike. Columns of
// excluded joints (set_excluded_joint_indices) are zero in the Jacobian, so
// the task never moves them.
//
// New targets, masks and weights count at once; settings that change what
// the task measures (an absolute frame's alpha and TCP offsets, the
// manipulability settings) count from the next update.
//
// update(model) reads the model's current state. It must be given the task's
// own model or one of the same robot; anything else throws
// std::invalid_argument. A task is updated once when it is constructed.

#include <algorithm>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <Eigen/Core>

#include "core_interface/task_enums.hpp"

namespace kivarno {

class RobotModel;

namespace change_test {

// Eigen's approximate comparison at precision 0: equal values are unchanged,
// any NaN or infinity always counts as a change.
template <typename Stored, typename Given>
bool approximately_unchanged(const Eigen::MatrixBase<Stored> &stored,
                             const Eigen::MatrixBase<Given> &given) {
  const double difference = (stored - given).squaredNorm();
  const double smaller = std::min(given.squaredNorm(), stored.squaredNorm());
  return 0.0 * smaller >= difference;
}

// Fixed-size form: stores `given` and reports true when it is a change.
template <typename Stored, typename Given>
bool store_if_changed(Eigen::MatrixBase<Stored> &stored, const Eigen::MatrixBase<Given> &given) {
  if (approximately_unchanged(stored, given)) return false;
  stored = given;
  return true;
}

// Dynamic form: a different length is always a change, two empty vectors never.
inline bool store_if_changed(Eigen::VectorXd &stored, const Eigen::VectorXd &given) {
  if (stored.size() != given.size()) {
    stored = given;
    return true;
  }
  if (stored.size() == 0) return false;
  if (approximately_unchanged(stored, given)) return false;
  stored = given;
  return true;
}

}  // namespace change_test

class Task {
 public:
  virtual ~Task() = default;

  virtual void update(const RobotModel &model) = 0;
  virtual Eigen::VectorXd get_error() const = 0;
  virtual Eigen::MatrixXd get_jacobian() const = 0;

  virtual void set_excluded_joint_indices(const std::vector<int> &indices) {
    excluded_joint_indices_ = indices;
  }
  virtual void clear_excluded_joint_indices() { excluded_joint_indices_.clear(); }

  // The direct target velocity when one is set, else weight * error.
  virtual Eigen::VectorXd get_velocity() const {
    if (target_velocity_) return *target_velocity_;
    Eigen::VectorXd error = get_error();
    return error * weight_;
  }

  virtual void set_target_velocity(const Eigen::VectorXd &velocity) {
    if (!target_velocity_) {
      ++revision_;
      target_velocity_ = velocity;
      return;
    }
    Eigen::VectorXd &stored = *target_velocity_;
    bool changed = true;
    if (stored.size() == velocity.size())
      changed = stored.size() != 0 && !change_test::approximately_unchanged(stored, velocity);
    if (changed) ++revision_;
    stored = velocity;
  }

  virtual void clear_target_velocity() {
    if (!target_velocity_) return;
    ++revision_;
    target_velocity_.reset();
  }

  virtual int get_dimension() const = 0;
  virtual TaskType get_type() const = 0;

  // Whether a solver may treat the task as a soft regularization term that
  // gives way first; none of the built-in tasks claims it.
  virtual bool is_regularization() const { return false; }

  // Non-allocating forms of get_error() and get_jacobian() for solvers that
  // keep their own buffers: they write into the caller's storage, which
  // must already have get_dimension() rows (and nv columns). The defaults
  // copy the by-value results (a result of another size throws
  // std::invalid_argument); the frame, centre-of-mass and posture tasks,
  // which solvers meet on every step, write in place.
  virtual void write_error(Eigen::Ref<Eigen::VectorXd> error) const;
  virtual void write_jacobian(Eigen::Ref<Eigen::MatrixXd> jacobian) const;

  // get_velocity() written into the caller's storage; a direct target
  // velocity of another length throws std::invalid_argument.
  void write_velocity(Eigen::Ref<Eigen::VectorXd> velocity) const {
    if (target_velocity_) {
      if (target_velocity_->size() != velocity.size())
        throw std::invalid_argument(name_ + ": the target velocity has " +
                                    std::to_string(target_velocity_->size()) + " entries, expected " +
                                    std::to_string(velocity.size()));
      velocity = *target_velocity_;
      return;
    }
    write_error(velocity);
    velocity *= weight_;
  }

  const std::string &name() const { return name_; }
  int priority() const { return priority_; }
  void set_priority(int priority) { priority_ = priority; }
  double weight() const { return weight_; }
  void set_weight(double weight) { weight_ = weight; }
  bool active() const { return active_; }
  void set_active(bool active) { active_ = active; }
  TaskSolveMode solve_mode() const { return solve_mode_; }
  void set_solve_mode(TaskSolveMode mode) { solve_mode_ = mode; }
  bool allow_min_error_fallback() const { return allow_min_error_fallback_; }
  void set_allow_min_error_fallback(bool allow) { allow_min_error_fallback_ = allow; }
  TaskSolveMode last_effective_mode() const { return last_effective_mode_; }
  bool used_min_error_fallback() const { return used_min_error_fallback_; }
  // Written by the solver that last solved with the task.
  void record_solve_outcome(TaskSolveMode effective_mode, bool used_min_error_fallback) {
    last_effective_mode_ = effective_mode;
    used_min_error_fallback_ = used_min_error_fallback;
  }

  const std::optional<Eigen::VectorXd> &target_velocity() const { return target_velocity_; }
  const std::vector<int> &get_excluded_joint_indices() const { return excluded_joint_indices_; }

  // get_velocity() as a solver may use it: throws std::invalid_argument
  // naming the task when the weight (if the error is used) or the direct
  // target velocity is not finite, or the target velocity's length is not
  // get_dimension(). The weight setter and set_target_velocity() store any
  // value, so this is where such a value is refused.
  Eigen::VectorXd checked_velocity() const;

  // Grows by one when the direct target velocity is set to a new value or
  // cleared, and when an inline mask, weight, alpha or joint-target setter
  // stores a change. The setters of the core library (target poses,
  // configurations, index lists, ...) leave it alone, so an unchanged count
  // does not mean an unchanged target pose.
  std::uint64_t revision() const { return revision_; }

 protected:
  // A constructor's weight must be finite (std::invalid_argument otherwise).
  Task(std::string name, int priority, double weight)
      : name_(std::move(name)), priority_(priority), weight_(weight) {
    require_finite_weight();
  }
  Task(const Task &) = default;
  Task &operator=(const Task &) = default;

  void note_target_change() { ++revision_; }
  void require_finite_weight() const;

  // Structure fingerprint of the model a task was built on; update() refuses
  // a model whose fingerprint differs (another robot).
  void remember_model(const RobotModel &model);
  void check_model(const RobotModel &model, const RobotModel &own_model) const;

  // Zeroes the columns of the excluded joints; throws std::out_of_range for
  // an index outside [0, nv).
  void zero_excluded_columns(Eigen::Ref<Eigen::MatrixXd> jacobian) const;

 private:
  std::string name_;
  int priority_ = 0;
  double weight_ = 1.0;
  bool active_ = true;
  TaskSolveMode solve_mode_ = TaskSolveMode::SCALE;
  bool allow_min_error_fallback_ = true;
  TaskSolveMode last_effective_mode_ = TaskSolveMode::SCALE;
  bool used_min_error_fallback_ = false;
  std::optional<Eigen::VectorXd> target_velocity_;
  std::vector<int> excluded_joint_indices_;
  std::uint64_t revision_ = 0;
  std::uint64_t model_fingerprint_ = 0;
};

}  // namespace kivarno
