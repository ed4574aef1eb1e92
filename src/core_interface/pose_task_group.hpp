/*
 * Holds up to three shared frame-task slots plus one stored pose target and its two gains, and
 * fans every switch out to the filled slots. Any slot may be null: the setters skip it, but
 * task_targets throws once the layout needs it. set_target only stores the pose and gains;
 * task_targets reads them later. So set_target must come first, or task_targets throws. For a
 * switching group, set_active reads the layout that set_layout stored last.
 */
#pragma once

// PoseTaskGroup: the frame tasks that track one tool frame, as a split pair
// (position and orientation tasks), one merged pose task (held in the
// position slot), or, with automatic switching, all three; the kinematics
// solver creates groups and selects the layout of switching ones. The group
// switches its tasks on and off together and turns one stored pose target
// into the TaskTarget list of a position step.

#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <Eigen/Core>

#include "core_interface/frame_task.hpp"
#include "core_interface/solver_enums.hpp"
#include "core_interface/task_enums.hpp"
#include "core_interface/task_target.hpp"

namespace kivarno {

class PoseTaskGroup {
 public:
  // Takes the three slots as given, with no check that the slots match merged_pose or auto_switch.
  PoseTaskGroup(std::string name, std::string tcp_frame, int base_priority,
                int rotation_priority_offset, bool merged_pose, bool auto_switch,
                TaskLayout layout, std::shared_ptr<FrameTask> position_task,
                std::shared_ptr<FrameTask> orientation_task,
                std::shared_ptr<FrameTask> merged_task)
      : name_(std::move(name)),
        tcp_frame_(std::move(tcp_frame)),
        base_priority_(base_priority),
        rotation_priority_offset_(rotation_priority_offset),
        merged_pose_(merged_pose),
        auto_switch_(auto_switch),
        layout_(layout),
        position_task_(std::move(position_task)),
        orientation_task_(std::move(orientation_task)),
        merged_task_(std::move(merged_task)) {}

  const std::string &name() const { return name_; }
  const std::string &tcp_frame() const { return tcp_frame_; }
  int base_priority() const { return base_priority_; }
  int rotation_priority_offset() const { return rotation_priority_offset_; }
  bool merged_pose() const { return merged_pose_; }
  bool auto_switch() const { return auto_switch_; }
  std::shared_ptr<FrameTask> position_task() const { return position_task_; }
  std::shared_ptr<FrameTask> orientation_task() const { return orientation_task_; }
  std::shared_ptr<FrameTask> merged_task() const { return merged_task_; }
  const Eigen::Matrix4d &last_target() const { return last_target_; }
  Eigen::Matrix4d &last_target() { return last_target_; }
  double last_position_gain() const { return last_position_gain_; }
  double last_rotation_gain() const { return last_rotation_gain_; }
  bool target_set() const { return target_set_; }

  // The kinematics solver's choice for a switching group; the group itself
  // only reads it.
  TaskLayout layout() const { return layout_; }
  void set_layout(TaskLayout layout) { layout_ = layout; }

  // A non-switching group ignores layout_ and takes its layout from merged_pose_: with
  // auto_switch_ false and merged_pose_ true it reports MERGED even if layout_ still holds SPLIT.
  TaskLayout current_layout() const {
    if (auto_switch_) return layout_;
    return merged_pose_ ? TaskLayout::MERGED : TaskLayout::SPLIT;
  }

  // Without switching, only the position and orientation slots change and the merged slot is left
  // as it was.
  void set_active(bool active) {
    if (!auto_switch_) {
      set_if_filled(position_task_, &Task::set_active, active);
      set_if_filled(orientation_task_, &Task::set_active, active);
      return;
    }
    // With switching, active true under MERGED turns the merged task on and the other two off;
    // active false turns all three off.
    const bool merged = active && layout_ == TaskLayout::MERGED;
    const bool split = active && layout_ != TaskLayout::MERGED;
    set_if_filled(position_task_, &Task::set_active, split);
    set_if_filled(orientation_task_, &Task::set_active, split);
    set_if_filled(merged_task_, &Task::set_active, merged);
  }

