// The first level's Gram matrix is brought to tridiagonal form and only its
// two extreme eigenvalues are found, by Laguerre's method on the
// characteristic polynomial: a fraction of a full eigenvalue solve, and
// exact to rounding.

#include "core/acceleration/first_level_condition.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace kivarno::acceleration {

double FirstLevelCondition::of(const std::vector<CascadeTask> &tasks) {
  if (tasks.empty()) return 1.0;
  int top = tasks.front().priority;
  for (const auto &task : tasks) top = std::min(top, task.priority);
  Eigen::Index rows = 0, cols = 0;
  for (const auto &task : tasks)
    if (task.priority == top) {
      rows += static_cast<Eigen::Index>(task.rows->selected.sum());
      cols = task.rows->jacobian.cols();
    }
  if (rows == 0) return 1.0;
  // The rows as columns, so that the Gram matrix's entries are contiguous
  // dot products (a product kernel costs more than the sums at this size).
  columns_.resize(cols, rows);
  Eigen::Index row = 0;
  for (const auto &task : tasks) {
    if (task.priority != top) continue;
    for (Eigen::Index r = 0; r < task.rows->selected.size(); ++r)
      if (task.rows->selected[r] != 0.0) columns_.col(row++) = task.rows->jacobian.row(r);
  }
  gram_.resize(rows, rows);
  for (Eigen::Index j = 0; j < rows; ++j)
    for (Eigen::Index i = j; i < rows; ++i)
      gram_(i, j) = gram_(j, i) = columns_.col(i).dot(columns_.col(j));
  double largest = 0.0, smallest = 0.0;
  extreme_eigenvalues(largest, smallest);
  if (!(largest > 0.0)) return 1.0;
  if (!(smallest > largest * 1e-30)) return std::numeric_limits<double>::infinity();
  return std::sqrt(largest / smallest);
}

// Householder reflections from both sides, column by column, on the whole
// symmetric matrix (Golub and Van Loan's house vectors): plain loops, which
// at these sizes cost a third of Eigen's blocked tridiagonalisation.
void FirstLevelCondition::tridiagonalise() {
  const Eigen::Index n = gram_.rows();
  diagonal_.resize(n);
  subdiagonal_.resize(std::max<Eigen::Index>(n - 1, 0));
  reflection_.resize(n);
  product_.resize(n);
  double *const a = gram_.data();
  double *const v = reflection_.data();
  double *const p = product_.data();
  for (Eigen::Index k = 0; k + 2 < n; ++k) {
    const Eigen::Index m = n - k - 1;
    const double *const x = a + k * n + k + 1;  // column k below the diagonal
    double *const block = a + (k + 1) * n + k + 1;  // the trailing m x m block
    double sigma = 0.0;
    for (Eigen::Index i = 1; i < m; ++i) sigma += x[i] * x[i];
    const double head = x[0];
    if (sigma == 0.0) {
      subdiagonal_[k] = head;
      continue;
    }
    // v = x / v0 with v[0] = 1 maps x onto |x| e1; v0 without cancellation.
    const double norm = std::sqrt(head * head + sigma);
    const double v0 = head <= 0.0 ? head - norm : -sigma / (head + norm);
    const double beta = 2.0 * v0 * v0 / (sigma + v0 * v0);
    subdiagonal_[k] = norm;
    v[0] = 1.0;
    for (Eigen::Index i = 1; i < m; ++i) v[i] = x[i] / v0;
    // The block becomes H S H = S - v w' - w v', w = p - (beta p'v / 2) v,
    // p = beta S v.
    double pv = 0.0;
    for (Eigen::Index j = 0; j < m; ++j) {
      const double *const column = block + j * n;
      double sum = 0.0;
      for (Eigen::Index i = 0; i < m; ++i) sum += column[i] * v[i];
      p[j] = beta * sum;
      pv += p[j] * v[j];
    }
    const double half = 0.5 * beta * pv;
    for (Eigen::Index j = 0; j < m; ++j) p[j] -= half * v[j];
    for (Eigen::Index j = 0; j < m; ++j) {
      double *const column = block + j * n;
      for (Eigen::Index i = 0; i < m; ++i) column[i] -= v[i] * p[j] + p[i] * v[j];
    }
  }
  for (Eigen::Index i = 0; i < n; ++i) diagonal_[i] = a[i * n + i];
  if (n >= 2) subdiagonal_[n - 2] = a[(n - 2) * n + n - 1];
}

void FirstLevelCondition::extreme_eigenvalues(double &largest, double &smallest) {
  const Eigen::Index k = gram_.rows();
  const double size = gram_.cwiseAbs().maxCoeff();
  if (!(size > 0.0) || !std::isfinite(size)) {
    largest = smallest = size > 0.0 ? size : 0.0;
    return;
  }
  gram_ /= size;
  tridiagonalise();
  double low = std::numeric_limits<double>::infinity();
  double high = -low;
  for (Eigen::Index i = 0; i < k; ++i) {
    const double radius = (i > 0 ? std::abs(subdiagonal_[i - 1]) : 0.0) +
                          (i + 1 < k ? std::abs(subdiagonal_[i]) : 0.0);
    low = std::min(low, diagonal_[i] - radius);
    high = std::max(high, diagonal_[i] + radius);
  }
  laguerre_extremes(low, std::min(high, top_bound()), largest, smallest);
  largest *= size;
  smallest *= size;
}

