// Collision avoidance, the evaluations outside a solve: the closest pair and
// its distance at a configuration (every pair queried exactly, the solver's
// state left as it is) and the post-step check of position steps.

#include <algorithm>
#include <optional>
#include <utility>

#include <pinocchio/algorithm/kinematics.hpp>
#include <pinocchio/multibody/data.hpp>

#include "core/kinematics/collision_workspace.hpp"
#include "core_interface/robot_model.hpp"

namespace kivarno {

using namespace collision;

namespace {

// The state the evaluations read: the model's own for an empty q, else the
// scratch data moved to q (placements only).
const pinocchio::Data &placements_at(const RobotModel &robot, pinocchio::Data &scratch,
                                     const Eigen::VectorXd &q) {
  if (q.size() == 0) return robot.joint_data();
  const Eigen::VectorXd configuration = checked_configuration(robot, q);
  pinocchio::forwardKinematics(robot.pinocchio_model(), scratch, configuration);
  return scratch;
}

// Every candidate pair queried exactly; the certificates stay untouched.
std::optional<std::pair<std::size_t, ExactDistance>> closest_pair(CollisionWorkspace &ws) {
  std::optional<std::pair<std::size_t, ExactDistance>> best;
  for (std::size_t i = 0; i < ws.pairs.size(); ++i) {
    const CollisionPairState &pair = ws.pairs[i];
    ExactDistance exact = query_converged(ws.objects[pair.a], ws.placement(pair.a),
                                          ws.objects[pair.b], ws.placement(pair.b));
    if (!best || exact.distance < best->second.distance) best.emplace(i, std::move(exact));
  }
  return best;
}

// The workspace placed at q and its closest pair; none without geometry.
std::optional<std::pair<std::size_t, ExactDistance>> closest_pair_at(
    CollisionSettings &settings, const RobotModel &robot, pinocchio::Data &scratch,
    const Eigen::VectorXd &q, CollisionWorkspace *&workspace) {
  const pinocchio::Data &data = placements_at(robot, scratch, q);
  if (!robot.has_collision_geometry()) return std::nullopt;
  CollisionWorkspace &ws = workspace_of(settings, robot);
  if (ws.candidates_dirty) rebuild_candidates(ws, robot, settings);
  place_objects(ws, data);
  workspace = &ws;
  return closest_pair(ws);
}

}  // namespace

std::optional<CollisionDebugInfo> CollisionAvoidance::evaluate_debug(
    const RobotModel &robot, pinocchio::Data &scratch, const Eigen::VectorXd &current_q) {
  CollisionWorkspace *ws = nullptr;
  const auto best = closest_pair_at(settings_, robot, scratch, current_q, ws);
  if (!best) return std::nullopt;
  CollisionPairState pair = ws->pairs[best->first];
  pair.distance = best->second.distance;
  pair.point_a = best->second.point_a;
  pair.point_b = best->second.point_b;
  return report_of(*ws, pair);
}

std::optional<double> CollisionAvoidance::evaluate_min_distance(const RobotModel &robot,
                                                                pinocchio::Data &scratch,
                                                                const Eigen::VectorXd &current_q) {
  CollisionWorkspace *ws = nullptr;
  const auto best = closest_pair_at(settings_, robot, scratch, current_q, ws);
  if (!best) return std::nullopt;
  return best->second.distance;
}

std::optional<double> CollisionAvoidance::post_step_distance(const RobotModel &robot,
                                                             pinocchio::Data &scratch,
                                                             const Eigen::VectorXd &q) {
  const pinocchio::Data &data = placements_at(robot, scratch, q);
  if (!settings_.configured) return std::nullopt;
  CollisionWorkspace &ws = workspace_of(settings_, robot);
  if (ws.candidates_dirty) rebuild_candidates(ws, robot, settings_);
  if (ws.pairs.empty()) return std::nullopt;
  place_objects(ws, data);
  // Lower bounds first (sphere and certificate), then exact queries in their
  // order until no remaining bound can beat the smallest distance found.
  ws.ranked.clear();
  for (std::size_t i = 0; i < ws.pairs.size(); ++i) {
    CollisionPairState &pair = ws.pairs[i];
    pair.lower_bound = start_sphere_bound(ws, pair);
    if (pair.certificate.valid)
      pair.lower_bound = std::max(pair.lower_bound, certificate_bound(pair, ws));
    ws.ranked.push_back({pair.lower_bound, i});
  }
  double smallest = kInfinity;
  RankQueue queue(ws.ranked);
  while (!queue.empty()) {
    const RankedPair next = queue.pop();
    if (next.key >= smallest) {
      // It and every pair after it: their bounds cannot beat what was found.
      const auto certified = [&](const RankedPair &ranked) {
        return ws.pairs[ranked.index].certificate.valid;
      };
      post_step_counters_.motion_bound_culled_pairs +=
          static_cast<std::size_t>(certified(next)) +
          static_cast<std::size_t>(std::count_if(queue.rest_begin(), queue.rest_end(), certified));
      break;
    }
    CollisionPairState &pair = ws.pairs[next.index];
    const ExactDistance exact = query_at_start(ws, pair);
    ++post_step_counters_.exact_distance_queries;
    const bool evaluated = pair.evaluated;
    take_exact(pair, exact, ws, true);
    pair.evaluated = evaluated;  // this pass is not a solve's
    pair.exact = false;
    smallest = std::min(smallest, exact.distance);
  }
  return smallest;
}

}  // namespace kivarno
