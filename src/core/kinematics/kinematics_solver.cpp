// KinematicsSolver: construction and the task registry (tasks in insertion
// order, looked up by name) with its pose task groups.

#include "core_interface/kinematics_solver.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <utility>

#include <pinocchio/multibody/data.hpp>
#include <pinocchio/multibody/geometry.hpp>

#include "core/kinematics/velocity_step.hpp"
#include "core_interface/absolute_frame_task.hpp"
#include "core_interface/centroidal_momentum_task.hpp"
#include "core_interface/com_task.hpp"
#include "core_interface/frame_task.hpp"
#include "core_interface/joint_limit_avoidance_task.hpp"
#include "core_interface/joint_task.hpp"
#include "core_interface/manipulability_task.hpp"
#include "core_interface/pose_task_group.hpp"
#include "core_interface/posture_task.hpp"
#include "core_interface/relative_frame_task.hpp"

namespace kivarno {

// Takes shared ownership of the model and creates the VelocityStep object held in step_. Damping
// starts at the runtime configuration's value, and the adaptive state is reset before any task
// exists.
KinematicsSolver::KinematicsSolver(std::shared_ptr<RobotModel> robot_model)
    : robot(std::move(robot_model)), step_(std::make_unique<VelocityStep>()) {
  // The null test reads the member after the move, so a null model throws invalid_argument before
  // damping or the adaptive state is touched.
  if (!robot) throw std::invalid_argument("KinematicsSolver needs a robot model");
  damping = runtime_config.damping;
  reset_adaptive_state();
}

// Defaulted in this file, where velocity_step.hpp is included, so step_'s deleter sees the
// complete VelocityStep type. Moves transfer every member, including the task registry and the
// components.
KinematicsSolver::~KinematicsSolver() = default;
KinematicsSolver::KinematicsSolver(KinematicsSolver &&other) noexcept = default;
KinematicsSolver &KinematicsSolver::operator=(KinematicsSolver &&other) noexcept = default;

// Checks only task_index_, so a task may share its name with a pose task group; the names a group
// derives for its tasks come through here separately. Throws before anything is built, leaving the
// registry unchanged.
void KinematicsSolver::check_name_free(const std::string &name) const {
  if (name.empty()) throw std::invalid_argument("task name must not be empty");
  if (task_index_.count(name) != 0)
    throw std::invalid_argument("a task named '" + name + "' already exists");
}

// Keeps tasks (insertion order) and task_index_ (lookup by name) in step. Callers run
// check_name_free first, because emplace keeps an existing index entry, so a duplicate would sit
// in tasks unreachable by name.
void KinematicsSolver::register_task(const std::shared_ptr<Task> &task) {
  tasks.push_back(task);
  task_index_.emplace(task->name(), task);
}

namespace {

// Builds the task first, so that a constructor that rejects its arguments
// leaves the registry untouched.
template <typename TaskClass, typename... Args>
std::shared_ptr<TaskClass> make_task(Args &&...args) {
  return std::make_shared<TaskClass>(std::forward<Args>(args)...);
}

}  // namespace

// Every add_* method runs the same steps in this order: name check, construction, registration. A
// rejected name or a throwing constructor therefore leaves both containers unchanged, and the
// returned pointer shares ownership with the registry.
std::shared_ptr<FrameTask> KinematicsSolver::add_frame_task(const std::string &name,
                                                            const std::string &frame_name,
                                                            TaskType task_type) {
  check_name_free(name);
  auto task = make_task<FrameTask>(name, robot, frame_name, task_type);
  register_task(task);
  return task;
}

std::shared_ptr<COMTask> KinematicsSolver::add_com_task(const std::string &name) {
  check_name_free(name);
  auto task = make_task<COMTask>(name, robot);
  register_task(task);
  return task;
}

std::shared_ptr<CentroidalMomentumTask> KinematicsSolver::add_centroidal_momentum_task(
    const std::string &name) {
  check_name_free(name);
  auto task = make_task<CentroidalMomentumTask>(name, robot);
  register_task(task);
  return task;
}

std::shared_ptr<PostureTask> KinematicsSolver::add_posture_task(
    const std::string &name, const std::vector<int> &controlled_joints) {
  check_name_free(name);
  // An empty joint list selects the constructor without a joint list rather than passing an empty
  // vector on.
  auto task = controlled_joints.empty() ? make_task<PostureTask>(name, robot)
                                        : make_task<PostureTask>(name, robot, controlled_joints);
  register_task(task);
  return task;
}

std::shared_ptr<ManipulabilityTask> KinematicsSolver::add_manipulability_task(
    const std::string &name, const std::string &frame_name, TaskType frame_task_type) {
  check_name_free(name);
  auto task = make_task<ManipulabilityTask>(name, robot, frame_name, frame_task_type);
  register_task(task);
  return task;
}

std::shared_ptr<JointLimitAvoidanceTask> KinematicsSolver::add_joint_limit_avoidance_task(
    const std::string &name, const std::vector<int> &controlled_joint_indices) {
  check_name_free(name);
  auto task = make_task<JointLimitAvoidanceTask>(name, robot, controlled_joint_indices);
  register_task(task);
  return task;
}

std::shared_ptr<JointTask> KinematicsSolver::add_joint_task(const std::string &name,
                                                            const std::string &joint_name,
                                                            double target_value) {
  check_name_free(name);
  auto task = make_task<JointTask>(name, robot, joint_name, target_value);
  register_task(task);
  return task;
}

std::shared_ptr<RelativeFrameTask> KinematicsSolver::add_relative_frame_task(
    const std::string &name, const std::string &frame_a, const std::string &frame_b) {
  check_name_free(name);
  auto task = make_task<RelativeFrameTask>(name, robot, frame_a, frame_b);
  register_task(task);
  return task;
}

std::shared_ptr<AbsoluteFrameTask> KinematicsSolver::add_absolute_frame_task(
    const std::string &name, const std::string &frame_a, const std::string &frame_b, double alpha) {
  check_name_free(name);
  auto task = make_task<AbsoluteFrameTask>(name, robot, frame_a, frame_b, alpha);
  register_task(task);
  return task;
}

// Slots as the group expects them: split groups hold a position task at the
// base priority and an orientation task rotation_priority_offset below it;
// merged groups one pose task at the base priority in the position slot;
// switching groups all three, with the merged pose task in its own slot and
// the creation layout (merged_pose) selected.
std::shared_ptr<PoseTaskGroup> KinematicsSolver::add_pose_task_group(
    const std::string &name, const std::string &tcp_frame, int base_priority,
    int rotation_priority_offset, bool merged_pose, bool auto_switch) {
  // Group names live in pose_task_groups_, apart from task names. The tasks a group creates take
  // the name plus _position, _orientation or _pose, and those must be free in task_index_.
  if (name.empty()) throw std::invalid_argument("pose task group name must not be empty");
  if (pose_task_groups_.count(name) != 0)
    throw std::invalid_argument("a pose task group named '" + name + "' already exists");
  // Example: merged_pose false and auto_switch false give split slots only (_position,
  // _orientation). merged_pose true without auto_switch gives the merged slot only (_pose).
  // auto_switch true sets both flags and creates all three tasks.
  const bool split_slots = auto_switch || !merged_pose;
  const bool merged_slot = auto_switch || merged_pose;
  const std::string position_name = name + "_position";
  const std::string orientation_name = name + "_orientation";
  const std::string pose_name = name + "_pose";
  // All derived names are checked before any task is built, so a clash on the pose name cannot
  // leave the position and orientation tasks registered.
  if (split_slots) {
    check_name_free(position_name);
    check_name_free(orientation_name);
  }
  if (merged_slot) check_name_free(pose_name);
  // Rotation priority saturates instead of wrapping around.
  const long long rotation_priority =
      static_cast<long long>(base_priority) + static_cast<long long>(rotation_priority_offset);
  // Summing in long long cannot overflow. For example, base_priority 2147483640 with offset 100
  // gives 2147483740, which is clamped to 2147483647; a sum below INT_MIN clamps to INT_MIN.
  const int orientation_priority = static_cast<int>(std::clamp<long long>(
      rotation_priority, std::numeric_limits<int>::min(), std::numeric_limits<int>::max()));

  std::shared_ptr<FrameTask> position, orientation, merged;
  if (split_slots) {
    position = make_task<FrameTask>(position_name, robot, tcp_frame, TaskType::FRAME_POSITION,
                                    base_priority);
    orientation = make_task<FrameTask>(orientation_name, robot, tcp_frame,
                                       TaskType::FRAME_ORIENTATION, orientation_priority);
  }
  if (merged_slot)
    merged = make_task<FrameTask>(pose_name, robot, tcp_frame, TaskType::FRAME_POSE, base_priority);
  // The selected layout follows merged_pose alone, also when auto_switch creates the tasks of both
  // layouts.
  const TaskLayout layout = merged_pose ? TaskLayout::MERGED : TaskLayout::SPLIT;
  std::shared_ptr<PoseTaskGroup> group;
  if (auto_switch) {
    group = std::make_shared<PoseTaskGroup>(name, tcp_frame, base_priority,
                                            rotation_priority_offset, merged_pose, auto_switch,
                                            layout, position, orientation, merged);
  } else if (merged_pose) {
    group =
        std::make_shared<PoseTaskGroup>(name, tcp_frame, base_priority, rotation_priority_offset,
                                        merged_pose, auto_switch, layout, merged, nullptr, nullptr);
  } else {
    group = std::make_shared<PoseTaskGroup>(name, tcp_frame, base_priority,
                                            rotation_priority_offset, merged_pose, auto_switch,
                                            layout, position, orientation, nullptr);
  }
  // Tasks are registered only after the group is constructed, so a throwing PoseTaskGroup
  // constructor leaves the registry unchanged. Split or switching groups enter tasks in the order
  // position, orientation, then pose.
  if (merged_slot && !split_slots) {
    register_task(merged);
  } else {
    register_task(position);
    register_task(orientation);
    if (merged) register_task(merged);
  }
  group->set_active(true);
  pose_task_groups_.emplace(name, group);
  return group;
}

// Returns null for an unknown name rather than throwing.
std::shared_ptr<PoseTaskGroup> KinematicsSolver::pose_task_group(const std::string &name) const {
  const auto found = pose_task_groups_.find(name);
  return found == pose_task_groups_.end() ? nullptr : found->second;
}

// Removes the task from task_index_ and tasks only; a pose task group holding the task keeps it
// and stays in pose_task_groups_. An unknown name throws.
void KinematicsSolver::remove_task(const std::string &name) {
  const auto found = task_index_.find(name);
  if (found == task_index_.end()) throw std::invalid_argument("no task named '" + name + "'");
  // The raw pointer stays valid after the index entry is erased, because tasks still holds a
  // shared_ptr. The match is by identity, and the loop stops at the first match.
  const Task *removed = found->second.get();
  task_index_.erase(found);
  for (auto it = tasks.begin(); it != tasks.end(); ++it) {
    if (it->get() == removed) {
      tasks.erase(it);
      break;
    }
  }
}

// Clears the groups as well as the tasks. Pointers that callers kept from add_* stay valid but no
// longer belong to the solver's registry.
void KinematicsSolver::clear_tasks() {
  tasks.clear();
  task_index_.clear();
  pose_task_groups_.clear();
}

// Walks tasks in insertion order; the null test skips empty entries.
void KinematicsSolver::clear_all_target_velocities() {
  for (const auto &task : tasks) {
    if (task) task->clear_target_velocity();
  }
}

// Looks the name up through task_index_ and returns null when it is absent.
std::shared_ptr<Task> KinematicsSolver::get_task(const std::string &name) {
  const auto found = task_index_.find(name);
  return found == task_index_.end() ? nullptr : found->second;
}

// --- Joint limits (the component: joint_limits.cpp) and the joint metric ----------

std::pair<double, double> KinematicsSolver::calculate_velocity_box_constraint(
    double position_margin_lower, double position_margin_upper, double velocity_limit,
    double acceleration_limit, double dt, double min_velocity_headroom,
    double headroom_activation_margin) const {
  // A const forwarder to the static JointLimits::velocity_interval. Helpers that hold only the
  // solver, such as the torso bound rows, can compute a velocity box through it.
  return JointLimits::velocity_interval(position_margin_lower, position_margin_upper,
                                        velocity_limit, acceleration_limit, dt,
                                        min_velocity_headroom, headroom_activation_margin);
}

void KinematicsSolver::enable_acceleration_limits(bool enable) {
  // The limit setters hand limits_ the model's velocity dimension nv alongside the values.
  limits_.enable_acceleration_limits(enable, robot->nv());
}

void KinematicsSolver::set_acceleration_limits(const Eigen::VectorXd &limits) {
  limits_.set_acceleration_limits(limits, robot->nv());
}

void KinematicsSolver::set_previous_joint_velocities(const Eigen::VectorXd &velocities) {
  limits_.set_previous_joint_velocities(velocities, robot->nv());
}

void KinematicsSolver::set_base_position_bounds(const Eigen::Vector3d &lower,
                                                const Eigen::Vector3d &upper) {
  // Base bounds take the whole model rather than nv.
  limits_.set_base_position_bounds(*robot, lower, upper);
}

void KinematicsSolver::set_base_orientation_bounds(const Eigen::Vector3d &lower,
                                                   const Eigen::Vector3d &upper) {
  limits_.set_base_orientation_bounds(*robot, lower, upper);
}

void KinematicsSolver::clear_base_bounds() { limits_.clear_base_bounds(); }

// Stores a per-joint scaling normalised so the product of its entries is 1. Only the ratios
// between weights matter, so a uniform vector such as [2, 2] yields all ones. An empty
// joint_metric stands for no metric.
void KinematicsSolver::set_joint_metric_weights(const Eigen::VectorXd &weights) {
  const Eigen::Index n = weights.size();
  // Empty input clears the metric; this method does not compare the size with nv.
  if (n == 0) {
    joint_metric.resize(0);
    return;
  }
  // Weights of 0, below 0 or NaN are floored to 1e-12 below; +inf alone
  // is refused, as it would put a zero and non-finite entries in the metric.
  for (Eigen::Index i = 0; i < n; ++i) {
    if (weights[i] == std::numeric_limits<double>::infinity())
      throw std::invalid_argument("joint metric weights must not be +inf");
  }
  // All ones is no metric; a NaN weight does not count against it.
  if (!((weights.array() - 1.0).abs() > 1e-12).any()) {
    joint_metric.resize(0);
    return;
  }
  double log_sum = 0.0;
  auto floored = [&](Eigen::Index i) { return weights[i] > 1e-12 ? weights[i] : 1e-12; };
  for (Eigen::Index i = 0; i < n; ++i) log_sum += std::log(floored(i));
  // Averaging logarithms keeps the product of many weights from overflowing or underflowing, for
  // example with several entries floored to 1e-12.
  const double geometric_mean = std::exp(log_sum / static_cast<double>(n));
  joint_metric.resize(n);
  // Example: weights [4, 1] give geometric mean exp(ln 4 / 2) = 2, so the entries are 1/sqrt(2) ≈
  // 0.707 and 1/sqrt(0.5) ≈ 1.414. Larger weights get smaller entries.
  for (Eigen::Index i = 0; i < n; ++i)
    joint_metric[i] = 1.0 / std::sqrt(floored(i) / geometric_mean);
}

// --- Balance constraints (the component: balance_constraints.cpp) ---------------

void KinematicsSolver::configure_centroidal_momentum_bounds(const Eigen::VectorXd &lower_h,
                                                            const Eigen::VectorXd &upper_h,
                                                            const Eigen::VectorXd &axis_mask) {
  // The balance methods forward to balance_. The configure_* methods also pass the robot model,
  // while clear_* and the getters touch balance_ alone.
  balance_.configure_momentum_bounds(lower_h, upper_h, axis_mask);
}

void KinematicsSolver::clear_centroidal_momentum_bounds() { balance_.clear_momentum_bounds(); }

Eigen::VectorXd KinematicsSolver::get_centroidal_momentum_bounds_lower() const {
  return balance_.momentum_lower();
}

Eigen::VectorXd KinematicsSolver::get_centroidal_momentum_bounds_upper() const {
  return balance_.momentum_upper();
}

Eigen::VectorXd KinematicsSolver::get_centroidal_momentum_bounds_axis_mask() const {
  return balance_.momentum_axis_mask();
}

void KinematicsSolver::configure_capture_point_constraint(const Eigen::MatrixXd &support_polygon,
                                                          double margin,
                                                          const std::string &frame_name,
                                                          double height, double omega,
                                                          double gravity_z) {
  balance_.configure_capture_point(*robot, support_polygon, margin, frame_name, height, omega,
                                   gravity_z);
}

void KinematicsSolver::clear_capture_point_constraint() { balance_.clear_capture_point(); }

void KinematicsSolver::configure_velocity_zmp_constraint(const Eigen::MatrixXd &support_polygon,
                                                         double margin,
                                                         const std::string &frame_name,
                                                         double fz_min, double gravity_z) {
  balance_.configure_velocity_zmp(*robot, support_polygon, margin, frame_name, fz_min, gravity_z);
}

void KinematicsSolver::clear_velocity_zmp_constraint() { balance_.clear_velocity_zmp(); }

void KinematicsSolver::configure_com_constraint(const Eigen::MatrixXd &support_polygon,
                                                double margin, const std::string &frame_name,
                                                double com_vel_max, double com_acc_max,
                                                bool use_acceleration_limits,
                                                double proximity_fraction) {
  balance_.configure_com(*robot, support_polygon, margin, frame_name, com_vel_max, com_acc_max,
                         use_acceleration_limits, proximity_fraction);
}

double KinematicsSolver::get_com_proximity_threshold() const {
  return balance_.com_proximity_threshold();
}

void KinematicsSolver::clear_com_constraint() { balance_.clear_com(); }

SupportConstraintEvaluation KinematicsSolver::evaluate_capture_point_constraint(
    const Eigen::VectorXd &current_q, const Eigen::VectorXd &dq_command) {
  // Evaluations compute on query_data(), the scratch pinocchio::Data built on first use in the
  // collision file. Collision queries and correct_contact_drift use the same object.
  return balance_.evaluate_capture_point(*robot, query_data(), current_q, dq_command);
}

SupportConstraintEvaluation KinematicsSolver::evaluate_velocity_zmp_constraint(
    const Eigen::VectorXd &current_q, const Eigen::VectorXd &current_dq,
    const Eigen::VectorXd &dq_command) {
  // Unlike the capture point check, this one also takes the current joint velocity and the
  // solver's dt member.
  return balance_.evaluate_velocity_zmp(*robot, query_data(), dt, current_q, current_dq,
                                        dq_command);
}

}  // namespace kivarno
