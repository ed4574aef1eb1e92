#pragma once

// Pieces of bind_kinematics_solver registered before the KinematicsSolver
// class, in this order: CollisionDebugInfo, then ContactType.

#include <nanobind/nanobind.h>

namespace kivarno::bindings {

void bind_collision_debug_info(nanobind::module_ &m);

}  // namespace kivarno::bindings
