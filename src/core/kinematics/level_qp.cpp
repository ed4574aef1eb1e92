// The prioritised velocity solve, level by level: see level_qp.hpp.
//
// Level k sees the velocity y reached by the levels above and the
// orthonormal basis Z of their null space (kept as the Householder
// reflections of each level, never formed unless a QP needs it); it adds
// Z z. Its projected Jacobian A = J Z splits into range directions (singular
// value above an absolute rank floor) and null directions N, which the
// levels below inherit. When the Gram matrix of A is provably well above the
// damping threshold a Cholesky factorisation does; else its eigen
// decomposition gives the directions one by one. Along a range direction of
// singular value sigma the level's step is exact when sigma >= the damping
// threshold and damped below it; this unconstrained answer z1 is the
// level's optimum whenever it keeps every row. Otherwise the level is a QP:
//   SCALE      z = s z1 + N u: the largest s in [0, 1], then the smallest
//              |z|, so the level moves along its own direction only;
//   MIN_ERROR  z = Vr w + N u: the least (damped) residual, then the
//              smallest |u|;
//   SCALE_ELASTIC  the least residual among the answers that make at least
//              the scaled answer's progress along the level's goal.
// The levels below keep what a level achieved by moving only along N.

#include "core/kinematics/level_qp.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include <Eigen/Cholesky>
#include <Eigen/Eigenvalues>
#include <Eigen/QR>
#include <eiquadprog/eiquadprog-fast.hpp>

namespace kivarno {

namespace {

using Eigen::Index;
using Eigen::MatrixXd;
using Eigen::VectorXd;
using eiquadprog::solvers::EiquadprogFast;

// Bounds of this size or beyond are open sides (the joint box marks an
// unlimited side with 1e6).
constexpr double kOpenBound = 1e6;
// Singular values below this (times the largest when that exceeds 1) are
// rank-deficient directions: rounding, not motion.
constexpr double kRankFloor = 1e-9;
// The weight of the scale against the smallest-norm objective of a SCALE
// level, relative to |z1|^2: large enough that no norm saving can buy a
// smaller scale.
constexpr double kScaleWeight = 1e4;
// Proximal passes of a SCALE level's QP (see scale_qp).
constexpr int kProximalPasses = 20;
// The weight of |u|^2 against the residual of a MIN_ERROR level, relative to
// its largest curvature: the norm only breaks ties.
constexpr double kNormWeight = 1e-9;
// A SCALE level below this scale has collapsed.
constexpr double kCollapsedScale = 1e-6;
// Coefficients below this make a row empty in the QP's variables.
constexpr double kEmptyRow = 1e-12;
// From this many columns on, a level's reflections go to a block as two
// matrix products rather than one by one.
constexpr Index kBlockColumns = 8;

// The lower Cholesky factor L of a small k x k matrix, with the two
// operations the fast path needs.
struct Factor {
  MatrixXd L;

  // False when G is not numerically positive definite.
  bool compute(const MatrixXd &G) {
    const Index k = G.rows();
    L.resize(k, k);
    for (Index j = 0; j < k; ++j) {
      auto column = L.col(j).tail(k - j);
      column = G.col(j).tail(k - j);
      for (Index p = 0; p < j; ++p) column -= L(j, p) * L.col(p).tail(k - j);
      const double pivot = column[0];
      if (!(pivot > 0.0)) return false;
      const double root = std::sqrt(pivot);
      column[0] = root;
      column.tail(k - j - 1) /= root;
    }
    return true;
  }

  // x := (L L^T)^-1 x.
  void solve(VectorXd &x) const {
    const Index k = L.rows();
    for (Index i = 0; i < k; ++i) {
      x[i] /= L(i, i);
      x.tail(k - i - 1) -= x[i] * L.col(i).tail(k - i - 1);
    }
    for (Index i = k; i-- > 0;)
      x[i] = (x[i] - L.col(i).tail(k - i - 1).dot(x.tail(k - i - 1))) / L(i, i);
  }

