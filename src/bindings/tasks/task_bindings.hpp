#pragma once

// Pieces of bind_tasks, called in this order after the two task
// enumerations: a base class before its subclasses, and a class before any
// default value of its type.

#include <nanobind/nanobind.h>

namespace kivarno::bindings {

void bind_task_base(nanobind::module_ &m);
void bind_frame_task(nanobind::module_ &m);
void bind_pose_task_group(nanobind::module_ &m);
void bind_com_task(nanobind::module_ &m);
void bind_centroidal_momentum_task(nanobind::module_ &m);
void bind_posture_task(nanobind::module_ &m);
void bind_manipulability_task(nanobind::module_ &m);
void bind_joint_limit_avoidance_task(nanobind::module_ &m);
void bind_joint_task(nanobind::module_ &m);
void bind_multi_joint_task(nanobind::module_ &m);
void bind_relative_frame_task(nanobind::module_ &m);
void bind_absolute_frame_task(nanobind::module_ &m);
void bind_dual_arm_values(nanobind::module_ &m);
void bind_dual_arm_functions(nanobind::module_ &m);

}  // namespace kivarno::bindings
