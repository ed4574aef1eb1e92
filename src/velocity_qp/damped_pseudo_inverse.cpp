#include "velocity_qp/damped_pseudo_inverse.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace kivarno::velocity_qp {

double condition_number_from_singular_values(const Eigen::Ref<const Eigen::VectorXd> &values,
                                             double eps) {
  const Eigen::Index count = values.size();
  if (count == 0) return 1.0;
  const double smallest = values[count - 1];
  // Written so that a NaN smallest value also reads as singular.
  if (smallest > 1e-4 * eps) return values[0] / smallest;
  return std::numeric_limits<double>::infinity();
}

namespace {

// True when J is all zeros and J J^T plus the damping it then gets (eps^2 on
// the diagonal, at most max_damping per direction) has a finite inverse.
bool is_zero_with_finite_inverse(const Eigen::MatrixXd &J, double eps_squared, double max_damping) {
  return eps_squared >= 1e-300 && std::isfinite(eps_squared) && std::isfinite(max_damping) &&
         J.isZero(0.0);
}

}  // namespace

double damped_condition_number(const Eigen::MatrixXd &J, double eps) {
  DampedPseudoInverse inverse;
  return inverse.condition_number(J, eps);
}

namespace {

// Below this many rows or columns Eigen's BDCSVD runs Jacobi itself.
constexpr Eigen::Index kDivideAndConquerSize = 16;

}  // namespace

void DampedPseudoInverse::decompose(const Eigen::MatrixXd &J) {
  small_ = std::min(J.rows(), J.cols()) < kDivideAndConquerSize;
  if (small_) {
    jacobi_.compute(J, Eigen::ComputeThinU);
  } else {
    bdc_.compute(J, Eigen::ComputeThinU);
  }
}

const Eigen::VectorXd &DampedPseudoInverse::singular_values() const {
  return small_ ? jacobi_.singularValues() : bdc_.singularValues();
}

void DampedPseudoInverse::compute(const Eigen::MatrixXd &J, double eps, double max_damping,
                                  double *condition, Eigen::MatrixXd &result) {
  const Eigen::Index m = J.rows();
  const Eigen::Index n = J.cols();
  if (m == 0 || n == 0) {
    // J^T times anything is empty here, whatever the damping.
    if (condition != nullptr) *condition = 1.0;
    result.setZero(n, m);
    return;
  }

  const double eps_squared = eps * eps;
  if (is_zero_with_finite_inverse(J, eps_squared, max_damping)) {
    // A restored objective's projector is zero: skip the decomposition. The
    // damped Gram matrix is invertible, so the result is J^T times a finite
    // matrix, all zeros, and every singular value is zero.
    if (condition != nullptr) {
      *condition =
          condition_number_from_singular_values(Eigen::VectorXd::Zero(std::min(m, n)), eps);
    }
    result.setZero(n, m);
    return;
  }

  decompose(J);
  const Eigen::VectorXd &values = singular_values();
  const Eigen::Index k = values.size();
  if (condition != nullptr) *condition = condition_number_from_singular_values(values, eps);

  // det(J J^T): the product of the squared singular values, and exactly zero
  // for a tall J, whose Gram matrix is singular.
  double det = 0.0;
  if (m <= n) {
    det = 1.0;
    for (Eigen::Index i = 0; i < k; ++i) det *= values[i] * values[i];
  }

  // Uniform damping: 0 at det = eps^2, growing to eps^2 at det <= 0. A NaN
  // determinant fails the test and adds nothing.
  double lambda = 0.0;
  if (eps_squared > det) {
    const double ratio = std::clamp(det / eps_squared, 0.0, 1.0);
    lambda = (1.0 - ratio * ratio) * eps_squared;
  }

  // Undamped directions of J J^T that J does not reach make the damped Gram
  // matrix singular: the inverse does not exist, as with eps = 0 and a J
  // without full row rank.
  const double null_level =
      values[0] * static_cast<double>(std::max(m, n)) * std::numeric_limits<double>::epsilon();
  bool singular = m > n && !(lambda > 0.0);

  direction_gain_.resize(k);
  for (Eigen::Index i = 0; i < k; ++i) {
    // Per-direction damping for singular values below eps.
    const double closeness = std::min(values[i] / eps, 1.0);
    double damping = (1.0 - closeness * closeness) * max_damping;
    if (!(damping > 0.0)) damping = 0.0;
    const double added = lambda + damping;
    if (!(added > 0.0) && !(values[i] > null_level)) singular = true;
    direction_gain_[i] = 1.0 / (values[i] * values[i] + added);
  }
  if (singular) {
    result.setConstant(n, m, std::numeric_limits<double>::quiet_NaN());
    return;
  }

  // J^T U_k diag(1 / (s_i^2 + lambda + d_i)) U_k^T: the damped Gram inverse
  // restricted to J's range, where J^T is exactly zero in exact arithmetic.
  const Eigen::MatrixXd &U = small_ ? jacobi_.matrixU() : bdc_.matrixU();
  left_scaled_.noalias() = U * direction_gain_.asDiagonal();
  gram_inverse_.noalias() = left_scaled_ * U.transpose();
  result.noalias() = J.transpose() * gram_inverse_;
}

double DampedPseudoInverse::condition_number(const Eigen::MatrixXd &J, double eps) {
  if (J.rows() == 0 || J.cols() == 0) return 1.0;
  if (J.isZero(0.0)) {
    return condition_number_from_singular_values(
        Eigen::VectorXd::Zero(std::min(J.rows(), J.cols())), eps);
  }
  // The same decomposition as compute(), so both report the same number.
  decompose(J);
  return condition_number_from_singular_values(singular_values(), eps);
}

Eigen::VectorXd DampedPseudoInverse::singular_values_of(const Eigen::MatrixXd &J) {
  if (J.rows() == 0 || J.cols() == 0) return Eigen::VectorXd();
  // Values only: cheaper, and equal to compute()'s up to the last bits.
  small_ = std::min(J.rows(), J.cols()) < kDivideAndConquerSize;
  if (small_) {
    jacobi_.compute(J);
  } else {
    bdc_.compute(J);
  }
  return singular_values();
}

double DampedPseudoInverse::weighted_condition_number(const Eigen::MatrixXd &A,
                                                      const Eigen::MatrixXd &W, double eps) {
  weighted_.noalias() = A * W;
  return condition_number(weighted_, eps);
}

void DampedPseudoInverse::compute_weighted(const Eigen::MatrixXd &A, const Eigen::MatrixXd &W,
                                           double eps, double max_damping, double *condition,
                                           Eigen::MatrixXd &result) {
  weighted_.noalias() = A * W;
  compute(weighted_, eps, max_damping, condition, result);
}

Eigen::MatrixXd damped_pseudo_inverse(const Eigen::MatrixXd &J, double eps, double max_damping,
                                      double *condition) {
  DampedPseudoInverse inverse;
  Eigen::MatrixXd result;
  inverse.compute(J, eps, max_damping, condition, result);
  return result;
}

Eigen::MatrixXd weighted_damped_pseudo_inverse(const Eigen::MatrixXd &A, const Eigen::MatrixXd &W,
                                               double eps, double max_damping, double *condition) {
  DampedPseudoInverse inverse;
  Eigen::MatrixXd result;
  inverse.compute_weighted(A, W, eps, max_damping, condition, result);
  return result;
}

}  // namespace kivarno::velocity_qp
