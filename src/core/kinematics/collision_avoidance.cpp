// Collision avoidance of the kinematics solver: configuration, the pair
// queries on coal, the collision rows of the velocity solve (and of
// build_rows), the checks at a step's end, the post-step check and the debug
// read-out. The header states the behaviour; this file says how.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <exception>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <pinocchio/algorithm/jacobian.hpp>
#include <pinocchio/algorithm/joint-configuration.hpp>
#include <pinocchio/algorithm/kinematics.hpp>
#include <pinocchio/multibody/data.hpp>
#include <pinocchio/multibody/geometry.hpp>
#include <pinocchio/multibody/model.hpp>

#include "core/kinematics/step_dt.hpp"
#include "core/shared/collision_queries.hpp"
#include "core/kinematics/velocity_step.hpp"
#include "core_interface/collision_avoidance.hpp"
#include "core_interface/kinematics_solver_recovery_state.hpp"
#include "core_interface/robot_model.hpp"
#include "core_interface/solver_result.hpp"

namespace kivarno {

namespace {

using Clock = std::chrono::steady_clock;
using NamePairs = std::vector<std::pair<std::string, std::string>>;

constexpr double kInfinity = std::numeric_limits<double>::infinity();
// A pair this close to its minimum distance (beyond the deadband) counts as
// resting against it for the stall handler.
constexpr double kContactBand = 1e-3;
// How far a pair may end short of its row's promise after a velocity step
// (metres). A pair resting against its minimum that a step takes 0.1 mm
// short is pushed back out by the next step's row, and with two pairs
// taking turns (two fingers against one face) the arm vibrates.
constexpr double kStepSlack = 1e-5;
// Halvings of a step whose rows stay short after their tightenings.
constexpr int kStepHalvings = 6;

}  // namespace

// The last exact query of a pair: its distance holds, lowered by the motion
// of both objects since, as a lower bound at any later configuration.
struct PairCertificate {
  bool valid = false;
  bool has_points = false;
  double distance = 0.0;
  pinocchio::SE3 placement_a = pinocchio::SE3::Identity();
  pinocchio::SE3 placement_b = pinocchio::SE3::Identity();
  // Witness points in their objects' frames, the normal in a's frame.
  Eigen::Vector3d witness_a = Eigen::Vector3d::Zero();
  Eigen::Vector3d witness_b = Eigen::Vector3d::Zero();
  Eigen::Vector3d normal_a = Eigen::Vector3d::UnitX();
};

struct CollisionPairState {
  std::size_t a = 0;
  std::size_t b = 0;
  int override_index = -1;
  bool override_latched = false;
  PairCertificate certificate;
  bool retained = true;  // may keep its certificate between full scans
  // Non-worsening ratchet: the best distance since the pair came inside.
  bool floor_active = false;
  double floor = 0.0;
  // The check at a step's end gave it a row of its own (it was taken short
  // without one); it keeps one while it rests against its minimum.
  bool step_row = false;

  // --- This pass ---
  double min_distance = 0.0;
  double threshold = 0.0;
  double lower_bound = -kInfinity;
  bool evaluated = false;  // distance and points known (exact or certified)
  bool exact = false;
  double distance = 0.0;
  bool has_points = false;
  Eigen::Vector3d point_a = Eigen::Vector3d::Zero();
  Eigen::Vector3d point_b = Eigen::Vector3d::Zero();
  Eigen::Vector3d normal = Eigen::Vector3d::UnitX();  // from a to b
  Eigen::Index row = -1;                              // its collision row after the solve, if any
};

struct CollisionWorkspace {
  const pinocchio::GeometryModel *geometry_model = nullptr;
  std::vector<CollisionObjectShape> objects;
  // Per object, which velocity indices move it (its joint's support).
  std::vector<std::vector<char>> moved_by;
  // The model's pair list the candidates were built from.
  std::vector<std::pair<std::size_t, std::size_t>> model_pairs;
  bool candidates_dirty = true;
  std::vector<CollisionPairState> pairs;

  bool scanned = false;
  int solves_since_full_scan = 0;

