// Test-only module for the kinematics solver's collision rows: calls the
// core entry build_collision_rows, which Python cannot reach, so that the
// tests can check each row against finite differences. Never installed.

#include <nanobind/eigen/dense.h>
#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include "core_interface/kinematics_solver.hpp"

namespace nb = nanobind;

NB_MODULE(_kivarno_test_collision, m) {
  m.def(
      "build_collision_rows",
      [](kivarno::KinematicsSolver &solver, const Eigen::VectorXd &q, double dt) {
        kivarno::KinematicsSolver::CollisionRows rows = solver.build_collision_rows(q, dt);
        nb::list pairs;
        for (const auto &pair : rows.pairs)
          pairs.append(nb::make_tuple(pair.object_a, pair.object_b, pair.distance));
        nb::dict counters;
        counters["pairs_considered"] = rows.pairs_considered;
        counters["exact_distance_queries"] = rows.exact_distance_queries;
        counters["bound_culled_pairs"] = rows.bound_culled_pairs;
        counters["sphere_culled_pairs"] = rows.sphere_culled_pairs;
        counters["budget_exhausted"] = rows.budget_exhausted;
        return nb::make_tuple(rows.C, rows.lower, rows.upper, pairs, counters);
      },
      nb::arg("solver"), nb::arg("q"), nb::arg("dt"));
}