  // Reaches every filled slot, the merged one included, whether or not the group switches.
  void set_solve_mode(TaskSolveMode mode) {
    for (const auto *slot : {&position_task_, &orientation_task_, &merged_task_})
      set_if_filled(*slot, &Task::set_solve_mode, mode);
  }

  void set_allow_min_error_fallback(bool allow) {
    for (const auto *slot : {&position_task_, &orientation_task_, &merged_task_})
      set_if_filled(*slot, &Task::set_allow_min_error_fallback, allow);
  }

  // Touches no task: the pose and gains wait here until task_targets copies them into records.
  void set_target(const Eigen::Matrix4d &target_pose, double position_gain,
                  double rotation_gain) {
    last_target_ = target_pose;
    last_position_gain_ = position_gain;
    last_rotation_gain_ = rotation_gain;
    target_set_ = true;
  }

  // One record per task of the creation layout: merged first for a switching
  // group. A slot that layout needs but that is empty throws
  // std::runtime_error instead of producing a nameless target.
  std::vector<TaskTarget> task_targets() const {
    // Guards against handing out the identity pose that last_target_ starts with.
    if (!target_set_)
      throw std::runtime_error("PoseTaskGroup '" + name_ +
                               "': set_target() must be called before task_targets()");
    std::vector<TaskTarget> targets;
    // The split records share their gains: position takes a zero orientation gain and orientation
    // a zero position gain, so each task gets only its own part.
    if (auto_switch_) {
      targets.push_back(record(merged_task_, "merged_task", last_position_gain_,
                               last_rotation_gain_));
      targets.push_back(record(position_task_, "position_task", last_position_gain_, 0.0));
      targets.push_back(record(orientation_task_, "orientation_task", 0.0, last_rotation_gain_));
    } else if (merged_pose_) {
      targets.push_back(record(position_task_, "position_task", last_position_gain_,
                               last_rotation_gain_));
    } else {
      targets.push_back(record(position_task_, "position_task", last_position_gain_, 0.0));
      targets.push_back(record(orientation_task_, "orientation_task", 0.0, last_rotation_gain_));
    }
    return targets;
  }

 private:
  // Value is deduced from both the setter and the argument, so they must match exactly, or the
  // call does not compile.
  template <typename Value>
  static void set_if_filled(const std::shared_ptr<FrameTask> &task,
                            void (Task::*setter)(Value), Value value) {
    if (task) ((*task).*setter)(value);
  }

  // Each record copies the same stored pose, whatever the slot. The secondary pose is reset to
  // identity and flagged unused.
  TaskTarget record(const std::shared_ptr<FrameTask> &task, const char *slot,
                    double position_gain, double orientation_gain) const {
    if (!task)
      throw std::runtime_error("PoseTaskGroup '" + name_ + "': its " + slot +
                               " slot is empty, so it has no target to give");
    TaskTarget target;
    target.task_name = task->name();
    target.target_pose = last_target_;
    target.position_gain = position_gain;
    target.orientation_gain = orientation_gain;
    target.secondary_target_pose = Eigen::Matrix4d::Identity();
    target.has_secondary_target_pose = false;
    target.priority_position_tolerance = -1.0;
    target.priority_orientation_tolerance = -1.0;
    return target;
  }

  std::string name_;
  std::string tcp_frame_;
  int base_priority_ = 0;
  int rotation_priority_offset_ = 1;
  bool merged_pose_ = false;
  bool auto_switch_ = false;
  // Read only while auto_switch_ is set; set_layout is its only writer after construction.
  TaskLayout layout_ = TaskLayout::SPLIT;
  std::shared_ptr<FrameTask> position_task_;
  std::shared_ptr<FrameTask> orientation_task_;
  std::shared_ptr<FrameTask> merged_task_;
  Eigen::Matrix4d last_target_ = Eigen::Matrix4d::Identity();
  double last_position_gain_ = 1.0;
  double last_rotation_gain_ = 1.0;
  bool target_set_ = false;
};

}  // namespace kivarno
