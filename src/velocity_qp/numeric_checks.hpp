#pragma once

// Finiteness, residual and bound tests shared by the velocity QP solvers. A
// comparison with NaN never counts as a bound violation; the finiteness tests
// are there to catch those values.

#include <Eigen/Core>

namespace kivarno::velocity_qp {

// True when no entry is NaN or infinite; empty vectors and matrices are finite.
bool vector_all_finite(const Eigen::Ref<const Eigen::VectorXd> &v);
bool matrix_all_finite(const Eigen::Ref<const Eigen::MatrixXd> &m);

// |A x - b|^2, or 0 when b is empty.
double squared_residual_norm(const Eigen::Ref<const Eigen::MatrixXd> &A,
                             const Eigen::Ref<const Eigen::VectorXd> &x,
                             const Eigen::Ref<const Eigen::VectorXd> &b);

// v_i > u_i + tol for some i below the length of v.
bool any_above_upper_bound(const Eigen::Ref<const Eigen::VectorXd> &v,
                           const Eigen::Ref<const Eigen::VectorXd> &upper, double tol);

// (A x)_i < l_i - tol for some i below the length of l.
bool any_product_below_lower_bound(const Eigen::Ref<const Eigen::MatrixXd> &A,
                                   const Eigen::Ref<const Eigen::VectorXd> &x,
                                   const Eigen::Ref<const Eigen::VectorXd> &lower, double tol);

// (A x)_i > u_i + tol for some row i of A.
bool any_product_above_upper_bound(const Eigen::Ref<const Eigen::MatrixXd> &A,
                                   const Eigen::Ref<const Eigen::VectorXd> &x,
                                   const Eigen::Ref<const Eigen::VectorXd> &upper, double tol);

}  // namespace kivarno::velocity_qp
