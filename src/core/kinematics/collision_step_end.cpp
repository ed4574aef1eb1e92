// Collision avoidance, the check at a step's end: rows are first order, so
// the configuration a velocity step reaches is checked (exact queries only
// where the step's own motion bounds cannot clear a pair), a pair taken
// short gets a row or a cut for the next solve, and a step still short is
// halved until none is.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <vector>

#include <pinocchio/algorithm/joint-configuration.hpp>
#include <pinocchio/algorithm/kinematics.hpp>
#include <pinocchio/multibody/data.hpp>
#include <pinocchio/multibody/model.hpp>

#include "core/kinematics/collision_workspace.hpp"
#include "core/kinematics/velocity_step.hpp"
#include "core_interface/robot_model.hpp"

namespace kivarno {

using namespace collision;

namespace {

// The objects at the end of the step q + dq dt (start: the kinematic state
// the pass placed the objects at).
void place_step_end(StepEndPlacements &end, const CollisionWorkspace &ws,
                    const pinocchio::Model &model, const pinocchio::Data &start,
                    pinocchio::Data &scratch, const Eigen::VectorXd &q, const Eigen::VectorXd &dq,
                    double dt) {
  end.motion.noalias() = dq * dt;
  end.q.resize(model.nq);
  pinocchio::integrate(model, q, end.motion, end.q);
  pinocchio::forwardKinematics(model, scratch, end.q);
  end.joints.assign(scratch.oMi.begin(), scratch.oMi.end());
  const std::size_t n = ws.objects.size();
  end.centers.resize(n);
  end.travel.resize(n);
  end.placed.assign(n, 0);
  end.placements.resize(n);
  end.turns.resize(n);
  end.max_travel = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    const CollisionObjectShape &object = ws.objects[i];
    const pinocchio::SE3 &joint = end.joints[object.joint];
    end.centers[i] = joint.act(ws.joint_centers[i]);
    // motion_bound from the start: an object turns as its joint does, by
    // trace(R_end R_start^T).
    const double trace = joint.rotation().cwiseProduct(start.oMi[object.joint].rotation()).sum();
    end.travel[i] = std::isfinite(object.sphere_radius)
                        ? (end.centers[i] - ws.start_centers[i]).norm() +
                              object.sphere_radius * std::sqrt(std::max(0.0, 3.0 - trace))
                        : kInfinity;
    end.max_travel =
        std::isnan(end.travel[i]) ? kInfinity : std::max(end.max_travel, end.travel[i]);
  }
}

// An object's placement and turn at the step's end, placed on first use.
void place_fully(StepEndPlacements &end, const CollisionWorkspace &ws, std::size_t i) {
  if (end.placed[i]) return;
  const CollisionObjectShape &object = ws.objects[i];
  end.placements[i] = end.joints[object.joint] * object.placement;
  end.turns[i].noalias() =
      end.placements[i].rotation() * ws.placement(i).rotation().transpose();
  end.placed[i] = 1;
}

// The first bound of step_end_bound_reaches alone, inlined in the loop over every pair.
inline bool travel_bound_reaches(const StepEndPlacements &end, const CollisionPairState &pair,
                                 double known, double needed) {
  return known - end.travel[pair.a] - end.travel[pair.b] >= needed;
}

// Whether the step's largest travel keeps a pair at its minimum less the
// slack, and so at any goal (none is above the minimum): most pairs of a
// step, cleared before their goal is worked out. Rounded as the first bound
// is, so that it clears no pair that bound would not.
inline bool clear_of_every_goal(const StepEndPlacements &end, const CollisionPairState &pair,
                                double known) {
  return known - end.max_travel - end.max_travel >= pair.min_distance - kStepSlack;
}

// Whether a lower bound on a pair's distance at the step's end reaches
// `needed`, from `known`, one at its start: `known` less how far the step
// moves a point of either object (a Panda step's pairs are mostly cleared
// here, at two loads a pair); the spheres at the end; else `known` less how
// far the step moves b's points relative to a (motion_bound of a^-1 b from
// start to end, written with the objects' own centres and turns: with the
// pairs' relative placements the check at a Panda step's end took 46k
// instructions, then 13k).
bool step_end_bound_reaches(const CollisionWorkspace &ws, StepEndPlacements &end,
                            const CollisionPairState &pair, double known, double needed) {
  if (travel_bound_reaches(end, pair, known, needed)) return true;
  const double radius_b = ws.objects[pair.b].sphere_radius;
  const double spheres = (end.centers[pair.a] - end.centers[pair.b]).norm() -
                         ws.objects[pair.a].sphere_radius - radius_b;
  if (spheres >= needed) return true;
  if (!std::isfinite(radius_b)) return false;
  place_fully(end, ws, pair.a);
  place_fully(end, ws, pair.b);
  const Eigen::Matrix3d &turn_a = end.turns[pair.a];
  // b's centre seen from a: R_a1^T (c_b1 - p_a1) against R_a0^T (c_b0 - p_a0).
  const Eigen::Vector3d shift =
      (end.centers[pair.b] - end.placements[pair.a].translation()) -
      turn_a * (ws.start_centers[pair.b] - ws.placement(pair.a).translation());
  // trace((R_a0^T R_b0)^T R_a1^T R_b1) = trace(turn_a^T turn_b).
  const double trace = turn_a.cwiseProduct(end.turns[pair.b]).sum();
  return known - shift.norm() - radius_b * std::sqrt(std::max(0.0, 3.0 - trace)) >= needed;
}

// Exact distance of a pair at the step's end, with its witness points there,
// counted with the solve's queries.
ExactDistance query_at_step_end(CollisionWorkspace &ws, StepEndPlacements &end,
                                CollisionPairState &pair) {
  ++ws.exact_queries;
  place_fully(end, ws, pair.a);
  place_fully(end, ws, pair.b);
  return query_pair(ws, pair, end.placements[pair.a], end.placements[pair.b]);
}

// What a pair keeps at the end of a step, less kStepSlack. A pair that
// starts within the slack of its minimum or beyond keeps its minimum, so
// that no run of steps walks it inside a slack at a time; one further
// inside keeps `promise` (its row's bound, or where it starts), capped at
// its minimum.
double end_goal(const CollisionPairState &pair, double known, double promise) {
  const double m = pair.min_distance;
  return known >= m - kStepSlack ? m : std::min(promise, m);
}

// A row promises its own bound; a pair left without one was taken to stay
// beyond its minimum.
double pair_goal(const CollisionWorkspace &ws, const CollisionPairState &pair, double known,
                 double dt) {
  return end_goal(pair, known,
                  pair.row >= 0 ? pair.distance + ws.lower[pair.row] * dt : pair.min_distance);
}

// Whether the step's joint motion alone keeps every pair at its goal less
// the slack (the pairs' levers, nothing placed): a Panda step whose nearest
// pair is millimetres beyond its minimum mostly is, and then needs neither
// the kinematics at its end (2.8k instructions) nor the objects placed
// there (2.5k). The pairs with rows come first: they are the nearest, the
// likeliest not to be cleared.
bool joint_motion_clears(CollisionWorkspace &ws, const Eigen::VectorXd &dq, double dt) {
  ws.joint_travel = (dq * dt).cwiseAbs();
  const auto clears = [&](const CollisionPairState &pair) {
    if (!pair.levered) return false;
    const double known = start_distance(pair);
    const double travel = ws.levers.col(static_cast<Eigen::Index>(&pair - ws.pairs.data()))
                              .dot(ws.joint_travel);
    return known - travel >= pair_goal(ws, pair, known, dt) - kStepSlack;
  };
  for (Eigen::Index r = 0; r < ws.row_count; ++r)
    if (!clears(ws.pairs[ws.selected[static_cast<std::size_t>(r)]])) return false;
  // Beyond the largest travel of any pair, a pair is at its minimum and so
  // at any goal (none is above it).
  const double reach = ws.lever_max.dot(ws.joint_travel);
  for (const CollisionPairState &pair : ws.pairs) {
    if (pair.levered && start_distance(pair) - reach >= pair.min_distance - kStepSlack) continue;
    if (!clears(pair)) return false;
  }
  return true;
}

// One more row of the solve: `row` (in joints) taken to its metric, open
// above.
template <typename Row>
void append_solve_row(SolveBuffers &solve, const Row &row, double lower) {
  const Eigen::Index slot = solve.C.rows();
  solve.C.conservativeResize(slot + 1, Eigen::NoChange);
  solve.lower.conservativeResize(slot + 1);
  solve.upper.conservativeResize(slot + 1);
  solve.C.row(slot).noalias() = row * solve.metric.asDiagonal();
  solve.lower[slot] = lower;
  solve.upper[slot] = kOpenBound;
}

// A pair without a row that the step takes short of its goal gets one of
// its own for the next solve, whatever max_constraints says.
void append_pair_row(CollisionWorkspace &ws, VelocityStep &step, CollisionPairState &pair,
                     const pinocchio::Model &model, const pinocchio::Data &data, double deadband) {
  if (!pair.evaluated || !pair.has_points) {
    take_exact(pair, query_at_start(ws, pair), ws, true);
    ++ws.exact_queries;
  }
  const Eigen::Index r = ws.row_count;
  if (ws.rows.rows() <= r) ws.rows.conservativeResize(r + 1, step.nv);
  if (ws.lower.size() <= r) {
    ws.lower.conservativeResize(r + 1);
    ws.upper.conservativeResize(r + 1);
  }
  write_pair_row(ws, pair, model, data, r);
  const double gap = pair.distance - pair.min_distance;
  ws.lower[r] = gap >= deadband ? std::max(-(gap - deadband) / step.dt, -kOpenBound) : 0.0;
  ws.upper[r] = kOpenBound;
  ws.selected.push_back(static_cast<std::size_t>(&pair - ws.pairs.data()));
  ws.row_count = r + 1;
  pair.row = r;
  pair.step_row = true;
  append_solve_row(step.solve, ws.rows.row(r), ws.lower[r]);
}

// A pair that its row let the step take short of its goal: one more row,
// the pair linearised where the step ends (its witness points and normal
// there, carried back to the start with their objects), that asks it to
// reach the goal from there. The row at the start sees one pair of nearest
// features; where the step turns others nearest (a second corner of a face
// coming closer, two faces turning parallel), the distance bends away from
// that row, and only a row taken at the end sees what the step ran into: a
// cutting plane. Tightening the start row instead asks the pair to move
// apart faster along a direction that is not the one it closes along.
void append_step_end_cut(CollisionWorkspace &ws, const StepEndPlacements &step_end,
                         VelocityStep &step, const CollisionPairState &pair,
                         const ExactDistance &end, double goal,
                         const Eigen::VectorXd &dq, const pinocchio::Model &model,
                         const pinocchio::Data &data) {
  const pinocchio::SE3 &a0 = ws.placement(pair.a);
  const pinocchio::SE3 &a1 = step_end.placements[pair.a];
  const pinocchio::SE3 &b0 = ws.placement(pair.b);
  const pinocchio::SE3 &b1 = step_end.placements[pair.b];
  const Eigen::Vector3d point_a = a0.act(a1.actInv(end.point_a));
  const Eigen::Vector3d point_b = b0.act(b1.actInv(end.point_b));
  const Eigen::Vector3d normal = a0.rotation() * (a1.rotation().transpose() * end.normal);
  ws.cut.resize(step.nv);
  write_distance_rate(ws, pair, point_a, point_b, normal, model, data, ws.cut);
  // d(q + dq' dt) ~ d_end + cut (dq' - dq) dt >= goal
  append_solve_row(step.solve, ws.cut.transpose(),
                   std::max(ws.cut.dot(dq) + (goal - end.distance) / step.dt, -kOpenBound));
}

// Adds the time of the check at a step's end to the collision time.
struct CheckTimer {
  CollisionWorkspace &ws;
  Clock::time_point start = Clock::now();
  ~CheckTimer() {
    ws.check_time_ms += std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  }
};

}  // namespace

