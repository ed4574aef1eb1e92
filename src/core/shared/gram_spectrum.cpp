// A Gram matrix's eigenvalues through its tridiagonal form: see
// gram_spectrum.hpp.

#include "core/shared/gram_spectrum.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace kivarno {

using Eigen::MatrixXd;
using Eigen::VectorXd;

namespace {

constexpr double kEpsilon = std::numeric_limits<double>::epsilon();
// Sturm counts and the LU of T - shift I replace a zero pivot by this, T's
// entries being within [-1, 1]: a count or a step of inverse iteration at
// an exact eigenvalue then goes on instead of dividing by zero.
constexpr double kLeastPivot = 1e-300;
constexpr double kLeastInversePivot = kEpsilon;
// Bisection stops when the bracket is this many roundings of its ends wide,
// or kBisectionFloor of T's size (eigenvalues this far below T's largest
// are measured by the caller, not read from T).
constexpr double kBisectionRoundings = 4.0;
constexpr double kBisectionFloor = 1e-6 * kEpsilon;
// Eigenvalues closer than this share of T's size form a cluster: inverse
// iteration keeps their vectors orthogonal (as LAPACK's stein).
constexpr double kCluster = 1e-3;
// Steps of inverse iteration: an eigenvalue from bisection is exact to
// rounding, so one step nearly gives the vector; the others clear the
// start's share of its neighbours.
constexpr int kInverseSteps = 3;

// H = I - tau v v^T, v = (1, essential), on `cols` columns `stride` apart
// whose first entry is at x.
void apply_reflection(const double *essential, Eigen::Index length, double tau, double *x,
                      Eigen::Index cols, Eigen::Index stride) {
  for (Eigen::Index c = 0; c < cols; ++c) {
    double *a = x + c * stride;
    double sum = a[0];
    for (Eigen::Index t = 0; t < length; ++t) sum += essential[t] * a[1 + t];
    const double step = tau * sum;
    a[0] -= step;
    for (Eigen::Index t = 0; t < length; ++t) a[1 + t] -= step * essential[t];
  }
}

}  // namespace

// Householder reflections from both sides, column by column, on the whole
// symmetric matrix (Golub and Van Loan's house vectors): plain loops. On the
// 15 x 15 Gram matrix of the Talos users' level they take 21k instructions
// against 26k for Eigen's tridiagonalization_inplace and its scaling; with
// Eigen's Tridiagonalization the whole step costs 3.5 % more on
// acceleration_bench's Panda and 1.9 % more on velocity_ik_bench's
// talos_users (callgrind).
double GramSpectrum::reduce(MatrixXd &G) {
  const Index n = G.rows();
  lowest_known_ = std::numeric_limits<double>::quiet_NaN();
  const double size = n > 0 ? G.cwiseAbs().maxCoeff() : 0.0;
  if (!std::isfinite(size)) return size;
  scale_ = size > 0.0 ? size : 1.0;
  G /= scale_;
  diagonal_.resize(n);
  subdiagonal_.resize(std::max<Index>(n - 1, 0));
  taus_.resize(std::max<Index>(n - 1, 0));
  reflection_.resize(n);
  product_.resize(n);
  double *const a = G.data();
  double *const v = reflection_.data();
  double *const p = product_.data();
  for (Index k = 0; k + 2 < n; ++k) {
    const Index m = n - k - 1;
    double *const x = a + k * n + k + 1;            // column k below the diagonal
    double *const block = a + (k + 1) * n + k + 1;  // the trailing m x m block
    double sigma = 0.0;
    for (Index i = 1; i < m; ++i) sigma += x[i] * x[i];
    const double head = x[0];
    if (sigma == 0.0) {
      subdiagonal_[k] = head;
      taus_[k] = 0.0;
      continue;
    }
    // v = x / v0 with v[0] = 1 maps x onto |x| e1; v0 without cancellation.
    const double norm = std::sqrt(head * head + sigma);
    const double v0 = head <= 0.0 ? head - norm : -sigma / (head + norm);
    const double beta = 2.0 * v0 * v0 / (sigma + v0 * v0);
    subdiagonal_[k] = norm;
    taus_[k] = beta;
    v[0] = 1.0;
    for (Index i = 1; i < m; ++i) v[i] = x[i] / v0;
    // The block becomes H S H = S - v w' - w v', w = p - (beta p'v / 2) v,
    // p = beta S v.
    double pv = 0.0;
    for (Index j = 0; j < m; ++j) {
      const double *const column = block + j * n;
      double sum = 0.0;
      for (Index i = 0; i < m; ++i) sum += column[i] * v[i];
      p[j] = beta * sum;
      pv += p[j] * v[j];
    }
    const double half = 0.5 * beta * pv;
    for (Index j = 0; j < m; ++j) p[j] -= half * v[j];
    for (Index j = 0; j < m; ++j) {
      double *const column = block + j * n;
      for (Index i = 0; i < m; ++i) column[i] -= v[i] * p[j] + p[i] * v[j];
    }
    // The reflection's essential part where the column was.
    for (Index i = 1; i < m; ++i) x[i] = v[i];
  }
  for (Index i = 0; i < n; ++i) diagonal_[i] = a[i * n + i];
  if (n >= 2) subdiagonal_[n - 2] = a[(n - 2) * n + n - 1];
  return size;
}

