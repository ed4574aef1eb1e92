#pragma once

// The kinematics solver's collision avoidance: its settings, the collision
// rows of a velocity solve, the checks at a step's end and the evaluations
// (src/core/kinematics/collision_*.cpp, a file per step). The query
// machinery on coal (shapes, per-pair certificates, work buffers) lives
// behind CollisionWorkspace, defined in core/kinematics/collision_workspace
// .hpp so that no coal header reaches this one.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <Eigen/Core>
#include <pinocchio/multibody/fwd.hpp>

#include "core_interface/solver_enums.hpp"

namespace kivarno {

class RobotModel;
struct VelocityStep;
struct VelocitySolverResult;
struct StallHandlerState;

// Report on one pair of collision objects.
struct CollisionDebugInfo {
  std::string object_a;
  std::string object_b;
  Eigen::Vector3d point_a_world = Eigen::Vector3d::Zero();
  Eigen::Vector3d point_b_world = Eigen::Vector3d::Zero();
  double distance = 0.0;
};

// Collision rows at configuration q for a step of dt seconds, built by the
// same code and settings as the rows of a velocity solve (minimum distance
// and overrides, stall relaxation, floors, budget, gating, cache and
// broadphase); the entry for callers outside the velocity solve, such as
// the acceleration solver's velocity-level collision lift. Contract:
// - row i reads lower[i] <= C.row(i) dq <= upper[i] with dq in velocity
//   space (C has nv columns); C.row(i) dq is the rate of change of the
//   distance of pairs[i] in m/s, so a dq that meets every row keeps each
//   pair at or above its minimum distance after dt (to first order), or
//   moves it back towards it when it is inside;
// - pairs[i] reports that pair at q; the counters are those of a solve's
//   rows (a solve adds the queries of the check at its step's end);
// - q: nq finite entries, empty for the model's current configuration; dt
//   finite and positive; otherwise std::invalid_argument;
// - no configured constraint: no rows;
// - the robot model's state is left as it is; the solver's collision state
//   (latched overrides, non-worsening floors, certificates of the cache)
//   advances as in a velocity solve.
struct CollisionRows {
  Eigen::MatrixXd C;
  Eigen::VectorXd lower;
  Eigen::VectorXd upper;
  std::vector<CollisionDebugInfo> pairs;
  std::size_t pairs_considered = 0;
  std::size_t exact_distance_queries = 0;
  std::size_t bound_culled_pairs = 0;
  std::size_t sphere_culled_pairs = 0;
  bool budget_exhausted = false;
};

struct CollisionWorkspace;
struct CollisionWorkspaceDeleter {
  void operator()(CollisionWorkspace *workspace) const;
};

// A per-pair minimum distance: every candidate pair with one object on
// link_a and the other on link_b (whole link or geometry names, either
// order) keeps at least min_distance once latched.
struct CollisionPairOverride {
  std::string link_a;
  std::string link_b;
  double min_distance = 0.0;
  bool activate_when_clear = true;
};

struct CollisionSettings {
  // --- The constraint (cleared by clear_collision_constraint) ---
  bool configured = false;
  double min_distance = -1.0;
  std::vector<std::pair<std::string, std::string>> include_pairs;
  std::vector<std::pair<std::string, std::string>> exclude_pairs;
  bool nearest_points_all_pairs = true;
  int max_constraints = 1;
  // In the order they were set; a later one wins where two match a pair.
  std::vector<CollisionPairOverride> pair_overrides;

  // --- Tuning (kept across clear_collision_constraint) ---
  bool proximity_gating_enabled = false;
  double activation_multiplier = 0.0;
  CollisionTuningMode tuning_mode = CollisionTuningMode::PRECISE;
  bool pair_cache_enabled = false;
  int pair_cache_full_refresh_interval = 20;
  double pair_cache_candidate_distance_margin = 0.03;
  int pair_cache_max_candidates = 128;
  int refinement_time_budget_us = 0;