// A start above the largest eigenvalue much nearer it than Gershgorin's:
// for any x > 0, max_i (|T| x)_i / x_i bounds the largest eigenvalue of the
// nonnegative |T| from above (Collatz and Wielandt), and |T| has T's
// eigenvalues (a tridiagonal matrix's off-diagonal signs are a similarity
// away) with T's diagonal, which is >= 0 as a Gram matrix's. A few power
// steps from x = 1 bring the bound near the top of the spectrum, where
// Laguerre's steps onto a close pair of top eigenvalues are slow.
double FirstLevelCondition::top_bound() {
  const Eigen::Index k = diagonal_.size();
  reflection_.setOnes(k);  // x; the tridiagonal form no longer needs it
  double bound = std::numeric_limits<double>::infinity();
  for (int step = 0; step < 3; ++step) {
    double largest_ratio = 0.0, largest_entry = 0.0;
    for (Eigen::Index i = 0; i < k; ++i) {
      double image = diagonal_[i] * reflection_[i];
      if (i > 0) image += std::abs(subdiagonal_[i - 1]) * reflection_[i - 1];
      if (i + 1 < k) image += std::abs(subdiagonal_[i]) * reflection_[i + 1];
      product_[i] = image;
      largest_ratio = std::max(largest_ratio, image / reflection_[i]);
      largest_entry = std::max(largest_entry, image);
    }
    bound = std::min(bound, largest_ratio);
    // The next x, kept positive: a zero entry (a decoupled zero diagonal)
    // would end the bound.
    if (!(largest_entry > 0.0)) break;
    for (Eigen::Index i = 0; i < k; ++i)
      reflection_[i] = std::max(product_[i] / largest_entry, 1e-30);
  }
  // Rounding could leave the bound a hair under the top: Laguerre must
  // start at or above it.
  return bound * (1.0 + 1e-12) + 1e-300;
}

// Laguerre's method on the characteristic polynomial p of the tridiagonal
// matrix (entries within [-1, 1]), started above and below every eigenvalue
// (the Gershgorin interval): p's roots are all real, so from outside them
// each sequence moves monotonically onto its extreme root, at a cubic rate
// once near (Newton's method crawls there by a factor 1 - 1/k per step while
// far). p, p' and p'' come from the leading minors' three-term recurrence,
// which needs no division (a chain of divisions bounded the pivots' form of
// the same sums), and give G = p'/p and H = -(log p)'' = G^2 - p''/p; both
// sequences run in one pass.
void FirstLevelCondition::laguerre_extremes(double low, double high, double &largest,
                                            double &smallest) const {
  const Eigen::Index k = diagonal_.size();
  const double order = static_cast<double>(k);
  double top = high, bottom = low;
  bool top_done = false, bottom_done = false;
  // Steps end at 1e-14 of the eigenvalue or at the rounding of the entries;
  // a step backwards is rounding too, and is not taken.
  auto converged = [](double step, double x) {
    return !(std::abs(step) > 1e-14 * std::abs(x) + 1e-15);
  };
  // The step toward the root nearest x, of the sign of G (away from the
  // spectrum G has the sign of x's side).
  auto laguerre_step = [order](const auto &minors) {
    const double g = minors.slope / minors.value;
    const double h = g * g - minors.curve / minors.value;
    const double spread = std::max((order - 1.0) * (order * h - g * g), 0.0);
    const double root = std::sqrt(spread);
    return order / (g >= 0.0 ? g + root : g - root);
  };
  // det(T_i - x I) and its first two derivatives in x, with those of the
  // minor before; rescaled together (the ratios are what count) should the
  // products grow large.
  struct Minors {
    double value = 1.0, slope = 0.0, curve = 0.0;
    double last_value = 0.0, last_slope = 0.0, last_curve = 0.0;
    void next(double shifted_diagonal, double coupling) {
      const double next_value = shifted_diagonal * value - coupling * last_value;
      const double next_slope = shifted_diagonal * slope - value - coupling * last_slope;
      const double next_curve = shifted_diagonal * curve - 2.0 * slope - coupling * last_curve;
      last_value = value;
      last_slope = slope;
      last_curve = curve;
      value = next_value;
      slope = next_slope;
      curve = next_curve;
      if (std::abs(value) > 1e100) {
        for (double *entry : {&value, &slope, &curve, &last_value, &last_slope, &last_curve})
          *entry *= 1e-100;
      }
    }
  };
  for (int iteration = 0; iteration < 100 && !(top_done && bottom_done); ++iteration) {
    Minors above, below;
    for (Eigen::Index i = 0; i < k; ++i) {
      const double coupling = i == 0 ? 0.0 : subdiagonal_[i - 1] * subdiagonal_[i - 1];
      above.next(diagonal_[i] - top, coupling);
      below.next(diagonal_[i] - bottom, coupling);
    }
    if (!top_done) {
      const double step = laguerre_step(above);  // moves down onto the top root
      top_done = !(step > 0.0) || !std::isfinite(step) || converged(step, top);
      if (step > 0.0 && std::isfinite(step)) top -= step;
    }
    if (!bottom_done) {
      const double step = laguerre_step(below);  // moves up onto the bottom root
      bottom_done = !(step < 0.0) || !std::isfinite(step) || converged(step, bottom);
      if (step < 0.0 && std::isfinite(step)) bottom -= step;
    }
  }
  largest = top;
  smallest = bottom;
}

}  // namespace kivarno::acceleration
