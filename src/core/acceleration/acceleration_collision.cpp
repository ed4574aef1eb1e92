// The acceleration solver's own collision constraint, on coal through the
// robot model's collision geometry.
//
// Pairs: the model's collision pairs kept by the definition (include_pairs,
// either order, empty = all; exclude_pairs), objects on one body left out.
// A pair's minimum distance m is the last matching pair_minimum_distances
// entry, else the global min_distance.
//
// Rows: for a pair at signed distance d (a mesh taken as its convex hull,
// which never reads farther than the mesh), witness points p_a, p_b and
// normal n from a to b, the distance rate is r = C dq with
//   C = [n; (p_b - o_b) x n]^T J_b - [n; (p_a - o_a) x n]^T J_a
// (joint Jacobians, world axes), and the slack d - m gets the shared barrier
// (acceleration_internal.hpp) with rate_limit = maximum_approach_rate,
// acceleration_limit = maximum_inward_acceleration, braking =
// minimum_braking_acceleration, a floor band of kFloorBand, and outside
// (d < m - kFloorBand) REJECT (COLLISION_VIOLATED) or recovery at
// recovery_scale (m - d) / dt within [minimum_recovery_rate,
// maximum_recovery_rate].
//
// Proximity activation (on by default): a pair whose distance is bounded
// below (by its bounding spheres, or by its last exact query less the
// motion of both objects since) by more than m + activation_margin + z(v), v a bound on how fast
// the spheres close (the relative velocity of their centres plus what each one's rotation adds)
// and z(v) = v dt + v^2 / (2 braking) the ground covered while braking, is not queried; a queried
// pair gets a row only when d - m <= activation_margin + z(closing speed). Without it every pair is
// queried and gets a row.
//
// Regimes: STRICT_INTERIOR above the floor band, EXACT_FLOOR within it,
// BELOW_LIMIT_RECOVERY below it.
//
// After the solve the step q -> q (+) dt dq+ is checked pair by pair: a pair
// whose bounding spheres stay beyond m at the end point, or whose distance at
// the start less both objects' travel over the step stays beyond it, is
// certified by that alone (conservative check, endpoint and lowest bound
// then read that bound); the others are queried at the end point and
// along the path, split in halves (at most kMaxDepth times) until each piece
// is certified: on a piece between two queried points the distance stays
// above (d0 + d1 - travel) / 2, travel the sum of the two objects' motion
// bounds over the piece (chords: exact to second order in the piece's
// length). A pair is certified when its lowest bound stays at or above
// min(m, d at the start) - kFloorBand: it ends clear, or no worse than it
// started.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <pinocchio/algorithm/joint-configuration.hpp>
#include <pinocchio/algorithm/kinematics.hpp>

#include "core/acceleration/acceleration_internal.hpp"
#include "core/shared/collision_queries.hpp"
#include "core_interface/robot_model.hpp"