  std::unique_ptr<CollisionWorkspace, CollisionWorkspaceDeleter> workspace;
};

// Exact queries and certified pairs of the post-step checks since a position
// step last zeroed them.
struct PostStepCounters {
  std::size_t exact_distance_queries = 0;
  std::size_t motion_bound_culled_pairs = 0;
};

// Pairs: the robot model's collision pairs (read again whenever the model's
// pair list changes), kept when include_pairs is empty or one of its
// entries matches, dropped when an exclude_pairs entry matches. An entry
// (a, b) matches a pair whose objects answer to a and b in either order;
// an object answers to its own geometry name and to its link (frame)
// name, whole names only. Unknown names, a NaN, infinite or negative
// distance, max_constraints < 1 or a model without collision geometry
// throw std::invalid_argument (nothing changed).
// Distances are signed distances from coal with witness points; a mesh is
// taken as its convex hull (qhull), which never reads farther than the
// mesh itself, so each query is a GJK/EPA run. Queries start cold, so a
// distance is a function of the configuration alone.
// Rows: one per selected pair, d the pair's distance, m its minimum
// distance (global, or a latched override; both scaled by the stall
// handler's relaxation), w the repulsion deadband, bound on
// ddot = n^T (v_b - v_a) at the witness points:
//   d >= m + w:     ddot >= -(d - m - w) / dt  (may close to m + w);
//   m <= d < m + w: ddot >= 0                  (held, neither pulled nor
//                                               pushed);
//   d < m:          ddot >= recovery_scale * (m - d) / dt, at most the
//                   separation speed while d >= 0; with the non-worsening
//                   floor instead ddot >= (f - d) / dt, f the best
//                   distance the pair reached since it came inside m
//                   (at least the structural floor, at most m), capped by
//                   the separation speed: the pair keeps what it has.
// Selection: the max_constraints pairs with the smallest d - m among the
// eligible ones (with proximity gating on and a multiplier > 0: d below
// multiplier * m), plus every penetrating pair (d < 0), every pair at
// its non-worsening floor, and every pair that the check at a step's end
// had to give a row (below) while it stays within w + 1 mm of m, beyond
// the budget.
// The step's end: rows are first order, so solve_velocity checks the
// configuration q (+) dq dt its answer reaches. A SUCCESS step ends every
// pair that started no more than 0.01 mm inside its minimum at or above
// that minimum less 0.01 mm, and every pair further inside no more than
// 0.01 mm short of its row's bound (capped at the minimum); otherwise it is
// solved again with corrected rows, shortened, or ends COLLISION_VIOLATED.
// Ranking (every preset): each pair has a lower bound on its distance
// (bounding spheres from the shapes' AABBs; the distance of its last
// exact query minus the rigid-body motion of both objects since then),
// and pairs are queried in the order of that bound less m. A pair that
// cannot be penetrating or at its floor, and has no pending override,
// gets no exact query and no row when its bound already puts it beyond
// the gating margin, when max_constraints queried pairs are nearer (the
// selection is the same as with every pair queried), or, in a velocity
// solve with a joint box, when a queried pair is nearer and the box keeps
// it beyond m + w through the step (its row could never bind: the speed
// of every point of an object is bounded by the box times the world joint
// Jacobian columns that move it, and joints that move both objects only
// turn the gap). The velocity solve clamps its answer to the box.
// Culling (cache and broadphase): a pair whose bound is at least
// m + w + candidate_distance_margin, and beyond the gating margin, gets no
// exact query and no row. With the cache, the bound of the last query
// culls until full_refresh_interval solves have passed, for at most
// max_cached_candidates pairs (the nearest; the others are queried).
// Refinement budget (> 0 microseconds): once a solve has spent it on exact
// queries, a pair whose certificate (the last exact distance less the
// motion since, the witness points carried with their bodies) keeps it
// beyond m + w takes that bound as its distance, so that its row only
// limits the approach; every other pair is still queried. This is the
// only wall-clock dependence; it is off unless set or asked for by SPEED.
// Presets: PRECISE = no cache, no broadphase, no budget; BALANCED = cache
// (10 solves, 0.05 m, 128 pairs) and broadphase, no budget; SPEED = cache
// (20 solves, 0.03 m, 64 pairs), broadphase and a 200 us budget. A setter
// called afterwards overrides its part of the preset.
// Per-pair overrides need a configured constraint; with
// activate_when_clear the pair keeps the global minimum until a solve
// finds it at or beyond the override, then the override latches. Keys read
// "link_a|link_b"; setting a pair again (either order) replaces it.
// nearest_points_all_pairs=false keeps witness points only for the
// selected pairs (coal returns them with every query: it saves storage,
// not time). Configuring again keeps the overrides and sets them pending
// again (activate_when_clear) or in force; clear_collision_constraint drops
// them with the constraint but keeps the tuning (gating, cache, budget,
// broadphase, preset).
//
// Debug read-out and evaluations:
// After each velocity solve: one report per collision row, in row order,
// and the one with the smallest distance; both empty when the solve built
// no collision rows. The evaluations query every pair exactly at
// current_q (empty: the model's configuration) on scratch data, the
// candidate pairs with a configured constraint and every model pair
// without one, and return the closest pair or its distance (empty without
// pairs); evaluate_post_step_collision_distance is the post-step check
// below without its counters (empty without a configured constraint). A
// current_q of the wrong length or with NaN throws std::invalid_argument.
class CollisionAvoidance {
 public:
  // --- Configuration (the solver keeps its stall handler's nominal distance
  //     in step with the minimum distance) ---
  void configure(const RobotModel &robot, double min_distance,
                 const std::vector<std::pair<std::string, std::string>> &include_pairs,
                 const std::vector<std::pair<std::string, std::string>> &exclude_pairs,
                 bool nearest_points_all_pairs, int max_constraints);
  // Every configured candidate pair keeps its own row.
  void keep_a_row_per_pair(const RobotModel &robot);
  // False (nothing changed) without a configured constraint.
  bool set_min_distance(double min_distance);
  double min_distance() const { return settings_.configured ? settings_.min_distance : -1.0; }
  bool configured() const { return settings_.configured; }
  const CollisionSettings &settings() const { return settings_; }
  void set_proximity_gating_enabled(bool enabled) { settings_.proximity_gating_enabled = enabled; }
  void set_activation_multiplier(double multiplier) {
    settings_.activation_multiplier = multiplier;
  }
  double activation_margin() const;
  void clear();
  void set_pair_min_distance(const RobotModel &robot, const std::string &link_a,
                             const std::string &link_b, double min_distance,
                             bool activate_when_clear);
  void clear_pair_min_distance(const RobotModel &robot, const std::string &link_a,
                               const std::string &link_b);
  std::vector<std::pair<std::string, double>> pair_min_distance_overrides() const;
  void set_repulsion_deadband(double metres) { repulsion_deadband_ = metres > 0.0 ? metres : 0.0; }
  double repulsion_deadband() const { return repulsion_deadband_; }
  void set_recovery_scale(double scale) {
    const double floored = 0.01 > scale ? 0.01 : scale;
    recovery_scale_ = 2.0 < floored ? 2.0 : floored;
  }
  double recovery_scale() const { return recovery_scale_; }
  void set_non_worsening_floor_enabled(bool enable) {
    if (enable == non_worsening_floor_enabled_) return;
    non_worsening_floor_enabled_ = enable;
    invalidate_certificates();
  }
  bool non_worsening_floor_enabled() const { return non_worsening_floor_enabled_; }
  void set_structural_floor(double metres) {
    const double candidate = metres > 0.0 ? metres : 0.0;
    if (candidate == structural_floor_) return;
    structural_floor_ = candidate;
    invalidate_certificates();
  }
  double structural_floor() const { return structural_floor_; }
  void set_max_separation_speed(double mps) { max_separation_speed_ = mps > 0.0 ? mps : 0.0; }
  double max_separation_speed() const { return max_separation_speed_; }
  void enable_pair_cache(bool enable, int full_refresh_interval, double candidate_distance_margin,
                         int max_cached_candidates);
  void set_refinement_time_budget_us(int budget_us) {
    settings_.refinement_time_budget_us = budget_us;
  }
  void set_tuning_mode(CollisionTuningMode mode);
  void enable_sphere_broadphase(bool enable) { sphere_broadphase_enabled_ = enable; }
  bool sphere_broadphase_enabled() const { return sphere_broadphase_enabled_; }
  std::vector<std::pair<std::string, std::string>> active_pairs(const RobotModel &robot) const;
  // Drops every pair's certificate and non-worsening floor.
  void invalidate_certificates();

