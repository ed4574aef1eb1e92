// Entry point and module body of _kivarno_impl.
//
// NB_MODULE supplies the multi-phase entry point: PyInit__kivarno_impl caches
// one module definition whose single exec slot attaches nanobind's shared
// state and runs bind_module; a pending Python error from the body becomes an
// ImportError chained under "Encountered an error while initializing the
// extension.", any other exception an ImportError with its message.

#include "module/registration.hpp"

#include <string_view>

namespace nb = nanobind;

namespace kivarno::bindings {

namespace {

// The types live in nanobind's shared state once per process and cannot be
// registered twice. A later execution (the module removed from sys.modules and
// imported again) therefore binds the already registered names to the new
// module object instead of running the body again.
PyObject *first_module = nullptr;

bool rebind_from_first_module(nb::module_ &m) {
  if (first_module == nullptr) return false;
  nb::dict source = nb::borrow<nb::dict>(PyModule_GetDict(first_module));
  nb::dict target = nb::borrow<nb::dict>(PyModule_GetDict(m.ptr()));
  for (auto [key, value] : source) {
    const nb::str key_text(key);
    const std::string_view name = key_text.c_str();
    // The interpreter sets the import-system attributes of the new module.
    if (name == "__name__" || name == "__spec__" || name == "__loader__" ||
        name == "__file__" || name == "__package__" || name == "__path__")
      continue;
    target[key] = value;
  }
  return true;
}

}  // namespace

void bind_module(nb::module_ &m) {
  if (rebind_from_first_module(m)) return;

  m.attr("__doc__") = "kivarno: High-performance inverse kinematics with Pinocchio";
  bind_solver_enums(m);
  // Base classes before subclasses: SolverResult, VelocitySolverResult,
  // PositionIKResult.
  bind_basic_solver_config(m);
  bind_joint_configuration(m);
  bind_solver_result(m);
  bind_velocity_solver_result(m);
  bind_velocity_box_headroom_policy(m);
  bind_torso_pose_constraint_options(m);
  bind_position_ik_options(m);
  bind_position_step_options(m);
  bind_task_target(m);
  bind_solve_diagnostics(m);
  bind_solver_runtime_config(m);
  bind_position_ik_result(m);
  bind_pose_error_norm(m);
  bind_velocity_qp(m);
  m.attr("__version__") = "0.22.0";
  m.attr("DEFAULT_REGULARIZATION") = 0.1;

  bind_robot_model(m);
  bind_tasks(m);
  bind_kinematics_solver(m);
  bind_metrics(m);
  bind_acceleration_solver(m);

  // Kept for the life of the process, like the registered types themselves.
  first_module = m.inc_ref().ptr();
}

}  // namespace kivarno::bindings

NB_MODULE(_kivarno_impl, m) { kivarno::bindings::bind_module(m); }