namespace kivarno::acceleration {

namespace {

// Distances within this band of the minimum count as resting on it.
constexpr double kFloorBand = 1e-4;
// Path pieces are halved at most this many times (2^kMaxDepth pieces).
constexpr int kMaxDepth = 3;

}  // namespace

struct NativeCollisionWork {
  const pinocchio::GeometryModel *geometry = nullptr;
  std::vector<CollisionObjectShape> objects;
  // What every solve reads of every pair, kept small: the gate and the step
  // check pass over all pairs on each solve.
  struct Pair {
    std::uint32_t a = 0;
    std::uint32_t b = 0;
    double min_distance = 0.0;
    // The pair's last exact query: its distance less the motion of both
    // objects since bounds the distance now from below.
    bool certified = false;
    double distance = 0.0;
  };
  std::vector<Pair> pairs;
  // What only a queried pair reads, one per pair.
  struct PairMemory {
    std::string key;  // "a|b", as the diagnostics name it
    pinocchio::SE3 placement_a = pinocchio::SE3::Identity();  // at its last exact query
    pinocchio::SE3 placement_b = pinocchio::SE3::Identity();
    GjkStart start;  // where the pair's last row query ended
  };
  std::vector<PairMemory> memory;
  std::size_t model_pair_count = 0;  // the model's pair list the pairs came from
  // What this solve found for the pairs it queried.
  struct Evaluated {
    std::size_t pair = 0;
    ExactDistance exact;
    double rate = 0.0;
    AccelerationCollisionRegime regime = AccelerationCollisionRegime::UNKNOWN;
    bool row = false;
    bool braking = false;
  };
  std::vector<Evaluated> evaluated;
  std::vector<pinocchio::SE3> placements;  // per object at q
  // Per object at q: the bounding sphere's centre and how it moves; per
  // pair: the lower bound on its distance that let it pass unqueried (pairs
  // are many, objects few).
  std::vector<Eigen::Vector3d> centers;
  std::vector<Eigen::Vector3d> center_velocities;  // world axes
  std::vector<double> spins;                       // |angular velocity| * sphere radius
  std::vector<double> start_bound;
  std::vector<char> spheres_only;  // start_bound from the spheres alone
  std::vector<char> looked;        // start_bound taken on this solve
  std::vector<double> speeds;      // per object, |centre velocity| + spin
  std::vector<Eigen::Vector3d> end_centers;  // per object, at the checked step's end
  std::vector<double> step_travel;  // per object, over the checked step
  // The step check's placements along the path (empty: not computed yet)
  // and, per pair, what this solve found for it, if anything.
  std::vector<std::vector<pinocchio::SE3>> path;
  std::vector<const Evaluated *> by_pair;
  std::size_t exact_queries = 0;
  Eigen::RowVectorXd row;  // a queried pair's rate row, reused
  Eigen::VectorXd q;
  double dt = 0.0;
  std::unique_ptr<pinocchio::Data> scratch;
};

void NativeCollisionWorkDeleter::operator()(NativeCollisionWork *work) const { delete work; }

namespace {

bool listed(const std::vector<CollisionGeometryPair> &pairs, const std::string &a,
            const std::string &b) {
  return std::any_of(pairs.begin(), pairs.end(), [&](const CollisionGeometryPair &pair) {
    return (pair.geometry_a == a && pair.geometry_b == b) ||
           (pair.geometry_a == b && pair.geometry_b == a);
  });
}

// Pairs are chosen again when the model's geometry or pair list changes; the
// solver drops the work when the constraint is configured again.
void select_pairs(const RobotModel &robot, const CollisionConstraintDefinition &definition,
                  NativeCollisionWork &work) {
  const pinocchio::GeometryModel *geometry = robot.collision_model();
  const std::size_t model_pairs = geometry != nullptr ? geometry->collisionPairs.size() : 0;
  if (work.geometry == geometry && work.model_pair_count == model_pairs && !work.objects.empty())
    return;
  if (work.geometry != geometry || work.objects.empty()) {
    work.geometry = geometry;
    work.objects.clear();
    if (geometry != nullptr)
      for (const pinocchio::GeometryObject &object : geometry->geometryObjects)
        work.objects.push_back(make_object_shape(robot.pinocchio_model(), object));
  }
  work.model_pair_count = model_pairs;
  work.pairs.clear();
  work.memory.clear();
  if (geometry == nullptr) return;
  for (const pinocchio::CollisionPair &pair : geometry->collisionPairs) {
    const CollisionObjectShape &a = work.objects[pair.first];
    const CollisionObjectShape &b = work.objects[pair.second];
    if (a.joint == b.joint || !a.shape || !b.shape) continue;
    if (!definition.include_pairs.empty() && !listed(definition.include_pairs, a.name, b.name))
      continue;
    if (listed(definition.exclude_pairs, a.name, b.name)) continue;
    NativeCollisionWork::Pair selected;
    selected.a = static_cast<std::uint32_t>(pair.first);
    selected.b = static_cast<std::uint32_t>(pair.second);
    selected.min_distance = definition.min_distance;
    for (const CollisionPairMinimumDistance &entry : definition.pair_minimum_distances)
      if (listed({entry.pair}, a.name, b.name)) selected.min_distance = entry.min_distance;
    work.pairs.push_back(selected);
    work.memory.emplace_back();
    work.memory.back().key = a.name + "|" + b.name;
  }
}

// Ground covered while closing at speed v for one step and braking to rest.
double braking_reach(double v, double braking, double dt) {
  if (!(v > 0.0)) return 0.0;
  if (!(braking > 0.0)) return kInfinity;
  return v * dt + v * v / (2.0 * braking);
}

// The velocity of an object's bounding-sphere centre (world axes) and the
// most its rotation adds for a point of the sphere: a point moves at most
// |v_centre| + spin, and two points of two objects part or close at most
// |v_centre_a - v_centre_b| + spin_a + spin_b (bodies carried by a common
// motion, a floating base, do not close by it).
void sphere_motion(const CollisionObjectShape &object, const pinocchio::Data &data,
                   Eigen::Vector3d &center_velocity, double &spin) {
  center_velocity.setZero();
  spin = 0.0;
  if (object.joint == 0) return;
  const pinocchio::Motion &v = data.v[object.joint];  // joint frame
  const Eigen::Vector3d center = object.placement.act(object.sphere_center);
  center_velocity = data.oMi[object.joint].rotation() * (v.linear() + v.angular().cross(center));
  spin = v.angular().norm() * object.sphere_radius;
}

// A margin on the quick tests, far above the rounding of the tests they
// stand for, so that they never clear a pair those would look at.
constexpr double kQuickSlack = 1e-9;

// Whether centres `apart` lie farther than `distance` from each other.
bool clears(const Eigen::Vector3d &apart, double distance) {
  const double beyond = distance * (1.0 + kQuickSlack) + kQuickSlack;
  return beyond < kInfinity && apart.squaredNorm() > beyond * beyond;
}

// Pair p's bound from its spheres at q, as the gate takes it.
double sphere_start_bound(const NativeCollisionWork &work, std::size_t p) {
  const NativeCollisionWork::Pair &pair = work.pairs[p];
  return (work.centers[pair.a] - work.centers[pair.b]).norm() -
         work.objects[pair.a].sphere_radius - work.objects[pair.b].sphere_radius;
}

// Pair p's bound at q: `spheres`, raised by its last exact query less the
// motion of both objects since, when it has one.
double queried_bound(const NativeCollisionWork &work, std::size_t p, double spheres) {
  const NativeCollisionWork::Pair &pair = work.pairs[p];
  if (!pair.certified) return spheres;
  const CollisionObjectShape &a = work.objects[pair.a];
  const CollisionObjectShape &b = work.objects[pair.b];
  return std::max(
      spheres,
      pair.distance -
          motion_bound(work.memory[p].placement_a, work.placements[pair.a], a.sphere_center,
                       a.sphere_radius) -
          motion_bound(work.memory[p].placement_b, work.placements[pair.b], b.sphere_center,
                       b.sphere_radius));
}

// Whether the gate passes over pair p at q, unqueried: its distance is bounded
// below by more than m + activation_margin + z(v), v a bound on how fast its
// spheres close. Records the bound it took for the step check.
bool passed_over(NativeCollisionWork &work, std::size_t p,
                 const CollisionConstraintAccelerationPolicy &policy, double dt) {
  const NativeCollisionWork::Pair &pair = work.pairs[p];
  const double braking = policy.minimum_braking_acceleration;
  const double ra = work.objects[pair.a].sphere_radius, rb = work.objects[pair.b].sphere_radius;
  // Most pairs are far: the closing speed is at most speed_a + speed_b, and
  // centres farther apart than the radii, m and the activation reach at that
  // speed clear the pair without a square root (its bound is taken by the
  // step check when needed).
  const double far = ra + rb + pair.min_distance + policy.activation_margin +
                     braking_reach(work.speeds[pair.a] + work.speeds[pair.b], braking, dt);
  if (clears(work.centers[pair.a] - work.centers[pair.b], far)) {
    work.looked[p] = 0;
    return true;
  }
  const double closing = (work.center_velocities[pair.a] - work.center_velocities[pair.b]).norm() +
                         work.spins[pair.a] + work.spins[pair.b];
  const double reach = policy.activation_margin + braking_reach(closing, braking, dt);
  double bound = sphere_start_bound(work, p);
  // The last query's bound is costlier: it is taken only where the spheres
  // do not clear the pair (the step check takes it if needed).
  work.spheres_only[p] = bound - pair.min_distance > reach;
  if (!work.spheres_only[p]) bound = queried_bound(work, p, bound);
  work.start_bound[p] = bound;
  return bound - pair.min_distance > reach;
}

// Adds sign * n . v_p to row (as a row on dq), v_p the velocity of the point p
// (world) carried by the joint: over the joint's supporting columns of the
// world-frame Jacobian J (spatial velocities at the world origin),
// n . (v + w x p) = n . v + (p x n) . w.
void add_point_rate(const pinocchio::Model &model, const pinocchio::Data &data,
                    pinocchio::JointIndex joint, const Eigen::Vector3d &p,
                    const Eigen::Vector3d &n, double sign, Eigen::RowVectorXd &row) {
  if (joint == 0) return;
  const Eigen::Vector3d lever = sign * p.cross(n);
  const Eigen::Vector3d along = sign * n;
  for (const pinocchio::JointIndex support : model.supports[joint]) {
    if (support == 0) continue;
    const int first = model.idx_vs[support];
    for (int c = first; c < first + model.nvs[support]; ++c)
      row[c] += along.dot(data.J.col(c).head<3>()) + lever.dot(data.J.col(c).tail<3>());
  }
}

}  // namespace

void prepare_collision_work(const RobotModel &robot, const CollisionConstraintDefinition &definition,
                            NativeCollisionHandle &handle) {
  if (!handle) handle.reset(new NativeCollisionWork());
  select_pairs(robot, definition, *handle);
  if (!handle->scratch)
    handle->scratch = std::make_unique<pinocchio::Data>(robot.pinocchio_model());
}

void append_collision_rows(FamilyContext &context, const CollisionConstraintDefinition &definition,
                           const CollisionConstraintAccelerationPolicy &policy,
                           NativeCollisionHandle &handle) {
  prepare_collision_work(context.state.robot, definition, handle);
  NativeCollisionWork &work = *handle;
  const SolveState &state = context.state;
  const pinocchio::Model &model = state.model;
  const pinocchio::Data &data = state.data;
  for (double value :
       {policy.activation_margin, policy.maximum_approach_rate, policy.maximum_inward_acceleration,
        policy.minimum_braking_acceleration, policy.recovery_scale, policy.minimum_recovery_rate,
        policy.maximum_recovery_rate})
    if (!(value >= 0.0))
      throw std::invalid_argument("the collision policy must hold non-negative values");
  if (policy.outside_policy != CollisionConstraintOutsidePolicy::REJECT &&
      policy.outside_policy != CollisionConstraintOutsidePolicy::RECOVER_NON_WORSENING)
    throw std::invalid_argument("the collision policy has an unknown outside_policy");

  work.evaluated.clear();
  work.exact_queries = 0;
  work.q = state.q;
  work.dt = state.dt;
  work.placements.resize(work.objects.size());
  work.centers.resize(work.objects.size());
  work.center_velocities.resize(work.objects.size());
  work.spins.resize(work.objects.size());
  work.speeds.resize(work.objects.size());
  for (std::size_t i = 0; i < work.objects.size(); ++i) {
    work.placements[i] = data.oMi[work.objects[i].joint] * work.objects[i].placement;
    work.centers[i] = work.placements[i].act(work.objects[i].sphere_center);
    sphere_motion(work.objects[i], data, work.center_velocities[i], work.spins[i]);
    work.speeds[i] = work.center_velocities[i].norm() + work.spins[i];
  }
  work.start_bound.resize(work.pairs.size());
  work.spheres_only.resize(work.pairs.size());
  work.looked.assign(work.pairs.size(), 1);

  BarrierPolicy barrier;
  barrier.rate_limit = policy.maximum_approach_rate;
  barrier.acceleration_limit = policy.maximum_inward_acceleration;
  barrier.braking = policy.minimum_braking_acceleration;
  barrier.epsilon = kFloorBand;
  barrier.reject_outside = policy.outside_policy == CollisionConstraintOutsidePolicy::REJECT;
  barrier.recovery_scale = policy.recovery_scale;
  barrier.min_recovery_speed = policy.minimum_recovery_rate;
  barrier.max_recovery_speed = policy.maximum_recovery_rate;

  const bool gated = policy.proximity_activation_enabled;
  const double braking = policy.minimum_braking_acceleration;
  Eigen::RowVectorXd &row = work.row;
  for (std::size_t p = 0; p < work.pairs.size(); ++p) {
    NativeCollisionWork::Pair &pair = work.pairs[p];
    const CollisionObjectShape &a = work.objects[pair.a];
    const CollisionObjectShape &b = work.objects[pair.b];
    const pinocchio::SE3 &ma = work.placements[pair.a];
    const pinocchio::SE3 &mb = work.placements[pair.b];
    if (gated && passed_over(work, p, policy, state.dt)) continue;
    NativeCollisionWork::Evaluated found;
    found.pair = p;
    NativeCollisionWork::PairMemory &memory = work.memory[p];
    found.exact = query_exact(a, ma, b, mb, memory.start);
    ++work.exact_queries;
    pair.certified = true;
    pair.distance = found.exact.distance;
    memory.placement_a = ma;
    memory.placement_b = mb;
    row.setZero(model.nv);
    add_point_rate(model, data, b.joint, found.exact.point_b, found.exact.normal, 1.0, row);
    add_point_rate(model, data, a.joint, found.exact.point_a, found.exact.normal, -1.0, row);
    found.rate = row.dot(state.dq);
    const double slack = found.exact.distance - pair.min_distance;
    switch (barrier_regime(slack, barrier)) {
      case BarrierRegime::INTERIOR:
        found.regime = AccelerationCollisionRegime::STRICT_INTERIOR;
        break;
      case BarrierRegime::BOUNDARY:
        found.regime = AccelerationCollisionRegime::EXACT_FLOOR;
        break;
      case BarrierRegime::OUTSIDE:
        found.regime = AccelerationCollisionRegime::BELOW_LIMIT_RECOVERY;
        break;
    }
    found.row = !gated || slack <= policy.activation_margin +
                                       braking_reach(std::max(0.0, -found.rate), braking, state.dt);
    if (found.row) {
      // The pair's name is only needed for a refusal.
      const std::string what = found.regime == AccelerationCollisionRegime::BELOW_LIMIT_RECOVERY
                                   ? "collision pair '" + a.name + "|" + b.name + "'"
                                   : std::string();
      try {
        append_barrier_row(context, row, slack, barrier, what);
      } catch (const OutsideRefusal &refusal) {
        throw CollisionRefusal(refusal.what());
      }
      // Braking shapes the row where stopping in time is slower than the
      // approach rate allows.
      found.braking = found.regime == AccelerationCollisionRegime::STRICT_INTERIOR &&
                      2.0 * braking * std::max(slack, 0.0) <
                          policy.maximum_approach_rate * policy.maximum_approach_rate;
    }
    work.evaluated.push_back(found);
  }
}

namespace {

// What the step check found for one pair.
struct PairStepCheck {
  double endpoint = 0.0;
  double lowest = 0.0;
  bool certified = true;
};

AccelerationAnalyticCollisionPairDiagnostics pair_diagnostics(
    const NativeCollisionWork &work, std::size_t p, const NativeCollisionWork::Evaluated &found,
    const PairStepCheck &check) {
  const NativeCollisionWork::Pair &pair = work.pairs[p];
  AccelerationAnalyticCollisionPairDiagnostics d;
  d.pair_index = p;
  d.object_a = work.objects[pair.a].name;
  d.object_b = work.objects[pair.b].name;
  d.pair_key = work.memory[p].key;
  d.regime = found.regime;
  d.minimum_distance = pair.min_distance;
  d.current_signed_distance = found.exact.distance;
  d.current_signed_distance_lower_bound = found.exact.distance;
  d.current_signed_distance_upper_bound = found.exact.distance;
  d.current_rate_lower_bound = found.rate;
  d.current_rate_upper_bound = found.rate;
  d.endpoint_signed_distance_lower_bound = check.endpoint;
  d.lowest_path_signed_distance_lower_bound = check.lowest;
  d.state_rate_shaping_active = found.row;
  d.braking_witness_required = found.braking;
  d.step_certified = check.certified;
  return d;
}

// The check of one step q -> q (+) dt dq+ (see the file's header). Path
// point k of 2^kMaxDepth is q (+) (k / 2^kMaxDepth) dt dq+; the objects'
// placements there are computed once, when first asked.
struct StepCheck {
  static constexpr int kPoints = 1 << kMaxDepth;
  using Pair = NativeCollisionWork::Pair;

