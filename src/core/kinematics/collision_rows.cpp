// Collision avoidance, the rows: each selected pair's distance rate at its
// witness points, bounded as the header's table says, the rows of a
// velocity solve and of build_rows, and what the solver reads of them
// afterwards (counters, contact, debug read-out).

#include <algorithm>
#include <cstddef>
#include <stdexcept>
#include <string>
#include <vector>

#include <pinocchio/algorithm/jacobian.hpp>
#include <pinocchio/multibody/data.hpp>
#include <pinocchio/multibody/model.hpp>

#include "core/kinematics/collision_workspace.hpp"
#include "core/kinematics/step_dt.hpp"
#include "core/kinematics/velocity_step.hpp"
#include "core_interface/kinematics_solver_recovery_state.hpp"
#include "core_interface/robot_model.hpp"
#include "core_interface/solver_result.hpp"

namespace kivarno {

using namespace collision;

namespace {

// Lower bound on the distance rate of one selected pair (header table).
double distance_rate_bound(const CollisionPairState &pair, const PassSettings &pass) {
  const double d = pair.distance;
  const double m = pair.min_distance;
  const double w = pass.deadband;
  // Outside the deadband the pair may close by at most its excess over min plus deadband in one
  // step: d=0.10, m=0.05, w=0.02, dt=0.01 gives -3, so d lands at 0.07 after dt.
  if (d >= m + w) return -(d - m - w) / pass.dt;
  // Inside the deadband the distance must not shrink, but the pair need not move apart.
  if (d >= m) return 0.0;
  double bound;
  if (pass.floor_enabled) {
    // Below the minimum with the floor on, the target is the larger of the pair's floor and the
    // structural floor, capped at m. The bound is never negative, so a pair inside is held at d or
    // pushed toward the target. Example: m=0.05, d=0.03, floors 0.02 and 0.01 give target 0.02, a
    // negative rate, so bound 0.
    const double target = std::min(m, std::max(pair.floor, pass.structural_floor));
    bound = std::max(0.0, (target - d) / pass.dt);
  } else {
    // Without the floor, a recovery_scale share of the penetration m - d is asked back each step.
    bound = pass.recovery_scale * (m - d) / pass.dt;
  }
  // The separation speed caps the demand only while the objects are apart; at negative d the bound
  // stays uncapped.
  if (d >= 0.0) bound = std::min(bound, pass.separation_speed);
  return bound;
}

// Picks the rows and writes them into ws.rows / lower / upper.
void write_rows(CollisionWorkspace &ws, const CollisionSettings &settings, const PassSettings &pass,
                const pinocchio::Model &model, const pinocchio::Data &data) {
  // ws.ranked is shared scratch that post_step_distance also fills, so it is cleared before use
  // and holds nothing across calls.
  std::vector<RankedPair> &candidates = ws.ranked;
  candidates.clear();
  for (std::size_t i = 0; i < ws.pairs.size(); ++i) {
    CollisionPairState &pair = ws.pairs[i];
    // A pair holding a row added at a step's end keeps that flag only while it is evaluated and
    // still owed a row; this line can clear the flag but never set it.
    if (pair.step_row) pair.step_row = pair.evaluated && owed_row(pair, pass);
    // Candidates are keyed by their gap above the minimum.
    if (pair.evaluated && row_eligible(pair, settings, pass))
      candidates.push_back({pair.distance - pair.min_distance, i});
  }
  // The budget's nearest pairs in order, then the pairs owed a row beyond
  // it, in order.
  const std::size_t budget =
      std::min(static_cast<std::size_t>(settings.max_constraints), candidates.size());
  // The budget is max_constraints clamped to the candidate count: with 10 candidates and a maximum
  // of 4, the first 4 are sorted into place and the other 6 go to the owed-row partition.
  const auto beyond = candidates.begin() + static_cast<std::ptrdiff_t>(budget);
  // (partial_sort of them all would be a heap sort, slower than a sort)
  if (beyond == candidates.end())
    std::sort(candidates.begin(), beyond, ranks_before);
  else
    std::partial_sort(candidates.begin(), beyond, candidates.end(), ranks_before);
  // Past the budget, the pairs owed a row are moved forward, sorted and selected too, so the
  // selection can exceed max_constraints; the rest get no row.
  const auto owed_end = std::partition(
      beyond, candidates.end(), [&](const RankedPair &x) { return owed_row(ws.pairs[x.index], pass); });
  std::sort(beyond, owed_end, ranks_before);
  ws.selected.clear();
  for (auto x = candidates.begin(); x != owed_end; ++x) ws.selected.push_back(x->index);
  // Unless nearest points are kept for all pairs, only the selected pairs keep has_points set on
  // their certificate.
  if (!settings.nearest_points_all_pairs) {
    for (CollisionPairState &pair : ws.pairs) pair.certificate.has_points = false;
    for (const std::size_t i : ws.selected) ws.pairs[i].certificate.has_points = true;
  }

  const Eigen::Index nv = model.nv;
  const Eigen::Index k = static_cast<Eigen::Index>(ws.selected.size());
  // Row storage only grows, and is reallocated when nv changes; readers must take the first
  // row_count rows, not ws.rows.rows().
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
    // The lower bound is clamped at -kOpenBound, and the upper bound stays open, so separating is
    // never limited.
    ws.lower[r] = std::max(distance_rate_bound(pair, pass), -kOpenBound);
    ws.upper[r] = kOpenBound;
    // at_contact is cleared by compute_rows_in beforehand and set if any selected pair lies within
    // the deadband plus kContactBand of its minimum.
    if (pair.distance - pair.min_distance <= pass.deadband + kContactBand) ws.at_contact = true;
  }
  ws.row_count = k;
  ws.rows_built = true;
}

}  // namespace

