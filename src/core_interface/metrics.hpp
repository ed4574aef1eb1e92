#pragma once

// Joint-limit and manipulability metrics on plain arrays (no robot model).
//
// Joint-limit distance. For joint i with range r_i = q_upper_i - q_lower_i,
// the normalised clearance is
//     s_i = min(q_i - q_lower_i, q_upper_i - q_i) / r_i,
// 0.5 at mid-range, 0 on a limit, negative beyond it. epsilon is the margin as
// a fraction of the range (0 < epsilon <= 0.5): a joint farther than
// epsilon * r_i from both limits costs nothing, a joint inside the margin
// costs
//     c_i = ((epsilon - s_i) / epsilon)^2,
// which rises smoothly (C^1) from 0 at the margin to 1 on the limit and keeps
// growing beyond it. The aggregate is the joint-limit cost C = sum_i c_i.
// A joint without a usable range (an infinite limit, a range that overflows,
// as Pinocchio's +-DBL_MAX limits of continuous joints do, or a zero range)
// is unconstrained: s_i = +inf, c_i = 0, zero gradient.
//
// Manipulability is Yoshikawa's w(J) = sqrt(det(J J^T)), computed as the
// product of the singular values of J (never the square root of a rounded,
// possibly negative determinant): 0 when J has more rows than columns (J J^T
// is then rank deficient), 1 for a Jacobian without rows (empty product).
//
// Every function checks its sizes (q, q_lower and q_upper of equal length,
// the Jacobian with one column per entry of q), that q and the Jacobian are
// finite, that no limit is NaN, that q_lower <= q_upper and that epsilon lies
// in (0, 0.5], and throws std::invalid_argument naming the problem. So does
// a clearance, cost or gradient entry that overflows double range (a tiny
// epsilon or range, or q far beyond a limit): no inf or NaN is returned,
// except the +inf clearance of an unconstrained joint.

#include <Eigen/Core>

#include <utility>

namespace kivarno {

// Per-joint normalised clearances s_i and the aggregate joint-limit cost C.
std::pair<Eigen::VectorXd, double> joint_limit_distance(const Eigen::VectorXd &q,
                                                        const Eigen::VectorXd &q_lower,
                                                        const Eigen::VectorXd &q_upper,
                                                        double epsilon);

// -dC/dq: the steepest-descent direction of the joint-limit cost. It points
// away from the nearer limit for every joint inside its margin and is zero
// for every other joint.
Eigen::VectorXd joint_limit_distance_gradient(const Eigen::VectorXd &q,
                                              const Eigen::VectorXd &q_lower,
                                              const Eigen::VectorXd &q_upper, double epsilon);

// Yoshikawa's velocity manipulability sqrt(det(J J^T)).
double velocity_manipulability(const Eigen::MatrixXd &jacobian);

// Manipulability penalised by joint-limit proximity:
//     w(J) * prod_i max(0, 1 - c_i),
// equal to w(J) while every joint is outside its margin and falling smoothly
// to 0 as any joint reaches a limit (0 beyond it).
double singularity_joint_limit_metric(const Eigen::VectorXd &q, const Eigen::MatrixXd &jacobian,
                                      const Eigen::VectorXd &q_lower,
                                      const Eigen::VectorXd &q_upper, double epsilon);

}  // namespace kivarno
