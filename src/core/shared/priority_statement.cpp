// Stating a level whose closed-form step misses a row: QPs with an identity
// Hessian (unit_qp.hpp), in coordinates scaled so that the level's own
// objective is a plain distance.
//   MIN_ERROR  range coordinates sqrt(h_j) w_j; the null directions u cost
//              a tiny weight mu and are re-centred on the last answer for a
//              few passes (proximal passes), so rows are met by moving them
//              almost for free and the range part ends at its optimum;
//              then, with a price, that null motion is priced against
//              the progress it buys;
//   scaled     x = p + s a + N u: first the largest s (a target beyond 1
//              with u almost free, re-centred likewise, which settles on
//              the linear programme's optimum), then the smallest motion
//              at that s, priced likewise.
// With exact scaled targets, the scales the level can reach at all bound s.

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/shared/priority_engine.hpp"

namespace kivarno::priority {

namespace {

// The least error x* (in answer.lifted, v* = (c*, u*) in lw.least_error: c
// the range coordinates, u the null motion) may lean on null motion to get
// round the rows. Where the goal lies far beyond what the box and rows let
// the level reach, every bit of progress is worth having, the answer sits
// on a vertex of them and its null motion jumps with the state. Null
// motion is priced as a scaled level's is (price_last_share): with g the
// level's gain per unit of range motion along x*, g = r.c* / t (r the
// residual c_goal - c*, t the length of x*'s range motion), the programme
//   min 1/2 |c - c_goal|^2 + 1/2 mu |u|^2,  mu = g / (price t),
// keeps a null motion u = k t while k^2 <= price.
void price_null_motion(const SolveContext &cx, LevelWork &lw, LevelAnswer &answer, Index rank,
                       Index p) {
  Statement &st = lw.least_error;
  const double price = cx.settings.null_motion_price;
  if (!(price > 0.0)) return;
  VectorXd &v = st.v;
  answer.motion.noalias() = st.D.rightCols(p) * v.tail(p);
  const double null_length = answer.motion.norm();
  answer.motion.noalias() = st.D.leftCols(rank) * v.head(rank);
  const double t = answer.motion.norm();
  const double gain_times_t = (st.target.head(rank) - v.head(rank)).dot(v.head(rank));
  if (!(t > 0.0) || !(gain_times_t > 0.0) || null_length <= kNoNullMotion * t) return;
  const double mu = gain_times_t / (price * t * t);
  const double stretch = 1.0 / std::sqrt(mu);
  // Cheaper than the proximal price already paid: nothing to give up.
  if (stretch >= st.D.rightCols(p).col(0).norm()) return;
  answer.saved = answer.lifted;
  st.D.rightCols(p) = lw.Zn * stretch;
  st.target.tail(p).setZero();
  if (st.qp.solve(cx.rows(), answer.base, st.D, st.target, st.E, st.e,
                  cx.settings.max_iterations, cx.outcome.iterations, v) != QpStatus::OPTIMAL) {
    answer.lifted = answer.saved;
    return;
  }
  answer.lifted = answer.base;
  answer.lifted.noalias() += st.D * v;
}

// The smallest motion x = base + s a + Zn u (a = answer.direction, of the
// given length) with s between `least` (less its rounding) and `most`; into
// answer.lifted, v holding (s |a|, u). With an aim, s is drawn toward it at
// the price of the motion: min 1/2 (s - aim)^2 |a|^2 + 1/2 |u|^2. False
// when none keeps the rows.
bool smallest_motion_at(const SolveContext &cx, LevelWork &lw, LevelAnswer &answer,
                        double length, double least, double most, double aim = 0.0) {
  Statement &st = lw.least_motion;
  const Index p = lw.Zn.cols();
  st.D.resize(lw.Zn.rows(), 1 + p);
  st.D.col(0) = answer.direction / length;
  st.D.rightCols(p) = lw.Zn;
  st.target.setZero(1 + p);
  st.target[0] = aim * length;
  st.E.setZero(2, 1 + p);
  st.E(0, 0) = 1.0;
  st.E(1, 0) = -1.0;
  st.e.resize(2);
  st.e << -least * length * (1.0 - kLeastScaleGiveway), most * length;
  if (st.qp.solve(cx.rows(), answer.base, st.D, st.target, st.E, st.e,
                  cx.settings.max_iterations, cx.outcome.iterations, st.v) != QpStatus::OPTIMAL)
    return false;
  answer.lifted = answer.base;
  answer.lifted.noalias() += st.D * st.v;
  return true;
}

// The largest scale s* and its smallest motion v* = (s* |a|, u*) are in
// answer.lifted and lw.least_motion (a: the level's scaled direction, the
// smallest motion that reaches its goal with no row in the way). Scale is
// given up where it costs null motion out of proportion:
//   min 1/2 (t - aim)^2 + 1/2 |u|^2,  t = s |a|,  aim = (1 + price) t*,
// keeps s* while the null motion's marginal cost there, d(|u|^2 / 2) / dt,
// stays within price t*: a motion u = c t keeps its scale while c^2 <=
// price. A joint that adds a sliver of scale at its limit, or rows that let
// the goal be reached only through a long detour, cost far more; priced,
// they move in proportion to what they buy, and the answer moves with the
// state instead of jumping from vertex to vertex of the box and rows.
void price_last_share(const SolveContext &cx, LevelWork &lw, LevelAnswer &answer, double length,
                      double highest, double &scale) {
  const VectorXd &v = lw.least_motion.v;
  const double t = v[0];
  const double price = cx.settings.null_motion_price;
  // Without null motion nothing is priced: s* costs only its own motion.
  if (!(price > 0.0) || !(t > 0.0) ||
      v.tail(v.size() - 1).squaredNorm() <= kNoNullMotion * kNoNullMotion * t * t)
    return;
  const double aim = t * (1.0 + price);
  answer.saved = answer.lifted;
  if (smallest_motion_at(cx, lw, answer, length, 0.0, highest, aim / length))
    scale = std::clamp(lw.least_motion.v[0] / length, 0.0, 1.0);
  else
    answer.lifted = answer.saved;
}

}  // namespace

// The level's QP on x = base + D v: v's first `fixed` entries are the
// level's own coordinates, the `free` ones after them its null directions,
// re-centred on the last answer from pass to pass (proximal passes), so
// that the small price of moving them fades from the answer. With
// stop_on_scale the passes end once v[0] stops growing, else once the fixed
// entries settle.
QpStatus run_passes(const SolveContext &cx, Statement &st, const VectorXd &base, Index fixed,
                    Index free, bool stop_on_scale, VectorXd &lifted) {
  VectorXd &v = st.v, &last_v = st.last_v, &step = st.step;
  double previous = -std::numeric_limits<double>::infinity();
  // The passes converge linearly; once two steps of the null directions
  // shrink by the same ratio r, the centre jumps to where they lead,
  // v + step r / (1 - r), so a slow contraction does not use up the passes.
  // Without a jump each pass is at least as good as the one before; a jump
  // that overshoots is undone, and no other is tried.
  double last_step = 0.0, last_ratio = 0.0, last_cost = 0.0;
  bool may_jump = true, jumped = false;
  for (int pass = 0; pass < (free > 0 ? kPasses : 1); ++pass) {
    const QpStatus status = st.qp.solve(cx.rows(), base, st.D, st.target, st.E, st.e,
                                        cx.settings.max_iterations, cx.outcome.iterations, v);
    if (status != QpStatus::OPTIMAL) {
      if (pass == 0) return status;
      v = last_v;  // the previous pass stands
      break;
    }
    const double cost =
        stop_on_scale ? -v[0] : (v.head(fixed) - st.target.head(fixed)).squaredNorm();
    if (jumped && cost > last_cost + kJumpCostRise * (1.0 + std::abs(last_cost))) {
      v = last_v;
      st.target.tail(free) = v.tail(free);
      may_jump = jumped = false;
      last_step = 0.0;
      continue;
    }
    jumped = false;
    last_cost = cost;
    const bool settled =
        stop_on_scale ? !(v[0] > previous + kScaleGrowth) || v[0] >= 1.0 - kScaleGrowth
                      : pass > 0 && (v.head(fixed) - last_v.head(fixed)).norm() <=
                                        kSettledCoordinates * (1.0 + v.head(fixed).norm());
    if (stop_on_scale) previous = v[0];
    double ratio = 0.0;
    if (pass > 0) {
      step = v.tail(free) - last_v.tail(free);
      const double length = step.norm();
      ratio = last_step > 0.0 ? length / last_step : 0.0;
      last_step = length;
    }
    last_v = v;
    // Re-centring null directions that did not move changes nothing.
    if (settled || v.tail(free).norm() <= kStillNullDirections * (1.0 + v.norm())) break;
    st.target.tail(free) = v.tail(free);
    if (may_jump && ratio > 0.0 && ratio < kSteadyRatio &&
        std::abs(ratio - last_ratio) <= kSteadySpread * ratio) {
      st.target.tail(free) += step * (ratio / (1.0 - ratio));
      jumped = true;
      last_step = 0.0;  // the next ratio is measured afresh
      ratio = 0.0;
    }
    last_ratio = ratio;
  }
  lifted = base;
  lifted.noalias() += st.D * v;
  return QpStatus::OPTIMAL;
}

// MIN_ERROR: min |A Z z - gap|^2 + damping, in the coordinates sqrt(h) w of
// the range and the cheap null directions. With a progress row (SCALE_ELASTIC)
// the answer keeps at least the given progress along the scaled direction.
QpStatus min_error_qp(const SolveContext &cx, LevelStack &stack, LevelWork &lw,
                      const Reached &reached, LevelAnswer &answer, bool progress, double scale,
                      double null_price) {
  const LevelBasis &w = lw.basis;
  Statement &st = progress ? lw.elastic_error : lw.least_error;
  const Index n = reached.y.size(), rank = w.rank, p = w.m - w.rank;
  // The null directions' stretch; a level with none needs no eigenvalue
  // estimate (a power iteration in the fast form).
  double null_scale = 1.0;
  if (p > 0) {
    const double top = rank == 0 ? 1.0 : w.spectral ? w.h.maxCoeff() : w.largest_eigenvalue();
    null_scale = 1.0 / std::sqrt(kNullWeight * std::max(top, kLeastEigenvalue)) / null_price;
  }
  MatrixXd &D = st.D, &E = st.E;
  VectorXd &target = st.target, &e = st.e;
  D.resize(n, rank + p);
  target.resize(rank + p);
  if (w.spectral) {
    for (Index j = 0; j < rank; ++j) D.col(j) = lw.ZVr.col(j) / std::sqrt(w.h[j]);
    target.head(rank) = w.w.cwiseProduct(w.h.cwiseSqrt());
  } else {
    // Formed here: a scaled level needs them only when it falls back.
    w.range_coordinates(lw.range);
    if (const MatrixXd *free = stack.free_basis(lw.above, w.m)) {
      // One product with the null basis the level above formed: carrying
      // the columns through every reflection above cost the Talos
      // acceleration step 0.7 % more instructions (callgrind).
      D.leftCols(rank).noalias() = *free * lw.range;
    } else {
      D.topLeftCorner(n - w.m, rank).setZero();
      D.block(n - w.m, 0, w.m, rank) = lw.range;
      stack.lift(lw.above, D.data(), rank);
    }
    w.range_target(w.gap, lw.range_target);
    target.head(rank) = lw.range_target;
  }
  D.rightCols(p) = lw.Zn * null_scale;
  target.tail(p).setZero();
  Index progress_rows = 0;
  if (progress) {
    // sum sigma^2 w_s (w - w_0) >= scale sum sigma^2 w_s^2, w_0 = w - w_s:
    // the progress the scaled answer made along its direction.
    VectorXd &row = lw.progress_row;
    row.resize(rank);
    double bound = 0.0, full = 0.0;
    for (Index j = 0; j < rank; ++j) {
      const double weight = w.sigma[j] * w.sigma[j] * w.w_scaled[j];
      row[j] = weight / std::sqrt(w.h[j]);
      bound += weight * (w.w[j] - w.w_scaled[j]);
      full += weight * w.w_scaled[j];
    }
    bound += scale * full * (1.0 - kProgressGiveway);
    const double norm = row.norm();
    if (norm > 0.0) {
      progress_rows = 1;
      E.setZero(1, rank + p);
      E.row(0).head(rank) = row.transpose() / norm;
      e.resize(1);
      e[0] = -bound / norm;
    }
  }
  if (progress_rows == 0) {
    E.resize(0, rank + p);
    e.resize(0);
  }
  answer.base = reached.y;
  const QpStatus status = run_passes(cx, st, answer.base, rank, p, false, answer.lifted);
  if (status == QpStatus::OPTIMAL && !progress && p > 0) price_null_motion(cx, lw, answer, rank, p);
  return status;
}

// Scaled: x = base + s a + Zn u with base the answer at s = 0; the largest
// s, then the smallest motion at it. Returns the scale through `scale`.
QpStatus scaled_qp(const SolveContext &cx, LevelWork &lw, const Reached &reached,
                   LevelAnswer &answer, double &scale) {
  const LevelBasis &w = lw.basis;
  const Index n = reached.y.size(), p = w.m - w.rank;
  double lowest = 0.0, highest = 1.0;
  if (!reachable_scales(cx, w, lowest, highest)) return QpStatus::INFEASIBLE;
  VectorXd &base = answer.base, &direction = answer.direction;
  base = reached.y;
  if (w.spectral) {
    direction.noalias() = lw.ZVr * w.w_scaled;
    lw.unscaled_step = w.w - w.w_scaled;
    base.noalias() += lw.ZVr * lw.unscaled_step;
  } else {
    direction = lw.scaled_direction;
    base += lw.unscaled_direction;
  }
  const double length = direction.norm();
  if (!(length > kDirectionRounding * (1.0 + base.norm()))) {
    // Nothing to scale: the target does not move with s.
    Statement &st = lw.fixed_target;
    st.D = lw.Zn;
    st.target.setZero(p);
    st.E.resize(0, p);
    st.e.resize(0);
    scale = highest;
    return run_passes(cx, st, base, 0, p, false, answer.lifted);
  }
  // Most levels that reach this QP keep their whole scale by moving along
  // their null directions: the smallest such motion, when it exists, is
  // the answer at once.
  if (smallest_motion_at(cx, lw, answer, length, highest, highest)) {
    scale = highest;
    price_last_share(cx, lw, answer, length, highest, scale);
    return QpStatus::OPTIMAL;
  }
  // The largest scale, u almost free: moving it by the full step's length
  // costs kNullWeight.
  Statement &st = lw.largest_scale;
  const double null_scale = length / std::sqrt(kNullWeight);
  st.D.resize(n, 1 + p);
  st.D.col(0) = direction;
  st.D.rightCols(p) = lw.Zn * null_scale;
  st.target.setZero(1 + p);
  st.target[0] = kScaleAim;
  st.E.setZero(2, 1 + p);
  st.E(0, 0) = 1.0;   // s >= lowest
  st.E(1, 0) = -1.0;  // s <= highest
  st.e.resize(2);
  st.e << -lowest, highest;
  const QpStatus status = run_passes(cx, st, base, 1, p, true, answer.lifted);
  if (status != QpStatus::OPTIMAL) return status;
  scale = std::clamp(st.v[0], 0.0, 1.0);
  if (scale <= kCollapsedScale) return QpStatus::OPTIMAL;
  // The smallest motion at that scale.
  answer.saved = answer.lifted;
  if (!smallest_motion_at(cx, lw, answer, length, scale, highest)) {
    answer.lifted = answer.saved;
    return QpStatus::OPTIMAL;
  }
  scale = std::clamp(lw.least_motion.v[0] / length, 0.0, 1.0);
  price_last_share(cx, lw, answer, length, highest, scale);
  return QpStatus::OPTIMAL;
}

// Its rows may outnumber what the level can still move.
bool reaches_target_at_full_scale(const SolveContext &cx, LevelWork &lw) {
  if (!cx.settings.exact_scaled_targets) return true;
  const LevelBasis &w = lw.basis;
  const auto A = w.At.bottomRows(w.m);
  if (!w.spectral && !w.damped_closed_form && A.cols() <= w.m) return true;  // full row rank
  lw.residual.noalias() = A.transpose() * w.z;
  lw.residual -= w.gap;
  return lw.residual.norm() <= cx.rows().tolerance * (1.0 + w.gap.norm());
}

// The part of gap0 + s gap1 outside the range of the level's rows must
// vanish (exact scaled targets), which pins s when gap1 has such a part.
bool reachable_scales(const SolveContext &cx, const LevelBasis &w, double &lowest,
                      double &highest) {
  lowest = 0.0;
  highest = 1.0;
  if (!cx.settings.exact_scaled_targets) return true;
  // |(I - P) g|^2 = |g|^2 - |gamma|^2 along the left singular vectors.
  const VectorXd &gap1 = w.scaled_gap;
  const double full = w.gap.squaredNorm(), scaled = gap1.squaredNorm();
  const double cross = w.gap.dot(gap1);
  double full_in = 0.0, scaled_in = 0.0, cross_in = 0.0;
  w.reach_products(full_in, scaled_in, cross_in);
  // gap0 = gap - gap1.
  const double a1 = std::max(scaled - scaled_in, 0.0);
  const double c = (cross - cross_in) - a1;
  const double a0 = std::max((full - full_in) - 2.0 * (cross - cross_in) + a1, 0.0);
  const double tolerance = cx.rows().tolerance * (1.0 + std::sqrt(full) + std::sqrt(scaled));
  // The part out of reach may be up to twice the tolerance long.
  const double tolerance2 = tolerance * tolerance;
  if (a1 <= tolerance2) return a0 <= 4.0 * tolerance2;
  const double pinned = -c / a1;
  if (a0 - c * c / a1 > 4.0 * tolerance2) return false;
  const double slack = tolerance / std::sqrt(a1);
  if (pinned < -slack || pinned > 1.0 + slack) return false;
  lowest = std::clamp(pinned - kPinnedScaleSlack, 0.0, 1.0);
  highest = std::clamp(pinned + kPinnedScaleSlack, 0.0, 1.0);
  return true;
}

}  // namespace kivarno::priority
