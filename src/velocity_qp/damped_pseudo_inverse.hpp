#pragma once

// Damped least-squares right pseudo-inverse J^T (J J^T + damping)^-1.
//
// Two dampings keep it finite near singularities: a uniform one that grows as
// det(J J^T) falls below eps^2, and one along every singular direction whose
// singular value is below eps (up to max_damping for a zero singular value).
// With eps = 0 both vanish and the result is non-finite for a J without full
// row rank; callers test what they use.
//
// The damped Gram matrix is inverted through J's SVD, J = U S V^T, never by
// factorising it: along each left singular direction u_i it is
// s_i^2 + lambda + d_i, and directions outside J's range, where J^T vanishes,
// contribute nothing. This is the same matrix in exact arithmetic, but it stays
// accurate for a tall J, whose Gram matrix has m - n directions damped only by
// the tiny lambda and would be inverted at a condition number near 1e13.

#include <Eigen/Core>
#include <Eigen/SVD>

namespace kivarno::velocity_qp {

// J's condition number from its singular values (descending): 1 when there
// are none, +infinity when the smallest is not above 1e-4 * eps.
double condition_number_from_singular_values(const Eigen::Ref<const Eigen::VectorXd> &values,
                                             double eps);

// Condition number of J as damped_pseudo_inverse reports it, without forming
// the inverse.
double damped_condition_number(const Eigen::MatrixXd &J, double eps);

// Keeps the decompositions and temporaries between calls, so a solver that
// inverts matrices of the same size over and over does not reallocate them.
class DampedPseudoInverse {
 public:
  // Writes the n by m pseudo-inverse of J into result and, when condition is
  // not null, J's condition number (before damping) into *condition.
  void compute(const Eigen::MatrixXd &J, double eps, double max_damping, double *condition,
               Eigen::MatrixXd &result);

  // J's condition number exactly as compute() reports it, without the inverse.
  double condition_number(const Eigen::MatrixXd &J, double eps);
  // J's singular values, descending (empty when J has no rows or no columns),
  // without the singular vectors: they may differ from compute()'s in the
  // last bits.
  Eigen::VectorXd singular_values_of(const Eigen::MatrixXd &J);
  double weighted_condition_number(const Eigen::MatrixXd &A, const Eigen::MatrixXd &W, double eps);

  // The pseudo-inverse of the product A W (not multiplied by W again).
  void compute_weighted(const Eigen::MatrixXd &A, const Eigen::MatrixXd &W, double eps,
                        double max_damping, double *condition, Eigen::MatrixXd &result);

 private:
  // Thin SVD of J: one-sided Jacobi below the size where divide and conquer
  // pays off (it is what BDCSVD would run there anyway, and BDCSVD misbehaves
  // on a single row), BDCSVD above.
  void decompose(const Eigen::MatrixXd &J);
  const Eigen::VectorXd &singular_values() const;

  Eigen::MatrixXd weighted_;
  Eigen::MatrixXd left_scaled_;
  Eigen::MatrixXd gram_inverse_;
  Eigen::VectorXd direction_gain_;
  bool small_ = true;
  Eigen::JacobiSVD<Eigen::MatrixXd, Eigen::ColPivHouseholderQRPreconditioner> jacobi_;
  Eigen::BDCSVD<Eigen::MatrixXd> bdc_;
};

Eigen::MatrixXd damped_pseudo_inverse(const Eigen::MatrixXd &J, double eps, double max_damping,
                                      double *condition = nullptr);

Eigen::MatrixXd weighted_damped_pseudo_inverse(const Eigen::MatrixXd &A, const Eigen::MatrixXd &W,
                                               double eps, double max_damping,
                                               double *condition = nullptr);

}  // namespace kivarno::velocity_qp
