// Collision avoidance of the kinematics solver: configuration, the collision
// rows of the velocity solve and the collision debug read-out.

#include <string>
#include <utility>
#include <vector>

#include "core/velocity_step.hpp"
#include "core_interface/kinematics_solver.hpp"

namespace kivarno {

// Marks collision avoidance configured and overwrites these five settings. The other collision
// settings (gating, activation multiplier, per-pair overrides, pair cache, time budget, tuning
// mode) keep their current values.
void KinematicsSolver::configure_collision_constraint(
    double min_distance, const std::vector<std::pair<std::string, std::string>> &include_pairs,
    const std::vector<std::pair<std::string, std::string>> &exclude_pairs,
    bool nearest_points_all_pairs, int max_constraints) {
  collision_settings_.configured = true;
  collision_settings_.min_distance = min_distance;
  collision_settings_.include_pairs = include_pairs;
  collision_settings_.exclude_pairs = exclude_pairs;
  collision_settings_.nearest_points_all_pairs = nearest_points_all_pairs;
  collision_settings_.max_constraints = max_constraints;
}

// Shorthand for configure_collision_constraint: link_pairs becomes the include list, with no
// exclusions, nearest points on all pairs and max_constraints 1. It replaces any earlier include
// and exclude lists rather than adding to them.
void KinematicsSolver::add_collision_constraint(
    const std::vector<std::pair<std::string, std::string>> &link_pairs, double min_distance) {
  configure_collision_constraint(min_distance, link_pairs, {}, true, 1);
}

// Returns false and leaves the distance unchanged until a configure call has set the configured
// flag. After clear_collision_constraint it also refuses.
bool KinematicsSolver::set_collision_min_distance(double min_distance) {
  if (!collision_settings_.configured) return false;
  collision_settings_.min_distance = min_distance;
  return true;
}

// Reports -1.0 when nothing is configured, so a negative value means no collision constraint.
double KinematicsSolver::get_collision_min_distance() const {
  return collision_settings_.configured ? collision_settings_.min_distance : -1.0;
}

void KinematicsSolver::set_proximity_gated_collision_activation_enabled(bool enabled) {
  collision_settings_.proximity_gating_enabled = enabled;
}

bool KinematicsSolver::get_proximity_gated_collision_activation_enabled() const {
  return collision_settings_.proximity_gating_enabled;
}

void KinematicsSolver::set_collision_constraint_activation_multiplier(double multiplier) {
  collision_settings_.activation_multiplier = multiplier;
}

double KinematicsSolver::get_collision_constraint_activation_multiplier() const {
  return collision_settings_.activation_multiplier;
}

// The margin is multiplier × get_collision_min_distance(). For example, min distance 0.05 and
// multiplier 3 give 0.15. With nothing configured the distance reads as -1, so multiplier 2 yields
// -2.0.
double KinematicsSolver::get_collision_constraint_activation_margin() const {
  return collision_settings_.activation_multiplier * get_collision_min_distance();
}

// Resets every field of collision_settings_ to its defaults, configured and the pair overrides
// included. sphere_broadphase_enabled lives outside this struct and keeps its value.
void KinematicsSolver::clear_collision_constraint() { collision_settings_ = CollisionSettings{}; }

// The key is link_a + "|" + link_b, so (a, b) and (b, a) are separate entries. Setting the same
// ordered pair again overwrites its distance.
void KinematicsSolver::set_collision_pair_min_distance(const std::string &link_a,
                                                       const std::string &link_b,
                                                       double min_distance,
                                                       bool activate_when_clear) {
  collision_settings_.pair_min_distance_overrides[link_a + "|" + link_b] = min_distance;
}

// The key is built the same way as in set_collision_pair_min_distance, so the links must be given
// in the same order as when the override was set.
void KinematicsSolver::clear_collision_pair_min_distance(const std::string &link_a,
                                                         const std::string &link_b) {
  collision_settings_.pair_min_distance_overrides.erase(link_a + "|" + link_b);
}

// Copies each override into a vector of (key, distance); keys are the joined "a|b" strings, in the
// container's iteration order.
std::vector<std::pair<std::string, double>>
KinematicsSolver::get_collision_pair_min_distance_overrides() const {
  return {collision_settings_.pair_min_distance_overrides.begin(),
          collision_settings_.pair_min_distance_overrides.end()};
}

// Stores the four cache settings as given; no range checks are made on the interval, margin or
// candidate count.
void KinematicsSolver::enable_collision_pair_cache(bool enable, int full_refresh_interval,
                                                   double candidate_distance_margin,
                                                   int max_cached_candidates) {
  collision_settings_.pair_cache_enabled = enable;
  collision_settings_.pair_cache_full_refresh_interval = full_refresh_interval;
  collision_settings_.pair_cache_candidate_distance_margin = candidate_distance_margin;
  collision_settings_.pair_cache_max_candidates = max_cached_candidates;
}

void KinematicsSolver::set_collision_refinement_time_budget_us(int budget_us) {
  collision_settings_.refinement_time_budget_us = budget_us;
}

int KinematicsSolver::get_collision_refinement_time_budget_us() const {
  return collision_settings_.refinement_time_budget_us;
}

void KinematicsSolver::set_collision_tuning_mode(CollisionTuningMode mode) {
  collision_settings_.tuning_mode = mode;
}

CollisionTuningMode KinematicsSolver::get_collision_tuning_mode() const {
  return collision_settings_.tuning_mode;
}

// A plain member outside collision_settings_, so clear_collision_constraint leaves it as it was.
void KinematicsSolver::enable_sphere_broadphase(bool enable) { sphere_broadphase_enabled = enable; }

std::vector<std::pair<std::string, std::string>> KinematicsSolver::get_active_collision_pairs()
    const {
  return {};
}

std::optional<KinematicsSolver::CollisionDebugInfo> KinematicsSolver::evaluate_collision_debug(
    const Eigen::VectorXd &current_q) {
  return std::nullopt;
}

std::optional<double> KinematicsSolver::evaluate_post_step_collision_distance(
    const Eigen::VectorXd &current_q) {
  return std::nullopt;
}

std::optional<double> KinematicsSolver::evaluate_min_collision_distance(
    const Eigen::VectorXd &current_q) {
  return std::nullopt;
}

void KinematicsSolver::invalidate_collision_validation_state_certificates() {}

void KinematicsSolver::append_collision_rows(VelocityStep &step) {}

void KinematicsSolver::record_collision_debug(VelocityStep &step) {}

}  // namespace kivarno
