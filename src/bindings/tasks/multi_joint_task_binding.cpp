// MultiJointTask: several joint values.

#include <nanobind/stl/shared_ptr.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include "bindings/tasks/task_bindings.hpp"
#include "core_interface/multi_joint_task.hpp"
#include "core_interface/robot_model.hpp"
#include "module/registration.hpp"

namespace nb = nanobind;

namespace kivarno::bindings {

// Registers MultiJointTask as a Task subclass, so bind_task_base must already have run.
void bind_multi_joint_task(nb::module_ &m) {
  // The index and name constructors are told apart by the list's element type: [0, 2] matches the
  // first and ["a", "b"] the second. An empty list converts to the first one's std::vector<int>,
  // so it always picks the index overload. Both default target_values to an empty Eigen vector,
  // whose meaning is left to the C++ constructor. set_target_value takes a position within the
  // controlled joints (idx), not a model joint index.
  nb::class_<MultiJointTask, Task>(m, "MultiJointTask")
      .def(nb::init<const std::string &, std::shared_ptr<RobotModel>, const std::vector<int> &,
                    const Eigen::VectorXd &, int, double>(),
           nb::arg("name"), nb::arg("model"), nb::arg("joint_indices"),
           nb::arg("target_values") = Eigen::VectorXd(), nb::arg("priority") = 0,
           nb::arg("weight") = 1.0, "Create a multi-joint tracking task by indices")
      .def(nb::init<const std::string &, std::shared_ptr<RobotModel>,
                    const std::vector<std::string> &, const Eigen::VectorXd &, int, double>(),
           nb::arg("name"), nb::arg("model"), nb::arg("joint_names"),
           nb::arg("target_values") = Eigen::VectorXd(), nb::arg("priority") = 0,
           nb::arg("weight") = 1.0, "Create a multi-joint tracking task by names")
      .def("set_target_values", &MultiJointTask::setTargetValues, nb::arg("values"),
           "Set target values for all controlled joints")
      .def("set_target_value", &MultiJointTask::setTargetValue, nb::arg("idx"), nb::arg("value"),
           "Set target value for a specific controlled joint")
      .def("set_joint_weights", &MultiJointTask::setJointWeights, nb::arg("weights"),
           "Set per-joint weights")
      .def_prop_ro("joint_indices", &MultiJointTask::joint_indices, "Get controlled joint indices")
      // A view: the stored values never change length, so it cannot outlive
      // its storage while the task lives.
      .def_prop_ro(
          "target_values",
          [](MultiJointTask &task) -> Eigen::VectorXd & { return task.target_values(); },
          "Get target values");
}

}  // namespace kivarno::bindings