  // --- Work buffers of one pass ---
  std::vector<pinocchio::SE3> placements;  // per object, world
  std::vector<std::size_t> order;
  std::vector<std::size_t> selected;
  Eigen::Matrix<double, 6, Eigen::Dynamic> jacobian_a;
  Eigen::Matrix<double, 6, Eigen::Dynamic> jacobian_b;
  Eigen::MatrixXd rows;
  Eigen::VectorXd lower;
  Eigen::VectorXd upper;
  Eigen::Index row_count = 0;
  // The step's bound on |dq_i| (from its joint box), when it has one, and
  // from it per object and velocity index the bound on how fast dq_i can
  // move a point of the object (object_speed), and how fast it can turn
  // any segment, per metre (column_spin).
  bool speed_known = false;
  Eigen::VectorXd joint_speed;
  Eigen::MatrixXd object_speed;
  Eigen::VectorXd column_spin;
  std::vector<double> heap;  // distances to beat, for the row budget
  std::vector<pinocchio::SE3> next_placements;
  // Per object, its sphere's centre at the placements and at the step's end
  // (world) and its turn over the step, R_end R_start^T, which the bounds of
  // every pair it takes part in share.
  std::vector<Eigen::Vector3d> start_centers;
  std::vector<Eigen::Vector3d> end_centers;
  std::vector<Eigen::Matrix3d> turns;
  // Where the rows sit in the step's constraint rows, and the step's end
  // configuration for the post-step check.
  Eigen::Index row_offset = 0;
  std::vector<Eigen::Index> row_slots;  // per row, its index in the solve's rows
  Eigen::VectorXd motion;
  Eigen::VectorXd next_q;
  Eigen::VectorXd cut;  // a row taken at the step's end

  // --- Outcome of the last rows ---
  bool rows_built = false;
  bool at_contact = false;
  std::size_t pairs_considered = 0;
  std::size_t exact_queries = 0;
  std::size_t bound_culled = 0;
  std::size_t sphere_culled = 0;
  bool budget_exhausted = false;
  double check_time_ms = 0.0;  // the check at the step's end
};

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

}  // namespace

namespace {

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
    const auto &model_pairs = geometry->collisionPairs;
    bool same = model_pairs.size() == ws.model_pairs.size();
    for (std::size_t i = 0; same && i < model_pairs.size(); ++i)
      same = model_pairs[i].first == ws.model_pairs[i].first &&
             model_pairs[i].second == ws.model_pairs[i].second;
    if (!same) {
      ws.model_pairs.clear();
      for (const auto &pair : model_pairs) ws.model_pairs.emplace_back(pair.first, pair.second);
      ws.candidates_dirty = true;
    }
  }
  return ws;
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
  ws.candidates_dirty = false;
}

// World placement of every object, and of its sphere's centre, at the
// kinematic state in data.
void place_objects(CollisionWorkspace &ws, const pinocchio::Data &data) {
  ws.placements.resize(ws.objects.size());
  ws.start_centers.resize(ws.objects.size());
  for (std::size_t i = 0; i < ws.objects.size(); ++i) {
    ws.placements[i] = data.oMi[ws.objects[i].joint] * ws.objects[i].placement;
    ws.start_centers[i] = ws.placements[i].act(ws.objects[i].sphere_center);
  }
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
  const pinocchio::SE3 &ma = ws.placements[pair.a];
  const pinocchio::SE3 &mb = ws.placements[pair.b];
  certificate.valid = true;
  certificate.distance = exact.distance;
  certificate.placement_a = ma;
  certificate.placement_b = mb;
  certificate.has_points = keep_points;
  if (keep_points) {
    certificate.witness_a = ma.actInv(exact.point_a);
    certificate.witness_b = mb.actInv(exact.point_b);
    certificate.normal_a = ma.rotation().transpose() * exact.normal;
  }
}

// The exact distance of a pair at the pass's placements.
ExactDistance query_at_start(const CollisionWorkspace &ws, const CollisionPairState &pair) {
  return query_exact(ws.objects[pair.a], ws.placements[pair.a], ws.objects[pair.b],
                     ws.placements[pair.b]);
}

// What the pass knows of a pair's distance: exact (or certified) once
// evaluated, else a lower bound.
double start_distance(const CollisionPairState &pair) {
  return pair.evaluated ? pair.distance : pair.lower_bound;
}

// The certificate's bound, with its points carried along with the bodies.
double certificate_bound(const CollisionPairState &pair, const CollisionWorkspace &ws) {
  const PairCertificate &certificate = pair.certificate;
  const CollisionObjectShape &a = ws.objects[pair.a];
  const CollisionObjectShape &b = ws.objects[pair.b];
  return certificate.distance -
         motion_bound(certificate.placement_a, ws.placements[pair.a], a.sphere_center,
                      a.sphere_radius) -
         motion_bound(certificate.placement_b, ws.placements[pair.b], b.sphere_center,
                      b.sphere_radius);
}

}  // namespace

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

// --- The pair pass behind the rows -------------------------------------------

