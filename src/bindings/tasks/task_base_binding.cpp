// Task: the common Python interface of every task object.

#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include "bindings/tasks/task_bindings.hpp"
#include "core_interface/robot_model.hpp"
#include "core_interface/task.hpp"
#include "module/registration.hpp"

namespace nb = nanobind;

namespace kivarno::bindings {

namespace {

// The help text of Task.weight is kept in a constant because of its length, inside an unnamed
// namespace so that the symbol stays local to this file.
constexpr const char *kWeightDoc =
    "Task weight/gain - velocity-IK path only.\n"
    "\n"
    "Multiplies get_error() when the solver reads get_velocity() and no direct target velocity "
    "is set. This is the branch used by solve_velocity() and iterative solve_position().\n"
    "\n"
    "solve_position_step() writes target velocities directly from TaskTarget "
    "position_gain/orientation_gain, so Task.weight is not the right attenuation knob there. "
    "For position-step solves, set task.active = False, omit that task's TaskTarget for the "
    "tick, or scale the TaskTarget gains.";

}  // namespace

// Must run before every subclass binding, since each nb::class_<X, Task> looks up the Python type
// registered here.
void bind_task_base(nb::module_ &m) {
  // Task is bound without a constructor, so Python cannot create a bare Task; task objects come
  // only from subclass constructors. The read-write properties route assignment through
  // set_priority, set_weight, set_active, set_solve_mode and set_allow_min_error_fallback, so
  // whatever those setters do also runs on assignment from Python. last_effective_mode and
  // used_min_error_fallback are read-only and describe the last solve. Excluded joint indices
  // count in velocity space.
  nb::class_<Task>(m, "Task")
      .def("update", &Task::update, nb::arg("model"),
           "Update task computations based on current robot state")
      .def("get_error", &Task::get_error, "Get task error vector (desired - current)")
      .def("get_jacobian", &Task::get_jacobian, "Get task Jacobian matrix")
      .def("get_velocity", &Task::get_velocity, "Get task velocity (typically -gain * error)")
      .def("set_target_velocity", &Task::set_target_velocity, nb::arg("velocity"),
           "Set target velocity directly")
      .def("clear_target_velocity", &Task::clear_target_velocity,
           "Clear target velocity (revert to error-based velocity)")
      .def("get_dimension", &Task::get_dimension, "Get task dimension")
      .def("get_type", &Task::get_type, "Get task type")
      .def_prop_ro("name", &Task::name, "Task name")
      .def_prop_rw("priority", &Task::priority, &Task::set_priority,
                   "Task priority (0 = highest). Honored by velocity IK and position-step "
                   "solves.")
      .def_prop_rw("weight", &Task::weight, &Task::set_weight, kWeightDoc)
      .def_prop_rw("active", &Task::active, &Task::set_active, "Whether task is active")
      .def_prop_rw("solve_mode", &Task::solve_mode, &Task::set_solve_mode,
                   "Task solve mode (SCALE or MIN_ERROR)")
      .def_prop_rw("allow_min_error_fallback", &Task::allow_min_error_fallback,
                   &Task::set_allow_min_error_fallback,
                   "Allow SCALE mode to fallback to MIN_ERROR when scale collapses")
      .def_prop_ro("last_effective_mode", &Task::last_effective_mode,
                   "Effective mode used by the last solve")
      .def_prop_ro("used_min_error_fallback", &Task::used_min_error_fallback,
                   "Whether fallback was used in the last solve")
      .def("set_excluded_joint_indices", &Task::set_excluded_joint_indices,
           nb::arg("excluded_indices"),
           "Set excluded joint indices (velocity space indices to exclude from Jacobian)")
      .def("clear_excluded_joint_indices", &Task::clear_excluded_joint_indices,
           "Clear excluded joint indices")
      .def("get_excluded_joint_indices", &Task::get_excluded_joint_indices,
           "Get excluded joint indices");
}

}  // namespace kivarno::bindings
