// COMTask: centre-of-mass position.

#include <nanobind/stl/shared_ptr.h>
#include <nanobind/stl/string.h>

#include "bindings/tasks/task_bindings.hpp"
#include "core_interface/com_task.hpp"
#include "core_interface/robot_model.hpp"
#include "module/registration.hpp"

namespace nb = nanobind;

namespace kivarno::bindings {

// Binds COMTask under Task with defaults of priority 0 and weight 1.0; the model is passed as a
// shared_ptr and shared with Python.
void bind_com_task(nb::module_ &m) {
  // current_position is returned by reference, so Python receives an array view tied to the task
  // that reflects the latest stored value rather than a copy.
  nb::class_<COMTask, Task>(m, "COMTask")
      .def(nb::init<const std::string &, std::shared_ptr<RobotModel>, int, double>(),
           nb::arg("name"), nb::arg("model"), nb::arg("priority") = 0, nb::arg("weight") = 1.0,
           "Create a center of mass tracking task")
      .def("set_target_position", &COMTask::setTargetPosition, nb::arg("position"),
           "Set desired COM position")
      .def("set_position_mask", &COMTask::setPositionMask, nb::arg("mask"),
           "Set position mask (which axes to control)")
      .def_prop_ro(
          "current_position",
          [](COMTask &task) -> Eigen::Vector3d & { return task.current_position(); },
          "Current COM position");
}

}  // namespace kivarno::bindings
