// JointTask: one joint value.

#include <nanobind/stl/shared_ptr.h>
#include <nanobind/stl/string.h>

#include "bindings/tasks/task_bindings.hpp"
#include "core_interface/joint_task.hpp"
#include "core_interface/robot_model.hpp"
#include "module/registration.hpp"

namespace nb = nanobind;

namespace kivarno::bindings {

// Registers JointTask as a Task subclass, so bind_task_base must already have run.
void bind_joint_task(nb::module_ &m) {
  // The two constructors differ only in the third argument: nanobind tries them in registration
  // order, so a Python str reaches the joint_name overload and an int the joint_index one. Both
  // default to target 0.0, priority 0 and weight 1.0.
  nb::class_<JointTask, Task>(m, "JointTask")
      .def(nb::init<const std::string &, std::shared_ptr<RobotModel>, const std::string &, double,
                    int, double>(),
           nb::arg("name"), nb::arg("model"), nb::arg("joint_name"),
           nb::arg("target_value") = 0.0, nb::arg("priority") = 0, nb::arg("weight") = 1.0,
           "Create a single joint tracking task by name")
      .def(nb::init<const std::string &, std::shared_ptr<RobotModel>, int, double, int, double>(),
           nb::arg("name"), nb::arg("model"), nb::arg("joint_index"),
           nb::arg("target_value") = 0.0, nb::arg("priority") = 0, nb::arg("weight") = 1.0,
           "Create a single joint tracking task by index")
      .def("set_target_value", &JointTask::setTargetValue, nb::arg("value"),
           "Set target joint value");
}

}  // namespace kivarno::bindings
