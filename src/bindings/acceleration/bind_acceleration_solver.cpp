/*
 * Registers the whole acceleration-solver API on one module by calling each binding piece exactly
 * once, in dependency order.
 */
#include "bindings/acceleration/acceleration_bindings.hpp"
#include "module/registration.hpp"

namespace nb = nanobind;

namespace kivarno::bindings {

void bind_acceleration_solver(nb::module_ &m) {
  // Definitions come first and the solver class comes last, since the class needs every other
  // type.
  bind_constraint_definitions(m);
  bind_acceleration_enums(m);
  bind_row_acceleration_constraints(m);
  bind_geometric_acceleration_constraints(m);
  bind_acceleration_solve_options(m);
  bind_collision_constraint_policy(m);
  bind_acceleration_task_reference(m);
  bind_acceleration_diagnostics(m);
  bind_acceleration_result(m);
  bind_acceleration_solver_class(m);
}

}  // namespace kivarno::bindings
