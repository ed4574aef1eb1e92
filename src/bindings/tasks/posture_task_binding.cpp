// PostureTask: configuration regularization.

#include <nanobind/stl/shared_ptr.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include "bindings/tasks/task_bindings.hpp"
#include "core_interface/posture_task.hpp"
#include "core_interface/robot_model.hpp"
#include "module/registration.hpp"

namespace nb = nanobind;

namespace kivarno::bindings {

// Registers PostureTask as a Task subclass, so bind_task_base must already have run.
void bind_posture_task(nb::module_ &m) {
  // The two constructors are told apart by the third argument: PostureTask("p", model, 5) reaches
  // the first with priority 5, while PostureTask("p", model, [0, 3]) reaches the second with
  // indices [0, 3]. Both default to priority 10 and weight 0.1. Joints can be chosen by
  // set_joint_mask or by set_controlled_joint_indices, and weighted by set_joint_weights or
  // set_controlled_joint_weights; how these pairs interact is decided in PostureTask itself.
  // set_reference_configuration and set_target_configuration are separate entry points.
  nb::class_<PostureTask, Task>(m, "PostureTask")
      .def(nb::init<const std::string &, std::shared_ptr<RobotModel>, int, double>(),
           nb::arg("name"), nb::arg("model"), nb::arg("priority") = 10, nb::arg("weight") = 0.1,
           "Create a posture regularization task for all joints")
      .def(nb::init<const std::string &, std::shared_ptr<RobotModel>, const std::vector<int> &,
                    int, double>(),
           nb::arg("name"), nb::arg("model"), nb::arg("controlled_joint_indices"),
           nb::arg("priority") = 10, nb::arg("weight") = 0.1,
           "Create a posture regularization task for specific joints")
      .def("set_target_configuration", &PostureTask::setTargetConfiguration,
           nb::arg("q_target"), "Set target joint configuration")
      .def("set_reference_configuration", &PostureTask::setReferenceConfiguration,
           nb::arg("q_reference"),
           "Update a moving regularization reference without declaring a new posture command")
      .def("set_controlled_joint_targets", &PostureTask::setControlledJointTargets,
           nb::arg("target_values"), "Set target values for controlled joints only")
      .def("set_joint_mask", &PostureTask::setJointMask, nb::arg("mask"),
           "Set joint mask (which joints to control)")
      .def("set_controlled_joint_indices", &PostureTask::setControlledJointIndices,
           nb::arg("indices"), "Set controlled joint indices")
      .def("set_joint_weights", &PostureTask::setJointWeights, nb::arg("weights"),
           "Set per-joint weights")
      .def("set_controlled_joint_weights", &PostureTask::setControlledJointWeights,
           nb::arg("weights"), "Set weights for controlled joints only")
      .def_prop_ro("controlled_joint_indices", &PostureTask::controlled_joint_indices,
                   "Get controlled joint indices");
}

}  // namespace kivarno::bindings
