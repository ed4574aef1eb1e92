// Collision avoidance, the distances of a pass: the objects placed at the
// kinematic state, each candidate pair's lower bound (spheres, certificate),
// the pairs ranked by it, and exact queries only where the bounds cannot
// show that a pair needs no row; then the override latches and the
// non-worsening floors.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <functional>
#include <vector>

#include <pinocchio/multibody/data.hpp>

#include "core/kinematics/collision_workspace.hpp"

namespace kivarno {

namespace collision {

// The joints at the kinematic state in data, and every object's sphere
// centre there; the objects are placed as they are needed.
void place_objects(CollisionWorkspace &ws, const pinocchio::Data &data) {
  const std::size_t n = ws.objects.size();
  ws.joints.assign(data.oMi.begin(), data.oMi.end());
  ws.placements.resize(n);
  ws.placed.assign(n, 0);
  ws.start_centers.resize(n);
  for (std::size_t i = 0; i < n; ++i)
    ws.start_centers[i] = ws.joints[ws.objects[i].joint].act(ws.joint_centers[i]);
}

// sphere_bound of a pair at the placements, from the objects' centres.
double start_sphere_bound(const CollisionWorkspace &ws, const CollisionPairState &pair) {
  return (ws.start_centers[pair.a] - ws.start_centers[pair.b]).norm() -
         ws.objects[pair.a].sphere_radius - ws.objects[pair.b].sphere_radius;
}

void take_exact(CollisionPairState &pair, const ExactDistance &exact, const CollisionWorkspace &ws,
                bool keep_points) {
  pair.evaluated = pair.exact = true;
  pair.distance = exact.distance;
  pair.point_a = exact.point_a;
  pair.point_b = exact.point_b;
  pair.normal = exact.normal;
  pair.has_points = true;
  PairCertificate &certificate = pair.certificate;
  const pinocchio::SE3 &ja = ws.joints[ws.objects[pair.a].joint];
  const pinocchio::SE3 &jb = ws.joints[ws.objects[pair.b].joint];
  certificate.valid = true;
  certificate.distance = exact.distance;
  certificate.joint_a = ja;
  certificate.joint_b = jb;
  certificate.has_points = keep_points;
  if (keep_points) {
    certificate.witness_a = ja.actInv(exact.point_a);
    certificate.witness_b = jb.actInv(exact.point_b);
    certificate.normal_a = ja.rotation().transpose() * exact.normal;
  }
}

ExactDistance query_pair(const CollisionWorkspace &ws, CollisionPairState &pair,
                         const pinocchio::SE3 &ma, const pinocchio::SE3 &mb) {
  const CollisionObjectShape &a = ws.objects[pair.a];
  const CollisionObjectShape &b = ws.objects[pair.b];
  // Only two hulls keep a simplex that can prove the next answer; other
  // shapes take a cold query run to convergence, whose answer no start can
  // move, so that every row's distance is the pair's own.
  if (a.hull != nullptr && b.hull != nullptr) return query_exact(a, ma, b, mb, pair.start);
  return query_converged(a, ma, b, mb);
}

ExactDistance query_at_start(const CollisionWorkspace &ws, CollisionPairState &pair) {
  return query_pair(ws, pair, ws.placement(pair.a), ws.placement(pair.b));
}

// The certificate's bound, with its points carried along with the bodies
// (each object's motion as its joint's, with its sphere in the joint frame).
double certificate_bound(const CollisionPairState &pair, const CollisionWorkspace &ws) {
  const PairCertificate &certificate = pair.certificate;
  const CollisionObjectShape &a = ws.objects[pair.a];
  const CollisionObjectShape &b = ws.objects[pair.b];
  return certificate.distance -
         motion_bound(certificate.joint_a, ws.joints[a.joint], ws.joint_centers[pair.a],
                      a.sphere_radius) -
         motion_bound(certificate.joint_b, ws.joints[b.joint], ws.joint_centers[pair.b],
                      b.sphere_radius);
}

namespace {

// A pair's override of the minimum distance (it has one), as the stall
// handler scales it.
double override_distance(const CollisionPairState &pair, const CollisionSettings &settings,
                         const PassSettings &pass) {
  return settings.pair_overrides[static_cast<std::size_t>(pair.override_index)].min_distance *
         pass.override_scale;
}

double pair_min_distance(const CollisionPairState &pair, const CollisionSettings &settings,
                         const PassSettings &pass) {
  return pair.override_index >= 0 && pair.override_latched ? override_distance(pair, settings, pass)
                                                           : pass.global_min_distance;
}

// Growth of a first-order motion bound over a finite step: a joint's lever
// arm to a point lengthens by at most the point's own travel, so a travel
// bound v t grows to v (e^(w t) - 1) / w with w the summed spin of the
// joints that move the point (Gronwall).
double lever_growth(double spin_times_dt) {
  return spin_times_dt > 1e-12 ? std::expm1(spin_times_dt) / spin_times_dt : 1.0;
}

// Bound on how far a step of length dt inside the joint speeds can close the
// gap of a pair: dq_i moves a point p of a body it carries at v_i + w_i x p
// (column i of the world Jacobian), and the lever arms grow as the step
// goes (lever_growth). Indices that carry both objects move the pair
// rigidly; they are counted as turning a segment no longer than the
// spheres' span.
double pair_closing_travel(const CollisionWorkspace &ws, const BoxSpeeds &box,
                           const CollisionPairState &pair, double dt) {
  const CollisionObjectShape &a = ws.objects[pair.a];
  const CollisionObjectShape &b = ws.objects[pair.b];
  if (!std::isfinite(a.sphere_radius) || !std::isfinite(b.sphere_radius)) return kInfinity;
  const double span = (ws.start_centers[pair.a] - ws.start_centers[pair.b]).norm() +
                      a.sphere_radius + b.sphere_radius;
  const std::vector<char> &moves_a = ws.moved_by[pair.a];
  const std::vector<char> &moves_b = ws.moved_by[pair.b];
  double shared = 0.0, speed_a = 0.0, speed_b = 0.0, spin_a = 0.0, spin_b = 0.0;
  for (Eigen::Index i = 0; i < box.column_spin.size(); ++i) {
    const std::size_t u = static_cast<std::size_t>(i);
    if (moves_a[u] && moves_b[u]) {
      shared += box.column_spin[i] * span;
    } else if (moves_a[u]) {
      speed_a += box.object_speed(static_cast<Eigen::Index>(pair.a), i);
      spin_a += box.column_spin[i];
    } else if (moves_b[u]) {
      speed_b += box.object_speed(static_cast<Eigen::Index>(pair.b), i);
      spin_b += box.column_spin[i];
    }
  }
  const double travel = shared * dt + speed_a * dt * lever_growth(spin_a * dt) +
                        speed_b * dt * lever_growth(spin_b * dt);
  return std::isnan(travel) ? kInfinity : travel;
}

// The per-object speed bounds of the step's joint box at the kinematic
// state in data (world joint Jacobians).
void prepare_closing_speeds(BoxSpeeds &box, const CollisionWorkspace &ws,
                            const pinocchio::Data &data) {
  const Eigen::Index nv = box.joint_speed.size();
  box.column_spin.resize(nv);
  box.object_speed.setZero(static_cast<Eigen::Index>(ws.objects.size()), nv);
  for (Eigen::Index i = 0; i < nv; ++i)
    box.column_spin[i] = box.joint_speed[i] * data.J.col(i).tail<3>().norm();
  for (std::size_t o = 0; o < ws.objects.size(); ++o) {
    const CollisionObjectShape &object = ws.objects[o];
    const Eigen::Vector3d &center = ws.start_centers[o];
    for (Eigen::Index i = 0; i < nv; ++i) {
      if (!ws.moved_by[o][static_cast<std::size_t>(i)]) continue;
      const auto v = data.J.col(i).head<3>();
      const auto w = data.J.col(i).tail<3>();
      box.object_speed(static_cast<Eigen::Index>(o), i) =
          box.joint_speed[i] * ((v + w.cross(center)).norm() + w.norm() * object.sphere_radius);
    }
  }
  box.ready = true;
}

}  // namespace

bool gating_on(const CollisionSettings &settings) {
  return settings.proximity_gating_enabled && settings.activation_multiplier > 0.0;
}

// A row is owed to a pair whatever max_constraints says: penetrating,
// inside its minimum distance with the non-worsening floor on, or resting
// against its minimum after the check at a step's end had to give it one.
// Without that last, two pairs nearly as near as each other (two fingers
// against one face) take turns at a budget of one row: each step moves the
// pair without a row in, and the next pushes it back out.
bool owed_row(const CollisionPairState &pair, const PassSettings &pass) {
  return pair.distance < 0.0 || (pass.floor_enabled && pair.distance < pair.min_distance) ||
         (pair.step_row && pair.distance - pair.min_distance <= pass.deadband + kContactBand);
}

// Whether an evaluated pair may hold a row: owed one, or within the gating
// margin.
bool row_eligible(const CollisionPairState &pair, const CollisionSettings &settings,
                  const PassSettings &pass) {
  return owed_row(pair, pass) || !gating_on(settings) ||
         pair.distance <= settings.activation_multiplier * pair.min_distance;
}

namespace {

// Each pair's minimum, activation threshold and lower bound (spheres, then
// its certificate); the pairs these bounds cannot cull go to ws.ranked,
// keyed by their bound less their minimum, so that the pass can take them
// nearest first: what is known of the nearer pairs rules out the farther
// ones and a budget spends itself where it matters.
void list_candidates(CollisionWorkspace &ws, const CollisionSettings &settings,
                     const PassSettings &pass, bool full_scan) {
  const bool gating = gating_on(settings);
  const bool cache = settings.pair_cache_enabled;
  const double band = pass.deadband + settings.pair_cache_candidate_distance_margin;
  ws.ranked.clear();
  for (std::size_t i = 0; i < ws.pairs.size(); ++i) {
    CollisionPairState &pair = ws.pairs[i];
    pair.min_distance = pair_min_distance(pair, settings, pass);
    // Only the broadphase and the cache cull by the threshold.
    if (pass.broadphase || cache)
      pair.threshold = gating ? std::max(pair.min_distance + band,
                                         settings.activation_multiplier * pair.min_distance)
                              : pair.min_distance + band;
    pair.evaluated = pair.exact = pair.has_points = false;
    pair.lower_bound = start_sphere_bound(ws, pair);
    if (pass.broadphase && pair.lower_bound >= pair.threshold) {
      ++ws.sphere_culled;
      continue;
    }
    // Without the cache a certificate still bounds the pair (it is exact
    // and carried with the bodies); with it, only retained pairs between
    // full scans may be culled by one.
    if (pair.certificate.valid && (!cache || !full_scan)) {
      const double bound = certificate_bound(pair, ws);
      pair.lower_bound = std::max(pair.lower_bound, bound);
      if (cache && pair.retained && bound >= pair.threshold) {
        ++ws.bound_culled;
        continue;
      }
    }
    ws.ranked.push_back({pair.lower_bound - pair.min_distance, i});
  }
}

// Whether a pair known by its lower bound, with `nearer` row-eligible pairs
// nearer than it, needs no row: beyond the gating margin; or max_constraints
// exact pairs are nearer; or a nearer pair holds a row and the joint box
// keeps this one beyond m + w through the step, so its row could never bind.
bool needs_no_row(CollisionWorkspace &ws, const CollisionSettings &settings,
                  const PassSettings &pass, const CollisionPairState &pair, std::size_t nearer,
                  const pinocchio::Data &data) {
  if ((gating_on(settings) &&
       pair.lower_bound > settings.activation_multiplier * pair.min_distance) ||
      nearer >= static_cast<std::size_t>(settings.max_constraints))
    return true;
  if (nearer == 0 || !ws.box.known) return false;
  if (!ws.box.ready) prepare_closing_speeds(ws.box, ws, data);
  return pair.lower_bound - pair.min_distance - pass.deadband >=
         pair_closing_travel(ws, ws.box, pair, pass.dt);
}

// A pair left without a query must not be one a row is owed to beyond the
// budget (penetrating, at its floor) nor one whose pending override may
// latch on its exact distance (and change its minimum).
bool may_go_unqueried(const CollisionPairState &pair, const PassSettings &pass) {
  const double bound = pair.lower_bound;
  return bound >= 0.0 && (!pass.floor_enabled || bound >= pair.min_distance) && !pair.step_row &&
         (pair.override_index < 0 || pair.override_latched);
}

// Distance and points of a listed pair: exact; or, once the budget is spent,
// its certificate's (the last exact distance less the motion since, the
// witness points carried with the bodies) when that keeps the pair beyond
// m + w, so that its row only limits the approach (a pair it cannot clear
// is queried whatever the budget).
void evaluate_pair(CollisionWorkspace &ws, const PassSettings &pass, CollisionPairState &pair,
                   bool may_skip, Clock::time_point start) {
  const PairCertificate &certificate = pair.certificate;
  if (ws.budget_exhausted && may_skip && certificate.valid && certificate.has_points) {
    const double certified = certificate_bound(pair, ws);
    if (certified >= pair.min_distance + pass.deadband) {
      const pinocchio::SE3 &ja = ws.joints[ws.objects[pair.a].joint];
      pair.evaluated = pair.has_points = true;
      pair.distance = certified;
      pair.point_a = ja.act(certificate.witness_a);
      pair.point_b = ws.joints[ws.objects[pair.b].joint].act(certificate.witness_b);
      pair.normal = ja.rotation() * certificate.normal_a;
      ++ws.bound_culled;
      return;
    }
  }
  take_exact(pair, query_at_start(ws, pair), ws, true);
  ++ws.exact_queries;
  if (pass.budget_us > 0 && !ws.budget_exhausted &&
      std::chrono::duration<double, std::micro>(Clock::now() - start).count() > pass.budget_us)
    ws.budget_exhausted = true;
}

// The listed pairs nearest first: each is evaluated unless its bound shows
// it needs no row. Once max_constraints row-eligible pairs are known nearer
// than the next, every pair that may go without a query is culled and every
// other one is queried, whatever the order: the rest are taken as they lie.
void evaluate_candidates(CollisionWorkspace &ws, const CollisionSettings &settings,
                         const PassSettings &pass, const pinocchio::Data &data) {
  // Gaps d - m of evaluated, row-eligible pairs not yet known to be nearer
  // than the pair at hand (a min-heap), and how many are.
  ws.heap.clear();
  std::size_t nearer = 0;
  const auto by_gap = std::greater<double>();
  const Clock::time_point start = Clock::now();
  const auto visit = [&](std::size_t i) {
    CollisionPairState &pair = ws.pairs[i];
    const double m = pair.min_distance;
    const double bound = pair.lower_bound;
    while (!ws.heap.empty() && ws.heap.front() < bound - m) {
      std::pop_heap(ws.heap.begin(), ws.heap.end(), by_gap);
      ws.heap.pop_back();
      ++nearer;
    }
    const bool may_skip = may_go_unqueried(pair, pass);
    if (may_skip && needs_no_row(ws, settings, pass, pair, nearer, data)) {
      ++ws.bound_culled;
      return;
    }
    evaluate_pair(ws, pass, pair, may_skip, start);
    if (row_eligible(pair, settings, pass)) {
      ws.heap.push_back(pair.distance - m);
      std::push_heap(ws.heap.begin(), ws.heap.end(), by_gap);
    }
  };
  const std::size_t budget = static_cast<std::size_t>(settings.max_constraints);
  RankQueue queue(ws.ranked);
  while (!queue.empty() && nearer < budget) visit(queue.pop().index);
  for (auto rest = queue.rest_begin(); rest != queue.rest_end(); ++rest) {
    if (may_go_unqueried(ws.pairs[rest->index], pass))
      ++ws.bound_culled;
    else
      visit(rest->index);
  }
}

// After a full scan, of the pairs it queried exactly only the
// max_cached_candidates nearest keep certificates to cull by until the next
// one; the pairs it did not query keep theirs.
void retain_nearest(CollisionWorkspace &ws, const CollisionSettings &settings) {
  ws.scanned = true;
  std::vector<std::size_t> &nearest = ws.selected;  // scratch, rebuilt by write_rows
  nearest.clear();
  for (std::size_t i = 0; i < ws.pairs.size(); ++i) {
    ws.pairs[i].retained = !ws.pairs[i].exact;
    if (ws.pairs[i].exact) nearest.push_back(i);
  }
  const std::size_t keep = static_cast<std::size_t>(settings.pair_cache_max_candidates);
  if (nearest.size() > keep) {
    std::nth_element(
        nearest.begin(), nearest.begin() + static_cast<std::ptrdiff_t>(keep), nearest.end(),
        [&](std::size_t x, std::size_t y) { return ws.pairs[x].distance < ws.pairs[y].distance; });
    nearest.resize(keep);
  }
  for (const std::size_t i : nearest) ws.pairs[i].retained = true;
}

// A pending override latches once its pair is at or beyond it; a pair inside
// its minimum with the non-worsening floor on ratchets its floor up to the
// best distance since it came inside.
void settle_overrides_and_floors(CollisionWorkspace &ws, const CollisionSettings &settings,
                                 const PassSettings &pass) {
  for (CollisionPairState &pair : ws.pairs) {
    if (pair.override_index >= 0 && !pair.override_latched &&
        start_distance(pair) >= override_distance(pair, settings, pass)) {
      pair.override_latched = true;
      pair.min_distance = override_distance(pair, settings, pass);
    }
    const bool inside = pass.floor_enabled && pair.evaluated && pair.distance < pair.min_distance;
    if (inside)
      pair.floor = std::min(pair.floor_active ? std::max(pair.floor, pair.distance) : pair.distance,
                            pair.min_distance);
    pair.floor_active = inside;
  }
}

}  // namespace

// Exact queries where the bounds cannot rule a pair out (see the header's
// culling and budget), then the override latches and the floors.
void query_pairs(CollisionWorkspace &ws, const CollisionSettings &settings,
                 const PassSettings &pass, const pinocchio::Data &data) {
  const bool full_scan = !settings.pair_cache_enabled || !ws.scanned ||
                         ws.solves_since_full_scan >= settings.pair_cache_full_refresh_interval;
  list_candidates(ws, settings, pass, full_scan);
  ws.box.ready = false;
  evaluate_candidates(ws, settings, pass, data);
  // Without the cache nothing reads what a scan retains (turning the cache
  // on starts with a full scan).
  if (full_scan && settings.pair_cache_enabled) retain_nearest(ws, settings);
  ws.solves_since_full_scan = full_scan ? 1 : ws.solves_since_full_scan + 1;
  // With the floor off no pair has one (turning it off drops them all), and
  // without overrides none is pending.
  if (pass.floor_enabled || !settings.pair_overrides.empty())
    settle_overrides_and_floors(ws, settings, pass);
}
}  // namespace collision

}  // namespace kivarno
