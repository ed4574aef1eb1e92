// FrameTask: position, orientation or pose of one frame.

#include <nanobind/stl/shared_ptr.h>
#include <nanobind/stl/string.h>

#include "bindings/tasks/task_bindings.hpp"
#include "core_interface/frame_task.hpp"
#include "core_interface/robot_model.hpp"
#include "module/registration.hpp"

namespace nb = nanobind;

namespace kivarno::bindings {

void bind_frame_task(nb::module_ &m) {
  nb::class_<FrameTask, Task>(m, "FrameTask")
      .def(nb::init<const std::string &, std::shared_ptr<RobotModel>, const std::string &, TaskType,
                    int, double>(),
           nb::arg("name"), nb::arg("model"), nb::arg("frame_name"),
           nb::arg("task_type") = TaskType::FRAME_POSE, nb::arg("priority") = 0,
           nb::arg("weight") = 1.0, "Create a frame tracking task")
      .def("set_target_position", &FrameTask::setTargetPosition, nb::arg("position"),
           "Set desired position")
      .def("set_target_orientation", &FrameTask::setTargetOrientation, nb::arg("rotation"),
           "Set desired orientation as rotation matrix")
      .def("set_target_pose", &FrameTask::setTargetPose, nb::arg("position"),
           nb::arg("rotation"), "Set desired pose (position + orientation)")
      .def("set_target_position_velocity", &FrameTask::setTargetPositionVelocity,
           nb::arg("velocity"), "Set target linear velocity (3D)")
      .def("set_target_angular_velocity", &FrameTask::setTargetAngularVelocity, nb::arg("omega"),
           "Set target angular velocity (3D)")
      .def("set_target_velocity", &Task::set_target_velocity, nb::arg("velocity"),
           "Set full spatial velocity (linear + angular)")
      .def("set_position_mask", &FrameTask::setPositionMask, nb::arg("mask"),
           "Set position mask (which axes to control)")
      .def("set_orientation_mask", &FrameTask::setOrientationMask, nb::arg("mask"),
           "Set orientation mask (which axes to control)")
      .def_prop_ro(
          "current_position",
          [](FrameTask &task) -> Eigen::Vector3d & { return task.current_position(); },
          "Current frame position")
      .def_prop_ro(
          "current_orientation",
          [](FrameTask &task) -> Eigen::Matrix3d & { return task.current_orientation(); },
          "Current frame orientation");
}

}  // namespace kivarno::bindings