  // --- Rows ---
  // The rows at the kinematic state in data (oMi and joint Jacobians) into
  // the workspace, the stall handler relaxing the minimum distances.
  void compute_rows(const RobotModel &robot, const pinocchio::Data &data, double step_dt,
                    const StallHandlerState &stall);
  // The rows of a velocity solve at the model's state appended to
  // step.rows (none without a configured constraint); may set step.failure.
  void append_rows(VelocityStep &step, const RobotModel &robot, const StallHandlerState &stall);
  CollisionRows build_rows(const RobotModel &robot, pinocchio::Data &scratch,
                           const Eigen::VectorXd &q, double dt, const StallHandlerState &stall);
  // Whether the last velocity solve built rows that the step checks read.
  bool has_step_rows() const;
  // Collision rows are first order in the step. After a solve, with its
  // step dq: a pair with a row that ends more than 0.01 mm short of its goal
  // gets a second row appended to step.solve, the pair linearised where the
  // step ends and asked to reach its goal from there; a pair without a row
  // that does gets its row appended. Returns the largest shortfall, 0 when
  // none.
  double tighten_rows_after_step(VelocityStep &step, const RobotModel &robot,
                                 pinocchio::Data &scratch, const Eigen::VectorXd &dq);
  // After the last tightening: the largest scale 2^-k (k = 1..6) of step.y
  // whose step (into step.dq) takes no pair that starts clear inside its
  // minimum distance and no pair deeper inside it (0.01 mm slack), 0 when
  // none.
  double safe_step_scale(VelocityStep &step, const RobotModel &robot, pinocchio::Data &scratch);
  // Counters of the last rows into a result.
  void report_counters(VelocitySolverResult &result) const;
  // Whether a pair of the last rows rests at its minimum distance (within
  // the deadband and 1 mm): the stall handler's "next to an obstacle".
  bool rows_at_contact() const;