namespace {

// What one pass reads of the solver's settings.
struct PassSettings {
  double global_min_distance = 0.0;
  double override_scale = 1.0;  // stall relaxation of the overrides
  double deadband = 0.0;
  double recovery_scale = 0.2;
  double separation_speed = 0.15;
  bool floor_enabled = false;
  double structural_floor = 0.005;
  bool broadphase = false;
  int budget_us = 0;
  double dt = 0.01;
};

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
double pair_closing_travel(const CollisionWorkspace &ws, const CollisionPairState &pair,
                           double dt) {
  const CollisionObjectShape &a = ws.objects[pair.a];
  const CollisionObjectShape &b = ws.objects[pair.b];
  if (!std::isfinite(a.sphere_radius) || !std::isfinite(b.sphere_radius)) return kInfinity;
  const double span = (ws.start_centers[pair.a] - ws.start_centers[pair.b]).norm() +
                      a.sphere_radius + b.sphere_radius;
  const std::vector<char> &moves_a = ws.moved_by[pair.a];
  const std::vector<char> &moves_b = ws.moved_by[pair.b];
  double shared = 0.0, speed_a = 0.0, speed_b = 0.0, spin_a = 0.0, spin_b = 0.0;
  for (Eigen::Index i = 0; i < ws.column_spin.size(); ++i) {
    const std::size_t u = static_cast<std::size_t>(i);
    if (moves_a[u] && moves_b[u]) {
      shared += ws.column_spin[i] * span;
    } else if (moves_a[u]) {
      speed_a += ws.object_speed(static_cast<Eigen::Index>(pair.a), i);
      spin_a += ws.column_spin[i];
    } else if (moves_b[u]) {
      speed_b += ws.object_speed(static_cast<Eigen::Index>(pair.b), i);
      spin_b += ws.column_spin[i];
    }
  }
  const double travel = shared * dt + speed_a * dt * lever_growth(spin_a * dt) +
                        speed_b * dt * lever_growth(spin_b * dt);
  return std::isnan(travel) ? kInfinity : travel;
}

// The per-object speed bounds of the step's joint box at the kinematic
// state in data (world joint Jacobians).
void prepare_closing_speeds(CollisionWorkspace &ws, const pinocchio::Data &data) {
  const Eigen::Index nv = ws.joint_speed.size();
  ws.column_spin.resize(nv);
  ws.object_speed.setZero(static_cast<Eigen::Index>(ws.objects.size()), nv);
  for (Eigen::Index i = 0; i < nv; ++i)
    ws.column_spin[i] = ws.joint_speed[i] * data.J.col(i).tail<3>().norm();
  for (std::size_t o = 0; o < ws.objects.size(); ++o) {
    const CollisionObjectShape &object = ws.objects[o];
    const Eigen::Vector3d &center = ws.start_centers[o];
    for (Eigen::Index i = 0; i < nv; ++i) {
      if (!ws.moved_by[o][static_cast<std::size_t>(i)]) continue;
      const auto v = data.J.col(i).head<3>();
      const auto w = data.J.col(i).tail<3>();
      ws.object_speed(static_cast<Eigen::Index>(o), i) =
          ws.joint_speed[i] * ((v + w.cross(center)).norm() + w.norm() * object.sphere_radius);
    }
  }
}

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

// Each pair's minimum, activation threshold and lower bound (spheres, then
// its certificate); the pairs these bounds cannot cull go to ws.order,
// nearest first against their minimum, so that what is known of the nearer
// pairs rules out the farther ones and a budget spends itself where it
// matters.
void list_candidates(CollisionWorkspace &ws, const CollisionSettings &settings,
                     const PassSettings &pass, bool full_scan) {
  const bool gating = gating_on(settings);
  const bool cache = settings.pair_cache_enabled;
  const double band = pass.deadband + settings.pair_cache_candidate_distance_margin;
  ws.order.clear();
  for (std::size_t i = 0; i < ws.pairs.size(); ++i) {
    CollisionPairState &pair = ws.pairs[i];
    pair.min_distance = pair_min_distance(pair, settings, pass);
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
    ws.order.push_back(i);
  }
  std::stable_sort(ws.order.begin(), ws.order.end(), [&](std::size_t x, std::size_t y) {
    return ws.pairs[x].lower_bound - ws.pairs[x].min_distance <
           ws.pairs[y].lower_bound - ws.pairs[y].min_distance;
  });
}

// Whether a pair known by its lower bound, with `nearer` row-eligible pairs
// nearer than it, needs no row: beyond the gating margin; or max_constraints
// exact pairs are nearer; or a nearer pair holds a row and the joint box
// keeps this one beyond m + w through the step, so its row could never bind.
bool needs_no_row(const CollisionWorkspace &ws, const CollisionSettings &settings,
                  const PassSettings &pass, const CollisionPairState &pair, std::size_t nearer) {
  return (gating_on(settings) &&
          pair.lower_bound > settings.activation_multiplier * pair.min_distance) ||
         nearer >= static_cast<std::size_t>(settings.max_constraints) ||
         (nearer > 0 && ws.speed_known &&
          pair.lower_bound - pair.min_distance - pass.deadband >=
              pair_closing_travel(ws, pair, pass.dt));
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
      const pinocchio::SE3 &ma = ws.placements[pair.a];
      pair.evaluated = pair.has_points = true;
      pair.distance = certified;
      pair.point_a = ma.act(certificate.witness_a);
      pair.point_b = ws.placements[pair.b].act(certificate.witness_b);
      pair.normal = ma.rotation() * certificate.normal_a;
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

// The listed pairs in order: each is evaluated unless its bound shows it
// needs no row.
void evaluate_candidates(CollisionWorkspace &ws, const CollisionSettings &settings,
                         const PassSettings &pass) {
  // Gaps d - m of evaluated, row-eligible pairs not yet known to be nearer
  // than the pair at hand (a min-heap), and how many are.
  ws.heap.clear();
  std::size_t nearer = 0;
  const auto by_gap = std::greater<double>();
  const Clock::time_point start = Clock::now();
  for (const std::size_t i : ws.order) {
    CollisionPairState &pair = ws.pairs[i];
    const double m = pair.min_distance;
    const double bound = pair.lower_bound;
    while (!ws.heap.empty() && ws.heap.front() < bound - m) {
      std::pop_heap(ws.heap.begin(), ws.heap.end(), by_gap);
      ws.heap.pop_back();
      ++nearer;
    }
    // A pair left without a query must not be one a row is owed to beyond
    // the budget (penetrating, at its floor) nor one whose pending override
    // may latch on its exact distance (and change its minimum).
    const bool may_skip = bound >= 0.0 && (!pass.floor_enabled || bound >= m) && !pair.step_row &&
                          (pair.override_index < 0 || pair.override_latched);
    if (may_skip && needs_no_row(ws, settings, pass, pair, nearer)) {
      ++ws.bound_culled;
      continue;
    }
    evaluate_pair(ws, pass, pair, may_skip, start);
    if (row_eligible(pair, settings, pass)) {
      ws.heap.push_back(pair.distance - m);
      std::push_heap(ws.heap.begin(), ws.heap.end(), by_gap);
    }
  }
}

// After a full scan, of the pairs it queried exactly only the
// max_cached_candidates nearest keep certificates to cull by until the next
// one; the pairs it did not query keep theirs.
void retain_nearest(CollisionWorkspace &ws, const CollisionSettings &settings) {
  ws.scanned = true;
  std::vector<std::size_t> &nearest = ws.selected;  // scratch, rebuilt by build_rows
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

// Exact queries where the bounds cannot rule a pair out (see the header's
// culling and budget), then the override latches and the floors.
void query_pairs(CollisionWorkspace &ws, const CollisionSettings &settings,
                 const PassSettings &pass) {
  const bool full_scan = !settings.pair_cache_enabled || !ws.scanned ||
                         ws.solves_since_full_scan >= settings.pair_cache_full_refresh_interval;
  list_candidates(ws, settings, pass, full_scan);
  evaluate_candidates(ws, settings, pass);
  if (full_scan) retain_nearest(ws, settings);
  ws.solves_since_full_scan = full_scan ? 1 : ws.solves_since_full_scan + 1;
  settle_overrides_and_floors(ws, settings, pass);
}

// Lower bound on the distance rate of one selected pair (header table).
double distance_rate_bound(const CollisionPairState &pair, const PassSettings &pass) {
  const double d = pair.distance;
  const double m = pair.min_distance;
  const double w = pass.deadband;
  if (d >= m + w) return -(d - m - w) / pass.dt;
  if (d >= m) return 0.0;
  double bound;
  if (pass.floor_enabled) {
    const double target = std::min(m, std::max(pair.floor, pass.structural_floor));
    bound = std::max(0.0, (target - d) / pass.dt);
  } else {
    bound = pass.recovery_scale * (m - d) / pass.dt;
  }
  if (d >= 0.0) bound = std::min(bound, pass.separation_speed);
  return bound;
}

// The distance rate of a pair along `normal` (from a to b) at its witness
// points, all in the world at the configuration of `data`, into `row`.
template <typename Row>
void write_distance_rate(CollisionWorkspace &ws, const CollisionPairState &pair,
                         const Eigen::Vector3d &point_a, const Eigen::Vector3d &point_b,
                         const Eigen::Vector3d &normal, const pinocchio::Model &model,
                         const pinocchio::Data &data, Row &&row) {
  const pinocchio::JointIndex ja = ws.objects[pair.a].joint;
  const pinocchio::JointIndex jb = ws.objects[pair.b].joint;
  // Velocity of a witness point p on joint j: v_o + w x (p - o); along n
  // that is [n; (p - o) x n]^T [v_o; w].
  Eigen::Matrix<double, 6, 1> wa, wb;
  wa.head<3>() = normal;
  wa.tail<3>() = (point_a - data.oMi[ja].translation()).cross(normal);
  wb.head<3>() = normal;
  wb.tail<3>() = (point_b - data.oMi[jb].translation()).cross(normal);
  ws.jacobian_a.setZero();
  ws.jacobian_b.setZero();
  if (ja != 0)
    pinocchio::getJointJacobian(model, data, ja, pinocchio::LOCAL_WORLD_ALIGNED, ws.jacobian_a);
  if (jb != 0)
    pinocchio::getJointJacobian(model, data, jb, pinocchio::LOCAL_WORLD_ALIGNED, ws.jacobian_b);
  row.noalias() = wb.transpose() * ws.jacobian_b;
  row.noalias() -= wa.transpose() * ws.jacobian_a;
}

// Row r of ws.rows: the distance rate of the pair along its normal.
void write_pair_row(CollisionWorkspace &ws, const CollisionPairState &pair,
                    const pinocchio::Model &model, const pinocchio::Data &data, Eigen::Index r) {
  write_distance_rate(ws, pair, pair.point_a, pair.point_b, pair.normal, model, data,
                      ws.rows.row(r));
}

// Picks the rows and writes them into ws.rows / lower / upper.
void write_rows(CollisionWorkspace &ws, const CollisionSettings &settings, const PassSettings &pass,
                const pinocchio::Model &model, const pinocchio::Data &data) {
  std::vector<std::size_t> &candidates = ws.order;
  candidates.clear();
  for (std::size_t i = 0; i < ws.pairs.size(); ++i) {
    CollisionPairState &pair = ws.pairs[i];
    if (pair.step_row) pair.step_row = pair.evaluated && owed_row(pair, pass);
    if (pair.evaluated && row_eligible(pair, settings, pass)) candidates.push_back(i);
  }
  std::stable_sort(candidates.begin(), candidates.end(), [&](std::size_t x, std::size_t y) {
    return ws.pairs[x].distance - ws.pairs[x].min_distance <
           ws.pairs[y].distance - ws.pairs[y].min_distance;
  });
  ws.selected.clear();
  const std::size_t budget = static_cast<std::size_t>(settings.max_constraints);
  for (const std::size_t i : candidates)
    if (ws.selected.size() < budget || owed_row(ws.pairs[i], pass)) ws.selected.push_back(i);
  if (!settings.nearest_points_all_pairs) {
    for (CollisionPairState &pair : ws.pairs) pair.certificate.has_points = false;
    for (const std::size_t i : ws.selected) ws.pairs[i].certificate.has_points = true;
  }

  const Eigen::Index nv = model.nv;
  const Eigen::Index k = static_cast<Eigen::Index>(ws.selected.size());
  if (ws.rows.rows() < k || ws.rows.cols() != nv) ws.rows.resize(std::max(k, ws.rows.rows()), nv);
  if (ws.lower.size() < k) {
    ws.lower.resize(k);
    ws.upper.resize(k);
  }
  ws.jacobian_a.resize(6, nv);
  ws.jacobian_b.resize(6, nv);
  for (Eigen::Index r = 0; r < k; ++r) {
    const CollisionPairState &pair = ws.pairs[ws.selected[static_cast<std::size_t>(r)]];
    write_pair_row(ws, pair, model, data, r);
    ws.lower[r] = std::max(distance_rate_bound(pair, pass), -kOpenBound);
    ws.upper[r] = kOpenBound;
    if (pair.distance - pair.min_distance <= pass.deadband + kContactBand) ws.at_contact = true;
  }
  ws.row_count = k;
  ws.rows_built = true;
}

// Validated, normalised configuration; throws for a wrong length or NaN.
Eigen::VectorXd checked_configuration(const RobotModel &robot, const Eigen::VectorXd &q) {
  if (q.size() != robot.nq())
    throw std::invalid_argument("current_q must have size nq (" + std::to_string(robot.nq()) +
                                "), got " + std::to_string(q.size()));
  if (!q.allFinite()) throw std::invalid_argument("current_q must contain only finite values");
  return robot.normalize(q);
}

}  // namespace

void CollisionAvoidance::compute_rows(const RobotModel &robot, const pinocchio::Data &data,
                                      double step_dt, const StallHandlerState &stall) {
  CollisionSettings &settings = settings_;
  CollisionWorkspace &ws = workspace_of(settings, robot);
  ws.rows_built = false;
  ws.row_count = 0;
  if (!settings.configured) return;
  PassSettings pass;
  pass.global_min_distance =
      stall.enabled ? stall.current_min_distance : settings.min_distance;
  pass.override_scale = stall.enabled && stall.nominal_min_distance > 0.0
                            ? stall.current_min_distance / stall.nominal_min_distance
                            : 1.0;
  pass.deadband = repulsion_deadband_;
  pass.recovery_scale = recovery_scale_;
  pass.separation_speed = max_separation_speed_;
  pass.floor_enabled = non_worsening_floor_enabled_;
  pass.structural_floor = structural_floor_;
  pass.broadphase = sphere_broadphase_enabled_;
  pass.budget_us = settings.refinement_time_budget_us;
  pass.dt = step_dt;
  if (ws.candidates_dirty) rebuild_candidates(ws, robot, settings);
  place_objects(ws, data);
  if (ws.speed_known) prepare_closing_speeds(ws, data);
  ws.pairs_considered = ws.pairs.size();
  ws.exact_queries = ws.bound_culled = ws.sphere_culled = 0;
  ws.budget_exhausted = false;
  ws.check_time_ms = 0.0;
  ws.at_contact = false;
  query_pairs(ws, settings, pass);
  write_rows(ws, settings, pass, robot.pinocchio_model(), data);
}

void CollisionAvoidance::append_rows(VelocityStep &step, const RobotModel &robot,
                                     const StallHandlerState &stall) {
  if (settings_.workspace) settings_.workspace->rows_built = false;
  if (!settings_.configured) return;
  if (!usable_step_dt(step.dt)) {
    step.fail(SolverStatus::INVALID_INPUT, "dt must be finite and positive for collision rows");
    return;
  }
  // The joint box bounds how far the step can move each body: a pair it
  // keeps clear needs no row (the solution is clamped to the box).
  CollisionWorkspace &box_ws = workspace_of(settings_, robot);
  box_ws.speed_known = step.limits_applied;
  if (box_ws.speed_known)
    box_ws.joint_speed = step.box_lower.cwiseAbs().cwiseMax(step.box_upper.cwiseAbs());
  compute_rows(robot, robot.pinocchio_data(), step.dt, stall);
  box_ws.speed_known = false;
  CollisionWorkspace &ws = *settings_.workspace;
  ws.row_offset = step.rows.count;
  // The solve stacks the joint box (nv rows) above the constraint rows.
  ws.row_slots.clear();
  for (Eigen::Index r = 0; r < ws.row_count; ++r)
    ws.row_slots.push_back(step.nv + ws.row_offset + r);
  if (ws.row_count > 0)
    step.rows.append_rows(ws.rows.topRows(ws.row_count), ws.lower.head(ws.row_count),
                          ws.upper.head(ws.row_count));
}

namespace {

// Object placements at the end of the step q + dq dt, into ws.next_placements.
void place_step_end(CollisionWorkspace &ws, const pinocchio::Model &model, pinocchio::Data &scratch,
                    const Eigen::VectorXd &q, const Eigen::VectorXd &dq, double dt) {
  ws.motion.noalias() = dq * dt;
  ws.next_q.resize(model.nq);
  pinocchio::integrate(model, q, ws.motion, ws.next_q);
  pinocchio::forwardKinematics(model, scratch, ws.next_q);
  const std::size_t n = ws.objects.size();
  ws.next_placements.resize(n);
  ws.end_centers.resize(n);
  ws.turns.resize(n);
  for (std::size_t i = 0; i < n; ++i) {
    const CollisionObjectShape &object = ws.objects[i];
    ws.next_placements[i] = scratch.oMi[object.joint] * object.placement;
    ws.end_centers[i] = ws.next_placements[i].act(object.sphere_center);
    ws.turns[i].noalias() =
        ws.next_placements[i].rotation() * ws.placements[i].rotation().transpose();
  }
}

// Whether a lower bound on a pair's distance at the step's end
// (ws.next_placements) reaches `needed`, from `known`, one at its start: the
// spheres at the end, else `known` less how far the step moves b's points
// relative to a (motion_bound of a^-1 b from start to end, written with the
// objects' own centres and turns: with the pairs' relative placements the
// check at a Panda step's end took 46k instructions, now 13k).
bool step_end_bound_reaches(const CollisionWorkspace &ws, const CollisionPairState &pair,
                            double known, double needed) {
  const double radius_b = ws.objects[pair.b].sphere_radius;
  const double spheres = (ws.end_centers[pair.a] - ws.end_centers[pair.b]).norm() -
                         ws.objects[pair.a].sphere_radius - radius_b;
  if (spheres >= needed) return true;
  if (!std::isfinite(radius_b)) return false;
  const Eigen::Matrix3d &turn_a = ws.turns[pair.a];
  // b's centre seen from a: R_a1^T (c_b1 - p_a1) against R_a0^T (c_b0 - p_a0).
  const Eigen::Vector3d shift =
      (ws.end_centers[pair.b] - ws.next_placements[pair.a].translation()) -
      turn_a * (ws.start_centers[pair.b] - ws.placements[pair.a].translation());
  // trace((R_a0^T R_b0)^T R_a1^T R_b1) = trace(turn_a^T turn_b).
  const double trace = turn_a.cwiseProduct(ws.turns[pair.b]).sum();
  return known - shift.norm() - radius_b * std::sqrt(std::max(0.0, 3.0 - trace)) >= needed;
}

// Exact distance of a pair at ws.next_placements, with its witness points
// there, counted with the solve's queries.
ExactDistance query_at_step_end(CollisionWorkspace &ws, const CollisionPairState &pair) {
  ++ws.exact_queries;
  return query_exact(ws.objects[pair.a], ws.next_placements[pair.a], ws.objects[pair.b],
                     ws.next_placements[pair.b]);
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

// One more row of the solve: `row` (in joints) taken to its metric, open
// above. Returns its index among the solve's rows.
template <typename Row>
Eigen::Index append_solve_row(SolveBuffers &solve, const Row &row, double lower) {
  const Eigen::Index slot = solve.C.rows();
  solve.C.conservativeResize(slot + 1, Eigen::NoChange);
  solve.lower.conservativeResize(slot + 1);
  solve.upper.conservativeResize(slot + 1);
  solve.C.row(slot).noalias() = row * solve.metric.asDiagonal();
  solve.lower[slot] = lower;
  solve.upper[slot] = kOpenBound;
  return slot;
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
  ws.row_slots.push_back(append_solve_row(step.solve, ws.rows.row(r), ws.lower[r]));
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
void append_step_end_cut(CollisionWorkspace &ws, VelocityStep &step,
                         const CollisionPairState &pair, const ExactDistance &end, double goal,
                         const Eigen::VectorXd &dq, const pinocchio::Model &model,
                         const pinocchio::Data &data) {
  const pinocchio::SE3 &a0 = ws.placements[pair.a];
  const pinocchio::SE3 &a1 = ws.next_placements[pair.a];
  const pinocchio::SE3 &b0 = ws.placements[pair.b];
  const pinocchio::SE3 &b1 = ws.next_placements[pair.b];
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
  // Only the pairs that the bounds at the step's end cannot keep at their
  // goal get an exact query there.
  place_step_end(ws, robot.pinocchio_model(), scratch, robot.get_current_configuration(), dq,
                 dt);
  double worst = 0.0;
  for (CollisionPairState &pair : ws.pairs) {
    // A row promises its own bound; a pair left without one was taken to
    // stay beyond its minimum.
    const bool has_row = pair.row >= 0;
    const double known = start_distance(pair);
    const double goal = end_goal(
        pair, known, has_row ? pair.distance + ws.lower[pair.row] * dt : pair.min_distance);
    if (step_end_bound_reaches(ws, pair, known, goal - kStepSlack)) continue;
    const ExactDistance end = query_at_step_end(ws, pair);
    const double shortfall = goal - end.distance;
    if (shortfall <= kStepSlack) continue;
    worst = std::max(worst, shortfall);
    if (!has_row) {
      append_pair_row(ws, step, pair, robot.pinocchio_model(), robot.pinocchio_data(),
                      repulsion_deadband_);
      continue;
    }
    append_step_end_cut(ws, step, pair, end, goal, dq, robot.pinocchio_model(),
                        robot.pinocchio_data());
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
    place_step_end(ws, robot.pinocchio_model(), scratch, robot.get_current_configuration(),
                   step.dq, step.dt);
    bool clear = true;
    for (const CollisionPairState &pair : ws.pairs) {
      const bool has_row = pair.row >= 0;
      const double known = start_distance(pair);
      const double goal = end_goal(pair, known, has_row ? known : pair.min_distance);
      if (step_end_bound_reaches(ws, pair, known, goal - kStepSlack)) continue;
      if (query_at_step_end(ws, pair).distance < goal - kStepSlack) {
        clear = false;
        break;
      }
    }
    if (clear) return scale;
  }
  return 0.0;
}

namespace {

CollisionDebugInfo report_of(const CollisionWorkspace &ws,
                                               const CollisionPairState &pair) {
  CollisionDebugInfo info;
  info.object_a = ws.objects[pair.a].name;
  info.object_b = ws.objects[pair.b].name;
  info.point_a_world = pair.point_a;
  info.point_b_world = pair.point_b;
  info.distance = pair.distance;
  return info;
}

}  // namespace

CollisionRows CollisionAvoidance::build_rows(const RobotModel &robot, pinocchio::Data &scratch,
                                            const Eigen::VectorXd &q, double step_dt,
                                            const StallHandlerState &stall) {
  if (!usable_step_dt(step_dt)) throw std::invalid_argument("dt must be finite and positive");
  CollisionRows out;
  const Eigen::Index nv = robot.nv();
  out.C.resize(0, nv);
  if (!settings_.configured) return out;
  const pinocchio::Data *data = &robot.pinocchio_data();
  if (q.size() != 0) {
    const Eigen::VectorXd configuration = checked_configuration(robot, q);
    pinocchio::computeJointJacobians(robot.pinocchio_model(), scratch, configuration);
    data = &scratch;
  }
  compute_rows(robot, *data, step_dt, stall);
  CollisionWorkspace &ws = *settings_.workspace;
  out.C = ws.rows.topRows(ws.row_count);
  out.lower = ws.lower.head(ws.row_count);
  out.upper = ws.upper.head(ws.row_count);
  for (const std::size_t i : ws.selected) out.pairs.push_back(report_of(ws, ws.pairs[i]));
  out.pairs_considered = ws.pairs_considered;
  out.exact_distance_queries = ws.exact_queries;
  out.bound_culled_pairs = ws.bound_culled;
  out.sphere_culled_pairs = ws.sphere_culled;
  out.budget_exhausted = ws.budget_exhausted;
  // These rows are not a velocity solve's: its debug read-out stays as it was.
  ws.rows_built = false;
  return out;
}

void CollisionAvoidance::report_counters(VelocitySolverResult &result) const {
  const CollisionWorkspace *ws = settings_.workspace.get();
  if (ws == nullptr || !ws->rows_built) return;
  result.collision_pairs_considered = ws->pairs_considered;
  result.collision_exact_distance_queries = ws->exact_queries;
  result.collision_bound_culled_pairs = ws->bound_culled;
  result.collision_sphere_culled_pairs = ws->sphere_culled;
  result.collision_budget_exhausted = ws->budget_exhausted;
  result.collision_constraint_time_ms += ws->check_time_ms;
}

bool CollisionAvoidance::rows_at_contact() const {
  const CollisionWorkspace *ws = settings_.workspace.get();
  return ws != nullptr && ws->rows_built && ws->at_contact;
}

void CollisionAvoidance::record_debug() {
  last_debug_.reset();
  last_debug_list_.clear();
  CollisionWorkspace *ws = settings_.workspace.get();
  if (ws == nullptr || !ws->rows_built) return;
  for (const std::size_t i : ws->selected) {
    last_debug_list_.push_back(report_of(*ws, ws->pairs[i]));
    if (!last_debug_ ||
        last_debug_list_.back().distance < last_debug_->distance)
      last_debug_ = last_debug_list_.back();
  }
  ws->rows_built = false;
}

// --- Evaluations and the post-step check --------------------------------------

namespace {

// The state the evaluations read: the model's own for an empty q, else the
// scratch data moved to q (placements only).
const pinocchio::Data &placements_at(const RobotModel &robot, pinocchio::Data &scratch,
                                     const Eigen::VectorXd &q) {
  if (q.size() == 0) return robot.pinocchio_data();
  const Eigen::VectorXd configuration = checked_configuration(robot, q);
  pinocchio::forwardKinematics(robot.pinocchio_model(), scratch, configuration);
  return scratch;
}

// Every candidate pair queried exactly; the certificates stay untouched.
std::optional<std::pair<std::size_t, ExactDistance>> closest_pair(CollisionWorkspace &ws) {
  std::optional<std::pair<std::size_t, ExactDistance>> best;
  for (std::size_t i = 0; i < ws.pairs.size(); ++i) {
    const CollisionPairState &pair = ws.pairs[i];
    ExactDistance exact = query_at_start(ws, pair);
    if (!best || exact.distance < best->second.distance) best.emplace(i, std::move(exact));
  }
  return best;
}

}  // namespace

std::optional<CollisionDebugInfo> CollisionAvoidance::evaluate_debug(
    const RobotModel &robot, pinocchio::Data &scratch, const Eigen::VectorXd &current_q) {
  const pinocchio::Data &data = placements_at(robot, scratch, current_q);
  if (!robot.has_collision_geometry()) return std::nullopt;
  CollisionWorkspace &ws = workspace_of(settings_, robot);
  if (ws.candidates_dirty) rebuild_candidates(ws, robot, settings_);
  place_objects(ws, data);
  const auto best = closest_pair(ws);
  if (!best) return std::nullopt;
  CollisionPairState pair = ws.pairs[best->first];
  pair.distance = best->second.distance;
  pair.point_a = best->second.point_a;
  pair.point_b = best->second.point_b;
  return report_of(ws, pair);
}

std::optional<double> CollisionAvoidance::evaluate_min_distance(const RobotModel &robot,
                                                                pinocchio::Data &scratch,
                                                                const Eigen::VectorXd &current_q) {
  const pinocchio::Data &data = placements_at(robot, scratch, current_q);
  if (!robot.has_collision_geometry()) return std::nullopt;
  CollisionWorkspace &ws = workspace_of(settings_, robot);
  if (ws.candidates_dirty) rebuild_candidates(ws, robot, settings_);
  place_objects(ws, data);
  const auto best = closest_pair(ws);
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
  ws.order.clear();
  for (std::size_t i = 0; i < ws.pairs.size(); ++i) {
    CollisionPairState &pair = ws.pairs[i];
    pair.lower_bound = start_sphere_bound(ws, pair);
    if (pair.certificate.valid)
      pair.lower_bound = std::max(pair.lower_bound, certificate_bound(pair, ws));
    ws.order.push_back(i);
  }
  std::stable_sort(ws.order.begin(), ws.order.end(), [&](std::size_t x, std::size_t y) {
    return ws.pairs[x].lower_bound < ws.pairs[y].lower_bound;
  });
  double smallest = kInfinity;
  for (const std::size_t i : ws.order) {
    CollisionPairState &pair = ws.pairs[i];
    if (pair.lower_bound >= smallest) {
      if (pair.certificate.valid) ++post_step_counters_.motion_bound_culled_pairs;
      continue;
    }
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
