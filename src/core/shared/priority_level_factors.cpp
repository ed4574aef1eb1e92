// A level's small factors: the Cholesky factor of its Gram matrix and the
// Householder reflections of its QR (see priority_level.hpp).

#include "core/shared/priority_level.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include <Eigen/Cholesky>

#include "core/shared/priority_level_kernels.hpp"

namespace kivarno::priority {

bool SmallCholesky::compute(const MatrixXd &G) {
  L = G;
  has_inverse = false;
  Eigen::LLT<Eigen::Ref<MatrixXd>> llt(L);
  return llt.info() == Eigen::Success;
}

void SmallCholesky::solve(VectorXd &x) const {
  forward(x);
  backward(x);
}

bool SmallCholesky::compute_from_qr(const MatrixXd &packed, Index k) {
  // L = (S R)^T, S the signs that make its diagonal positive.
  L.setZero(k, k);
  has_inverse = false;
  for (Index j = 0; j < k; ++j) {
    const double diagonal = packed(j, j);
    if (!(std::abs(diagonal) > 0.0) || !std::isfinite(diagonal)) return false;
    const double sign = diagonal > 0.0 ? 1.0 : -1.0;
    for (Index i = j; i < k; ++i) L(i, j) = sign * packed(j, i);
  }
  return true;
}

void Reflections::factorise() {
  const Index rows = packed.rows(), count = std::min(rows, packed.cols());
  taus.resize(count);
  constexpr double tiny = std::numeric_limits<double>::min();
  for (Index j = 0; j < count; ++j) {
    double *column = packed.data() + j * rows;
    const Index length = std::max<Index>(support - j - 1, 0);
    double *essential = column + j + 1;
    double tail = 0.0;
    for (Index t = 0; t < length; ++t) tail += essential[t] * essential[t];
    const double c0 = column[j];
    double tau = 0.0;
    if (tail <= tiny) {
      // Nothing below the diagonal: no reflection (as Eigen's makeHouseholder).
      for (Index t = 0; t < length; ++t) essential[t] = 0.0;
    } else {
      double beta = std::sqrt(c0 * c0 + tail);
      if (c0 >= 0.0) beta = -beta;
      const double scale = 1.0 / (c0 - beta);
      for (Index t = 0; t < length; ++t) essential[t] *= scale;
      tau = (beta - c0) / beta;
      column[j] = beta;
    }
    taus[j] = tau;
    if (tau == 0.0) continue;
    // H_j on the columns to the right, rows j onwards.
    apply_reflection(essential, length, tau, packed.data() + (j + 1) * rows + j,
                     packed.cols() - j - 1, rows);
  }
}

void SmallCholesky::forward(VectorXd &x) const {
  L.triangularView<Eigen::Lower>().solveInPlace(x);
}

void SmallCholesky::backward(VectorXd &x) const {
  L.triangularView<Eigen::Lower>().transpose().solveInPlace(x);
}

// Hand-written with inverse_gram: Eigen's triangular solve of the identity
// and the product L^-T L^-1 cost the whole step 4 % more instructions on
// the Talos velocity scenes and 7 % on the Panda's (callgrind).
double SmallCholesky::inverse_trace() {
  // |L^-1|_F^2: the columns of L^-1 one by one, by forward substitution,
  // kept for inverse_gram.
  inverse.setZero(L.rows(), L.rows());
  has_inverse = true;
  return by_size(L.rows(), [this](auto size) {
    const Index k = sized(size, L.rows());
    double sum = 0.0;
    for (Index j = 0; j < k; ++j) {
      double *v = inverse.data() + j * k;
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
  });
}

// Hand-written: L's strict upper triangle still holds the Gram matrix the
// in-place LLT read, and Eigen multiplies no two triangular views, so its
// product would first need a cleared copy of the factor.
void SmallCholesky::gram(MatrixXd &G) const {
  G.resize(L.rows(), L.rows());
  by_size(L.rows(), [&](auto size) {
    const Index k = sized(size, L.rows());
    const double *l = L.data();
    double *g = G.data();
    for (Index j = 0; j < k; ++j)
      for (Index i = j; i < k; ++i) {
        double sum = 0.0;
        for (Index p = 0; p <= j; ++p) sum += l[i + p * k] * l[j + p * k];
        g[i + j * k] = g[j + i * k] = sum;
      }
  });
}

void SmallCholesky::inverse_gram(MatrixXd &G_inverse) const {
  G_inverse.resize(inverse.rows(), inverse.rows());
  by_size(inverse.rows(), [&](auto size) {
    const Index k = sized(size, inverse.rows());
    double *g = G_inverse.data();
    for (Index j = 0; j < k; ++j) {
      const double *column_j = inverse.data() + j * k;
      for (Index i = j; i < k; ++i) {
        const double *column_i = inverse.data() + i * k;
        double sum = 0.0;
        for (Index p = i; p < k; ++p) sum += column_i[p] * column_j[p];
        g[i + j * k] = g[j + i * k] = sum;
      }
    }
  });
}

}  // namespace kivarno::priority
