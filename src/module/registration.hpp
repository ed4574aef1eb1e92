#pragma once

// Registration functions of the module's subsystems, called by bind_module in
// a fixed order: base classes before subclasses, and a type before any default
// argument value of that type.
//
// Every binding file includes this header, and through it the module's Eigen
// casters: a file that saw nanobind's own caster for the same type would give
// the program two definitions of one class.

#include <nanobind/nanobind.h>

#include "module/eigen_arguments.hpp"

namespace kivarno::bindings {

void bind_module(nanobind::module_ &m);

// Module core (registered by bind_module itself).
void bind_solver_enums(nanobind::module_ &m);
void bind_basic_solver_config(nanobind::module_ &m);
void bind_joint_configuration(nanobind::module_ &m);
void bind_solver_result(nanobind::module_ &m);
void bind_velocity_solver_result(nanobind::module_ &m);
void bind_velocity_box_headroom_policy(nanobind::module_ &m);
void bind_torso_pose_constraint_options(nanobind::module_ &m);
void bind_position_ik_options(nanobind::module_ &m);
void bind_position_step_options(nanobind::module_ &m);
void bind_task_target(nanobind::module_ &m);
void bind_solve_diagnostics(nanobind::module_ &m);
void bind_solver_runtime_config(nanobind::module_ &m);
void bind_position_ik_result(nanobind::module_ &m);
void bind_pose_error_norm(nanobind::module_ &m);

// Velocity QP entry functions, registered inside the module body.
void bind_velocity_qp(nanobind::module_ &m);

// Later subsystems, each registering its names directly on the module.
void bind_robot_model(nanobind::module_ &m);
void bind_tasks(nanobind::module_ &m);
void bind_kinematics_solver(nanobind::module_ &m);
void bind_metrics(nanobind::module_ &m);
void bind_acceleration_solver(nanobind::module_ &m);

}  // namespace kivarno::bindings
