#pragma once

// Collision avoidance state of the kinematics solver, read and written by
// kinematics_solver_collision.cpp only.

#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core_interface/solver_enums.hpp"

namespace kivarno {

// Collision avoidance settings and per-solve caches (collision source files).
struct CollisionSettings {
  bool configured = false;
  double min_distance = -1.0;
  std::vector<std::pair<std::string, std::string>> include_pairs;
  std::vector<std::pair<std::string, std::string>> exclude_pairs;
  bool nearest_points_all_pairs = true;
  int max_constraints = 1;
  bool proximity_gating_enabled = false;
  double activation_multiplier = 0.0;
  CollisionTuningMode tuning_mode = CollisionTuningMode::PRECISE;
  bool pair_cache_enabled = false;
  int pair_cache_full_refresh_interval = 20;
  double pair_cache_candidate_distance_margin = 0.03;
  int pair_cache_max_candidates = 128;
  int refinement_time_budget_us = 0;
  // Per-pair minimum distances keyed by pair key; latched once clear.
  std::unordered_map<std::string, double> pair_min_distance_overrides;
  std::unordered_set<std::string> pending_pair_overrides;
};

}  // namespace kivarno