  // |L^-1|_F^2 = trace(G^-1): the columns of L^-1 one by one, by forward
  // substitution on the columns of L.
  double inverse_norm(VectorXd &x) const {
    const Index k = L.rows();
    x.resize(k);
    double sum = 0.0;
    for (Index j = 0; j < k; ++j) {
      double *v = x.data();
      for (Index i = j; i < k; ++i) v[i] = 0.0;
      v[j] = 1.0;
      for (Index i = j; i < k; ++i) {
        const double *column = L.data() + i * k;
        const double xi = v[i] / column[i];
        v[i] = xi;
        sum += xi * xi;
        for (Index t = i + 1; t < k; ++t) v[t] -= xi * column[t];
      }
    }
    return sum;
  }
};

}  // namespace

struct PriorityLevelSolver::LevelWork {
  EiquadprogFast qp[2];
  // The level's Jacobian, transposed, in the coordinates of the null space
  // of the levels above (its bottom m rows once their reflections are
  // applied): At = (J Z)^T.
  MatrixXd At, gram, Vr, Zn, ZVr, D, CD, H, ci, ce;
  VectorXd gap, full_gap, sigma, lambda, damp, gamma, w1, z1, a, x, Cx0, g0, v, ci0, ce0,
      extra_offset;
  MatrixXd extra;
  Eigen::VectorXi row_entries, row_column, selected;
  Eigen::SelfAdjointEigenSolver<MatrixXd> eigen;
  // Householder QR whose first `rank` reflections span the level's range
  // directions: the rest of its Q is the null space the levels below get.
  Eigen::HouseholderQR<MatrixXd> qr;
  VectorXd probe, image, center;
  Index m = 0;     // dimension of the space the level moves in
  Index rank = 0;  // range directions (reflections of qr)
  // The same reflections in block form, Q = I - V T V^T (V unit lower
  // trapezoidal, T upper triangular), for blocks of many columns.
  // Formed on first use after each QR.
  mutable MatrixXd V, T;
  mutable bool block_ready = false;
  // The lower Cholesky factor of gram (fast path).
  Factor factor;
  // Whether Vr, sigma, gamma, w1 come from the eigen decomposition; the
  // Cholesky path gives z1 alone (full rank, nothing damped).
  bool spectral = false;
};

PriorityLevelSolver::PriorityLevelSolver() = default;
PriorityLevelSolver::~PriorityLevelSolver() = default;
PriorityLevelSolver::PriorityLevelSolver(PriorityLevelSolver &&) noexcept = default;
PriorityLevelSolver &PriorityLevelSolver::operator=(PriorityLevelSolver &&) noexcept = default;

namespace {

// V and T of Q = H_0 ... H_(count-1) = I - V T V^T from the level's QR
// (the forward column-wise recurrence of a block reflector).
template <typename Work>
void prepare_block(const Work &w) {
  if (w.block_ready) return;
  w.block_ready = true;
  const MatrixXd &packed = w.qr.matrixQR();
  const auto &taus = w.qr.hCoeffs();
  const Index m = packed.rows();
  const Index count = std::min<Index>(taus.size(), w.rank);
  w.V.resize(m, count);
  w.T.setZero(count, count);
  for (Index j = 0; j < count; ++j) {
    w.V.col(j).head(j).setZero();
    w.V(j, j) = 1.0;
    w.V.col(j).tail(m - j - 1) = packed.col(j).tail(m - j - 1);
  }
  for (Index i = 0; i < count; ++i) {
    const double tau = taus[i];
    w.T(i, i) = tau;
    if (tau == 0.0) continue;
    // T(0:i, i) = -tau T(0:i, 0:i) V^T v_i, v_i zero above row i.
    for (Index a = 0; a < i; ++a) w.T(a, i) = w.V.col(a).tail(m - i).dot(w.V.col(i).tail(m - i));
    for (Index a = 0; a < i; ++a) {
      double sum = 0.0;
      for (Index b = a; b < i; ++b) sum += w.T(a, b) * w.T(b, i);
      w.T(a, i) = -tau * sum;
    }
  }
}

// The Gram matrix of A's smaller side from At = A^T (m x r): At^T At when
// wide (r <= m), else At At^T. A full product: at these sizes the general
// kernel beats a triangular one.
template <typename Block>
void form_gram(const Block &At, bool wide, MatrixXd &G) {
  if (wide)
    G.noalias() = At.transpose() * At;
  else
    G.noalias() = At * At.transpose();
}

// The common case, without an eigen decomposition: the Gram matrix of A's
// smaller side is well inside the undamped range (its smallest eigenvalue,
// bounded below by 1 / trace(G^-1), at least the threshold squared), so A
// has full rank, no direction is damped, and one Cholesky factorisation
// gives the step z1. Returns false when that cannot be shown; else the
// condition number from a few power and inverse iterations.
template <typename Work>
bool decompose_fast(Work &w, const LevelQpSettings &s, double &condition) {
  const auto At = w.At.bottomRows(w.m);
  const Index m = At.rows(), r = At.cols();
  const bool wide = r <= m;
  const Index k = std::min(r, m);
  form_gram(At, wide, w.gram);
  const double trace = w.gram.trace();
  if (!w.factor.compute(w.gram)) return false;
  const double smallest_bound = 1.0 / w.factor.inverse_norm(w.probe);
  const double floor = kRankFloor * std::max(1.0, std::sqrt(trace));
  const double threshold = std::max(s.damping_threshold, floor);
  if (!(smallest_bound >= threshold * threshold)) return false;
  w.spectral = false;
  w.z1.resize(m);
  if (wide) {
    w.probe = w.gap;
    w.factor.solve(w.probe);
    w.z1.noalias() = At * w.probe;
  } else {
    w.z1.noalias() = At * w.gap;
    w.factor.solve(w.z1);
  }
  // The range directions are A's rows: a QR of A^T holds them.
  w.rank = k;
  if (k < m) {
    w.qr.compute(At);
    w.block_ready = false;
  }
  // Extreme eigenvalues of the Gram matrix: power iteration for the
  // largest, inverse iteration (on the factor) for the smallest.
  double largest = 0.0, smallest = 0.0;
  w.probe.setOnes(k);
  for (int i = 0; i < 4; ++i) {
    w.probe.normalize();
    w.image.noalias() = w.gram * w.probe;
    largest = w.probe.dot(w.image);
    w.probe = w.image;
  }
  w.probe.setOnes(k);
  for (int i = 0; i < 4; ++i) {
    w.probe.normalize();
    w.image = w.probe;
    w.factor.solve(w.image);
    smallest = 1.0 / w.probe.dot(w.image);
    w.probe = w.image;
  }
  condition = std::sqrt(std::max(largest, smallest) / std::max(smallest, smallest_bound));
  return true;
}

// Splits A (r x m) into its range directions Vr (orthonormal, m x rank) with
// singular values sigma, the goal's coordinates gamma along them (the left
// singular vectors), the damping of each, the undamped-or-damped step w1
// along them, and N, an orthonormal basis of the rest of R^m. Returns the
// condition number of A.
template <typename Work>
double decompose(Work &w, const LevelQpSettings &s) {
  const auto At = w.At.bottomRows(w.m);
  const Index m = At.rows(), r = At.cols();
  const bool wide = r <= m;
  const Index k = std::min(r, m);
  w.gram.resize(k, k);
  if (wide)
    w.gram.noalias() = At.transpose() * At;
  else
    w.gram.noalias() = At * At.transpose();
  w.eigen.compute(w.gram);
  const VectorXd &values = w.eigen.eigenvalues();  // ascending
  const MatrixXd &vectors = w.eigen.eigenvectors();
  const double largest = std::sqrt(std::max(values[k - 1], 0.0));
  const double floor = kRankFloor * std::max(1.0, largest);
  Index rank = 0;
  for (Index i = 0; i < k; ++i)
    if (std::sqrt(std::max(values[i], 0.0)) > floor) ++rank;
  w.rank = rank;
  w.Vr.resize(m, rank);
  w.sigma.resize(rank);
  w.lambda.resize(rank);
  w.damp.resize(rank);
  w.gamma.resize(rank);
  w.w1.resize(rank);
  const Index first = k - rank;  // the range directions are the largest
  for (Index j = 0; j < rank; ++j) {
    const Index i = first + j;
    const double lambda = values[i];
    const double sigma = std::sqrt(lambda);
    if (wide) {
      w.Vr.col(j).noalias() = At * vectors.col(i);
      w.Vr.col(j) /= sigma;
      w.gamma[j] = vectors.col(i).dot(w.gap);
    } else {
      w.Vr.col(j) = vectors.col(i);
      w.gamma[j] = (At.transpose() * vectors.col(i)).dot(w.gap) / sigma;
    }
    const double closeness = s.damping_threshold > 0.0 ? sigma / s.damping_threshold : 1.0;
    w.damp[j] = closeness < 1.0 ? (1.0 - closeness * closeness) * s.damping : 0.0;
    w.sigma[j] = sigma;
    w.lambda[j] = lambda;
    w.w1[j] = sigma * w.gamma[j] / (lambda + w.damp[j]);
  }
  if (rank > 0 && rank < m) {
    w.qr.compute(w.Vr);
    w.block_ready = false;
  }
  w.spectral = true;
  w.z1.resize(m);
  w.z1.noalias() = w.Vr * w.w1;
  const double smallest = std::sqrt(std::max(values[0], 0.0));
  if (k == 0) return 1.0;
  return smallest > 1e-4 * s.damping_threshold ? largest / smallest
                                               : std::numeric_limits<double>::infinity();
}

// The orthogonal factor Q of a level's QR (Q = H_0 H_1 ... H_(rank-1)),
// applied in place to a column-major block of `rows` rows and `cols`
// columns: Q^T X when transposed, else Q X. Each reflection acts on all
// columns at once (one matrix-vector product and one rank-one update).
template <typename Work>
void reflect(const Work &w, bool transposed, double *data, Index rows, Index cols, Index stride,
             VectorXd &scratch) {
  if (w.rank == 0 || w.rank >= w.m || cols == 0) return;
  const MatrixXd &packed = w.qr.matrixQR();
  const auto &taus = w.qr.hCoeffs();
  const Index count = std::min<Index>(taus.size(), w.rank);
  if (cols >= kBlockColumns) {
    // Q^T X = X - V T^T V^T X, Q X = X - V T V^T X: two matrix products.
    prepare_block(w);
    if (scratch.size() < 2 * count * cols) scratch.resize(2 * count * cols);
    Eigen::Map<MatrixXd, 0, Eigen::OuterStride<>> X(data, rows, cols, Eigen::OuterStride<>(stride));
    Eigen::Map<MatrixXd> W(scratch.data(), count, cols);
    Eigen::Map<MatrixXd> U(scratch.data() + count * cols, count, cols);
    W.noalias() = w.V.transpose() * X;
    if (transposed)
      U.noalias() = w.T.transpose() * W;
    else
      U.noalias() = w.T * W;
    if (transposed) {
      // Q^T X is only taken of a lower level's At, whose rows along this
      // level's range are never read again: they are left as they were.
      X.bottomRows(rows - count).noalias() -= w.V.bottomRows(rows - count) * U;
    } else {
      X.noalias() -= w.V * U;
    }
    return;
  }
  // Column by column, every reflection while the column is in cache: the
  // blocks are small, and a whole-block update per reflection costs more in
  // per-column overhead than in arithmetic. H_j = I - tau_j v_j v_j^T with
  // v_j = (1, essential part below the diagonal).
  for (Index c = 0; c < cols; ++c) {
    double *x = data + c * stride;
    for (Index n = 0; n < count; ++n) {
      const Index j = transposed ? n : count - 1 - n;
      const double tau = taus[j];
      if (tau == 0.0) continue;
      const Index length = rows - j - 1;
      Eigen::Map<VectorXd> below(x + j + 1, length);
      const auto essential = packed.col(j).segment(j + 1, length);
      const double t = tau * (x[j] + essential.dot(below));
      x[j] -= t;
      below.noalias() -= t * essential;
    }
  }
}

// Q^T X as reflect does, for the n x c block X = At of a selection
// Jacobian before any reflection: column j holds at most one entry, at row
// selected[j] (-1: none), so V^T X gathers rows of V.
template <typename Work>
void reflect_selection(const Work &w, MatrixXd &X, const Eigen::VectorXi &selected,
                       VectorXd &scratch) {
  if (w.rank == 0 || w.rank >= w.m || X.rows() != w.m) {
    reflect(w, true, X.data(), X.rows(), X.cols(), X.rows(), scratch);
    return;
  }
  prepare_block(w);
  const Index count = w.V.cols(), cols = X.cols();
  if (scratch.size() < 2 * count * cols) scratch.resize(2 * count * cols);
  Eigen::Map<MatrixXd> W(scratch.data(), count, cols);
  Eigen::Map<MatrixXd> U(scratch.data() + count * cols, count, cols);
  for (Index c = 0; c < cols; ++c) {
    const int row = selected[c];
    if (row < 0)
      W.col(c).setZero();
    else
      W.col(c) = X(row, c) * w.V.row(row).transpose();
  }
  U.noalias() = w.T.transpose() * W;
  // The rows along this level's range are never read again (see reflect).
  X.bottomRows(X.rows() - count).noalias() -= w.V.bottomRows(X.rows() - count) * U;
}

// The share of the goal's reachable part that the step w along Vr delivers.
template <typename Work, typename Step>
double achieved_fraction(const Work &w, const Step &step) {
  const double goal = w.gamma.squaredNorm();
  if (!(goal > 0.0)) return 1.0;
  double delivered = 0.0;
  for (Index j = 0; j < w.rank; ++j) delivered += w.sigma[j] * w.gamma[j] * step[j];
  return std::clamp(delivered / goal, 0.0, 1.0);
}

}  // namespace

bool PriorityLevelSolver::holds(const VectorXd &x, double tolerance) {
  for (const Side &side : sides_) {
    const double value = values_[side.row];
    const double slack = side.sign * (value - side.bound);
    if (!(slack >= -tolerance * (1.0 + std::abs(side.bound)))) return false;
  }
  (void)x;
  return true;
}

int PriorityLevelSolver::run_qp(EiquadprogFast &qp, LevelWork &w, Index d, const LevelQpSettings &s,
                                std::uint32_t &iterations) {
  const Index extra = w.extra.rows();
  const Index count = static_cast<Index>(sides_.size()) + extra;
  w.ci.resize(count, d);
  w.ci0.resize(count);
  Index row = 0;
  for (const Side &side : sides_) {
    const auto coefficients = w.CD.row(side.row);
    const double norm = coefficients.norm();
    if (!(norm > kEmptyRow)) continue;
    // Unit rows: the active-set method then meets each to the same precision.
    w.ci.row(row) = (side.sign / norm) * coefficients;
    // A side the start point misses by its rounding is held where it is.
    double slack = side.sign * (w.Cx0[side.row] - side.bound);
    if (slack < 0.0 && slack >= -s.feasibility * (1.0 + std::abs(side.bound))) slack = 0.0;
    w.ci0[row] = slack / norm;
    ++row;
  }
  for (Index e = 0; e < extra; ++e) {
    w.ci.row(row) = w.extra.row(e);
    w.ci0[row] = w.extra_offset[e];
    ++row;
  }
  w.ce.resize(0, d);
  w.ce0.resize(0);
  w.v.resize(d);
  if (d == 1) {
    // One variable: the rows make an interval, and the active-set method
    // trips over its parallel sides.
    double lo = -std::numeric_limits<double>::infinity();
    double hi = std::numeric_limits<double>::infinity();
    for (Index r = 0; r < row; ++r) {
      const double a = w.ci(r, 0), b = w.ci0[r];  // a v + b >= 0
      if (a > 0.0)
        lo = std::max(lo, -b / a);
      else
        hi = std::min(hi, -b / a);
    }
    iterations += 1;
    if (lo > hi && lo - hi <= 1e-12 * (1.0 + std::abs(lo))) lo = hi = 0.5 * (lo + hi);
    if (!(lo <= hi)) return eiquadprog::solvers::EIQUADPROG_FAST_INFEASIBLE;
    const double free = -w.g0[0] / w.H(0, 0);
    w.v[0] = std::clamp(free, lo, hi);
    // A side had to be taken: one active-set iteration, as the method counts.
    if (w.v[0] != free && s.max_iterations <= 0)
      return eiquadprog::solvers::EIQUADPROG_FAST_MAX_ITER_REACHED;
    return eiquadprog::solvers::EIQUADPROG_FAST_OPTIMAL;
  }
  qp.reset(static_cast<size_t>(d), 0, static_cast<size_t>(row));
  const int cap = s.max_iterations <= 0 ? 0 : s.max_iterations * static_cast<int>(d + 1);
  qp.setMaxIter(cap);
  auto status = qp.solve_quadprog(w.H, w.g0, w.ce, w.ce0, w.ci.topRows(row), w.ci0.head(row), w.v);
  iterations += static_cast<std::uint32_t>(std::max(0, qp.getIteratios()));
  if ((status == eiquadprog::solvers::EIQUADPROG_FAST_INFEASIBLE ||
       status == eiquadprog::solvers::EIQUADPROG_FAST_UNBOUNDED) &&
      row > 0) {
    // The start point keeps every side, so this is the active-set method
    // stalling on sides that the null space made parallel: retry once with
    // every side eased by far less than the feasibility tolerance.
    w.ci0.head(row).array() += 1e-12 + 1e-4 * s.feasibility;
    qp.reset(static_cast<size_t>(d), 0, static_cast<size_t>(row));
    status = qp.solve_quadprog(w.H, w.g0, w.ce, w.ce0, w.ci.topRows(row), w.ci0.head(row), w.v);
    iterations += static_cast<std::uint32_t>(std::max(0, qp.getIteratios()));
  }
  return static_cast<int>(status);
}

PrioritySolveOutcome PriorityLevelSolver::solve(const std::vector<LevelInput> &levels,
                                                const MatrixXd &C, const VectorXd &lower,
                                                const VectorXd &upper, const LevelQpSettings &s,
                                                VectorXd &y, std::vector<LevelOutcome> &outcomes) {
  PrioritySolveOutcome outcome;
  const Index n = C.cols();
  const double tolerance = std::max(s.feasibility, 1e-12);
  outcomes.assign(levels.size(), LevelOutcome{});
  sides_.clear();
  for (Index i = 0; i < C.rows(); ++i) {
    if (std::isfinite(lower[i]) && std::abs(lower[i]) < kOpenBound)
      sides_.push_back({i, 1.0, lower[i]});
    if (std::isfinite(upper[i]) && std::abs(upper[i]) < kOpenBound)
      sides_.push_back({i, -1.0, upper[i]});
  }
  while (work_.size() < levels.size()) work_.push_back(std::make_unique<LevelWork>());
  if (!start_) start_ = std::make_unique<LevelWork>();

  const auto failed = [&](int status, const char *what) {
    if (status == eiquadprog::solvers::EIQUADPROG_FAST_MAX_ITER_REACHED) {
      outcome.status = SolverStatus::NUMERICAL_ERROR;
      outcome.message = "iteration limit reached";
    } else {
      outcome.status = SolverStatus::NUMERICAL_ERROR;
      outcome.message = what;
    }
    return outcome;
  };
  const auto evaluate = [&](const VectorXd &x) {
    // The first n rows are the joint box, diagonal.
    values_.resize(C.rows());
    values_.head(n) = C.diagonal().cwiseProduct(x);
    if (C.rows() > n) values_.tail(C.rows() - n).noalias() = C.bottomRows(C.rows() - n) * x;
    return holds(x, tolerance);
  };

  // Start from rest, or from the velocity nearest to rest that keeps every
  // row when rest does not.
  y.setZero(n);
  bool at_rest = true;  // y is exactly zero: J y needs no product
  if (!evaluate(y)) {
    LevelWork &w = *start_;
    w.CD = C;
    w.Cx0.setZero(C.rows());
    w.H.setIdentity(n, n);
    w.g0.setZero(n);
    w.extra.resize(0, n);
    w.extra_offset.resize(0);
    // Sides are not eased here: rest is not a point they must keep.
    w.ci.resize(static_cast<Index>(sides_.size()), n);
    w.ci0.resize(static_cast<Index>(sides_.size()));
    Index row = 0;
    for (const Side &side : sides_) {
      if (!(C.row(side.row).cwiseAbs().maxCoeff() > kEmptyRow)) {
        if (side.sign * (0.0 - side.bound) < -tolerance * (1.0 + std::abs(side.bound))) {
          outcome.status = SolverStatus::INFEASIBLE;
          outcome.message = "the joint box and the constraint rows admit no joint velocity";
          return outcome;
        }
        continue;
      }
      w.ci.row(row) = side.sign * C.row(side.row);
      w.ci0[row] = -side.sign * side.bound;
      ++row;
    }
    w.ce.resize(0, n);
    w.ce0.resize(0);
    w.v.resize(n);
    w.qp[0].reset(static_cast<size_t>(n), 0, static_cast<size_t>(row));
    const int cap = s.max_iterations <= 0 ? 0 : s.max_iterations * static_cast<int>(n + 1);
    w.qp[0].setMaxIter(cap);
    const auto status =
        w.qp[0].solve_quadprog(w.H, w.g0, w.ce, w.ce0, w.ci.topRows(row), w.ci0.head(row), w.v);
    outcome.iterations += static_cast<std::uint32_t>(std::max(0, w.qp[0].getIteratios()));
    // The nearest point of a non-empty set always exists (H = I): a method
    // that finds none, or an unbounded one, met an empty set.
    if (status == eiquadprog::solvers::EIQUADPROG_FAST_INFEASIBLE ||
        status == eiquadprog::solvers::EIQUADPROG_FAST_UNBOUNDED) {
      outcome.status = SolverStatus::INFEASIBLE;
      outcome.message = "the joint box and the constraint rows admit no joint velocity";
      return outcome;
    }
    if (status != eiquadprog::solvers::EIQUADPROG_FAST_OPTIMAL)
      return failed(status, "no joint velocity found that keeps the constraint rows");
    y = w.v;
    at_rest = false;
    if (!y.allFinite() || !evaluate(y)) {
      outcome.status = SolverStatus::INFEASIBLE;
      outcome.message = "the joint box and the constraint rows admit no joint velocity";
      return outcome;
    }
  }

  // The levels above as reflections: level j moved in the bottom m_j
  // coordinates that the reflections of the levels before it leave, and
  // hands the bottom m_j - rank_j of them, after its own, to the next.
  const auto lift = [&](std::size_t k, double *data, Index cols) {
    for (std::size_t j = k; j-- > 0;) {
      const LevelWork &above = *work_[j];
      reflect(above, false, data + (n - above.m), above.m, cols, n, workspace_);
    }
  };
  Index m = n;
  for (std::size_t k = 0; k < levels.size(); ++k) {
    LevelWork &w = *work_[k];
    const LevelInput &level = levels[k];
    LevelOutcome &out = outcomes[k];
    out.mode = level.mode;
    out.fallback = false;
    const MatrixXd &J = *level.jacobian;
    const Index r = J.rows();
    w.m = m;
    w.rank = 0;
    w.full_gap = *level.goal;
    if (!at_rest) w.full_gap.noalias() -= J * y;
    if (m == 0 || r == 0) {
      // Nothing left to move: the level keeps what the levels above give.
      out.scale = w.full_gap.norm() <= 1e-12 * (1.0 + level.goal->norm()) ? 1.0 : 0.0;
      continue;
    }
    // (J Z)^T: J^T with the reflections of the levels above applied. Rows
    // of J that are zero throughout (a posture task's free-flyer rows) add
    // nothing to the level's range or step and are left out, as long as
    // enough rows remain that no singular value goes with them.
    // Entries per row of J, and the column of a row's last entry: a row with
    // one entry (a posture or joint task) makes its column of At a single
    // scaled unit vector.
    w.row_entries.setZero(r);
    w.row_column.resize(r);
    for (Index c = 0; c < n; ++c) {
      const double *column = J.col(c).data();
      for (Index i = 0; i < r; ++i) {
        if (column[i] != 0.0) {
          ++w.row_entries[i];
          w.row_column[i] = static_cast<int>(c);
        }
      }
    }
    Index kept = 0;
    bool selection = true;
    for (Index i = 0; i < r; ++i) {
      kept += w.row_entries[i] != 0 ? 1 : 0;
      selection = selection && w.row_entries[i] <= 1;
    }
    const bool compact = kept < r && kept >= m;
    const Index columns = compact ? kept : r;
    w.At.resize(n, columns);
    w.gap.resize(columns);
    w.selected.resize(columns);
    Index column = 0;
    for (Index i = 0; i < r; ++i) {
      if (compact && w.row_entries[i] == 0) continue;
      w.At.col(column) = J.row(i).transpose();
      w.gap[column] = w.full_gap[i];
      w.selected[column] = w.row_entries[i] == 1 ? w.row_column[i] : -1;
      ++column;
    }
    for (std::size_t j = 0; j < k; ++j) {
      const LevelWork &above = *work_[j];
      if (j == 0 && selection && w.At.cols() >= kBlockColumns)
        reflect_selection(above, w.At, w.selected, workspace_);
      else
        reflect(above, true, w.At.data() + (n - above.m), above.m, w.At.cols(), n, workspace_);
    }
    double condition = 1.0;
    if (!decompose_fast(w, s, condition)) condition = decompose(w, s);
    outcome.condition_number = std::max(outcome.condition_number, condition);
    const auto lift_step = [&]() {
      w.a.setZero(n);
      w.a.tail(m) = w.z1;
      lift(k, w.a.data(), 1);
    };
    lift_step();

    w.x = y + w.a;
    if (evaluate(w.x)) {
      y = w.x;
      at_rest = false;
      out.scale =
          level.mode == TaskSolveMode::MIN_ERROR || !w.spectral ? 1.0 : achieved_fraction(w, w.w1);
      ++outcome.iterations;
      m -= w.rank;
      continue;
    }
    // A level the QPs work on: its spectral parts, and its range and null
    // directions in joint coordinates.
    if (!w.spectral) {
      decompose(w, s);
      lift_step();
    }
    const Index rank = w.rank;
    const Index p = m - rank;
    w.Zn.setZero(n, p);
    w.Zn.bottomRows(p).setIdentity();
    reflect(w, false, w.Zn.data() + (n - m), m, p, n, workspace_);
    lift(k, w.Zn.data(), p);
    w.ZVr.setZero(n, rank);
    w.ZVr.bottomRows(m) = w.Vr;
    lift(k, w.ZVr.data(), rank);

    // The level's QPs, on x = y + D v.
    w.Cx0.noalias() = C * y;
    const auto scale_qp = [&](double &scale) {
      const Index d = p + 1;
      w.D.resize(n, d);
      w.D.leftCols(p) = w.Zn;
      w.D.col(p) = w.a;
      w.CD.resize(C.rows(), d);
      w.CD.noalias() = C * w.D;
      const double norm = w.z1.squaredNorm();
      // Proximal passes: each keeps |u - u_k|^2 (relative to |z1|^2) next to
      // the scale's weight, so a detour that costs much norm per unit of
      // scale still gets taken, over a few passes, while every QP stays
      // well conditioned. The scale grows with each pass; it is the LP's
      // largest once a pass no longer raises it. The first pass (u_0 = 0)
      // already gives the smallest |u| at its scale.
      w.H.setZero(d, d);
      w.H.diagonal().setConstant(norm);
      w.extra.setZero(2, d);
      w.extra(0, p) = 1.0;   // s >= 0
      w.extra(1, p) = -1.0;  // s <= 1
      w.extra_offset.resize(2);
      w.extra_offset << 0.0, 1.0;
      w.center.setZero(d);
      int status = eiquadprog::solvers::EIQUADPROG_FAST_OPTIMAL;
      int pass = 0;
      for (; pass < kProximalPasses; ++pass) {
        w.g0 = -norm * w.center;
        w.g0[p] -= kScaleWeight * norm;
        status = run_qp(w.qp[0], w, d, s, outcome.iterations);
        if (status != eiquadprog::solvers::EIQUADPROG_FAST_OPTIMAL) return status;
        const bool settled = w.v[p] <= w.center[p] + 1e-12 || w.v[p] >= 1.0 - 1e-12;
        w.center = w.v;
        if (settled) break;
      }
      if (pass > 0) {
        // The smallest |u| at the scale reached.
        w.g0.setZero(d);
        w.extra_offset[0] = -std::clamp(w.center[p], 0.0, 1.0);
        status = run_qp(w.qp[0], w, d, s, outcome.iterations);
        if (status != eiquadprog::solvers::EIQUADPROG_FAST_OPTIMAL) return status;
      }
      scale = std::clamp(w.v[p], 0.0, 1.0);
      // The scale is the QP's up to its rounding, which the large weight
      // amplifies: a whole step that keeps every row is taken whole.
      if (scale < 1.0 && scale > 1.0 - 1e-6) {
        w.v[p] = 1.0;
        w.x = y;
        w.x.noalias() += w.D * w.v;
        if (evaluate(w.x)) {
          scale = 1.0;
          return status;
        }
      }
      w.v[p] = scale;
      w.x = y;
      w.x.noalias() += w.D * w.v;
      return status;
    };
    // progress >= 0: the least residual whose progress along the goal is at
    // least `progress` (no such row when negative).
    const auto error_qp = [&](double progress) {
      const Index d = m;
      w.D.resize(n, d);
      w.D.leftCols(rank) = w.ZVr;
      w.D.rightCols(p) = w.Zn;
      w.CD.resize(C.rows(), d);
      w.CD.noalias() = C * w.D;
      const double curvature = rank > 0 ? (w.lambda + w.damp).maxCoeff() : 1.0;
      w.H.setZero(d, d);
      w.g0.setZero(d);
      for (Index j = 0; j < rank; ++j) {
        // Floored like the null directions: an undamped direction of tiny
        // singular value (a threshold set near zero) must not make the QP
        // singular.
        w.H(j, j) = std::max(w.lambda[j] + w.damp[j], kNormWeight * std::max(curvature, 1.0));
        w.g0[j] = -w.sigma[j] * w.gamma[j];
      }
      for (Index j = rank; j < d; ++j) w.H(j, j) = kNormWeight * std::max(curvature, 1.0);
      if (progress >= 0.0) {
        w.extra.setZero(1, d);
        for (Index j = 0; j < rank; ++j) w.extra(0, j) = w.sigma[j] * w.gamma[j];
        w.extra_offset.resize(1);
        w.extra_offset[0] = -progress;
      } else {
        w.extra.resize(0, d);
        w.extra_offset.resize(0);
      }
      const int status = run_qp(w.qp[1], w, d, s, outcome.iterations);
      if (status == eiquadprog::solvers::EIQUADPROG_FAST_OPTIMAL) {
        w.x = y;
        w.x.noalias() += w.D * w.v;
      }
      return status;
    };

    int status = eiquadprog::solvers::EIQUADPROG_FAST_OPTIMAL;
    if (level.mode == TaskSolveMode::MIN_ERROR) {
      status = error_qp(-1.0);
      out.scale = -1.0;
    } else {
      double scale = 0.0;
      status = scale_qp(scale);
      const double delivered = w.z1.squaredNorm() > 0.0 ? achieved_fraction(w, w.w1) : 1.0;
      out.scale = scale * delivered;
      if (status == eiquadprog::solvers::EIQUADPROG_FAST_OPTIMAL) {
        const bool collapsed = scale <= kCollapsedScale;
        if (level.mode == TaskSolveMode::SCALE && collapsed && level.allow_min_error_fallback) {
          status = error_qp(-1.0);
          out.scale = -1.0;
          out.mode = TaskSolveMode::MIN_ERROR;
          out.fallback = true;
        } else if (level.mode == TaskSolveMode::SCALE_ELASTIC && scale < 1.0 &&
                   (!collapsed || level.allow_min_error_fallback)) {
          double progress = 0.0;
          for (Index j = 0; j < rank; ++j) progress += w.sigma[j] * w.gamma[j] * w.w1[j];
          status = error_qp(std::max(0.0, scale * progress * (1.0 - 1e-9)));
        }
      }
    }
    if (status != eiquadprog::solvers::EIQUADPROG_FAST_OPTIMAL)
      return failed(status, status == eiquadprog::solvers::EIQUADPROG_FAST_INFEASIBLE
                                ? "a priority level's QP found no feasible point"
                                : "a priority level's QP found no solution");
    if (!w.x.allFinite()) {
      outcome.status = SolverStatus::NUMERICAL_ERROR;
      outcome.message = "non-finite values generated in solver state";
      return outcome;
    }
    if (!evaluate(w.x)) {
      outcome.status = SolverStatus::NUMERICAL_ERROR;
      outcome.message = "numerical constraint violation beyond epsilon after solve";
      return outcome;
    }
    y = w.x;
    at_rest = false;
    m -= rank;
  }
  // A variable that no level and no row beyond its own box side touches
  // belongs at rest (smallest norm); the QPs leave it there only to their
  // rounding.
  const Index general = C.rows() - n;
  const double rounding = 1e-6 * (1.0 + y.cwiseAbs().maxCoeff());
  for (Index j = 0; j < n && general >= 0; ++j) {
    // Only rounding is in question: a real motion is left alone unchecked.
    if (y[j] == 0.0 || std::abs(y[j]) > rounding || lower[j] > 0.0 || upper[j] < 0.0) continue;
    if (general > 0 && C.col(j).tail(general).cwiseAbs().maxCoeff() > 0.0) continue;
    bool touched = false;
    for (const LevelInput &level : levels)
      if (level.jacobian->rows() > 0 && level.jacobian->col(j).cwiseAbs().maxCoeff() > 0.0)
        touched = true;
    if (!touched) y[j] = 0.0;
  }
  return outcome;
}

}  // namespace kivarno
