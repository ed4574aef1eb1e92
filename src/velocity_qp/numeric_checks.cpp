/*
 * Element-wise finiteness, residual and bound tests on Eigen vectors and matrices. Each bound test
 * returns at the first offending row, and an empty input counts as finite or inside its bounds.
 */
#include "velocity_qp/numeric_checks.hpp"

#include <cmath>

namespace kivarno::velocity_qp {

bool vector_all_finite(const Eigen::Ref<const Eigen::VectorXd> &v) {
  for (Eigen::Index i = 0; i < v.size(); ++i) {
    // std::isfinite rejects NaN and both infinities, and the scan stops at the first one.
    if (!std::isfinite(v[i])) return false;
  }
  return true;
}

bool matrix_all_finite(const Eigen::Ref<const Eigen::MatrixXd> &m) {
  for (Eigen::Index col = 0; col < m.cols(); ++col) {
    for (Eigen::Index row = 0; row < m.rows(); ++row) {
      if (!std::isfinite(m(row, col))) return false;
    }
  }
  return true;
}

double squared_residual_norm(const Eigen::Ref<const Eigen::MatrixXd> &A,
                             const Eigen::Ref<const Eigen::VectorXd> &x,
                             const Eigen::Ref<const Eigen::VectorXd> &b) {
  // With an empty b, A x is never formed, so the shapes of A and x are not used.
  if (b.size() == 0) return 0.0;
  Eigen::VectorXd y = A * x;
  y -= b;
  return y.squaredNorm();
}

bool any_above_upper_bound(const Eigen::Ref<const Eigen::VectorXd> &v,
                           const Eigen::Ref<const Eigen::VectorXd> &upper, double tol) {
  for (Eigen::Index i = 0; i < v.size(); ++i) {
    // A NaN in v or in upper makes the comparison false, so it is not reported here.
    if (v[i] > upper[i] + tol) return true;
  }
  return false;
}

bool any_product_below_lower_bound(const Eigen::Ref<const Eigen::MatrixXd> &A,
                                   const Eigen::Ref<const Eigen::VectorXd> &x,
                                   const Eigen::Ref<const Eigen::VectorXd> &lower, double tol) {
  const Eigen::VectorXd y = A * x;
  // Iterates over lower's length, so A needs at least that many rows.
  for (Eigen::Index i = 0; i < lower.size(); ++i) {
    if (y[i] < lower[i] - tol) return true;
  }
  return false;
}

bool any_product_above_upper_bound(const Eigen::Ref<const Eigen::MatrixXd> &A,
                                   const Eigen::Ref<const Eigen::VectorXd> &x,
                                   const Eigen::Ref<const Eigen::VectorXd> &upper, double tol) {
  const Eigen::VectorXd y = A * x;
  // Iterates over A's rows, so upper needs at least as many entries.
  for (Eigen::Index i = 0; i < y.size(); ++i) {
    if (y[i] > upper[i] + tol) return true;
  }
  return false;
}

}  // namespace kivarno::velocity_qp
