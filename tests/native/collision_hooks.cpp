// Test-only module for the kinematics solver's collision rows: calls the
// core entry build_collision_rows, which Python cannot reach, so that the
// tests can check each row against finite differences; and reads the
// candidate pairs' levers, which the check at a step's end clears pairs by.
// Never installed.

#include <nanobind/eigen/dense.h>
#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include "core/kinematics/collision_workspace.hpp"
#include "core_interface/kinematics_solver.hpp"
#include "core_interface/robot_model.hpp"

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
  m.def(
      "pair_levers",
      [](const kivarno::RobotModel &robot) {
        // Every pair of the model, as a solver without a constraint takes them.
        kivarno::CollisionSettings settings;
        kivarno::CollisionWorkspace &ws = kivarno::collision::workspace_of(settings, robot);
        kivarno::collision::rebuild_candidates(ws, robot, settings);
        nb::list pairs;
        for (std::size_t p = 0; p < ws.pairs.size(); ++p) {
          const kivarno::CollisionPairState &pair = ws.pairs[p];
          nb::object lever = nb::none();
          if (pair.levered)
            lever = nb::cast(Eigen::VectorXd(ws.levers.col(static_cast<Eigen::Index>(p))));
          pairs.append(nb::make_tuple(ws.objects[pair.a].name, ws.objects[pair.b].name, lever));
        }
        return pairs;
      },
      nb::arg("robot"));
}