bool CollisionAvoidance::has_step_rows() const {
  return settings_.workspace && settings_.workspace->rows_built;
}

double CollisionAvoidance::tighten_rows_after_step(VelocityStep &step, const RobotModel &robot,
                                                   pinocchio::Data &scratch,
                                                   const Eigen::VectorXd &dq) {
  CollisionWorkspace *found = settings_.workspace.get();
  if (found == nullptr || !found->rows_built) return 0.0;
  CollisionWorkspace &ws = *found;
  const CheckTimer timer{ws};
  const double dt = step.dt;
  for (CollisionPairState &pair : ws.pairs) pair.row = -1;
  for (Eigen::Index r = 0; r < ws.row_count; ++r)
    ws.pairs[ws.selected[static_cast<std::size_t>(r)]].row = r;
  if (joint_motion_clears(ws, dq, dt)) return 0.0;
  // Only the pairs that the bounds at the step's end cannot keep at their
  // goal get an exact query there.
  StepEndPlacements &step_end = ws.step_end;
  place_step_end(step_end, ws, robot.pinocchio_model(), robot.joint_data(), scratch,
                 robot.get_current_configuration(), dq, dt);
  double worst = 0.0;
  for (CollisionPairState &pair : ws.pairs) {
    const double known = start_distance(pair);
    if (clear_of_every_goal(step_end, pair, known)) continue;
    const bool has_row = pair.row >= 0;
    const double goal = pair_goal(ws, pair, known, dt);
    if (travel_bound_reaches(step_end, pair, known, goal - kStepSlack) ||
        step_end_bound_reaches(ws, step_end, pair, known, goal - kStepSlack))
      continue;
    const ExactDistance end = query_at_step_end(ws, step_end, pair);
    const double shortfall = goal - end.distance;
    if (shortfall <= kStepSlack) continue;
    worst = std::max(worst, shortfall);
    if (!has_row) {
      append_pair_row(ws, step, pair, robot.pinocchio_model(), robot.joint_data(),
                      repulsion_deadband_);
      continue;
    }
    append_step_end_cut(ws, step_end, step, pair, end, goal, dq, robot.pinocchio_model(),
                        robot.joint_data());
  }
  return worst;
}

