#pragma once

// Per-task pose target of multi-target position stepping. Shared with the
// core library: member order and types are its interface.

#include <string>

#include <Eigen/Core>

namespace kivarno {

struct TaskTarget {
  std::string task_name;
  Eigen::Matrix4d target_pose = Eigen::Matrix4d::Identity();
  double position_gain = 1.0;
  double orientation_gain = 1.0;
  Eigen::Matrix4d secondary_target_pose = Eigen::Matrix4d::Identity();
  bool has_secondary_target_pose = false;
  // <= 0 keeps only the default final candidate guard.
  double priority_position_tolerance = -1.0;
  double priority_orientation_tolerance = -1.0;
};

}  // namespace kivarno
