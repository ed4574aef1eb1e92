// Balance families of the acceleration solver: centroidal momentum rate
// objectives and bounds, the CoM support polygon, the capture point and the
// ZMP. All of them read the centroidal momentum at (q, dq):
//   hdot = Ag ddq + dAg dq, h = Ag dq  ([linear; angular] about the CoM,
//   world axes), computed once per solve.
//
// Momentum rate objective: a task of its own priority level in its solve
// mode, rows Ag ddq = hdot_ref - dAg dq with
//   hdot_ref = hdot_feedforward + proportional_gain (h_target - h)
// (an empty h_target adds no proportional term, an empty feed-forward is
// zero) on the axes of axis_mask (empty: all six; else six flags).
// Momentum rate bounds: lower <= hdot <= upper on the selected axes.
//
// Support polygons (CoM, capture point, ZMP) are convex polygons in the xy
// plane of their frame ("world" or a model frame, read at the solve's state
// and held still over the step), shrunk by the margin; see
// support_region.hpp for what is refused.
//   CoM: every edge is a barrier (the shared shaping) on the CoM's slack to
//     it, with the polygon policy; with proximity_fraction > 0 only edges
//     whose slack is below proximity_fraction * inradius get a row. The
//     slack first spends dt^2 / 2 of the CoM's acceleration at ddq = 0 (the
//     step's curvature), as the tight points do.
//   Capture point: xi = c + cdot / omega at the state after the step,
//     (q+, dq+) with dq+ = dq + dt ddq and q+ = q (+) dt dq+, stays inside
//     every edge; a capture point already outside an edge may not move
//     further out than it is now. xi+ is taken exactly at ddq = 0 (the
//     kinematics of q (+) dt dq) and to first order in ddq from there,
//     d xi+ / d ddq = dt (lead Jc + (dt^2 + 2 dt / omega) dJc),
//     lead = dt + 1 / omega: what a first-order prediction on the frozen
//     Jacobian leaves out (the step's curvature, the velocity's turn) is of
//     the size of the violations it would let through. What remains grows
//     with ddq squared, so after each solve the point at the solution's
//     next state is computed; where it passes a bound, the rows' prediction
//     is moved onto it, aimed a little inside, and the problem solved again
//     (a few passes at most).
//     The report checks that point; a solve that still leaves it past a
//     bound (beyond the cascade's row tolerance) is INFEASIBLE.
//     omega: the given one (finite, > 0), else sqrt(g / z) with z the CoM
//     height above the support plane at the solve (z <= 0 is refused) and
//     g = -gravity_z of the model (a model whose gravity does not point
//     down is refused). omega stays frozen for the solve.
//   ZMP: the contact wrench the momentum rate implies (f = hdot_lin - m g,
//     torque hdot_ang about the CoM) has its ZMP on the support plane
//     inside the polygon, and its normal force f_z >= fz_min > 0 (the gate
//     that keeps the ZMP defined). Both are linear in ddq once multiplied
//     by f_z.
// Their capabilities read "fixed base"; the same relations hold for a
// floating base and are applied there too.

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>

#include <pinocchio/algorithm/center-of-mass.hpp>
#include <pinocchio/algorithm/centroidal.hpp>
#include <pinocchio/algorithm/frames.hpp>
#include <pinocchio/algorithm/joint-configuration.hpp>

#include "core/acceleration/acceleration_internal.hpp"
#include "core/shared/support_region.hpp"
#include "core_interface/robot_model.hpp"