void GramSpectrum::gershgorin(double &low, double &high) const {
  const Index k = diagonal_.size();
  low = std::numeric_limits<double>::infinity();
  high = -low;
  for (Index i = 0; i < k; ++i) {
    const double radius = (i > 0 ? std::abs(subdiagonal_[i - 1]) : 0.0) +
                          (i + 1 < k ? std::abs(subdiagonal_[i]) : 0.0);
    low = std::min(low, diagonal_[i] - radius);
    high = std::max(high, diagonal_[i] + radius);
  }
}

void GramSpectrum::extremes(double &largest, double &smallest) {
  const double none = std::numeric_limits<double>::quiet_NaN();
  extremes_from(none, none, largest, smallest);
}

void GramSpectrum::extremes_from(double above, double below, double &largest, double &smallest) {
  const Index k = diagonal_.size();
  if (k == 0) {
    largest = smallest = 0.0;
    return;
  }
  // From outside every eigenvalue each sequence moves onto its extreme root:
  // a start the counts place inside (or a NaN) is not used.
  double high = above / scale_, low = below / scale_;
  const bool above_all = std::isfinite(high) && count_below_scaled(high) == k;
  const bool below_all = std::isfinite(low) && count_below_scaled(low) == 0;
  if (!above_all || !below_all) {
    double gershgorin_low = 0.0, gershgorin_high = 0.0;
    gershgorin(gershgorin_low, gershgorin_high);
    if (!below_all) low = gershgorin_low;
    if (!above_all) high = std::min(gershgorin_high, top_bound());
  }
  laguerre_extremes(low, high, largest, smallest);
  lowest_known_ = smallest;
  largest *= scale_;
  smallest *= scale_;
}

