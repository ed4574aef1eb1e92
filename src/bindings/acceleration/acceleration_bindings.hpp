#pragma once

// Pieces of bind_acceleration_solver, called in this order: a type before
// the types that hold it and before any default value of its type.

#include <nanobind/nanobind.h>

namespace kivarno::bindings {

void bind_constraint_definitions(nanobind::module_ &m);
void bind_acceleration_enums(nanobind::module_ &m);
void bind_row_acceleration_constraints(nanobind::module_ &m);
void bind_geometric_acceleration_constraints(nanobind::module_ &m);
void bind_acceleration_solve_options(nanobind::module_ &m);
void bind_collision_constraint_policy(nanobind::module_ &m);
void bind_acceleration_task_reference(nanobind::module_ &m);
void bind_acceleration_diagnostics(nanobind::module_ &m);
void bind_acceleration_result(nanobind::module_ &m);
void bind_acceleration_solver_class(nanobind::module_ &m);

}  // namespace kivarno::bindings
