// RelativeFrameTask: pose of frame B seen from frame A.

#include <nanobind/stl/shared_ptr.h>
#include <nanobind/stl/string.h>

#include "bindings/tasks/task_bindings.hpp"
#include "core_interface/relative_frame_task.hpp"
#include "core_interface/robot_model.hpp"
#include "module/registration.hpp"

namespace nb = nanobind;

namespace kivarno::bindings {

// Registers RelativeFrameTask as a Task subclass, so bind_task_base must already have run.
void bind_relative_frame_task(nb::module_ &m) {
  // The order of frame_a and frame_b matters. Swapping them tracks T_b^{-1} T_a, the inverse of
  // the pose tracked here, so a target given for one order is wrong for the other.
  // capture_current_as_target stores the task's current relative pose as its target.
  nb::class_<RelativeFrameTask, Task>(m, "RelativeFrameTask")
      .def(nb::init<const std::string &, std::shared_ptr<RobotModel>, const std::string &,
                    const std::string &, int, double>(),
           nb::arg("name"), nb::arg("model"), nb::arg("frame_a"), nb::arg("frame_b"),
           nb::arg("priority") = 0, nb::arg("weight") = 1.0,
           "Create a relative frame task (tracks T_a^{-1} * T_b)")
      .def("set_target_pose", &RelativeFrameTask::setTargetPose, nb::arg("position"),
           nb::arg("rotation"), "Set target relative pose (position + orientation)")
      .def("set_position_mask", &RelativeFrameTask::setPositionMask, nb::arg("mask"),
           "Set position mask (1=controlled, 0=free)")
      .def("set_orientation_mask", &RelativeFrameTask::setOrientationMask, nb::arg("mask"),
           "Set orientation mask (1=controlled, 0=free)")
      .def("capture_current_as_target", &RelativeFrameTask::captureCurrentAsTarget,
           "Capture current relative pose as target")
      .def_prop_ro(
          "current_position",
          [](RelativeFrameTask &task) -> Eigen::Vector3d & { return task.current_position(); },
          "Current relative position")
      .def_prop_ro(
          "current_orientation",
          [](RelativeFrameTask &task) -> Eigen::Matrix3d & {
            // Returning a reference makes the property an array that shares the task's 3x3 matrix,
            // so it reads the stored value as it is at access time rather than a copy.
            return task.current_orientation();
          },
          "Current relative orientation")
      .def_prop_ro("frame_a", &RelativeFrameTask::frame_a, "Frame A name")
      .def_prop_ro("frame_b", &RelativeFrameTask::frame_b, "Frame B name");
}

}  // namespace kivarno::bindings