  NativeCollisionWork &work;
  const pinocchio::Model &model;
  const Eigen::VectorXd &next_velocity;
  AccelerationSolverResult &result;

  const std::vector<pinocchio::SE3> &at(int k) {
    const std::size_t u = static_cast<std::size_t>(k);
    if (!work.path[u].empty()) return work.path[u];
    const Eigen::VectorXd qk = pinocchio::integrate(
        model, work.q, (static_cast<double>(k) / kPoints) * work.dt * next_velocity);
    pinocchio::forwardKinematics(model, *work.scratch, qk);
    ++result.collision_validation_kinematics_updates;
    ++result.collision_validation_samples;
    work.path[u].resize(work.objects.size());
    for (std::size_t i = 0; i < work.objects.size(); ++i)
      work.path[u][i] = work.scratch->oMi[work.objects[i].joint] * work.objects[i].placement;
    ++result.collision_validation_geometry_updates;
    return work.path[u];
  }

  double exact(const Pair &pair, int k) {
    const std::vector<pinocchio::SE3> &placements = at(k);
    ++result.native_collision_pair_evaluations;
    ++result.collision_validation_exact_queries;
    ++(k == 0 ? result.collision_validation_initial_exact_queries
              : result.collision_validation_sample_exact_queries);
    return query_exact(work.objects[pair.a], placements[pair.a], work.objects[pair.b],
                       placements[pair.b])
        .distance;
  }