namespace collision {

void write_pair_row(CollisionWorkspace &ws, const CollisionPairState &pair,
                    const pinocchio::Model &model, const pinocchio::Data &data, Eigen::Index r) {
  write_distance_rate(ws, pair, pair.point_a, pair.point_b, pair.normal, model, data,
                      ws.rows.row(r));
}

Eigen::VectorXd checked_configuration(const RobotModel &robot, const Eigen::VectorXd &q) {
  // A configuration of the wrong size or with non-finite entries is rejected before normalize;
  // callers handle an empty q themselves.
  if (q.size() != robot.nq())
    throw std::invalid_argument("current_q must have size nq (" + std::to_string(robot.nq()) +
                                "), got " + std::to_string(q.size()));
  if (!q.allFinite()) throw std::invalid_argument("current_q must contain only finite values");
  return robot.normalize(q);
}

// The pair's stored points and distance are copied as they are; evaluate_debug overwrites them in
// a copy first to report exact values.
CollisionDebugInfo report_of(const CollisionWorkspace &ws, const CollisionPairState &pair) {
  CollisionDebugInfo info;
  info.object_a = ws.objects[pair.a].name;
  info.object_b = ws.objects[pair.b].name;
  info.point_a_world = pair.point_a;
  info.point_b_world = pair.point_b;
  info.distance = pair.distance;
  return info;
}

}  // namespace collision

void CollisionAvoidance::compute_rows(const RobotModel &robot, const pinocchio::Data &data,
                                      double step_dt, const StallHandlerState &stall) {
  compute_rows_in(workspace_of(settings_, robot), robot, data, step_dt, stall);
}