// A start above the largest eigenvalue much nearer it than Gershgorin's:
// for any x > 0, max_i (|T| x)_i / x_i bounds the largest eigenvalue of the
// nonnegative |T| from above (Collatz and Wielandt), and |T| has T's
// eigenvalues (a tridiagonal matrix's off-diagonal signs are a similarity
// away) with T's diagonal, which is >= 0 as a Gram matrix's. A few power
// steps from x = 1 bring the bound near the top of the spectrum, where
// Laguerre's steps onto a close pair of top eigenvalues are slow.
double GramSpectrum::top_bound() {
  const Index k = diagonal_.size();
  reflection_.setOnes(k);  // x; the reduction no longer needs it
  product_.resize(k);
  double bound = std::numeric_limits<double>::infinity();
  for (int step = 0; step < 3; ++step) {
    double largest_ratio = 0.0, largest_entry = 0.0;
    for (Index i = 0; i < k; ++i) {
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
    for (Index i = 0; i < k; ++i) reflection_[i] = std::max(product_[i] / largest_entry, 1e-30);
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
void GramSpectrum::laguerre_extremes(double low, double high, double &largest,
                                     double &smallest) const {
  const Index k = diagonal_.size();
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
    for (Index i = 0; i < k; ++i) {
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

// Sylvester's law of inertia: the negative pivots of the LDL^T of T - x I.
GramSpectrum::Index GramSpectrum::count_below_scaled(double x) const {
  const Index k = diagonal_.size();
  Index count = 0;
  double pivot = 1.0;
  for (Index i = 0; i < k; ++i) {
    pivot = diagonal_[i] - x - (i > 0 ? subdiagonal_[i - 1] * subdiagonal_[i - 1] / pivot : 0.0);
    if (std::abs(pivot) < kLeastPivot) pivot = -kLeastPivot;
    if (pivot < 0.0) ++count;
  }
  return count;
}

GramSpectrum::Index GramSpectrum::count_below(double value) const {
  return count_below_scaled(value / scale_);
}

void GramSpectrum::inverse_iteration(double shift, Index column, Index cluster,
                                     MatrixXd &vectors) {
  const Index k = diagonal_.size();
  band0_.resize(k);
  band1_.resize(k);
  band2_.resize(k);
  multipliers_.resize(k);
  swapped_.resize(k);
  // The LU of T - shift I with row swaps: row i of U holds band0..2 at
  // columns i..i+2.
  double current0 = diagonal_[0] - shift, current1 = k > 1 ? subdiagonal_[0] : 0.0;
  double current2 = 0.0;
  const auto pivot_of = [](double value) {
    return std::abs(value) < kLeastInversePivot ? (value < 0.0 ? -kLeastInversePivot
                                                               : kLeastInversePivot)
                                                : value;
  };
  for (Index i = 0; i + 1 < k; ++i) {
    const double next0 = subdiagonal_[i], next1 = diagonal_[i + 1] - shift;
    const double next2 = i + 2 < k ? subdiagonal_[i + 1] : 0.0;
    const bool swap = std::abs(next0) > std::abs(current0);
    swapped_[i] = swap;
    const double p0 = pivot_of(swap ? next0 : current0), p1 = swap ? next1 : current1,
                 p2 = swap ? next2 : current2;
    const double o0 = swap ? current0 : next0, o1 = swap ? current1 : next1,
                 o2 = swap ? current2 : next2;
    const double multiplier = o0 / p0;
    band0_[i] = p0;
    band1_[i] = p1;
    band2_[i] = p2;
    multipliers_[i] = multiplier;
    current0 = o1 - multiplier * p1;
    current1 = o2 - multiplier * p2;
    current2 = 0.0;
  }
  band0_[k - 1] = pivot_of(current0);
  auto x = vectors.col(column);
  // A fixed start spread over every entry (a deterministic answer).
  for (Index i = 0; i < k; ++i) x[i] = 1.0 + 0.5 * std::sin(1.7 * static_cast<double>(i) + 0.3);
  // Kept orthogonal to the earlier vectors of this eigenvalue's cluster.
  const auto orthogonalise = [&] {
    for (Index j = cluster; j < column; ++j) x -= vectors.col(j).dot(x) * vectors.col(j);
  };
  for (int step = 0; step < kInverseSteps; ++step) {
    orthogonalise();
    x /= x.norm();
    for (Index i = 0; i + 1 < k; ++i) {
      if (swapped_[i]) std::swap(x[i], x[i + 1]);
      x[i + 1] -= multipliers_[i] * x[i];
    }
    for (Index i = k; i-- > 0;) {
      double value = x[i];
      if (i + 1 < k) value -= band1_[i] * x[i + 1];
      if (i + 2 < k) value -= band2_[i] * x[i + 2];
      x[i] = value / band0_[i];
    }
  }
  orthogonalise();
  x /= x.norm();
}

void GramSpectrum::apply_q(const MatrixXd &reduced, MatrixXd &x) const {
  const Index k = reduced.rows();
  // Q = H_0 ... H_(k-3), reflection i acting on rows i+1 onwards, its
  // essential part below the subdiagonal of column i. Plain loops: Eigen's
  // applyHouseholderOnTheLeft here costs talos_users' solve 1.7 % more
  // (callgrind) and allocates on every damped solve.
  for (Index i = k - 3; i >= 0; --i)
    if (taus_[i] != 0.0)
      apply_reflection(reduced.data() + i * k + i + 2, k - i - 2, taus_[i], x.data() + i + 1,
                       x.cols(), k);
}

void GramSpectrum::lowest(const MatrixXd &reduced, Index count, VectorXd &values,
                          MatrixXd &vectors) {
  const Index k = diagonal_.size();
  count = std::min(count, k);
  values.resize(count);
  vectors.resize(k, count);
  if (count == 0) return;
  double low = 0.0, high = 0.0;
  gershgorin(low, high);
  const double size = std::max(std::abs(low), std::abs(high));
  Index cluster = 0;  // the first vector of the current cluster
  for (Index j = 0; j < count; ++j) {
    if (j == 0 && std::isfinite(lowest_known_)) {
      values[0] = lowest_known_;
      inverse_iteration(values[0], 0, 0, vectors);
      continue;
    }
    // The least x with more than j eigenvalues below it.
    double below = j > 0 ? values[j - 1] : low, above = high;
    below = std::min(below, above);
    for (int step = 0; step < 200; ++step) {
      const double width = above - below;
      if (!(width > kBisectionRoundings * kEpsilon * std::max(std::abs(below), std::abs(above)) +
                        kBisectionFloor * size))
        break;
      const double middle = below + 0.5 * width;
      if (count_below_scaled(middle) > j)
        above = middle;
      else
        below = middle;
    }
    values[j] = below + 0.5 * (above - below);
    if (j > 0 && !(values[j] - values[j - 1] <= kCluster * size)) cluster = j;
    inverse_iteration(values[j], j, cluster, vectors);
  }
  apply_q(reduced, vectors);
  values *= scale_;
}

void GramSpectrum::all(const MatrixXd &reduced, VectorXd &values, MatrixXd &vectors) {
  const Index k = diagonal_.size();
  values.resize(k);
  vectors.resize(k, k);
  if (k == 0) return;
  eigen_.computeFromTridiagonal(diagonal_, subdiagonal_, Eigen::ComputeEigenvectors);
  values = eigen_.eigenvalues() * scale_;
  vectors = eigen_.eigenvectors();
  apply_q(reduced, vectors);
}

}  // namespace kivarno