  // Lower bound over the whole step: the distance (or bound) at the start
  // less both objects' travel; a pair never queried may also take the
  // spheres' sweep when they are far at both ends.
  double conservative_bound(const Pair &pair, double start, double floor, bool queried) {
    const double travel = work.step_travel[pair.a] + work.step_travel[pair.b];
    if (queried) return start - travel;
    const double sphere_end = (work.end_centers[pair.a] - work.end_centers[pair.b]).norm() -
                              work.objects[pair.a].sphere_radius -
                              work.objects[pair.b].sphere_radius;
    if (sphere_end >= floor && start >= floor)
      return std::max(start - travel, 0.5 * (start + sphere_end - travel));
    return start - travel;
  }

  // Lower bound over the path piece [k0, k1] with exact distances d0 and d1
  // at its ends, the piece halved while that bound stays below the floor;
  // a piece of one grid step below it leaves the pair uncertified.
  double lowest_on(const Pair &pair, int k0, int k1, double d0, double d1, double floor,
                   bool &certified) {
    ++result.native_collision_path_visited_nodes;
    const CollisionObjectShape &a = work.objects[pair.a];
    const CollisionObjectShape &b = work.objects[pair.b];
    const std::vector<pinocchio::SE3> &m0 = at(k0);
    const std::vector<pinocchio::SE3> &m1 = at(k1);
    const double travel = motion_bound(m0[pair.a], m1[pair.a], a.sphere_center, a.sphere_radius) +
                          motion_bound(m0[pair.b], m1[pair.b], b.sphere_center, b.sphere_radius);
    const double bound = std::min({d0, d1, 0.5 * (d0 + d1 - travel)});
    if (bound >= floor) {
      ++result.native_collision_certified_intervals;
      return bound;
    }
    if (k1 - k0 == 1) {
      certified = false;
      return bound;
    }
    const int mid = (k0 + k1) / 2;
    const double dm = exact(pair, mid);
    const double first = lowest_on(pair, k0, mid, d0, dm, floor, certified);
    return std::min(first, lowest_on(pair, mid, k1, dm, d1, floor, certified));
  }

