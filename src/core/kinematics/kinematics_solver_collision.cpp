// The kinematics solver's side of collision avoidance: its public collision
// methods handed to the CollisionAvoidance component (collision_*.cpp),
// the stall handler kept in step with the minimum distance, and the
// prioritised solve with the checks at the step's end.

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <pinocchio/multibody/data.hpp>
#include <pinocchio/multibody/model.hpp>

#include "core/kinematics/velocity_step.hpp"
#include "core_interface/kinematics_solver.hpp"

namespace kivarno {

namespace {

using NamePairs = std::vector<std::pair<std::string, std::string>>;

// Solves of one step at most when the checks at its end correct rows.
constexpr int kStepCheckPasses = 8;

}  // namespace

pinocchio::Data &KinematicsSolver::query_data() {
  if (!collision_query_data_)
    collision_query_data_ = std::make_unique<pinocchio::Data>(robot->pinocchio_model());
  return *collision_query_data_;
}

// --- Configuration ------------------------------------------------------------

void KinematicsSolver::configure_collision_constraint(double min_distance,
                                                      const NamePairs &include_pairs,
                                                      const NamePairs &exclude_pairs,
                                                      bool nearest_points_all_pairs,
                                                      int max_constraints) {
  collision_.configure(*robot, min_distance, include_pairs, exclude_pairs,
                       nearest_points_all_pairs, max_constraints);
  sync_stall_handler_nominal(min_distance);
}

void KinematicsSolver::add_collision_constraint(const NamePairs &link_pairs, double min_distance) {
  configure_collision_constraint(min_distance, link_pairs, {}, true, 1);
  collision_.keep_a_row_per_pair(*robot);
}

bool KinematicsSolver::set_collision_min_distance(double min_distance) {
  if (!collision_.set_min_distance(min_distance)) return false;
  sync_stall_handler_nominal(min_distance);
  return true;
}

double KinematicsSolver::get_collision_min_distance() const { return collision_.min_distance(); }

void KinematicsSolver::set_proximity_gated_collision_activation_enabled(bool enabled) {
  collision_.set_proximity_gating_enabled(enabled);
}

bool KinematicsSolver::get_proximity_gated_collision_activation_enabled() const {
  return collision_.settings().proximity_gating_enabled;
}

void KinematicsSolver::set_collision_constraint_activation_multiplier(double multiplier) {
  collision_.set_activation_multiplier(multiplier);
}

double KinematicsSolver::get_collision_constraint_activation_multiplier() const {
  return collision_.settings().activation_multiplier;
}

double KinematicsSolver::get_collision_constraint_activation_margin() const {
  return collision_.activation_margin();
}

void KinematicsSolver::clear_collision_constraint() { collision_.clear(); }

void KinematicsSolver::set_collision_pair_min_distance(const std::string &link_a,
                                                       const std::string &link_b,
                                                       double min_distance,
                                                       bool activate_when_clear) {
  collision_.set_pair_min_distance(*robot, link_a, link_b, min_distance, activate_when_clear);
}

void KinematicsSolver::clear_collision_pair_min_distance(const std::string &link_a,
                                                         const std::string &link_b) {
  collision_.clear_pair_min_distance(*robot, link_a, link_b);
}

std::vector<std::pair<std::string, double>>
KinematicsSolver::get_collision_pair_min_distance_overrides() const {
  return collision_.pair_min_distance_overrides();
}

void KinematicsSolver::enable_collision_pair_cache(bool enable, int full_refresh_interval,
                                                   double candidate_distance_margin,
                                                   int max_cached_candidates) {
  collision_.enable_pair_cache(enable, full_refresh_interval, candidate_distance_margin,
                               max_cached_candidates);
}

void KinematicsSolver::set_collision_refinement_time_budget_us(int budget_us) {
  collision_.set_refinement_time_budget_us(budget_us);
}

int KinematicsSolver::get_collision_refinement_time_budget_us() const {
  return collision_.settings().refinement_time_budget_us;
}

void KinematicsSolver::set_collision_tuning_mode(CollisionTuningMode mode) {
  collision_.set_tuning_mode(mode);
}

CollisionTuningMode KinematicsSolver::get_collision_tuning_mode() const {
  return collision_.settings().tuning_mode;
}

void KinematicsSolver::enable_sphere_broadphase(bool enable) {
  collision_.enable_sphere_broadphase(enable);
}

std::vector<std::pair<std::string, std::string>> KinematicsSolver::get_active_collision_pairs()
    const {
  return collision_.active_pairs(*robot);
}

void KinematicsSolver::invalidate_collision_validation_state_certificates() {
  collision_.invalidate_certificates();
}

// --- Rows and the checks at a step's end ----------------------------------------

void KinematicsSolver::append_collision_rows(VelocityStep &step) {
  // solve_velocity(stall_recovery=True) switches the handler on.
  if (step.stall_recovery && !stall_handler_.enabled && collision_.configured())
    enable_stall_handler(collision_.min_distance());
  collision_.append_rows(step, *robot, stall_handler_);
}

CollisionRows KinematicsSolver::build_collision_rows(const Eigen::VectorXd &q, double dt) {
  return collision_.build_rows(*robot, query_data(), q, dt, stall_handler_);
}

namespace {

// An accepted solve of the levels into the step's outcome: its status and
// message, the largest condition number and the iterations of all solves,
// the levels' scales, modes and fallbacks.
void take_level_solve(VelocityStep &step, const LevelSolveReport &solved, bool first,
                      LevelSolveReport &outcome) {
  outcome.status = solved.status;
  outcome.message = solved.message;
  outcome.condition_number =
      std::max(first ? 0.0 : outcome.condition_number, solved.condition_number);
  outcome.iterations += solved.iterations;
  for (std::size_t k = 0; k < step.level_count; ++k) {
    const ObjectiveOutcome &level = step.objective_outcomes[k];
    step.level_scales[k] = level.scale;
    step.level_modes[k] = level.mode;
    step.level_fallbacks[k] = level.fallback;
  }
  if (outcome.status == SolverStatus::SUCCESS && !step.y.allFinite()) {
    outcome.status = SolverStatus::NUMERICAL_ERROR;
    outcome.message = "non-finite joint velocity";
  }
}

}  // namespace

double KinematicsSolver::collision_step_shortfall(VelocityStep &step) {
  step.take_scaled(1.0);
  return tighten_collision_rows_after_step(step, step.dq);
}

double KinematicsSolver::tighten_collision_rows_after_step(VelocityStep &step,
                                                           const Eigen::VectorXd &dq) {
  if (!collision_.has_step_rows()) return 0.0;
  return collision_.tighten_rows_after_step(step, *robot, query_data(), dq);
}

// The prioritised solve with the checks at the step's end
// (kinematics_solver_collision.cpp). solve_levels solves the levels once
// under step.solve's rows, into step.y and step.objective_outcomes. The
// step the result takes (dq = M y clamped to the box, integrated over dt
// from the model's configuration) is then checked. Contact frames that it
// moves get their rows' targets corrected (correct_contact_drift). With
// check_collision_step, pairs are checked with exact distances where the
// step's own motion bounds cannot clear them: every pair ends no more
// than 0.01 mm short of its goal, which is its minimum distance for a pair
// that starts no more than 0.01 mm inside it, and otherwise what its row
// promises (capped at the minimum). A step that either check corrects
// solves again (at most 8 solves); one still short, or whose re-solve
// fails while a pair is short, is scaled down (safe_step_scale)
// or, when no scale holds, ends COLLISION_VIOLATED; a re-solve that fails
// otherwise leaves the solve before it. The check's exact queries and
// time count in the result's collision_exact_distance_queries and
// collision_constraint_time_ms. Returns the outcome the step ends with
// (status, message, largest condition number, iterations of all solves);
// step.y and step.level_scales / level_modes / level_fallbacks hold its
// answer.
LevelSolveReport KinematicsSolver::solve_levels_with_step_checks(
    VelocityStep &step, bool check_collision_step,
    FunctionRef<LevelSolveReport()> solve_levels) {
  LevelSolveReport outcome;
  Eigen::VectorXd &y = step.y;
  bool shorten = false;
  double shortfall = 0.0;
  for (int pass = 0;; ++pass) {
    const LevelSolveReport solved = solve_levels();
    if (pass > 0 && (solved.status != SolverStatus::SUCCESS || !y.allFinite())) {
      // The corrected rows cannot be met: the last step, shortened while a
      // pair is still short.
      y = step.y_checked;
      shorten = shortfall > 0.0;
      break;
    }
    take_level_solve(step, solved, pass == 0, outcome);
    if (outcome.status != SolverStatus::SUCCESS) break;
    if (!check_collision_step && step.contact_rows_count == 0) break;
    step.take_scaled(1.0);
    shortfall = check_collision_step ? tighten_collision_rows_after_step(step, step.dq) : 0.0;
    const bool drifted = correct_contact_drift(step);
    if (shortfall == 0.0 && !drifted) break;
    if (pass + 1 >= kStepCheckPasses) {
      shorten = shortfall > 0.0;
      break;
    }
    step.y_checked = y;
  }
  if (!shorten) return outcome;
  // Still short: a shorter step along the same direction, or none.
  const double scale =
      collision_.has_step_rows() ? collision_.safe_step_scale(step, *robot, query_data()) : 1.0;
  if (scale > 0.0) {
    y *= scale;
    for (double &level_scale : step.level_scales)
      if (level_scale > 0.0) level_scale *= scale;
  } else {
    outcome.status = SolverStatus::COLLISION_VIOLATED;
    outcome.message = "the step ends a collision pair " + std::to_string(shortfall) +
                      " m inside what its row allows";
  }
  return outcome;
}

// --- Evaluations and the post-step check ----------------------------------------

std::optional<CollisionDebugInfo> KinematicsSolver::evaluate_collision_debug(
    const Eigen::VectorXd &current_q) {
  return collision_.evaluate_debug(*robot, query_data(), current_q);
}

std::optional<double> KinematicsSolver::evaluate_min_collision_distance(
    const Eigen::VectorXd &current_q) {
  return collision_.evaluate_min_distance(*robot, query_data(), current_q);
}

std::optional<double> KinematicsSolver::post_step_collision_distance(const Eigen::VectorXd &q) {
  return collision_.post_step_distance(*robot, query_data(), q);
}

std::optional<double> KinematicsSolver::evaluate_post_step_collision_distance(
    const Eigen::VectorXd &current_q) {
  // The counters belong to position steps: an evaluation leaves them.
  const PostStepCounters counters = collision_.post_step_counters();
  const std::optional<double> distance = post_step_collision_distance(current_q);
  collision_.post_step_counters() = counters;
  return distance;
}

}  // namespace kivarno
