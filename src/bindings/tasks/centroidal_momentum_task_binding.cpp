// CentroidalMomentumTask: centroidal momentum [linear; angular].

#include <nanobind/stl/shared_ptr.h>
#include <nanobind/stl/string.h>

#include "bindings/tasks/task_bindings.hpp"
#include "core_interface/centroidal_momentum_task.hpp"
#include "core_interface/robot_model.hpp"
#include "module/registration.hpp"

namespace nb = nanobind;

namespace kivarno::bindings {

// Vector6 is the task's own six-vector type, so the property lambdas match exactly what
// target_momentum() and axis_mask() return.
void bind_centroidal_momentum_task(nb::module_ &m) {
  using Vector6 = CentroidalMomentumTask::Vector6;
  // Registered as a Task subclass; priority defaults to 0 and weight to 1.0, the same defaults as
  // the other task constructors.
  nb::class_<CentroidalMomentumTask, Task>(m, "CentroidalMomentumTask")
      .def(nb::init<const std::string &, std::shared_ptr<RobotModel>, int, double>(),
           nb::arg("name"), nb::arg("model"), nb::arg("priority") = 0, nb::arg("weight") = 1.0,
           "Create an absolute centroidal momentum tracking task")
      .def("set_target_momentum", &CentroidalMomentumTask::setTargetMomentum,
           nb::arg("momentum"), "Set target centroidal momentum [linear; angular]")
      .def("set_axis_mask", &CentroidalMomentumTask::setAxisMask, nb::arg("mask"),
           "Set selected momentum axes [linear; angular], nonzero = selected")
      .def_prop_ro("target_momentum", [](CentroidalMomentumTask &task) -> Vector6 & {
        // Both properties return references, which def_prop_ro exposes as views tied to the task,
        // so writing into the returned array changes the stored value without going through
        // set_target_momentum or set_axis_mask.
        return task.target_momentum();
      })
      .def_prop_ro("axis_mask",
                   [](CentroidalMomentumTask &task) -> Vector6 & { return task.axis_mask(); });
}

}  // namespace kivarno::bindings