void CollisionAvoidance::compute_rows_in(CollisionWorkspace &ws, const RobotModel &robot,
                                         const pinocchio::Data &data, double step_dt,
                                         const StallHandlerState &stall) {
  const CollisionSettings &settings = settings_;
  // Rows are marked unbuilt before the configured check, so an unconfigured pass leaves no stale
  // rows for report_counters, rows_at_contact or the step-end checks.
  ws.rows_built = false;
  ws.row_count = 0;
  if (!settings.configured) return;
  PassSettings pass;
  pass.global_min_distance =
      stall.enabled ? stall.current_min_distance : settings.min_distance;
  // Under a stall handler the override scale is current over nominal minimum, e.g. 0.02 / 0.04 =
  // 0.5; a nominal of 0 or less falls back to 1 instead of dividing.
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
  ws.pairs_considered = ws.pairs.size();
  // These per-pass counters start at zero here; the step-end checks later add queries and time to
  // them.
  ws.exact_queries = ws.bound_culled = ws.sphere_culled = 0;
  ws.budget_exhausted = false;
  ws.check_time_ms = 0.0;
  ws.at_contact = false;
  query_pairs(ws, settings, pass, data);
  write_rows(ws, settings, pass, robot.pinocchio_model(), data);
}

void CollisionAvoidance::append_rows(VelocityStep &step, const RobotModel &robot,
                                     const StallHandlerState &stall) {
  // Earlier rows are marked stale first, so a failed or unconfigured call leaves none behind.
  if (settings_.workspace) settings_.workspace->rows_built = false;
  if (!settings_.configured) return;
  if (!usable_step_dt(step.dt)) {
    step.fail(SolverStatus::INVALID_INPUT, "dt must be finite and positive for collision rows");
    return;
  }
  // The joint box bounds how far the step can move each body: a pair it
  // keeps clear needs no row (the solution is clamped to the box).
  CollisionWorkspace &ws = workspace_of(settings_, robot);
  ws.box.known = step.limits_applied;
  // The box is the larger absolute bound per joint (lower -0.3, upper 0.1 gives 0.3); box.known is
  // reset after the pass, so build_rows never sees a step's box.
  if (ws.box.known)
    ws.box.joint_speed = step.box_lower.cwiseAbs().cwiseMax(step.box_upper.cwiseAbs());
  compute_rows_in(ws, robot, robot.joint_data(), step.dt, stall);
  ws.box.known = false;
  // Only the first row_count rows and bounds hold this pass's values.
  if (ws.row_count > 0)
    step.rows.append_rows(ws.rows.topRows(ws.row_count), ws.lower.head(ws.row_count),
                          ws.upper.head(ws.row_count));
}

CollisionRows CollisionAvoidance::build_rows(const RobotModel &robot, pinocchio::Data &scratch,
                                            const Eigen::VectorXd &q, double step_dt,
                                            const StallHandlerState &stall) {
  if (!usable_step_dt(step_dt)) throw std::invalid_argument("dt must be finite and positive");
  CollisionRows out;
  const Eigen::Index nv = robot.nv();
  out.C.resize(0, nv);
  if (!settings_.configured) return out;
  const pinocchio::Data *data = &robot.joint_data();
  // An empty q uses the model's own data; otherwise joint Jacobians are computed in scratch at the
  // checked, normalised q.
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
  // Only rows from a velocity solve are reported: build_rows and record_debug clear rows_built.
  if (ws == nullptr || !ws->rows_built) return;
  result.collision_pairs_considered = ws->pairs_considered;
  result.collision_exact_distance_queries = ws->exact_queries;
  result.collision_bound_culled_pairs = ws->bound_culled;
  result.collision_sphere_culled_pairs = ws->sphere_culled;
  result.collision_budget_exhausted = ws->budget_exhausted;
  // The time is added to what the result already holds, not assigned.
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
  // last_debug_ ends as the selected pair with the smallest stored distance; on ties the first one
  // is kept.
  for (const std::size_t i : ws->selected) {
    last_debug_list_.push_back(report_of(*ws, ws->pairs[i]));
    if (!last_debug_ ||
        last_debug_list_.back().distance < last_debug_->distance)
      last_debug_ = last_debug_list_.back();
  }
  // Clearing rows_built makes later counter reports, rows_at_contact, tighten_rows_after_step and
  // safe_step_scale do nothing, so those must come before this call.
  ws->rows_built = false;
}

}  // namespace kivarno
