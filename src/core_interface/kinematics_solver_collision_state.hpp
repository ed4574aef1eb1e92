#pragma once

// Collision avoidance state of the kinematics solver, read and written by
// kinematics_solver_collision.cpp only. The query machinery on coal (shapes,
// per-pair certificates, work buffers) lives behind CollisionWorkspace, whose
// definition stays in that file so that no coal header reaches this one.

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core_interface/solver_enums.hpp"

namespace kivarno {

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

}  // namespace kivarno
