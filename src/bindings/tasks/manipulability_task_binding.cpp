// ManipulabilityTask: regularized manipulability gradient of one frame.

#include <nanobind/stl/shared_ptr.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include "bindings/tasks/task_bindings.hpp"
#include "core_interface/manipulability_task.hpp"
#include "core_interface/robot_model.hpp"
#include "module/registration.hpp"

namespace nb = nanobind;

namespace kivarno::bindings {

// Registers ManipulabilityTask as a Task subclass. It must come after Task and after the TaskType
// enumeration, because the frame_task_type default is a TaskType value that nanobind converts to a
// Python object when this binding runs.
void bind_manipulability_task(nb::module_ &m) {
  // Defaults are frame_task_type FRAME_POSITION, priority 10 and weight 1.0. The epsilon default
  // of set_joint_limit_penalty is the class constant kDefaultJointLimitEpsilon, fixed once when
  // the module loads. Every property here is read-only, so regularization, the penalty and the
  // controlled indices change only through their set_ methods.
  nb::class_<ManipulabilityTask, Task>(m, "ManipulabilityTask")
      .def(nb::init<const std::string &, std::shared_ptr<RobotModel>, const std::string &,
                    TaskType, int, double>(),
           nb::arg("name"), nb::arg("model"), nb::arg("frame_name"),
           nb::arg("frame_task_type") = TaskType::FRAME_POSITION, nb::arg("priority") = 10,
           nb::arg("weight") = 1.0, "Create a regularized frame manipulability gradient task")
      .def("set_controlled_joint_indices", &ManipulabilityTask::setControlledJointIndices,
           nb::arg("indices"), "Set controlled velocity-space joint indices")
      .def("set_regularization", &ManipulabilityTask::setRegularization,
           nb::arg("regularization"), "Set the positive log-determinant regularization epsilon")
      .def("set_joint_limit_penalty", &ManipulabilityTask::setJointLimitPenalty,
           nb::arg("penalty"), nb::arg("epsilon") = ManipulabilityTask::kDefaultJointLimitEpsilon,
           "Penalize normalized proximity to controlled scalar joint limits")
      .def_prop_ro("frame_name", &ManipulabilityTask::frame_name)
      .def_prop_ro("frame_task_type", &ManipulabilityTask::frame_task_type)
      .def_prop_ro("score", &ManipulabilityTask::score)
      .def_prop_ro("regularization", &ManipulabilityTask::regularization)
      .def_prop_ro("joint_limit_penalty", &ManipulabilityTask::joint_limit_penalty)
      .def_prop_ro("joint_limit_epsilon", &ManipulabilityTask::joint_limit_epsilon)
      .def_prop_ro("controlled_joint_indices", &ManipulabilityTask::controlled_joint_indices);
}

}  // namespace kivarno::bindings
