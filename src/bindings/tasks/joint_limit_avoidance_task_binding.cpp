// JointLimitAvoidanceTask: smooth push away from joint limits.

#include <nanobind/stl/shared_ptr.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include "bindings/tasks/task_bindings.hpp"
#include "core_interface/joint_limit_avoidance_task.hpp"
#include "core_interface/robot_model.hpp"
#include "module/registration.hpp"

namespace nb = nanobind;

namespace kivarno::bindings {

// Registers the Python class JointLimitAvoidanceTask on module m; as task_bindings.hpp orders, it
// must run after bind_task_base, because nb::class_ with Task as base looks up Task's registered
// Python type.
void bind_joint_limit_avoidance_task(nb::module_ &m) {
  // The constructor defaults give an empty controlled_joint_indices list, priority 10 and weight
  // 0.01; what an empty list selects is left to the C++ constructor. The two read-only properties
  // have no setters of their own, so changes go through set_activation_margin and
  // set_controlled_joint_indices.
  nb::class_<JointLimitAvoidanceTask, Task>(m, "JointLimitAvoidanceTask")
      .def(nb::init<const std::string &, std::shared_ptr<RobotModel>, const std::vector<int> &,
                    int, double>(),
           nb::arg("name"), nb::arg("model"),
           nb::arg("controlled_joint_indices") = std::vector<int>(), nb::arg("priority") = 10,
           nb::arg("weight") = 0.01, "Create a smooth joint-limit avoidance task")
      .def("set_controlled_joint_indices", &JointLimitAvoidanceTask::setControlledJointIndices,
           nb::arg("indices"), "Set controlled velocity-space indices")
      .def("set_activation_margin", &JointLimitAvoidanceTask::setActivationMargin,
           nb::arg("activation_margin"),
           "Set the smooth activation margin in joint configuration units")
      .def_prop_ro("activation_margin", &JointLimitAvoidanceTask::activation_margin)
      .def_prop_ro("controlled_joint_indices",
                   &JointLimitAvoidanceTask::controlled_joint_indices);
}

}  // namespace kivarno::bindings
