// Collision avoidance of the kinematics solver, its set-up: the settings and
// presets, the robot model's objects with the joints that move them, and the
// candidate pairs with their overrides. The header states the behaviour;
// collision_workspace.hpp lists the files of the later steps.

#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <pinocchio/multibody/geometry.hpp>
#include <pinocchio/multibody/model.hpp>

#include "core/kinematics/collision_workspace.hpp"
#include "core_interface/collision_avoidance.hpp"
#include "core_interface/robot_model.hpp"

namespace kivarno {

using namespace collision;

void CollisionWorkspaceDeleter::operator()(CollisionWorkspace *workspace) const {
  delete workspace;
}

namespace {

bool answers_to(const CollisionObjectShape &object, const std::string &name) {
  return object.name == name || object.link == name;
}

bool pair_matches(const CollisionObjectShape &a, const CollisionObjectShape &b,
                  const std::string &first, const std::string &second) {
  return (answers_to(a, first) && answers_to(b, second)) ||
         (answers_to(a, second) && answers_to(b, first));
}

void require_finite_non_negative(double value, const char *what) {
  if (!std::isfinite(value) || value < 0.0)
    throw std::invalid_argument(std::string(what) + " must be finite and non-negative");
}

// Names that are neither a collision geometry nor a link throw.
void check_pair_names(const RobotModel &robot, const NamePairs &pairs, const char *what) {
  const pinocchio::GeometryModel *geometry = robot.collision_model();
  for (const auto &[first, second] : pairs) {
    for (const std::string *name : {&first, &second}) {
      const bool known =
          (geometry != nullptr && geometry->existGeometryName(*name)) || robot.has_frame(*name);
      if (!known)
        throw std::invalid_argument(robot.collision_geometry_error(
            std::string(what) + " names neither a link nor a collision geometry: '" + *name + "'"));
    }
  }
}

// The model's pairs that the settings keep, as geometry object indices:
// without a configured constraint every pair; objects on one rigid body
// (same joint) never move relative to each other and are left out.
std::vector<std::pair<std::size_t, std::size_t>> candidate_pairs(
    const RobotModel &robot, const CollisionSettings &settings) {
  std::vector<std::pair<std::size_t, std::size_t>> out;
  const pinocchio::GeometryModel *geometry = robot.collision_model();
  if (geometry == nullptr) return out;
  const pinocchio::Model &model = robot.pinocchio_model();
  const auto &objects = geometry->geometryObjects;
  const auto answers = [&](const pinocchio::GeometryObject &object, const std::string &name) {
    return object.name == name || model.frames[object.parentFrame].name == name;
  };
  const auto matches = [&](const pinocchio::GeometryObject &a, const pinocchio::GeometryObject &b,
                           const NamePairs &list) {
    return std::any_of(list.begin(), list.end(), [&](const auto &entry) {
      return (answers(a, entry.first) && answers(b, entry.second)) ||
             (answers(a, entry.second) && answers(b, entry.first));
    });
  };
  for (const pinocchio::CollisionPair &pair : geometry->collisionPairs) {
    const pinocchio::GeometryObject &a = objects[pair.first];
    const pinocchio::GeometryObject &b = objects[pair.second];
    if (a.parentJoint == b.parentJoint || !a.geometry || !b.geometry) continue;
    if (settings.configured) {
      if (!settings.include_pairs.empty() && !matches(a, b, settings.include_pairs)) continue;
      if (matches(a, b, settings.exclude_pairs)) continue;
    }
    out.emplace_back(pair.first, pair.second);
  }
  return out;
}

bool turns_about_its_origin(const std::string &kind) {
  return kind.rfind("JointModelR", 0) == 0 || kind.rfind("JointModelSpherical", 0) == 0;
}

// Upper bound on the distance between the origins of joints j and k in any
// configuration: a joint that turns about its origin keeps it at its
// placement's offset from its parent's, so the tree path between them bounds
// it. A joint that moves its origin (a slide, a free flyer) leaves it
// unbounded: a slide's limits may change after this is worked out.
double origin_path(const pinocchio::Model &model, pinocchio::JointIndex j,
                   pinocchio::JointIndex k) {
  double length = 0.0;
  while (j != k) {  // a parent's index is below its child's
    pinocchio::JointIndex &deeper = j > k ? j : k;
    if (!turns_about_its_origin(model.joints[deeper].shortname())) return kInfinity;
    length += model.jointPlacements[deeper].translation().norm();
    deeper = model.parents[deeper];
  }
  return length;
}

// How fast a one-axis `joint` can move a point of `object` relative to a
// body it does not move the same way, per unit of its velocity: a revolute
// joint turns it about the joint's origin at most as fast as the point lies
// from it, a prismatic one slides it at its own rate; +inf for other joints.
double lever_of(const pinocchio::Model &model, const CollisionWorkspace &ws,
                pinocchio::JointIndex joint, std::size_t object) {
  const auto &model_joint = model.joints[joint];
  const std::string kind = model_joint.shortname();
  if (model_joint.nv() != 1) return kInfinity;
  if (kind.rfind("JointModelP", 0) == 0) return 1.0;
  if (kind.rfind("JointModelR", 0) != 0) return kInfinity;
  return origin_path(model, joint, ws.objects[object].joint) + ws.joint_centers[object].norm() +
         ws.objects[object].sphere_radius;
}

// How many joints own each velocity index: one, unless a joint shares
// another's (then neither's lever speaks for the index alone).
std::vector<int> owners_of_indices(const pinocchio::Model &model) {
  std::vector<int> owners(static_cast<std::size_t>(model.nv), 0);
  for (pinocchio::JointIndex joint = 1; joint < static_cast<pinocchio::JointIndex>(model.njoints);
       ++joint)
    for (int k = 0; k < model.joints[joint].nv(); ++k)
      ++owners[static_cast<std::size_t>(model.joints[joint].idx_v() + k)];
  return owners;
}

// The levers of every candidate pair. The joints that move both objects
// move them rigidly; each other one moves b relative to a (in a's frame) at
// most at its lever on b, or a relative to b at its lever on a: the frame
// with the smaller levers is kept.
void compute_levers(CollisionWorkspace &ws, const pinocchio::Model &model) {
  const Eigen::Index nv = model.nv;
  ws.levers.setZero(nv, static_cast<Eigen::Index>(ws.pairs.size()));
  ws.lever_max.setZero(nv);
  Eigen::VectorXd on_a(nv), on_b(nv);
  const std::vector<int> owners = owners_of_indices(model);
  for (std::size_t p = 0; p < ws.pairs.size(); ++p) {
    CollisionPairState &pair = ws.pairs[p];
    on_a.setZero();
    on_b.setZero();
    for (pinocchio::JointIndex joint = 1; joint < static_cast<pinocchio::JointIndex>(model.njoints);
         ++joint) {
      for (int k = 0; k < model.joints[joint].nv(); ++k) {
        const Eigen::Index i = model.joints[joint].idx_v() + k;
        const std::size_t u = static_cast<std::size_t>(i);
        if (ws.moved_by[pair.a][u] == ws.moved_by[pair.b][u]) continue;
        const bool alone = owners[u] == 1;
        on_a[i] = alone ? lever_of(model, ws, joint, pair.a) : kInfinity;
        on_b[i] = alone ? lever_of(model, ws, joint, pair.b) : kInfinity;
      }
    }
    const double sum_a = on_a.sum(), sum_b = on_b.sum();
    pair.levered = std::isfinite(std::min(sum_a, sum_b));
    if (!pair.levered) continue;
    const Eigen::Index column = static_cast<Eigen::Index>(p);
    ws.levers.col(column) = sum_b <= sum_a ? on_b : on_a;
    ws.lever_max = ws.lever_max.cwiseMax(ws.levers.col(column));
  }
}

}  // namespace

namespace collision {

CollisionWorkspace &workspace_of(CollisionSettings &settings, const RobotModel &robot) {
  if (!settings.workspace) settings.workspace.reset(new CollisionWorkspace());
  CollisionWorkspace &ws = *settings.workspace;
  const pinocchio::GeometryModel *geometry = robot.collision_model();
  if (ws.geometry_model != geometry) {
    ws = CollisionWorkspace();
    ws.geometry_model = geometry;
    if (geometry != nullptr) {
      const pinocchio::Model &model = robot.pinocchio_model();
      for (const pinocchio::GeometryObject &object : geometry->geometryObjects) {
        ws.objects.push_back(make_object_shape(model, object));
        ws.joint_centers.push_back(object.placement.act(ws.objects.back().sphere_center));
        std::vector<char> moved(static_cast<std::size_t>(model.nv), 0);
        for (const pinocchio::JointIndex joint : model.supports[object.parentJoint]) {
          if (joint == 0) continue;
          for (int i = 0; i < model.joints[joint].nv(); ++i)
            moved[static_cast<std::size_t>(model.joints[joint].idx_v() + i)] = 1;
        }
        ws.moved_by.push_back(std::move(moved));
      }
    }
  }
  // The model's pair list may change (apply_collision_exclusions).
  if (geometry != nullptr) {
    // Compared as bytes, in order (the pair's own operator== takes either
    // order): every solve reads this, pair by pair it cost 0.9k instructions.
    const auto &model_pairs = geometry->collisionPairs;
    const bool same = model_pairs.size() == ws.model_pairs.size() &&
                      (model_pairs.empty() ||
                       std::memcmp(model_pairs.data(), ws.model_pairs.data(),
                                   model_pairs.size() * sizeof(pinocchio::CollisionPair)) == 0);
    if (!same) {
      ws.model_pairs.assign(model_pairs.begin(), model_pairs.end());
      ws.candidates_dirty = true;
    }
  }
  return ws;
}

void rebuild_candidates(CollisionWorkspace &ws, const RobotModel &robot,
                        const CollisionSettings &settings) {
  ws.pairs.clear();
  ws.scanned = false;
  ws.solves_since_full_scan = 0;
  for (const auto &[ia, ib] : candidate_pairs(robot, settings)) {
    CollisionPairState state;
    state.a = ia;
    state.b = ib;
    for (std::size_t k = 0; k < settings.pair_overrides.size(); ++k) {
      const CollisionPairOverride &entry = settings.pair_overrides[k];
      if (pair_matches(ws.objects[ia], ws.objects[ib], entry.link_a, entry.link_b))
        state.override_index = static_cast<int>(k);
    }
    if (state.override_index >= 0)
      state.override_latched =
          !settings.pair_overrides[static_cast<std::size_t>(state.override_index)]
               .activate_when_clear;
    ws.pairs.push_back(std::move(state));
  }
  compute_levers(ws, robot.pinocchio_model());
  ws.candidates_dirty = false;
}

}  // namespace collision

// --- Configuration ----------------------------------------------------------

void CollisionAvoidance::configure(const RobotModel &robot, double min_distance,
                                   const NamePairs &include_pairs, const NamePairs &exclude_pairs,
                                   bool nearest_points_all_pairs, int max_constraints) {
  require_finite_non_negative(min_distance, "collision min_distance");
  if (max_constraints < 1) throw std::invalid_argument("max_constraints must be at least 1");
  if (!robot.has_collision_geometry())
    throw std::invalid_argument(
        robot.collision_geometry_error("the robot model has no collision geometry"));
  check_pair_names(robot, include_pairs, "include_pairs");
  check_pair_names(robot, exclude_pairs, "exclude_pairs");
  CollisionSettings &settings = settings_;
  settings.configured = true;
  settings.min_distance = min_distance;
  settings.include_pairs = include_pairs;
  settings.exclude_pairs = exclude_pairs;
  settings.nearest_points_all_pairs = nearest_points_all_pairs;
  settings.max_constraints = max_constraints;
  workspace_of(settings, robot).candidates_dirty = true;
  invalidate_certificates();
}

void CollisionAvoidance::keep_a_row_per_pair(const RobotModel &robot) {
  CollisionWorkspace &ws = workspace_of(settings_, robot);
  rebuild_candidates(ws, robot, settings_);
  settings_.max_constraints = static_cast<int>(std::max<std::size_t>(1, ws.pairs.size()));
}

bool CollisionAvoidance::set_min_distance(double min_distance) {
  if (!settings_.configured) return false;
  require_finite_non_negative(min_distance, "collision min_distance");
  settings_.min_distance = min_distance;
  return true;
}

double CollisionAvoidance::activation_margin() const {
  const CollisionSettings &settings = settings_;
  // Only a margin in force counts: gating on, a positive multiplier and a
  // configured constraint.
  if (!settings.configured || !settings.proximity_gating_enabled ||
      !(settings.activation_multiplier > 0.0))
    return 0.0;
  return settings.activation_multiplier * settings.min_distance;
}

void CollisionAvoidance::clear() {
  CollisionSettings &settings = settings_;
  settings.configured = false;
  settings.min_distance = -1.0;
  settings.include_pairs.clear();
  settings.exclude_pairs.clear();
  settings.nearest_points_all_pairs = true;
  settings.max_constraints = 1;
  settings.pair_overrides.clear();
  if (settings.workspace) settings.workspace->candidates_dirty = true;
  last_debug_.reset();
  last_debug_list_.clear();
}

void CollisionAvoidance::set_pair_min_distance(const RobotModel &robot, const std::string &link_a,
                                               const std::string &link_b, double min_distance,
                                               bool activate_when_clear) {
  if (!settings_.configured)
    throw std::invalid_argument(
        "set_collision_pair_min_distance needs a collision constraint: call "
        "configure_collision_constraint() first");
  require_finite_non_negative(min_distance, "pair min_distance");
  check_pair_names(robot, {{link_a, link_b}}, "set_collision_pair_min_distance");
  auto &overrides = settings_.pair_overrides;
  overrides.erase(std::remove_if(overrides.begin(), overrides.end(),
                                 [&](const CollisionPairOverride &entry) {
                                   return (entry.link_a == link_a && entry.link_b == link_b) ||
                                          (entry.link_a == link_b && entry.link_b == link_a);
                                 }),
                  overrides.end());
  overrides.push_back(CollisionPairOverride{link_a, link_b, min_distance, activate_when_clear});
  workspace_of(settings_, robot).candidates_dirty = true;
}

void CollisionAvoidance::clear_pair_min_distance(const RobotModel &robot,
                                                 const std::string &link_a,
                                                 const std::string &link_b) {
  auto &overrides = settings_.pair_overrides;
  const auto old_size = overrides.size();
  overrides.erase(std::remove_if(overrides.begin(), overrides.end(),
                                 [&](const CollisionPairOverride &entry) {
                                   return (entry.link_a == link_a && entry.link_b == link_b) ||
                                          (entry.link_a == link_b && entry.link_b == link_a);
                                 }),
                  overrides.end());
  if (overrides.size() != old_size)
    workspace_of(settings_, robot).candidates_dirty = true;
}

std::vector<std::pair<std::string, double>> CollisionAvoidance::pair_min_distance_overrides()
    const {
  std::vector<std::pair<std::string, double>> out;
  for (const CollisionPairOverride &entry : settings_.pair_overrides)
    out.emplace_back(entry.link_a + "|" + entry.link_b, entry.min_distance);
  return out;
}

void CollisionAvoidance::enable_pair_cache(bool enable, int full_refresh_interval,
                                           double candidate_distance_margin,
                                           int max_cached_candidates) {
  if (full_refresh_interval < 1)
    throw std::invalid_argument("full_refresh_interval must be at least 1");
  require_finite_non_negative(candidate_distance_margin, "candidate_distance_margin");
  if (max_cached_candidates < 1)
    throw std::invalid_argument("max_cached_candidates must be at least 1");
  CollisionSettings &settings = settings_;
  settings.pair_cache_enabled = enable;
  settings.pair_cache_full_refresh_interval = full_refresh_interval;
  settings.pair_cache_candidate_distance_margin = candidate_distance_margin;
  settings.pair_cache_max_candidates = max_cached_candidates;
  if (settings.workspace) settings.workspace->scanned = false;
}

void CollisionAvoidance::set_tuning_mode(CollisionTuningMode mode) {
  switch (mode) {
    case CollisionTuningMode::PRECISE:
      enable_pair_cache(false, 20, 0.03, 128);
      enable_sphere_broadphase(false);
      set_refinement_time_budget_us(0);
      break;
    case CollisionTuningMode::BALANCED:
      enable_pair_cache(true, 10, 0.05, 128);
      enable_sphere_broadphase(true);
      set_refinement_time_budget_us(0);
      break;
    case CollisionTuningMode::SPEED:
      enable_pair_cache(true, 20, 0.03, 64);
      enable_sphere_broadphase(true);
      set_refinement_time_budget_us(200);
      break;
    default:
      throw std::invalid_argument("unknown collision tuning mode");
  }
  settings_.tuning_mode = mode;
}

std::vector<std::pair<std::string, std::string>> CollisionAvoidance::active_pairs(
    const RobotModel &robot) const {
  NamePairs out;
  if (!settings_.configured || robot.collision_model() == nullptr) return out;
  const auto &objects = robot.collision_model()->geometryObjects;
  for (const auto &[a, b] : candidate_pairs(robot, settings_))
    out.emplace_back(objects[a].name, objects[b].name);
  return out;
}

void CollisionAvoidance::invalidate_certificates() {
  if (!settings_.workspace) return;
  CollisionWorkspace &ws = *settings_.workspace;
  for (CollisionPairState &pair : ws.pairs) {
    pair.certificate.valid = false;
    pair.floor_active = false;
  }
  ws.scanned = false;
}

}  // namespace kivarno