double CollisionAvoidance::safe_step_scale(VelocityStep &step, const RobotModel &robot,
                                           pinocchio::Data &scratch) {
  CollisionWorkspace *found = settings_.workspace.get();
  if (found == nullptr || !found->rows_built) return 1.0;
  CollisionWorkspace &ws = *found;
  const CheckTimer timer{ws};
  // Halving the step: the rows' linearisation holds ever better, down to no
  // pair entering its minimum distance (or going deeper inside it). Each
  // scale is checked as the result would take it.
  double scale = 1.0;
  for (int halving = 0; halving < kStepHalvings; ++halving) {
    scale *= 0.5;
    step.take_scaled(scale);
    place_step_end(ws.step_end, ws, robot.pinocchio_model(), robot.joint_data(), scratch,
                   robot.get_current_configuration(), step.dq, step.dt);
    bool clear = true;
    for (CollisionPairState &pair : ws.pairs) {
      const double known = start_distance(pair);
      if (clear_of_every_goal(ws.step_end, pair, known)) continue;
      const bool has_row = pair.row >= 0;
      const double goal = end_goal(pair, known, has_row ? known : pair.min_distance);
      if (step_end_bound_reaches(ws, ws.step_end, pair, known, goal - kStepSlack)) continue;
      if (query_at_step_end(ws, ws.step_end, pair).distance < goal - kStepSlack) {
        clear = false;
        break;
      }
    }
    if (clear) return scale;
  }
  return 0.0;
}

}  // namespace kivarno