namespace kivarno::acceleration {

namespace {

// A capture point after the step this far beyond its bound still counts as
// on it: the cascade meets its rows to about this (in metres here).
constexpr double kCaptureTolerance = 1e-6;
// Rows are corrected while the point passes its bound by more than this and
// the prediction is off by more than kCaptureModelError: a smaller error
// each step would still add up.
constexpr double kCaptureCorrection = 1e-9;
constexpr double kCaptureModelError = 1e-10;
constexpr double kCaptureAimInside = 0.25;

Eigen::VectorXd selection_of(const std::vector<bool> &mask, const std::string &what) {
  if (mask.empty()) return Eigen::VectorXd::Ones(6);
  if (mask.size() != 6)
    throw std::invalid_argument(what + ": axis_mask must be empty or have 6 entries, got " +
                                std::to_string(mask.size()));
  Eigen::VectorXd out(6);
  for (int k = 0; k < 6; ++k) out[k] = mask[static_cast<std::size_t>(k)] ? 1.0 : 0.0;
  return out;
}

void check_non_negative(double value, const std::string &what, const char *name) {
  if (std::isnan(value) || value < 0.0)
    throw std::invalid_argument(what + ": " + name + " must be non-negative");
}

// The support frame's placement and the CoM in its axes.
struct SupportView {
  SupportRegion region;
  Eigen::Matrix3d rotation_t = Eigen::Matrix3d::Identity();  // R^T
  Eigen::Vector3d origin = Eigen::Vector3d::Zero();          // world
  Eigen::Vector3d com = Eigen::Vector3d::Zero();             // in the frame
  Eigen::MatrixXd com_jacobian;                              // 3 x nv, frame axes
};

SupportView support_view(const SolveState &state, const Centroidal &centroidal,
                         const ComSupportPolygonConstraintDefinition &definition,
                         const std::string &what) {
  SupportView view;
  view.region = make_support_region(state.robot, definition.support_polygon, definition.margin,
                                    definition.frame_name, false, what.c_str());
  pinocchio::SE3 placement = pinocchio::SE3::Identity();
  if (!view.region.world)
    placement = pinocchio::updateFramePlacement(
        state.model, state.data, static_cast<pinocchio::FrameIndex>(view.region.frame_id));
  view.rotation_t = placement.rotation().transpose();
  view.origin = placement.translation();
  view.com = view.rotation_t * (centroidal.com - placement.translation());
  view.com_jacobian = view.rotation_t * centroidal.com_jacobian;
  return view;
}

// The capture point of the state (q, v) in the frame of `rows`, on the
// work's own data.
Eigen::Vector2d capture_point_at(const BalanceWork &work, const BalanceWork::PolygonRows &rows,
                                 const Eigen::VectorXd &q, const Eigen::VectorXd &v) {
  const Eigen::Vector3d com = pinocchio::centerOfMass(*work.model, *work.step_data, q, v, false);
  const Eigen::Vector3d point =
      rows.rotation_t * (com - rows.origin + work.step_data->vcom[0] / rows.omega);
  return point.head<2>();
}

// The state after a step of ddq (of none when ddq is null) into the work's
// step_q and step_v.
void step_to(BalanceWork &work, const Eigen::VectorXd *ddq) {
  work.step_v = work.dq;
  if (ddq != nullptr) work.step_v += work.dt * *ddq;
  work.step_delta = work.dt * work.step_v;
  work.step_q.resize(work.q.size());
  pinocchio::integrate(*work.model, work.q, work.step_delta, work.step_q);
}

// Momentum rate objectives become tasks of their own (rows Ag ddq =
// hdot_ref - dAg dq on the selected axes).
void build_momentum_objectives(const AccelerationSolveOptions &options,
                               const Centroidal &centroidal, BalanceWork &work) {
  work.objective_rows.resize(options.centroidal_momentum_rate_objectives.size());
  for (std::size_t i = 0; i < options.centroidal_momentum_rate_objectives.size(); ++i) {
    const CentroidalMomentumRateObjective &objective =
        options.centroidal_momentum_rate_objectives[i];
    const std::string what = "centroidal momentum rate objective '" + objective.source_id + "'";
    TaskRows &rows = work.objective_rows[i];
    rows.selected = rows.row_weight = selection_of(objective.axis_mask, what);
    for (const Eigen::VectorXd *given : {&objective.h_target, &objective.hdot_feedforward})
      if (given->size() != 0 && given->size() != 6)
        throw std::invalid_argument(
            what + ": h_target and hdot_feedforward must be empty or have 6 entries");
    if (!objective.h_target.allFinite() || !objective.hdot_feedforward.allFinite() ||
        !std::isfinite(objective.proportional_gain))
      throw std::invalid_argument(what + ": targets and gain must be finite");
    rows.full_jacobian = rows.jacobian = centroidal.Ag;
    rows.bias = centroidal.bias;
    rows.reference = Eigen::VectorXd::Zero(6);
    if (objective.hdot_feedforward.size() != 0) rows.reference += objective.hdot_feedforward;
    if (objective.h_target.size() != 0)
      rows.reference += objective.proportional_gain * (objective.h_target - centroidal.h);
    for (int r = 0; r < 6; ++r)
      if (rows.selected[r] == 0.0) {
        rows.jacobian.row(r).setZero();
        rows.reference[r] = 0.0;
      }
  }
}

void append_momentum_bound_rows(FamilyContext &context, const Centroidal &centroidal) {
  for (const CentroidalMomentumRateBounds &bounds :
       context.options.centroidal_momentum_rate_bounds) {
    const std::string what = "centroidal momentum rate bounds '" + bounds.source_id + "'";
    const Eigen::VectorXd selected = selection_of(bounds.axis_mask, what);
    Eigen::VectorXd lo, hi;
    resolve_bounds(bounds.lower_bounds, bounds.upper_bounds, bounds.lower_bound_active,
                   bounds.upper_bound_active, 6, what, lo, hi);
    for (int r = 0; r < 6; ++r)
      if (selected[r] != 0.0)
        append_row(context.rows, centroidal.Ag.row(r), lo[r] - centroidal.bias[r],
                   hi[r] - centroidal.bias[r]);
  }
}

// Every edge of a CoM polygon (with proximity_fraction > 0, the edges
// whose slack is below that share of the inradius) as a barrier row of the
// polygon's policy.
void append_com_polygon_rows(FamilyContext &context, const Centroidal &centroidal,
                             const ComSupportPolygonAccelerationConstraint &c) {
  const std::string what = "CoM support polygon '" + c.source_id + "'";
  const ComSupportPolygonAccelerationPolicy &p = c.policy;
  for (const auto &[value, name] : {std::pair{p.rate_limit, "rate_limit"},
                                    {p.acceleration_limit, "acceleration_limit"},
                                    {p.braking_acceleration, "braking_acceleration"},
                                    {p.boundary_epsilon, "boundary_epsilon"},
                                    {p.outside_recovery_scale, "outside_recovery_scale"},
                                    {p.outside_min_recovery_speed, "outside_min_recovery_speed"},
                                    {c.definition.proximity_fraction, "proximity_fraction"}})
    check_non_negative(value, what, name);
  if (p.outside_policy != ComSupportPolygonOutsidePolicy::REJECT &&
      p.outside_policy != ComSupportPolygonOutsidePolicy::RECOVER_NON_WORSENING)
    throw std::invalid_argument(what + ": unknown outside_policy");
  const SupportView view = support_view(context.state, centroidal, c.definition, what);
  const bool reject = p.outside_policy == ComSupportPolygonOutsidePolicy::REJECT;
  const BarrierPolicy barrier{
      p.rate_limit, p.acceleration_limit,     p.braking_acceleration,       p.boundary_epsilon,
      reject,       p.outside_recovery_scale, p.outside_min_recovery_speed, p.rate_limit};
  const double proximity = c.definition.proximity_fraction * view.region.inradius;
  const double dt = context.state.dt;
  const Eigen::Vector2d bend =
      0.5 * dt * dt * (view.rotation_t * centroidal.bias.head<3>() / centroidal.mass).head<2>();
  for (Eigen::Index e = 0; e < view.region.normals.rows(); ++e) {
    const Eigen::Vector2d n = view.region.normals.row(e).transpose();
    const double slack = view.region.offsets[e] - n.dot(view.com.head<2>());
    if (c.definition.proximity_fraction > 0.0 && !(slack < proximity)) continue;
    const Eigen::RowVectorXd g = -(n.transpose() * view.com_jacobian.topRows<2>());
    append_barrier_row(context, g, slack - n.dot(bend), barrier,
                       what + " edge " + std::to_string(e));
  }
}

void append_capture_point_rows(FamilyContext &context, const Centroidal &centroidal,
                               const CapturePointAccelerationConstraint &c, BalanceWork &work) {
  const double dt = context.state.dt;
  const std::string what = "capture point constraint '" + c.source_id + "'";
  const SupportView view = support_view(context.state, centroidal, c.definition, what);
  BalanceWork::PolygonRows rows;
  rows.normals = view.region.normals;
  rows.offsets = view.region.offsets;
  // The given omega, else sqrt(g / height of the CoM above the support
  // plane).
  const double g = -context.state.model.gravity.linear().z();
  if (!c.omega && (!(g > 0.0) || !std::isfinite(g)))
    throw std::invalid_argument(what + ": the model's gravity must point down (negative z)");
  rows.omega = c.omega ? *c.omega : std::sqrt(g / view.com.z());
  if (c.omega && (!(rows.omega > 0.0) || !std::isfinite(rows.omega)))
    throw std::invalid_argument(what + ": omega must be finite and positive");
  if (!c.omega && !(view.com.z() > 0.0))
    throw std::invalid_argument(what +
                                ": the CoM is not above the support plane, so omega "
                                "= sqrt(g / height) has no value");
  rows.rotation_t = view.rotation_t;
  rows.origin = view.origin;
  rows.point_jacobian = dt * ((dt + 1.0 / rows.omega) * view.com_jacobian.topRows<2>() +
                              (dt * dt + 2.0 * dt / rows.omega) *
                                  (view.rotation_t * centroidal.com_jacobian_rate).topRows<2>());
  step_to(work, nullptr);
  rows.point_offset = capture_point_at(work, rows, work.step_q, work.step_v);
  const Eigen::Vector2d now =
      view.com.head<2>() + (view.com_jacobian.topRows<2>() * context.state.dq) / rows.omega;
  rows.allowed.resize(rows.normals.rows());
  rows.first_row = context.rows.count;
  for (Eigen::Index e = 0; e < rows.normals.rows(); ++e) {
    const Eigen::RowVector2d n = rows.normals.row(e);
    rows.allowed[e] = std::max(rows.offsets[e], n.dot(now));
    append_row(context.rows, n * rows.point_jacobian, -kInfinity,
               rows.allowed[e] - n.dot(rows.point_offset));
  }
  work.capture_points.push_back(std::move(rows));
}

void append_zmp_rows(FamilyContext &context, const Centroidal &centroidal,
                     const ZmpAccelerationConstraint &c, BalanceWork &work) {
  const std::string what = "ZMP constraint '" + c.source_id + "'";
  if (!(c.fz_min > 0.0) || !std::isfinite(c.fz_min))
    throw std::invalid_argument(what + ": fz_min must be finite and positive");
  const SupportView view = support_view(context.state, centroidal, c.definition, what);
  // f = F ddq + f0 and the torque about the CoM t = T ddq + t0, frame axes.
  const Eigen::MatrixXd F = view.rotation_t * centroidal.Ag.topRows<3>();
  const Eigen::Vector3d f0 =
      view.rotation_t *
      (centroidal.bias.head<3>() - centroidal.mass * context.state.model.gravity.linear());
  const Eigen::MatrixXd T = view.rotation_t * centroidal.Ag.bottomRows<3>();
  const Eigen::Vector3d t0 = view.rotation_t * centroidal.bias.tail<3>();
  // f_z * zmp = [c_x f_z - t_y - h f_x, c_y f_z + t_x - h f_y].
  BalanceWork::PolygonRows rows;
  rows.normals = view.region.normals;
  rows.offsets = view.region.offsets;
  rows.point_jacobian.resize(2, context.state.model.nv);
  rows.point_jacobian.row(0) = view.com.x() * F.row(2) - T.row(1) - view.com.z() * F.row(0);
  rows.point_jacobian.row(1) = view.com.y() * F.row(2) + T.row(0) - view.com.z() * F.row(1);
  rows.point_offset = Eigen::Vector2d(view.com.x() * f0.z() - t0.y() - view.com.z() * f0.x(),
                                      view.com.y() * f0.z() + t0.x() - view.com.z() * f0.y());
  rows.force_row = F.row(2);
  rows.force_offset = f0.z();
  append_row(context.rows, rows.force_row.row(0), c.fz_min - f0.z(), kInfinity);
  for (Eigen::Index e = 0; e < rows.normals.rows(); ++e) {
    const Eigen::RowVector2d n = rows.normals.row(e);
    const Eigen::RowVectorXd row = n * rows.point_jacobian - rows.offsets[e] * F.row(2);
    const double constant = n.dot(rows.point_offset) - rows.offsets[e] * f0.z();
    append_row(context.rows, row, -kInfinity, -constant);
  }
  work.zmps.push_back(std::move(rows));
}

}  // namespace

void centroidal_at(SolveState &state, Centroidal &out) {
  // dccrba computes the CoM velocity its dAg is built on and the total mass
  // (computeCentroidalMapTimeVariation reads both from earlier calls).
  pinocchio::dccrba(state.model, state.data, state.q, state.dq);
  out.Ag = state.data.Ag;
  out.bias = state.data.dAg * state.dq;
  out.h = out.Ag * state.dq;
  out.com = state.data.com[0];
  out.mass = state.data.Ig.mass();
  out.com_jacobian = out.Ag.topRows<3>() / out.mass;
  out.com_jacobian_rate = state.data.dAg.topRows<3>() / out.mass;
}

void append_balance_rows(FamilyContext &context, Centroidal &centroidal, BalanceWork &work) {
  const AccelerationSolveOptions &options = context.options;
  work.capture_points.clear();
  work.zmps.clear();
  build_momentum_objectives(options, centroidal, work);
  append_momentum_bound_rows(context, centroidal);
  for (const ComSupportPolygonAccelerationConstraint &c : options.com_support_polygon_constraints)
    append_com_polygon_rows(context, centroidal, c);
  work.model = &context.state.model;
  work.q = context.state.q;
  work.dq = context.state.dq;
  work.dt = context.state.dt;
  if (!options.capture_point_constraints.empty() && !work.step_data)
    work.step_data = std::make_unique<pinocchio::Data>(context.state.model);
  for (const CapturePointAccelerationConstraint &c : options.capture_point_constraints)
    append_capture_point_rows(context, centroidal, c, work);
  for (const ZmpAccelerationConstraint &c : options.zmp_constraints)
    append_zmp_rows(context, centroidal, c, work);
}

namespace {

std::string short_number(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.3g", value);
  return text;
}

bool breaks_bound(const BalanceWork::PolygonRows &rows, const Eigen::Vector2d &point,
                  double tolerance) {
  return ((rows.normals * point - rows.allowed).array() > tolerance).any();
}

}  // namespace

bool correct_capture_point_rows(BalanceWork &work, const Eigen::VectorXd &ddq,
                                ConstraintRows &constraint_rows) {
  if (work.capture_points.empty() || ddq.size() == 0) return false;
  step_to(work, &ddq);
  bool changed = false;
  for (BalanceWork::PolygonRows &rows : work.capture_points) {
    const Eigen::Vector2d point = capture_point_at(work, rows, work.step_q, work.step_v);
    const Eigen::Vector2d predicted = rows.point_offset + rows.point_jacobian * ddq;
    if (!breaks_bound(rows, point, kCaptureCorrection) ||
        !((point - predicted).norm() > kCaptureModelError))
      continue;
    // Aimed a little inside by a share of the error just found: the next
    // solution's error differs by much less, so one pass mostly suffices.
    rows.point_offset = point - rows.point_jacobian * ddq;
    const double inside = kCaptureAimInside * (point - predicted).norm();
    for (Eigen::Index e = 0; e < rows.normals.rows(); ++e)
      constraint_rows.upper[rows.first_row + e] =
          rows.allowed[e] - inside - rows.normals.row(e).dot(rows.point_offset);
    changed = true;
  }
  return changed;
}

void report_balance(const AccelerationSolveOptions &options, const Centroidal &centroidal,
                    BalanceWork &work, const Eigen::VectorXd &ddq,
                    const std::vector<CascadeOutcome> &objective_outcomes,
                    AccelerationSolverResult &result) {
  const bool solved = ddq.size() != 0;
  for (std::size_t i = 0; i < work.objective_rows.size(); ++i) {
    const CentroidalMomentumRateObjective &objective =
        options.centroidal_momentum_rate_objectives[i];
    const TaskRows &rows = work.objective_rows[i];
    CentroidalMomentumRateDiagnostics d;
    d.source_id = objective.source_id;
    d.target_momentum = objective.h_target;
    d.reference_momentum_rate = rows.reference;
    d.current_momentum = centroidal.h;
    d.bias_momentum_rate = centroidal.bias;
    if (solved) {
      d.achieved_momentum_rate = centroidal.Ag * ddq + centroidal.bias;
      d.residual = rows.selected.cwiseProduct(rows.reference - d.achieved_momentum_rate);
    }
    for (int k = 0; k < 6; ++k) d.selected_axes.push_back(rows.selected[k] != 0.0);
    if (i < objective_outcomes.size()) {
      d.scale = objective_outcomes[i].scale;
      d.effective_mode = objective_outcomes[i].mode;
      d.used_min_error_fallback = objective_outcomes[i].used_fallback;
    }
    result.centroidal_momentum_rate_diagnostics.push_back(std::move(d));
  }
  auto slacks = [](const BalanceWork::PolygonRows &rows, const Eigen::Vector2d &point, auto &d) {
    d.predicted_point_xy = point;
    d.half_plane_slacks = rows.offsets - rows.normals * point;
    d.min_slack = d.half_plane_slacks.size() != 0 ? d.half_plane_slacks.minCoeff() : 0.0;
  };
  // The capture point at the state after the step itself (at ddq = 0 when
  // nothing was solved); validated when no edge lets it past its bound.
  if (solved && !work.capture_points.empty()) step_to(work, &ddq);
  for (std::size_t i = 0; i < work.capture_points.size(); ++i) {
    const BalanceWork::PolygonRows &rows = work.capture_points[i];
    CapturePointAccelerationDiagnostics d;
    d.source_id = options.capture_point_constraints[i].source_id;
    slacks(rows,
           solved ? capture_point_at(work, rows, work.step_q, work.step_v) : rows.point_offset, d);
    d.frozen_omega = rows.omega;
    d.postvalidated = solved && !breaks_bound(rows, d.predicted_point_xy, kCaptureTolerance);
    if (solved && !d.postvalidated && result.status == SolverStatus::SUCCESS) {
      result.status = SolverStatus::INFEASIBLE;
      result.status_message = "capture point constraint '" + d.source_id +
                              "': the step leaves the capture point past its polygon (by " +
                              short_number(-d.min_slack) + " m)";
    }
    result.capture_point_diagnostics.push_back(std::move(d));
  }
  for (std::size_t i = 0; i < work.zmps.size(); ++i) {
    const BalanceWork::PolygonRows &rows = work.zmps[i];
    ZmpAccelerationDiagnostics d;
    d.source_id = options.zmp_constraints[i].source_id;
    d.force_z = rows.force_offset + (solved ? rows.force_row.row(0).dot(ddq) : 0.0);
    // The ZMP rows are exact in ddq (the momentum rate at this state).
    Eigen::Vector2d point = rows.point_offset;
    if (solved) point += rows.point_jacobian * ddq;
    slacks(rows, point / d.force_z, d);
    d.postvalidated =
        solved && d.min_slack >= -1e-9 && d.force_z >= options.zmp_constraints[i].fz_min - 1e-9;
    result.zmp_diagnostics.push_back(std::move(d));
  }
}

}  // namespace kivarno::acceleration
