// Python class CollisionDebugInfo: one pair of collision objects with its
// witness points and distance, read-only, made only by the solver.

#include <nanobind/stl/string.h>

#include "bindings/kinematics_solver/kinematics_solver_bindings.hpp"
#include "core_interface/kinematics_solver.hpp"
#include "module/registration.hpp"

namespace nb = nanobind;

namespace kivarno::bindings {

void bind_collision_debug_info(nb::module_ &m) {
  using Info = KinematicsSolver::CollisionDebugInfo;
  // Getters return copies: the points are new arrays, never views.
  nb::class_<Info>(m, "CollisionDebugInfo")
      .def_prop_ro("object_a", [](const Info &info) { return info.object_a; })
      .def_prop_ro("object_b", [](const Info &info) { return info.object_b; })
      .def_prop_ro("point_a_world",
                   [](const Info &info) -> Eigen::Vector3d { return info.point_a_world; })
      .def_prop_ro("point_b_world",
                   [](const Info &info) -> Eigen::Vector3d { return info.point_b_world; })
      .def_prop_ro("distance", [](const Info &info) { return info.distance; });
}

}  // namespace kivarno::bindings
