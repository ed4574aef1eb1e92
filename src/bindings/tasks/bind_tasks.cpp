/*
 * Registers every task enum and task class on the module, with base Task before any subclass and
 * the dual-arm value types and free functions last.
 */
#include "bindings/tasks/task_bindings.hpp"
#include "core_interface/task_enums.hpp"
#include "module/registration.hpp"

namespace nb = nanobind;

namespace kivarno::bindings {

namespace {

void bind_task_enums(nb::module_ &m) {
  // Appended out of value order on purpose: Python iterates CENTROIDAL_MOMENTUM
  // before POSTURE and JOINT.
  nb::enum_<TaskType>(m, "TaskType")
      .value("FRAME_POSITION", TaskType::FRAME_POSITION)
      .value("FRAME_ORIENTATION", TaskType::FRAME_ORIENTATION)
      .value("FRAME_POSE", TaskType::FRAME_POSE)
      .value("COM", TaskType::COM)
      .value("CENTROIDAL_MOMENTUM", TaskType::CENTROIDAL_MOMENTUM)
      .value("POSTURE", TaskType::POSTURE)
      .value("JOINT", TaskType::JOINT);

  nb::enum_<TaskSolveMode>(m, "TaskSolveMode")
      .value("SCALE", TaskSolveMode::SCALE)
      .value("MIN_ERROR", TaskSolveMode::MIN_ERROR)
      .value("SCALE_ELASTIC", TaskSolveMode::SCALE_ELASTIC);
}

}  // namespace

void bind_tasks(nb::module_ &m) {
  // Enums go first because constructors such as FrameTask's use a TaskType default argument, and
  // nanobind converts that default when the binding is defined.
  bind_task_enums(m);
  // Task must exist before any nb::class_<..., Task> below names it as the base.
  bind_task_base(m);
  bind_frame_task(m);
  bind_pose_task_group(m);
  bind_com_task(m);
  bind_centroidal_momentum_task(m);
  bind_posture_task(m);
  bind_manipulability_task(m);
  bind_joint_limit_avoidance_task(m);
  bind_joint_task(m);
  bind_multi_joint_task(m);
  bind_relative_frame_task(m);
  bind_absolute_frame_task(m);
  bind_dual_arm_values(m);
  bind_dual_arm_functions(m);
}

}  // namespace kivarno::bindings
