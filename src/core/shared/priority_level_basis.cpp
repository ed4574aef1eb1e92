// One level's basis at work: its reflections applied to blocks and
// selections, the range coordinates and targets, the closed-form step and
// what a scaled level can reach (see priority_level.hpp).

#include "core/shared/priority_level.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include <Eigen/Cholesky>

#include "core/shared/priority_level_kernels.hpp"

namespace kivarno::priority {

void LevelBasis::prepare_block() const {
  // V and T of Q = H_0 ... H_(count-1) = I - V T V^T (the forward
  // column-wise recurrence of a block reflector).
  if (block_ready_) return;
  block_ready_ = true;
  const MatrixXd &packed = qr.packed;
  const auto &taus = qr.taus;
  const Index rows = packed.rows();
  const Index count = std::min<Index>(taus.size(), rank);
  V_.resize(rows, count);
  T_.setZero(count, count);
  for (Index j = 0; j < count; ++j) {
    V_.col(j).head(j).setZero();
    V_(j, j) = 1.0;
    V_.col(j).tail(rows - j - 1) = packed.col(j).tail(rows - j - 1);
  }
  for (Index i = 0; i < count; ++i) {
    const double tau = taus[i];
    T_(i, i) = tau;
    if (tau == 0.0) continue;
    // T(0:i, i) = -tau T(0:i, 0:i) V^T v_i, v_i zero above row i.
    for (Index a = 0; a < i; ++a) T_(a, i) = V_.col(a).tail(rows - i).dot(V_.col(i).tail(rows - i));
    for (Index a = 0; a < i; ++a) {
      double sum = 0.0;
      for (Index b = a; b < i; ++b) sum += T_(a, b) * T_(b, i);
      T_(a, i) = -tau * sum;
    }
  }
}

void LevelBasis::reflect(bool transposed, double *data, Index rows, Index cols, Index stride,
                         VectorXd &scratch) const {
  if (rank == 0 || rank >= m || cols == 0) return;
  const MatrixXd &packed = qr.packed;
  const auto &taus = qr.taus;
  const Index count = std::min<Index>(taus.size(), rank);
  // Rows past the support are left alone: every reflection is zero there.
  const Index support = std::max(count, std::min(rows, qr.support));
  // So are a block's trailing columns zero on the support (a lifted
  // identity's columns past it: 20 of 26 in the Talos acceleration step's
  // start point basis).
  if (cols > 1) {
    const auto zero_on_support = [&](Index c) {
      const double *column = data + c * stride;
      for (Index i = 0; i < support; ++i)
        if (column[i] != 0.0) return false;
      return true;
    };
    while (cols > 0 && zero_on_support(cols - 1)) --cols;
    if (cols == 0) return;
  }
  if (cols >= kBlockColumns && count >= kBlockReflections) {
    // Q^T X = X - V T^T V^T X, Q X = X - V T V^T X: two matrix products.
    prepare_block();
    if (scratch.size() < 2 * count * cols) scratch.resize(2 * count * cols);
    Eigen::Map<MatrixXd, 0, Eigen::OuterStride<>> X(data, support, cols,
                                                     Eigen::OuterStride<>(stride));
    Eigen::Map<MatrixXd> W(scratch.data(), count, cols);
    Eigen::Map<MatrixXd> U(scratch.data() + count * cols, count, cols);
    const auto V = V_.topRows(support);
    W.noalias() = V.transpose() * X;
    if (transposed) {
      U.noalias() = T_.transpose() * W;
      // Q^T X is only taken of a lower level's At, whose rows along this
      // level's range are never read again: they are left as they were.
      X.bottomRows(support - count).noalias() -= V.bottomRows(support - count) * U;
    } else {
      U.noalias() = T_ * W;
      X.noalias() -= V * U;
    }
    return;
  }
  // One reflection at a time across the columns.
  const Index packed_rows = packed.rows();
  for (Index n = 0; n < count; ++n) {
    const Index j = transposed ? n : count - 1 - n;
    const double tau = taus[j];
    if (tau == 0.0) continue;
    const Index length = support - j - 1;
    const double *essential = packed.data() + j * packed_rows + j + 1;
    apply_reflection(essential, length, tau, data + j, cols, stride);
  }
}

void LevelBasis::reflect_selection(MatrixXd &X, const Eigen::VectorXi &selected,
                                   VectorXd &scratch) const {
  if (rank == 0 || rank >= m || X.rows() != m) {
    reflect(true, X.data(), X.rows(), X.cols(), X.rows(), scratch);
    return;
  }
  // V^T X gathers rows of V: column j of X holds one entry.
  prepare_block();
  const Index count = V_.cols(), cols = X.cols();
  if (scratch.size() < 2 * count * cols) scratch.resize(2 * count * cols);
  Eigen::Map<MatrixXd> W(scratch.data(), count, cols);
  Eigen::Map<MatrixXd> U(scratch.data() + count * cols, count, cols);
  for (Index c = 0; c < cols; ++c) {
    const int row = selected[c];
    if (row < 0)
      W.col(c).setZero();
    else
      W.col(c) = X(row, c) * V_.row(row).transpose();
  }
  U.noalias() = T_.transpose() * W;
  // The rows along this level's range are never read again, nor those past
  // the support changed (see reflect).
  const Index support = std::max(count, std::min(X.rows(), qr.support));
  X.middleRows(count, support - count).noalias() -= V_.middleRows(count, support - count) * U;
}

// In the fast form A = At's bottom m rows (m x r) has full rank k =
// min(m, r). Wide (r <= m): G = A^T A, the level's rows reach every target
// and C = A G^-1 maps u to a step with A^T C u = u. Tall (r > m): G = A A^T,
// C = L^-T and t = L^-1 A g.
void LevelBasis::range_coordinates(MatrixXd &C) const {
  const auto A = At.bottomRows(m);
  const auto L = factor_.L.triangularView<Eigen::Lower>();
  if (A.cols() <= m) {
    // C L L^T = A.
    C = A;
    L.transpose().solveInPlace<Eigen::OnTheRight>(C);
    L.solveInPlace<Eigen::OnTheRight>(C);
  } else {
    // L^T C = I by back substitution, column j nonzero in its first j + 1
    // rows only: a sixth of the triangular solve's work on the whole
    // identity (Eigen's solveInPlace cost the Talos acceleration step 4 %
    // more instructions, callgrind).
    C.setZero(m, m);
    const double *l = factor_.L.data();
    for (Index j = 0; j < m; ++j) {
      double *c = C.data() + j * m;
      c[j] = 1.0 / l[j + j * m];
      for (Index i = j; i-- > 0;) {
        const double *column = l + i * m;  // L's column i: L^T's row i
        double sum = 0.0;
        for (Index t = i + 1; t <= j; ++t) sum += column[t] * c[t];
        c[i] = -sum / column[i];
      }
    }
  }
}

void LevelBasis::range_target(const VectorXd &g, VectorXd &t) const {
  const auto A = At.bottomRows(m);
  if (A.cols() <= m) {
    t = g;
  } else {
    t.noalias() = A * g;
    factor_.forward(t);
  }
}

void LevelBasis::step_for(const VectorXd &g, VectorXd &step) const {
  const auto A = At.bottomRows(m);
  if (A.cols() <= m) {
    coordinate_ = g;
    factor_.solve(coordinate_);
    step.noalias() = A * coordinate_;
  } else {
    step.noalias() = A * g;
    factor_.solve(step);
  }
}

void LevelBasis::range_basis(MatrixXd &V, VectorXd &scratch) const {
  if (spectral && !range_on_rows_) {
    V = Vr;
    return;
  }
  // The first `rank` columns of the level's Q (all of its coordinates when
  // the level takes every one), or Q [P; 0] (range_on_rows_).
  V.setZero(m, rank);
  if (range_on_rows_ && rank > 0)
    V.topRows(rank) = left_vectors_;
  else
    V.topRows(rank).setIdentity();
  reflect(false, V.data(), m, rank, m, scratch);
}

void LevelBasis::reach_products(double &full, double &scaled, double &cross) const {
  if (spectral) {
    full = gamma.squaredNorm();
    scaled = scaled_gamma.squaredNorm();
    cross = gamma.dot(scaled_gamma);
    return;
  }
  const auto A = At.bottomRows(m);
  const bool has_scaled = scaled_gap.size() == gap.size();
  if (A.cols() <= m) {
    // Full row rank: the level reaches every target, P = I.
    full = gap.squaredNorm();
    scaled = has_scaled ? scaled_gap.squaredNorm() : 0.0;
    cross = has_scaled ? gap.dot(scaled_gap) : 0.0;
    return;
  }
  // P = A^T G^-1 A: |P g|^2 = |L^-1 A g|^2.
  range_target(gap, reach_);
  full = reach_.squaredNorm();
  scaled = cross = 0.0;
  if (!has_scaled) return;
  range_target(scaled_gap, scaled_reach_);
  scaled = scaled_reach_.squaredNorm();
  cross = reach_.dot(scaled_reach_);
}

double LevelBasis::delivered_fraction() const {
  if (!spectral) return closed_form_taken_ ? closed_form_delivered_ : 1.0;
  const double goal = scaled_gamma.squaredNorm();
  if (!(goal > 0.0)) return 1.0;
  double delivered = 0.0;
  for (Index j = 0; j < rank; ++j) delivered += sigma[j] * scaled_gamma[j] * w_scaled[j];
  return std::clamp(delivered / goal, 0.0, 1.0);
}

}  // namespace kivarno::priority
