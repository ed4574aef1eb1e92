// One level of the prioritised QP engine, its decomposition: the fast
// forms, their certificate, the spectral form and the condition number
// (see priority_level.hpp).

#include "core/shared/priority_level.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include <Eigen/Cholesky>

#include "core/shared/priority_level_kernels.hpp"

namespace kivarno::priority {

bool LevelBasis::decompose_fast(const DampingRule &rule, double *condition) {
  gram_deferred_ = false;
  closed_form_taken_ = damped_closed_form = false;
  closed_form_open_ = true;
  range_on_rows_ = false;
  const auto A = At.bottomRows(m);
  const Index r = A.cols();
  const bool wide = r <= m;
  const Index k = std::min(r, m);
  // Fewer rows than coordinates: the QR of A^T that hands the null space
  // down also gives the factor, A^T A = R^T R, more accurately than the
  // Gram matrix would.
  const bool from_qr = wide && r < m;
  rows_factored_ = false;
  double trace = 0.0;
  if (from_qr) {
    qr.compute(A);
    block_ready_ = false;
    rows_factored_ = true;
    if (!factor_.compute_from_qr(qr.packed, k)) return false;
    trace = factor_.L.squaredNorm();
  } else {
    form_gram(A, wide, gram_);
    trace = gram_.trace();
    if (!factor_.compute(gram_)) return false;
  }
  double smallest_bound = 0.0;
  if (!certify(rule, trace, from_qr, smallest_bound)) return false;
  step_for(gap, z);
  rank = k;
  if (condition) *condition = estimate_condition(smallest_bound);
  closed_form_open_ = false;
  return true;
}

bool LevelBasis::decompose_fast_tall(const DampingRule &rule,
                                     const Eigen::Ref<const VectorXd> &image_of_gap,
                                     double *condition) {
  gram_deferred_ = false;
  closed_form_taken_ = damped_closed_form = closed_form_open_ = false;
  rows_factored_ = range_on_rows_ = false;
  const double trace = gram_.trace();
  if (!factor_.compute(gram_)) return false;
  double smallest_bound = 0.0;
  if (!certify(rule, trace, false, smallest_bound)) return false;
  z = image_of_gap;
  factor_.solve(z);
  rank = m;
  if (condition) *condition = estimate_condition(smallest_bound);
  return true;
}

bool LevelBasis::decompose_fast_unit(const DampingRule &rule,
                                     const Eigen::Ref<const VectorXd> &image_of_gap,
                                     const Eigen::Ref<const MatrixXd> &U,
                                     const Eigen::Ref<const MatrixXd> &unit_gram, double c2,
                                     double *condition, const double *known_extremes) {
  closed_form_taken_ = damped_closed_form = closed_form_open_ = false;
  rows_factored_ = range_on_rows_ = false;
  // G's eigenvalues are c^2 (where U does not reach) and c^2 times those
  // of S = I - U^T U, so 1 / trace(S^-1) from S's factor bounds them from
  // below; and G^-1 = c^-2 (I + U S^-1 U^T) (Woodbury).
  const Index p = U.cols();
  double smallest_bound = c2;
  if (p > 0) {
    unit_complement_.setIdentity(p, p);
    unit_complement_ -= unit_gram;
    if (!unit_factor_.compute(unit_complement_)) return false;
    smallest_bound = c2 / unit_factor_.inverse_trace();
  }
  const double trace = c2 * (static_cast<double>(m) - U.squaredNorm());
  if (!settle_fast_form(trace, false, smallest_bound, certain_eigenvalue(rule, trace)))
    return false;
  gram_deferred_ = true;
  z = image_of_gap;
  if (p > 0) {
    unit_coordinate_.noalias() = U.transpose() * z;
    unit_factor_.solve(unit_coordinate_);
    z.noalias() += U * unit_coordinate_;
  }
  z /= c2;
  rank = m;
  largest_eigenvalue_ = known_extremes[0];
  if (condition) *condition = condition_of(known_extremes[0], known_extremes[1], smallest_bound);
  return true;
}

bool LevelBasis::factor_gram() {
  gram_deferred_ = false;
  return factor_.compute(gram_);
}

bool LevelBasis::certify(const DampingRule &rule, double trace, bool from_qr,
                         double &smallest_bound) {
  // A lower bound on the smallest eigenvalue: Gershgorin's discs where they
  // clear the threshold (k^2 work; a posture-like level's Gram matrix is
  // diagonally dominant), else 1 / trace(G^-1) from the factor (k^3).
  const double certain = certain_eigenvalue(rule, trace);
  smallest_bound = from_qr ? 0.0 : gershgorin_floor(gram_);
  if (!(smallest_bound >= certain)) smallest_bound = 1.0 / factor_.inverse_trace();
  return settle_fast_form(trace, from_qr, smallest_bound, certain);
}

double LevelBasis::certain_eigenvalue(const DampingRule &rule, double trace) {
  const double floor = kRankFloor * std::max(1.0, std::sqrt(trace));
  const double threshold = std::max(rule.threshold, floor);
  // The Gram matrix holds its eigenvalues only to its rounding, some eps
  // times the largest: below kResolvedEigenvalue of the trace a direction
  // may be rank-deficient however the factor came out.
  return std::max(threshold * threshold, kResolvedEigenvalue * trace);
}

bool LevelBasis::settle_fast_form(double trace, bool from_qr, double smallest_bound,
                                  double certain) {
  if (!(smallest_bound >= certain)) return false;
  // trace / smallest_bound bounds the Gram matrix's condition number. A
  // factor from the QR carries the rows' own condition number, the square
  // root of the Gram matrix's: it holds the same digits up to the square.
  const double condition_limit =
      from_qr ? kCholeskyCondition * kCholeskyCondition : kCholeskyCondition;
  cholesky_coordinates = trace <= condition_limit * smallest_bound;
  spectral = false;
  largest_eigenvalue_ = -1.0;
  return true;
}

// Four steps of power iteration on G = L L^T (for its largest eigenvalue)
// and of inverse iteration (its smallest), from the all-ones vector. The
// probes are scaled by bounds on the eigenvalues rather than normalised
// (no square root in the chain of dependent steps): by 1 / trace(G), and
// by smallest_bound; the estimates are the last steps' Rayleigh quotients.
// Both multiply by G and G^-1 formed whole (from L, and from the L^-1 the
// certification may have kept; else by substitution): each entry of a
// product is a sum of its own, where the triangular factors' products wait
// on each other. Where both are wanted their steps alternate: the two
// chains overlap.
double LevelBasis::largest_eigenvalue() const {
  if (largest_eigenvalue_ < 0.0) extreme_eigenvalues(true, false, 0.0);
  return largest_eigenvalue_;
}

double LevelBasis::estimate_condition(double smallest_bound) {
  const double smallest = extreme_eigenvalues(largest_eigenvalue_ < 0.0, true, smallest_bound);
  return condition_of(largest_eigenvalue_, smallest, smallest_bound);
}

namespace {

// image := M x for the symmetric M; returns x . M x.
template <typename Size>
double symmetric_times(Size size, const MatrixXd &M, const VectorXd &x, VectorXd &image) {
  const Index k = sized(size, M.rows());
  double quadratic = 0.0;
  for (Index i = 0; i < k; ++i) {
    const double *column = M.data() + i * k;
    double sum = 0.0;
    for (Index p = 0; p < k; ++p) sum += column[p] * x[p];
    image[i] = sum;
    quadratic += sum * x[i];
  }
  return quadratic;
}

// The same for two matrices of one size in one pass, their sums side by
// side.
template <typename Size>
void symmetric_times_both(Size size, const MatrixXd &M, const VectorXd &x, VectorXd &image,
                          double &quadratic, const MatrixXd &N, const VectorXd &y,
                          VectorXd &other, double &other_quadratic) {
  const Index k = sized(size, M.rows());
  quadratic = other_quadratic = 0.0;
  for (Index i = 0; i < k; ++i) {
    const double *column = M.data() + i * k;
    const double *other_column = N.data() + i * k;
    double sum = 0.0, other_sum = 0.0;
    for (Index p = 0; p < k; ++p) {
      sum += column[p] * x[p];
      other_sum += other_column[p] * y[p];
    }
    image[i] = sum;
    other[i] = other_sum;
    quadratic += sum * x[i];
    other_quadratic += other_sum * y[i];
  }
}

}  // namespace

double LevelBasis::extreme_eigenvalues(bool largest, bool smallest, double smallest_bound) const {
  const Index k = factor_.L.rows();
  if (k == 1) {
    largest_eigenvalue_ = factor_.L(0, 0) * factor_.L(0, 0);
    return largest_eigenvalue_;
  }
  double scale = 0.0;
  if (largest) {
    factor_.gram(power_matrix_);
    scale = 1.0 / power_matrix_.trace();
    power_probe_.setOnes(k);
    power_image_.resize(k);
  }
  const bool inverse_known = smallest && factor_.has_inverse;
  if (inverse_known) factor_.inverse_gram(inverse_matrix_);
  probe_.setOnes(k);
  image_.resize(k);
  double quadratic = 0.0, inverse_quadratic = 0.0;
  by_size(k, [&](auto size) {
    for (int i = 0; i < 4; ++i) {
      if (i > 0 && largest) {
        power_probe_.swap(power_image_);
        power_probe_ *= scale;
      }
      if (i > 0 && smallest) {
        probe_.swap(image_);
        probe_ *= smallest_bound;
      }
      if (largest && inverse_known) {
        symmetric_times_both(size, power_matrix_, power_probe_, power_image_, quadratic,
                             inverse_matrix_, probe_, image_, inverse_quadratic);
        continue;
      }
      if (largest) quadratic = symmetric_times(size, power_matrix_, power_probe_, power_image_);
      if (smallest) {
        if (inverse_known) {
          inverse_quadratic = symmetric_times(size, inverse_matrix_, probe_, image_);
        } else {
          image_ = probe_;
          factor_.solve(image_);
          inverse_quadratic = probe_.dot(image_);
        }
      }
    }
  });
  if (largest) largest_eigenvalue_ = quadratic / power_probe_.squaredNorm();
  return smallest ? probe_.squaredNorm() / inverse_quadratic : largest_eigenvalue_;
}

double LevelBasis::condition_of(double largest, double smallest, double smallest_bound) {
  return std::sqrt(std::max(largest, smallest) / std::max(smallest, smallest_bound));
}

template <typename Image>
double LevelBasis::singular_values(Image &&image, double &floor) {
  const Index k = eigenvalues_.size();
  const VectorXd &values = eigenvalues_;  // ascending
  const double top = k > 0 ? std::max(values[k - 1], 0.0) : 0.0;
  const double largest = std::sqrt(top);
  floor = kRankFloor * std::max(1.0, largest);
  // The Gram matrix resolves eigenvalues only to its rounding, some eps
  // lambda_max: a singular value below sqrt(eps) sigma_max would come out
  // of it as noise. Those are measured directly.
  sigma_all_.resize(k);
  for (Index i = 0; i < k; ++i)
    sigma_all_[i] = values[i] > kResolvedEigenvalue * top ? std::sqrt(values[i])
                                                          : image(eigenvectors_.col(i)).norm();
  rank = 0;
  for (Index i = 0; i < k; ++i)
    if (sigma_all_[i] > floor) ++rank;
  return largest;
}

void LevelBasis::size_spectral(bool scaled) {
  sigma.resize(rank);
  h.resize(rank);
  gamma.resize(rank);
  w.resize(rank);
  scaled_gamma.resize(scaled ? rank : 0);
  w_scaled.resize(scaled ? rank : 0);
}

void LevelBasis::set_direction(Index j, double s, double g, double scaled_g,
                               const DampingRule &rule, bool scaled) {
  gamma[j] = g;
  sigma[j] = s;
  h[j] = s * s + rule.of(s);
  w[j] = s * g / h[j];
  if (!scaled) return;
  scaled_gamma[j] = scaled_g;
  w_scaled[j] = s * scaled_g / h[j];
}

double LevelBasis::spectral_condition(const DampingRule &rule, double largest) const {
  if (sigma_all_.size() == 0) return 1.0;
  const double smallest = sigma_all_.minCoeff();
  return smallest > 1e-4 * rule.threshold && smallest > 0.0
             ? largest / smallest
             : std::numeric_limits<double>::infinity();
}

void LevelBasis::gram_of_rows(Index k) {
  // Entry (i, j), i >= j, sums over R's rows 0..j.
  gram_.resize(k, k);
  for (Index j = 0; j < k; ++j)
    for (Index i = j; i < k; ++i) {
      double sum = 0.0;
      for (Index p = 0; p <= j; ++p) sum += qr.packed(p, i) * qr.packed(p, j);
      gram_(i, j) = gram_(j, i) = sum;
    }
}

// Eigen's LLT::rankUpdate copies x on every call (an allocation per solve).
void LevelBasis::cholesky_update(MatrixXd &L, VectorXd &x) {
  const Index k = L.rows();
  for (Index i = 0; i < k; ++i) {
    const double diagonal = L(i, i);
    const double root = std::hypot(diagonal, x[i]);
    const double c = root / diagonal, s = x[i] / diagonal;
    L(i, i) = root;
    for (Index t = i + 1; t < k; ++t) {
      L(t, i) = (L(t, i) + s * x[t]) / c;
      x[t] = c * x[t] - s * L(t, i);
    }
  }
}

bool LevelBasis::closed_form_on_rows(const DampingRule &rule, bool scaled, double &condition) {
  const Index k = At.cols();
  if (!rows_factored_ || qr.packed.rows() != m || qr.packed.cols() != k || k >= m) return false;
  gram_of_rows(k);
  if (!std::isfinite(spectrum_.reduce(gram_))) return false;
  double top = 0.0, bottom = 0.0;
  spectrum_.extremes(top, bottom);
  top = std::max(top, 0.0);
  const double largest = std::sqrt(top);
  const double floor = kRankFloor * std::max(1.0, largest);
  // The eigenpairs that matter: those damped, and those the Gram matrix
  // cannot resolve (measured as |R v|, as singular_values does).
  const double threshold = std::max(rule.threshold, 0.0);
  const double resolved = kResolvedEigenvalue * top;
  const double cut = std::max({threshold * threshold, resolved, floor * floor});
  spectrum_.lowest(gram_, spectrum_.count_below(cut), small_values_, small_vectors_);
  const auto R = qr.packed.topLeftCorner(k, k).triangularView<Eigen::Upper>();
  // L = (S R)^T, S the signs that make its diagonal positive: L L^T = R^T R.
  damped_factor_.setZero(k, k);
  for (Index j = 0; j < k; ++j) {
    const double sign = qr.packed(j, j) >= 0.0 ? 1.0 : -1.0;
    for (Index i = j; i < k; ++i) damped_factor_(i, j) = sign * qr.packed(j, i);
  }
  double smallest = small_values_.size() > 0 ? std::numeric_limits<double>::infinity()
                                             : std::sqrt(std::max(bottom, 0.0));
  double lost = 0.0;  // the scaled gap's share the damping withholds, squared
  damped_closed_form = false;
  for (Index j = 0; j < small_values_.size(); ++j) {
    const auto v = small_vectors_.col(j);
    double s = 0.0;
    if (small_values_[j] > resolved) {
      s = std::sqrt(small_values_[j]);
    } else {
      column_image_.noalias() = R * v;
      s = column_image_.norm();
    }
    if (!(s > floor)) return false;
    smallest = std::min(smallest, s);
    const double damping = rule.of(s);
    if (!(damping > 0.0)) continue;
    damped_closed_form = true;
    update_ = std::sqrt(damping) * v;
    cholesky_update(damped_factor_, update_);
    if (scaled) {
      const double g = v.dot(scaled_gap);
      lost += g * g * damping / (s * s + damping);
    }
  }
  // (R^T R + D) y = gap, and R y.
  update_ = gap;
  damped_factor_.triangularView<Eigen::Lower>().solveInPlace(update_);
  damped_factor_.transpose().triangularView<Eigen::Upper>().solveInPlace(update_);
  small_step_.noalias() = R * update_;
  rank = k;
  z.setZero(m);
  z.head(k) = small_step_;
  reflect(false, z.data(), m, 1, m, reflect_workspace_);
  spectral = false;
  cholesky_coordinates = false;
  const double goal = scaled ? scaled_gap.squaredNorm() : 0.0;
  closed_form_delivered_ = goal > 0.0 ? std::clamp(1.0 - lost / goal, 0.0, 1.0) : 1.0;
  condition = k == 0 ? 1.0
              : smallest > 1e-4 * rule.threshold && smallest > 0.0
                  ? largest / smallest
                  : std::numeric_limits<double>::infinity();
  return true;
}

bool LevelBasis::decompose_on_rows(const DampingRule &rule, bool scaled, double &condition) {
  const Index k = At.cols();
  if (!rows_factored_ || qr.packed.rows() != m || qr.packed.cols() != k || k >= m) return false;
  const auto R = qr.packed.topLeftCorner(k, k).triangularView<Eigen::Upper>();
  gram_of_rows(k);
  decompose_gram();
  double floor = 0.0;
  const double largest = singular_values(
      [&](const auto &v) -> const VectorXd & {
        column_image_.noalias() = R * v;
        return column_image_;
      },
      floor);
  if (rank < k) return false;
  size_spectral(scaled);
  // P = R W S^-1 column by column, R's columns in turn: plain loops, as
  // Eigen's triangular product per column cost 18k of a 15 x 15 Talos
  // level's instructions.
  left_vectors_.setZero(k, k);
  for (Index j = 0; j < k; ++j) {
    const double s = sigma_all_[j];
    const auto v = eigenvectors_.col(j);
    double *__restrict out = left_vectors_.data() + j * k;
    for (Index p = 0; p < k; ++p) {
      const double *__restrict column = qr.packed.data() + p * m;
      const double factor = v[p] / s;
      for (Index i = 0; i <= p; ++i) out[i] += column[i] * factor;
    }
    set_direction(j, s, v.dot(gap), scaled ? v.dot(scaled_gap) : 0.0, rule, scaled);
  }
  spectral = true;
  range_on_rows_ = true;
  // z = Q [P w; 0].
  small_step_.noalias() = left_vectors_ * w;
  z.setZero(m);
  z.head(k) = small_step_;
  reflect(false, z.data(), m, 1, m, reflect_workspace_);
  condition = spectral_condition(rule, largest);
  return true;
}

double LevelBasis::decompose(const DampingRule &rule, bool scaled) {
  gram_deferred_ = false;
  range_on_rows_ = false;
  double condition = 1.0;
  // The closed-form step first: it is most often accepted as it is.
  const bool closed_form_first = closed_form_open_;
  closed_form_open_ = closed_form_taken_ = false;
  if (closed_form_first && closed_form_on_rows(rule, scaled, condition)) {
    closed_form_taken_ = true;
    return condition;
  }
  damped_closed_form = false;
  if (decompose_on_rows(rule, scaled, condition)) return condition;
  rows_factored_ = false;
  const auto A = At.bottomRows(m);
  const Index r = A.cols();
  const bool wide = r <= m;
  const Index k = std::min(r, m);
  form_gram(A, wide, gram_);
  decompose_gram();
  const MatrixXd &vectors = eigenvectors_;
  // Measured as |A^T v| (|A u| for the left vectors of a wide A).
  double floor = 0.0;
  const double largest = singular_values(
      [&](const auto &v) -> const VectorXd & {
        if (wide)
          column_image_.noalias() = A * v;
        else
          column_image_.noalias() = A.transpose() * v;
        return column_image_;
      },
      floor);
  Vr.resize(m, rank);
  size_spectral(scaled);
  Index j = 0;
  for (Index i = 0; i < k; ++i) {
    const double s = sigma_all_[i];
    if (!(s > floor)) continue;
    if (wide) {
      Vr.col(j).noalias() = A * vectors.col(i);
      Vr.col(j) /= s;
      set_direction(j, s, vectors.col(i).dot(gap), scaled ? vectors.col(i).dot(scaled_gap) : 0.0,
                    rule, scaled);
    } else {
      Vr.col(j) = vectors.col(i);
      column_image_.noalias() = A.transpose() * vectors.col(i);
      set_direction(j, s, column_image_.dot(gap) / s,
                    scaled ? column_image_.dot(scaled_gap) / s : 0.0, rule, scaled);
    }
    ++j;
  }
  if (rank > 0 && rank < m) {
    qr.compute(Vr);
    block_ready_ = false;
  }
  spectral = true;
  z.resize(m);
  z.noalias() = Vr * w;
  return spectral_condition(rule, largest);
}

void LevelBasis::decompose_gram() {
  // Every eigenpair: GramSpectrum's reduction, Eigen's tridiagonal QR. A
  // Gram matrix that is not finite resolves no direction.
  if (std::isfinite(spectrum_.reduce(gram_))) {
    spectrum_.all(gram_, eigenvalues_, eigenvectors_);
    return;
  }
  eigenvalues_.setConstant(gram_.rows(), std::numeric_limits<double>::quiet_NaN());
  eigenvectors_.setIdentity(gram_.rows(), gram_.rows());
}

}  // namespace kivarno::priority
