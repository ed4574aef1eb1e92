#pragma once

// The small kernels a level's factorisation and its basis share: the Gram
// matrix, one reflection applied to columns, sizes known to the compiler,
// and the rank and conditioning thresholds they work to.

#include <algorithm>
#include <cmath>
#include <limits>
#include <type_traits>

#include "core/shared/priority_level.hpp"

namespace kivarno::priority {

// Singular values below this (times the largest when that exceeds 1) are
// rank-deficient directions: rounding, not motion.
constexpr double kRankFloor = 1e-9;
// Eigenvalues of the Gram matrix above this share of its largest are
// resolved by it; the others are measured directly.
constexpr double kResolvedEigenvalue = 1e-10;
// The largest condition number of a Gram matrix whose Cholesky factor
// states the level's QPs (its coordinates then hold about ten digits);
// beyond it the eigen decomposition does, on an orthonormal basis.
constexpr double kCholeskyCondition = 1e6;
// From this many columns and reflections on, reflections go to a block as
// two matrix products rather than one by one (below, the products' packing
// costs more than it saves: from 4 reflections on, the Talos acceleration
// step took 1.3 % more instructions, its contacts' 12 reflections in
// blocks, and the velocity scenes as many or more; callgrind).
constexpr Index kBlockColumns = 8;
constexpr Index kBlockReflections = 16;
// The size from which a Gram matrix is formed as one triangle.
constexpr Index kSymmetricGram = 10;

// The Gram matrix of A's smaller side from At = A^T (m x r): At^T At when
// wide (r <= m), else At At^T. Small ones as a full product (the general
// kernel beats a triangular one there); from kSymmetricGram on, one
// triangle and its mirror.
template <typename Block>
void form_gram(const Block &At, bool wide, MatrixXd &G) {
  const Index k = wide ? At.cols() : At.rows();
  if (k < kSymmetricGram) {
    if (wide)
      G.noalias() = At.transpose() * At;
    else
      G.noalias() = At * At.transpose();
    return;
  }
  G.setZero(k, k);
  if (wide)
    G.selfadjointView<Eigen::Lower>().rankUpdate(At.transpose());
  else
    G.selfadjointView<Eigen::Lower>().rankUpdate(At);
  for (Index j = 1; j < k; ++j)
    for (Index i = 0; i < j; ++i) G(i, j) = G(j, i);
}

// essential . a over `length` entries in four interleaved partial sums:
// one running sum is a chain of dependent additions, four keep the adder
// busy (and pair into vector registers). Every column is summed in this
// one order, whichever path applies its reflection.
inline double reflection_dot(const double *__restrict essential, const double *__restrict a,
                             Index length) {
  double s0 = 0.0, s1 = 0.0, s2 = 0.0, s3 = 0.0;
  Index t = 0;
  for (; t + 4 <= length; t += 4) {
    s0 += essential[t] * a[t];
    s1 += essential[t + 1] * a[t + 1];
    s2 += essential[t + 2] * a[t + 2];
    s3 += essential[t + 3] * a[t + 3];
  }
  for (; t < length; ++t) s0 += essential[t] * a[t];
  return (s0 + s2) + (s1 + s3);
}

// H = I - tau v v^T, v = (1, essential), on `cols` columns `stride` apart
// whose first entry is at x (the reflection's row).
inline void apply_reflection(const double *__restrict essential, Index length, double tau, double *x,
                      Index cols, Index stride) {
  for (Index c = 0; c < cols; ++c) {
    double *__restrict a = x + c * stride;
    const double step = tau * (a[0] + reflection_dot(essential, a + 1, length));
    a[0] -= step;
    for (Index t = 0; t < length; ++t) a[1 + t] -= step * essential[t];
  }
}

// Calls kernel(std::integral_constant<Index, K>) with K = k for the small
// sizes a level's factor mostly has, else K = 0: a kernel's loops over
// `sized(size, k)` entries then run with their trip counts known to the
// compiler, which unrolls them (in the same order: the same rounding).
template <typename Kernel>
decltype(auto) by_size(Index k, Kernel &&kernel) {
  switch (k) {
    case 2: return kernel(std::integral_constant<Index, 2>{});
    case 3: return kernel(std::integral_constant<Index, 3>{});
    case 4: return kernel(std::integral_constant<Index, 4>{});
    case 5: return kernel(std::integral_constant<Index, 5>{});
    case 6: return kernel(std::integral_constant<Index, 6>{});
    case 7: return kernel(std::integral_constant<Index, 7>{});
    case 8: return kernel(std::integral_constant<Index, 8>{});
    default: return kernel(std::integral_constant<Index, 0>{});
  }
}

template <typename Size>
constexpr Index sized(Size, Index k) {
  return Size::value > 0 ? Size::value : k;
}

// min_i (G_ii - sum_(j != i) |G_ij|): no eigenvalue of the symmetric G
// lies below it.
inline double gershgorin_floor(const MatrixXd &G) {
  double floor = std::numeric_limits<double>::infinity();
  for (Index i = 0; i < G.cols(); ++i) {
    const double *column = G.data() + i * G.rows();
    double off = 0.0;
    for (Index j = 0; j < G.rows(); ++j)
      if (j != i) off += std::abs(column[j]);
    floor = std::min(floor, column[i] - off);
  }
  return floor;
}

}  // namespace kivarno::priority
