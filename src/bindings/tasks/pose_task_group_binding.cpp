// PoseTaskGroup: split or merged pose tasks of one tool frame.

#include <nanobind/stl/shared_ptr.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include "bindings/tasks/task_bindings.hpp"
#include "core_interface/pose_task_group.hpp"
#include "module/registration.hpp"

namespace nb = nanobind;

namespace kivarno::bindings {

// Binds PoseTaskGroup with no base class, so it is not a Task and is not accepted where a Task is
// expected. task_bindings.hpp places it after bind_task_base and bind_frame_task, so the task
// objects returned by position_task, orientation_task and merged_task already have Python types.
void bind_pose_task_group(nb::module_ &m) {
  // The intended order is set_target first, then task_targets: set_target stores the pose and both
  // gains, and task_targets builds its descriptors from that stored state. The last_target lambda
  // returns a reference, so the property yields an array that shares the group's 4x4 matrix
  // instead of a copy. The setters of active, solve mode and fallback act on the group, not on a
  // single task.
  nb::class_<PoseTaskGroup>(m, "PoseTaskGroup",
                            "Adapter around split position/orientation or merged pose frame tasks")
      .def_prop_ro("name", &PoseTaskGroup::name)
      .def_prop_ro("tcp_frame", &PoseTaskGroup::tcp_frame)
      .def_prop_ro("base_priority", &PoseTaskGroup::base_priority)
      .def_prop_ro("rotation_priority_offset", &PoseTaskGroup::rotation_priority_offset)
      .def_prop_ro("merged_pose", &PoseTaskGroup::merged_pose)
      .def_prop_ro("auto_switch", &PoseTaskGroup::auto_switch)
      .def_prop_ro("current_layout", &PoseTaskGroup::current_layout)
      .def_prop_ro("position_task", &PoseTaskGroup::position_task)
      .def_prop_ro("orientation_task", &PoseTaskGroup::orientation_task)
      .def_prop_ro("merged_task", &PoseTaskGroup::merged_task)
      .def_prop_ro("last_target",
                   [](PoseTaskGroup &group) -> Eigen::Matrix4d & { return group.last_target(); })
      .def_prop_ro("last_position_gain", &PoseTaskGroup::last_position_gain)
      .def_prop_ro("last_rotation_gain", &PoseTaskGroup::last_rotation_gain)
      .def_prop_ro("target_set", &PoseTaskGroup::target_set)
      .def("set_active", &PoseTaskGroup::set_active, nb::arg("active"),
           "Set active on all underlying tasks")
      .def("set_solve_mode", &PoseTaskGroup::set_solve_mode, nb::arg("mode"),
           "Set solve mode on all underlying tasks")
      .def("set_allow_min_error_fallback", &PoseTaskGroup::set_allow_min_error_fallback,
           nb::arg("allow"), "Set min-error fallback allowance on all underlying tasks")
      .def("set_target", &PoseTaskGroup::set_target, nb::arg("target_pose"),
           nb::arg("position_gain"), nb::arg("rotation_gain"),
           "Store the target pose and gains for task_targets()")
      .def("task_targets", &PoseTaskGroup::task_targets,
           "Return TaskTarget descriptors for solve_position_step()");
}

}  // namespace kivarno::bindings
