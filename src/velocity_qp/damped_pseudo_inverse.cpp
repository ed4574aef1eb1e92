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
  if (J.rows() == 0 || J.cols() == 0) return 1.0;
  const Eigen::BDCSVD<Eigen::MatrixXd> svd(J);
  return condition_number_from_singular_values(svd.singularValues(), eps);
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
    // A restored objective's projector is zero: skip the decompositions. The
    // damped Gram matrix is invertible, so the result is J^T times a finite
    // matrix, all zeros, and every singular value is zero.
    if (condition != nullptr) {
      *condition =
          condition_number_from_singular_values(Eigen::VectorXd::Zero(std::min(m, n)), eps);
    }
    result.setZero(n, m);
    return;
  }

  gram_.noalias() = J * J.transpose();

  svd_.compute(J, Eigen::ComputeFullU);
  const Eigen::VectorXd &values = svd_.singularValues();
  const Eigen::Index k = values.size();
  if (condition != nullptr) *condition = condition_number_from_singular_values(values, eps);

  lu_.compute(gram_);
  const double det = lu_.determinant();

  // Uniform damping: 0 at det = eps^2, growing to eps^2 at det <= 0. A NaN
  // determinant fails the test and adds nothing.
  bool gram_damped = false;
  if (eps_squared > det) {
    const double ratio = std::clamp(det / eps_squared, 0.0, 1.0);
    gram_.diagonal().array() += (1.0 - ratio * ratio) * eps_squared;
    gram_damped = true;
  }

  // Per-direction damping for singular values below eps.
  direction_damping_.resize(k);
  bool any_direction_damped = false;
  for (Eigen::Index i = 0; i < k; ++i) {
    const double closeness = std::min(values[i] / eps, 1.0);
    double damping = (1.0 - closeness * closeness) * max_damping;
    if (!(damping > 0.0)) damping = 0.0;
    any_direction_damped = any_direction_damped || damping > 0.0;
    direction_damping_[i] = damping;
  }
  if (any_direction_damped) {
    const auto leading = svd_.matrixU().leftCols(k);
    left_scaled_.noalias() = leading * direction_damping_.asDiagonal();
    gram_.noalias() += left_scaled_ * leading.transpose();
    gram_damped = true;
  }

  // Undamped, the matrix to invert is the one factorised for the determinant.
  if (gram_damped) lu_.compute(gram_);
  gram_inverse_ = lu_.inverse();
  result.noalias() = J.transpose() * gram_inverse_;
}

double DampedPseudoInverse::condition_number(const Eigen::MatrixXd &J, double eps) {
  if (J.rows() == 0 || J.cols() == 0) return 1.0;
  if (J.isZero(0.0)) {
    return condition_number_from_singular_values(
        Eigen::VectorXd::Zero(std::min(J.rows(), J.cols())), eps);
  }
  // The same decomposition as compute(): without the left factor the
  // singular values may differ in the last bits.
  svd_.compute(J, Eigen::ComputeFullU);
  return condition_number_from_singular_values(svd_.singularValues(), eps);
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