  // --- Debug read-out and evaluations ---
  void record_debug();
  const std::optional<CollisionDebugInfo> &last_debug() const { return last_debug_; }
  const std::vector<CollisionDebugInfo> &last_debug_list() const { return last_debug_list_; }
  std::optional<CollisionDebugInfo> evaluate_debug(const RobotModel &robot,
                                                   pinocchio::Data &scratch,
                                                   const Eigen::VectorXd &current_q);
  std::optional<double> evaluate_min_distance(const RobotModel &robot, pinocchio::Data &scratch,
                                              const Eigen::VectorXd &current_q);
  // The post-step check of position steps: the smallest distance over the
  // candidate pairs at q, exact (pairs that cached rigid-body motion bounds
  // certify farther than the smallest one found get no exact query); adds
  // to the counters. Empty without a configured constraint or without
  // pairs; bad q throws std::invalid_argument.
  std::optional<double> post_step_distance(const RobotModel &robot, pinocchio::Data &scratch,
                                           const Eigen::VectorXd &q);
  PostStepCounters &post_step_counters() { return post_step_counters_; }
  const PostStepCounters &post_step_counters() const { return post_step_counters_; }

 private:
  // compute_rows into the robot model's workspace.
  void compute_rows_in(CollisionWorkspace &ws, const RobotModel &robot,
                       const pinocchio::Data &data, double step_dt,
                       const StallHandlerState &stall);

  CollisionSettings settings_;
  double repulsion_deadband_ = 0.0;
  double recovery_scale_ = 0.2;
  double max_separation_speed_ = 0.15;
  bool non_worsening_floor_enabled_ = false;
  double structural_floor_ = 0.005;
  bool sphere_broadphase_enabled_ = false;
  std::optional<CollisionDebugInfo> last_debug_;
  std::vector<CollisionDebugInfo> last_debug_list_;
  PostStepCounters post_step_counters_;
};

}  // namespace kivarno
