/*
 * Scores a joint configuration by how close each joint sits to its limits and how far the Jacobian
 * is from a singularity. Each public function first runs the shared argument checks, which throw
 * std::invalid_argument naming the function, then works joint by joint. normalised_clearance gives
 * the distance to the nearer limit as a share of the range, and margin_cost turns clearance inside
 * the epsilon margin into a quadratic penalty. joint_limit_distance sums these penalties, and
 * joint_limit_distance_gradient returns the direction that lowers them.
 * singularity_joint_limit_metric scales the Jacobian's manipulability by one factor per joint.
 */
#include "core_interface/metrics.hpp"

#include <Eigen/SVD>

#include <algorithm>
#include <cmath>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <string>

namespace kivarno {

namespace {

// Every refusal is a std::invalid_argument whose message starts with the public function's name.
[[noreturn]] void reject(const char *function, const std::string &problem) {
  throw std::invalid_argument(std::string(function) + ": " + problem);
}

// Infinite limits pass, since they give no usable range. Epsilon stops at 0.5 because clearance,
// measured to the nearer limit, never exceeds half the range.
void check_joint_limit_arguments(const char *function, const Eigen::VectorXd &q,
                                 const Eigen::VectorXd &q_lower, const Eigen::VectorXd &q_upper,
                                 double epsilon) {
  const auto n = q.size();
  if (q_lower.size() != n)
    reject(function, "q_lower has " + std::to_string(q_lower.size()) + " entries, q has " +
                         std::to_string(n));
  if (q_upper.size() != n)
    reject(function, "q_upper has " + std::to_string(q_upper.size()) + " entries, q has " +
                         std::to_string(n));
  if (!q.allFinite()) reject(function, "q has non-finite entries");
  for (Eigen::Index i = 0; i < n; ++i) {
    if (std::isnan(q_lower[i]) || std::isnan(q_upper[i]))
      reject(function, "joint limits of joint " + std::to_string(i) + " are NaN");
    if (q_lower[i] > q_upper[i])
      reject(function, "q_lower exceeds q_upper at joint " + std::to_string(i));
  }
  // Written so that NaN fails too.
  if (!(epsilon > 0.0 && epsilon <= 0.5))
    reject(function, "epsilon must lie in (0, 0.5], got " + std::to_string(epsilon));
}

void check_jacobian(const char *function, const Eigen::MatrixXd &jacobian) {
  // Non-finite input can keep an SVD from converging.
  if (!jacobian.allFinite()) reject(function, "jacobian has non-finite entries");
}

// Range of a joint whose limits can actually be approached; 0 when there is
// none (infinite limit, overflowing range, zero range).
double usable_range(double lower, double upper) {
  const double range = upper - lower;
  return std::isfinite(range) && range > 0.0 ? range : 0.0;
}

// For limits -1 and 1 and q 0.8 this gives min(1.8, 0.2) / 2 = 0.1. It is 0.5 at mid-range, 0 on a
// limit and negative beyond one.
double normalised_clearance(double q, double lower, double upper) {
  const double range = usable_range(lower, upper);
  if (range == 0.0) return std::numeric_limits<double>::infinity();
  return std::min(q - lower, upper - q) / range;
}

// Rises from 0 at the margin edge to 1 on the limit, and past 1 beyond it. With epsilon 0.2 and
// clearance 0.1, depth is 0.5 and the cost is 0.25.
double margin_cost(double clearance, double epsilon) {
  if (clearance >= epsilon) return 0.0;
  const double depth = (epsilon - clearance) / epsilon;
  return depth * depth;
}

// Results that leave double range (a tiny epsilon or range, or q far beyond
// a limit, squared or divided) are refused instead of returned as inf.
void require_representable(const char *function, const char *what, Eigen::Index joint, double value,
                           double epsilon) {
  if (std::isfinite(value)) return;
  std::ostringstream problem;
  problem << "the " << what << " of joint " << joint << " overflows: epsilon " << epsilon
          << " is too small for its range, or q lies too far beyond its limits";
  reject(function, problem.str());
}

// Product of the singular values: sqrt(det(J J^T)) without forming J J^T.
double manipulability(const Eigen::MatrixXd &jacobian) {
  // With no rows the product of no singular values is 1. With more rows than columns J J^T is
  // singular, so the result is 0.
  if (jacobian.rows() == 0) return 1.0;
  if (jacobian.rows() > jacobian.cols()) return 0.0;
  const Eigen::JacobiSVD<Eigen::MatrixXd> svd(jacobian);
  return svd.singularValues().prod();
}

}  // namespace

std::pair<Eigen::VectorXd, double> joint_limit_distance(const Eigen::VectorXd &q,
                                                        const Eigen::VectorXd &q_lower,
                                                        const Eigen::VectorXd &q_upper,
                                                        double epsilon) {
  check_joint_limit_arguments("joint_limit_distance", q, q_lower, q_upper, epsilon);
  Eigen::VectorXd clearances(q.size());
  double cost = 0.0;
  constexpr const char *function = "joint_limit_distance";
  for (Eigen::Index i = 0; i < q.size(); ++i) {
    clearances[i] = normalised_clearance(q[i], q_lower[i], q_upper[i]);
    // +inf marks a joint without a usable range; -inf is an overflow.
    if (clearances[i] < 0.0)
      require_representable(function, "clearance", i, clearances[i], epsilon);
    const double joint_cost = margin_cost(clearances[i], epsilon);
    require_representable(function, "cost", i, joint_cost, epsilon);
    cost += joint_cost;
  }
  // Each term is finite here, yet their sum can still overflow.
  if (!std::isfinite(cost))
    reject(function, "the aggregate cost overflows: q lies too far beyond its limits");
  return {clearances, cost};
}

// The negative gradient of the summed cost. With limits -1 and 1, q 0.8 and epsilon 0.2, clearance
// is 0.1, so the entry is 2 * 0.5 / 0.2 * -1 / 2 = -2.5, pointing away from the upper limit.
Eigen::VectorXd joint_limit_distance_gradient(const Eigen::VectorXd &q,
                                              const Eigen::VectorXd &q_lower,
                                              const Eigen::VectorXd &q_upper, double epsilon) {
  check_joint_limit_arguments("joint_limit_distance_gradient", q, q_lower, q_upper, epsilon);
  Eigen::VectorXd descent = Eigen::VectorXd::Zero(q.size());
  for (Eigen::Index i = 0; i < q.size(); ++i) {
    const double range = usable_range(q_lower[i], q_upper[i]);
    // Joints without a usable range add no cost, so their entry stays 0.
    if (range == 0.0) continue;
    const double clearance = normalised_clearance(q[i], q_lower[i], q_upper[i]);
    if (clearance >= epsilon) continue;
    // Inside the margin clearance < 0.5, so the nearer limit is unambiguous.
    const double away_from_limit = (q[i] - q_lower[i] <= q_upper[i] - q[i]) ? 1.0 : -1.0;
    // Divided by epsilon twice rather than by its square, which underflows
    // for a tiny epsilon.
    descent[i] = 2.0 * ((epsilon - clearance) / epsilon) / epsilon * away_from_limit / range;
    require_representable("joint_limit_distance_gradient", "gradient", i, descent[i], epsilon);
  }
  return descent;
}

double velocity_manipulability(const Eigen::MatrixXd &jacobian) {
  check_jacobian("velocity_manipulability", jacobian);
  return manipulability(jacobian);
}

double singularity_joint_limit_metric(const Eigen::VectorXd &q, const Eigen::MatrixXd &jacobian,
                                      const Eigen::VectorXd &q_lower,
                                      const Eigen::VectorXd &q_upper, double epsilon) {
  constexpr const char *function = "singularity_joint_limit_metric";
  check_joint_limit_arguments(function, q, q_lower, q_upper, epsilon);
  // The Jacobian needs one column per joint of q.
  if (jacobian.cols() != q.size())
    reject(function, "jacobian has " + std::to_string(jacobian.cols()) + " columns, q has " +
                         std::to_string(q.size()) + " entries");
  check_jacobian(function, jacobian);
  double joint_limit_factor = 1.0;
  for (Eigen::Index i = 0; i < q.size(); ++i) {
    const double clearance = normalised_clearance(q[i], q_lower[i], q_upper[i]);
    // A joint on or beyond a limit has a cost of at least 1 and zeroes the whole metric. With
    // epsilon 0.2 and clearance 0.1 the factor is 0.75.
    joint_limit_factor *= std::max(0.0, 1.0 - margin_cost(clearance, epsilon));
  }
  return manipulability(jacobian) * joint_limit_factor;
}

}  // namespace kivarno
