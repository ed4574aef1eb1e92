// The Python class AccelerationSolver over kivarno::AccelerationSolver: one
// core call per method, arguments and results converted by nanobind.

#include <nanobind/stl/optional.h>
#include <nanobind/stl/shared_ptr.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include "bindings/acceleration/acceleration_bindings.hpp"
#include "core_interface/acceleration_solver.hpp"
#include "core_interface/com_task.hpp"
#include "core_interface/frame_task.hpp"
#include "core_interface/joint_task.hpp"
#include "core_interface/kinematics_solver.hpp"
#include "core_interface/posture_task.hpp"
#include "core_interface/robot_model.hpp"
#include "module/registration.hpp"

namespace nb = nanobind;

namespace kivarno::bindings {

// Runs last, because every argument type and default value used below is registered by the earlier
// pieces.
void bind_acceleration_solver_class(nb::module_ &m) {
  using T = AccelerationSolver;
  // The robot arrives as a shared_ptr, so the solver and Python share one RobotModel; this needs
  // the shared_ptr caster included above. nanobind converts the defaults TaskType::FRAME_POSE,
  // AccelerationSolveOptions() and VelocityCollisionLiftOptions() to Python objects when def runs,
  // so their types must already be registered. The call order in bind_acceleration_solver
  // guarantees this for the two option types.
  nb::class_<T>(m, "AccelerationSolver")
      .def(nb::init<std::shared_ptr<RobotModel>>(), nb::arg("robot"))
      .def_static("capabilities", &T::capabilities)
      .def("add_frame_task", &T::add_frame_task, nb::arg("name"), nb::arg("frame_name"),
           nb::arg("task_type") = TaskType::FRAME_POSE)
      .def("add_com_task", &T::add_com_task, nb::arg("name"))
      .def("add_posture_task", &T::add_posture_task, nb::arg("name"),
           nb::arg("controlled_joints") = std::vector<int>())
      .def("add_joint_task", &T::add_joint_task, nb::arg("name"), nb::arg("joint_name"),
           nb::arg("target_value") = 0.0)
      .def("set_task_reference", &T::set_task_reference, nb::arg("name"), nb::arg("reference"))
      .def("get_task", &T::get_task, nb::arg("name"))
      .def("remove_task", &T::remove_task, nb::arg("name"))
      .def("clear_tasks", &T::clear_tasks)
      .def("configure_collision_constraint", &T::configure_collision_constraint,
           nb::arg("definition"), nb::arg("policy"))
      .def("clear_collision_constraint", &T::clear_collision_constraint)
      .def("has_collision_constraint", &T::has_collision_constraint)
      .def("get_collision_min_distance", &T::get_collision_min_distance)
      .def("get_collision_constraint_definition", &T::get_collision_constraint_definition)
      .def("get_collision_constraint_policy", &T::get_collision_constraint_policy)
      .def("get_active_collision_pairs", &T::get_active_collision_pairs)
      .def("solve", &T::solve, nb::arg("q"), nb::arg("dq"), nb::arg("dt"),
           nb::arg("options") = AccelerationSolveOptions())
      .def("solve_with_velocity_collision", &T::solve_with_velocity_collision,
           nb::arg("collision_solver"), nb::arg("q"), nb::arg("dq"), nb::arg("dt"),
           nb::arg("options") = AccelerationSolveOptions(),
           nb::arg("lift_options") = VelocityCollisionLiftOptions());
}

}  // namespace kivarno::bindings