  // Pair p's check, with its diagnostics when it was queried at the start.
  bool check_pair(std::size_t p, const NativeCollisionWork::Evaluated *found) {
    const Pair &pair = work.pairs[p];
    ++result.collision_validation_pairs_checked;
    if (found == nullptr && !work.looked[p]) {
      // The gate cleared the pair on its spheres, which lie more than m
      // apart: with both objects' travel over the step they still do, and its
      // conservative check certifies it.
      if (clears(work.centers[pair.a] - work.centers[pair.b],
                 work.objects[pair.a].sphere_radius + work.objects[pair.b].sphere_radius +
                     pair.min_distance + work.step_travel[pair.a] + work.step_travel[pair.b])) {
        ++result.collision_validation_conservative_checks;
        ++result.collision_validation_conservative_certified_pairs;
        ++result.native_collision_certified_intervals;
        ++result.native_collision_path_visited_nodes;
        return true;
      }
      work.start_bound[p] = sphere_start_bound(work, p);
      work.spheres_only[p] = 1;
    }
    // A pair not queried was passed over on a lower bound of its distance.
    double start = found != nullptr ? found->exact.distance : work.start_bound[p];
    double floor = std::min(pair.min_distance, start) - kFloorBand;
    ++result.collision_validation_conservative_checks;
    PairStepCheck check;
    check.lowest = check.endpoint = conservative_bound(pair, start, floor, found != nullptr);
    if (found == nullptr && check.lowest < floor && work.spheres_only[p]) {
      // The spheres cleared the pair by more than its minimum distance; its
      // last query may bound it higher still.
      start = queried_bound(work, p, start);
      floor = std::min(pair.min_distance, start) - kFloorBand;
      check.lowest = check.endpoint = conservative_bound(pair, start, floor, false);
    }
    if (check.lowest >= floor) {
      ++result.collision_validation_conservative_certified_pairs;
      ++result.native_collision_certified_intervals;
      ++result.native_collision_path_visited_nodes;
    } else {
      const double d0 = found != nullptr ? found->exact.distance : exact(pair, 0);
      check.endpoint = exact(pair, kPoints);
      check.lowest = lowest_on(pair, 0, kPoints, d0, check.endpoint, floor, check.certified);
    }
    if (found != nullptr)
      result.native_collision_diagnostics.push_back(pair_diagnostics(work, p, *found, check));
    return check.certified;
  }
};

}  // namespace

void report_collision(const SolveState &state, const Eigen::VectorXd &next_velocity,
                      NativeCollisionHandle &handle, AccelerationSolverResult &result) {
  if (!handle) return;
  NativeCollisionWork &work = *handle;
  result.native_collision_constraint_applied = true;
  result.native_collision_pair_evaluations += work.exact_queries;
  if (next_velocity.size() == 0) return;
  if (!work.scratch) work.scratch = std::make_unique<pinocchio::Data>(state.model);
  work.path.resize(StepCheck::kPoints + 1);
  for (std::vector<pinocchio::SE3> &placements : work.path) placements.clear();
  work.path[0] = work.placements;
  StepCheck check{work, state.model, next_velocity, result};
  work.by_pair.assign(work.pairs.size(), nullptr);
  for (const auto &found : work.evaluated) work.by_pair[found.pair] = &found;
  result.native_collision_diagnostics.reserve(result.native_collision_diagnostics.size() +
                                              work.evaluated.size());
  result.collision_validation_allowed_pairs += work.pairs.size();
  // Each object's motion over the whole step, shared by its pairs.
  const std::vector<pinocchio::SE3> &end = check.at(StepCheck::kPoints);
  work.step_travel.resize(work.objects.size());
  work.end_centers.resize(work.objects.size());
  for (std::size_t i = 0; i < work.objects.size(); ++i) {
    work.step_travel[i] = motion_bound(work.placements[i], end[i], work.objects[i].sphere_center,
                                       work.objects[i].sphere_radius);
    work.end_centers[i] = end[i].act(work.objects[i].sphere_center);
  }
  bool all_certified = true;
  for (std::size_t p = 0; p < work.pairs.size(); ++p)
    all_certified = check.check_pair(p, work.by_pair[p]) && all_certified;
  result.collision_endpoint_validated = true;
  result.collision_step_certified = all_certified;
}

}  // namespace kivarno::acceleration
