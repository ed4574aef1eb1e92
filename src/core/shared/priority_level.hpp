#pragma once

// One level of the prioritised QP engine (priority_qp.hpp): its Jacobian in
// the coordinates of what the levels above leave free, split into range
// directions (singular value above an absolute rank floor) and null
// directions, and its closed-form damped step.
//
// The null space a level hands down is kept as the Householder reflections
// of a QR whose first `rank` columns span the level's range: the levels
// below move in the trailing m - rank coordinates, and a step is lifted to
// joint coordinates by applying the reflections of the levels above.

#include <Eigen/Core>
#include <Eigen/Eigenvalues>
#include <Eigen/Householder>

#include "core/shared/gram_spectrum.hpp"

namespace kivarno::priority {

using Eigen::Index;
using Eigen::MatrixXd;
using Eigen::VectorXd;

struct DampingRule {
  // Singular values below this are damped, the others solved exactly.
  double threshold = 0.0;
  // Damping added to sigma^2 at sigma = 0; it falls to 0 at the threshold.
  double damping = 0.0;

  double of(double sigma) const {
    if (!(threshold > 0.0) || sigma >= threshold) return 0.0;
    const double closeness = sigma / threshold;
    return (1.0 - closeness * closeness) * damping;
  }
};

// The lower Cholesky factor L of a small k x k matrix (only L's lower
// triangle is read: above it compute() leaves G).
struct SmallCholesky {
  MatrixXd L;
  // False when G is not numerically positive definite (Eigen's LLT, in
  // place on L).
  bool compute(const MatrixXd &G);
  // The factor of A^T A from the R of A's QR (Reflections' packed form,
  // its leading k x k triangle). False when R is singular.
  bool compute_from_qr(const MatrixXd &packed, Index k);
  // x := (L L^T)^-1 x.
  void solve(VectorXd &x) const;
  // x := L^-1 x, and x := L^-T x.
  void forward(VectorXd &x) const;
  void backward(VectorXd &x) const;
  // trace(G^-1), from the columns of L^-1, which it keeps in `inverse`.
  double inverse_trace();
  MatrixXd inverse;
  bool has_inverse = false;
  // G = L L^T whole, and G^-1 = L^-T L^-1 from `inverse`.
  void gram(MatrixXd &G) const;
  void inverse_gram(MatrixXd &G_inverse) const;
};

// The Householder QR of a tall matrix in Eigen's packed form: column j
// holds R's diagonal entry on the diagonal and the essential part of the
// reflection v_j below it, H_j = I - tau_j v_j v_j^T; Q = H_0 H_1 ... Plain
// loops: at a level's sizes Eigen's own is mostly dispatch. Eigen's
// householder_qr_inplace_unblocked in their place costs the whole step 14 %
// more on velocity_ik_bench's panda_users, 4 % on talos_users and 6.5 % on
// acceleration_bench's Panda (callgrind).
struct Reflections {
  MatrixXd packed;
  VectorXd taus;
  // The rows below which every column of the factored matrix, and so every
  // reflection, is zero (a level of frames on some limbs, in the
  // variables): the reflections are applied to the rows above only.
  Index support = 0;
  template <typename Matrix>
  void compute(const Eigen::MatrixBase<Matrix> &A) {
    packed = A;
    support = packed.rows();
    while (support > 0 && packed.row(support - 1).isZero(0.0)) --support;
    factorise();
  }

 private:
  void factorise();
};

struct LevelBasis {
  // (J Z)^T in its bottom m rows once the levels above are applied (n x r),
  // the weighted gap of the level's target at full scale, and for a scaled
  // level the weighted scaled part of it.
  MatrixXd At;
  VectorXd gap, scaled_gap;
  // Per column of At: the one joint a selection row of J touches, or -1.
  Eigen::VectorXi selected;
  bool selection = false;

  Index m = 0;     // dimension of the space the level moves in
  Index rank = 0;  // range directions

  // Spectral form (set by decompose): range directions Vr (m x rank) with
  // singular values sigma, sigma^2 + damping as h, the gap's coordinates
  // gamma (and scaled_gamma) along the left singular vectors, and the
  // damped steps w = sigma gamma / h (w_scaled likewise) along Vr.
  MatrixXd Vr;
  VectorXd sigma, h, gamma, scaled_gamma, w, w_scaled;
  bool spectral = false;
  // The closed-form step for the gap, in the level's m coordinates.
  VectorXd z;
  // Whether decompose left z damped along some direction without the
  // spectral form (closed-form step only): z then misses the gap.
  bool damped_closed_form = false;
  // Fast form (every singular value above the damping threshold): whether
  // the Gram matrix is conditioned well enough for its Cholesky factor to
  // state the level's QPs (range_coordinates).
  bool cholesky_coordinates = false;
  // Fast form: the largest eigenvalue of the Gram matrix, from power
  // iteration on its factor when first asked for.
  double largest_eigenvalue() const;

  // Reflections whose first `rank` columns span the range.
  Reflections qr;

  // The common case: every singular value provably at least the damping
  // threshold (and the rank floor), so one Cholesky factorisation gives z.
  // False when that cannot be shown; else true, and the condition number
  // estimated into *condition where that is given.
  bool decompose_fast(const DampingRule &rule, double *condition);
  // decompose_fast for a tall level (more rows than coordinates) whose
  // Gram matrix A A^T the caller formed in gram(), given A gap: its rows
  // need not be in the level's coordinates yet.
  MatrixXd &gram() { return gram_; }
  bool decompose_fast_tall(const DampingRule &rule,
                           const Eigen::Ref<const VectorXd> &image_of_gap, double *condition);
  // decompose_fast_tall for the Gram matrix c^2 (I - U U^T) (U, with
  // unit_gram = U^T U, fewer columns than the level has coordinates): from
  // the small I - U^T U, without forming the Gram matrix or its factor,
  // which only a QP needs: the caller then forms gram() and calls
  // factor_gram() (false when not numerically positive definite). The
  // condition number comes from the Gram matrix's extreme eigenvalues
  // (known_extremes: largest, smallest), known from its structure.
  bool decompose_fast_unit(const DampingRule &rule, const Eigen::Ref<const VectorXd> &image_of_gap,
                           const Eigen::Ref<const MatrixXd> &U,
                           const Eigen::Ref<const MatrixXd> &unit_gram, double c2,
                           double *condition, const double *known_extremes);
  bool gram_deferred() const { return gram_deferred_; }
  bool factor_gram();
  // The eigen decomposition of the Gram matrix; returns the condition
  // number (infinite when a direction is below the rank floor). Where
  // decompose_fast left the QR of the level's rows, from its small R, and
  // at first the closed-form step only (neither spectral nor in Cholesky
  // coordinates): its QPs call decompose again for the spectral form.
  double decompose(const DampingRule &rule, bool scaled);

  // Q^T X (transposed) or Q X on a column-major block of `rows` (= m) rows.
  void reflect(bool transposed, double *data, Index rows, Index cols, Index stride,
               VectorXd &scratch) const;
  // Q^T X for an unreflected selection Jacobian X (m x c, m = n): column j
  // holds at most one entry, at row selected[j].
  void reflect_selection(MatrixXd &X, const Eigen::VectorXi &selected, VectorXd &scratch) const;

  // The share of the reachable part of the scaled gap that w_scaled
  // delivers (damping keeps it below 1).
  double delivered_fraction() const;

  // The level's QP coordinates u in the fast form, from the Cholesky factor
  // of the Gram matrix instead of an eigen decomposition: columns C
  // (m x rank) with |A^T C u - g|^2 = |u - t|^2 + const, t the target for
  // the gap g. (The spectral form's are Vr diag(1/sqrt h) and w sqrt h.)
  void range_coordinates(MatrixXd &C) const;
  void range_target(const VectorXd &g, VectorXd &t) const;
  // Fast form: the exact least-squares step for the gap g (m coordinates).
  void step_for(const VectorXd &g, VectorXd &step) const;
  // An orthonormal basis of the range (m x rank), either form.
  void range_basis(MatrixXd &V, VectorXd &scratch) const;
  // |P gap|^2, |P scaled_gap|^2 and P gap . P scaled_gap, P the projection
  // onto the level's reach (the range of its rows), either form.
  void reach_products(double &full, double &scaled, double &cross) const;

 private:
  void prepare_block() const;
  // Whether every eigenvalue of the factored Gram matrix provably clears
  // the damping threshold and the rank floor (smallest_bound: a lower
  // bound on the smallest); sets the fast form. from_qr: the factor came
  // from the QR of the rows, not from the Gram matrix.
  bool certify(const DampingRule &rule, double trace, bool from_qr, double &smallest_bound);
  // The least eigenvalue the fast form can tell from rank deficiency and
  // damping, for a Gram matrix of this trace.
  static double certain_eigenvalue(const DampingRule &rule, double trace);
  // Sets the fast form when smallest_bound reaches `certain`.
  bool settle_fast_form(double trace, bool from_qr, double smallest_bound, double certain);
  // The condition number from the factor's extreme eigenvalues.
  double estimate_condition(double smallest_bound);
  // Estimates of the largest eigenvalue (into largest_eigenvalue_) and of
  // the smallest (returned) of the factored Gram matrix, as asked.
  double extreme_eigenvalues(bool largest, bool smallest, double smallest_bound) const;
  static double condition_of(double largest, double smallest, double smallest_bound);

  // The eigenvalues (ascending) and eigenvectors of gram_, into
  // eigenvalues_ and eigenvectors_.
  void decompose_gram();
  // gram_ = R^T R for the R of the rows' QR (k x k).
  void gram_of_rows(Index k);
  // The closed-form step z from the QR of the rows (rows_factored_) and
  // only the eigenpairs of R^T R below the damping threshold or the
  // resolution: z = Q [R (R^T R + D)^-1 gap; 0], D the damping along them.
  // False where a direction falls below the rank floor.
  bool closed_form_on_rows(const DampingRule &rule, bool scaled, double &condition);
  // L := the Cholesky factor of L L^T + x x^T, in place (x is spent).
  static void cholesky_update(MatrixXd &L, VectorXd &x);
  // The spectral form from the QR of the rows (rows_factored_); false
  // where a direction falls below the rank floor.
  bool decompose_on_rows(const DampingRule &rule, bool scaled, double &condition);
  // The singular values from eigenvalues_ (ascending), those the Gram
  // matrix cannot resolve measured as |image(v)|, into sigma_all_; the
  // largest; rank counts those above the rank floor, which *floor gets.
  template <typename Image>
  double singular_values(Image &&image, double &floor);
  void size_spectral(bool scaled);
  // Direction j of the spectral form: singular value s, the gap's
  // coordinates g (and scaled_g) along its left singular vector.
  void set_direction(Index j, double s, double g, double scaled_g, const DampingRule &rule,
                     bool scaled);
  // The condition number of the spectral form.
  double spectral_condition(const DampingRule &rule, double largest) const;

  SmallCholesky factor_;
  MatrixXd gram_;
  // qr holds the QR of the level's rows A = Q R (fewer rows than
  // coordinates), left by decompose_fast: the spectral form then takes
  // A^T A = R^T R and its range Q [P; 0], P = R W S^-1 (k x rank, in
  // left_vectors_) for the right singular vectors W, instead of forming
  // Vr and factoring it again.
  bool rows_factored_ = false;
  bool range_on_rows_ = false;
  MatrixXd left_vectors_;
  VectorXd small_step_;
  // decompose_fast_unit's I - U^T U and its factor; whether factor_ waits
  // for the Gram matrix.
  SmallCholesky unit_factor_;
  MatrixXd unit_complement_;
  VectorXd unit_coordinate_;
  bool gram_deferred_ = false;
  GramSpectrum spectrum_;
  VectorXd eigenvalues_;
  MatrixXd eigenvectors_;
  // closed_form_on_rows: whether decompose may take it (right after
  // decompose_fast failed: the next call forms the spectral form, which the
  // level's QPs need), whether it did, the share of the scaled gap its z
  // delivers, and its work: the lowest eigenpairs, the damped factor and a
  // k-vector.
  bool closed_form_open_ = false;
  bool closed_form_taken_ = false;
  double closed_form_delivered_ = 1.0;
  VectorXd small_values_, update_;
  MatrixXd small_vectors_, damped_factor_;
  // column_image_ holds a column of A or A^T: buffers of one size each, so
  // a repeated shape reallocates none.
  VectorXd column_image_, sigma_all_, reflect_workspace_;
  // Buffers of the fast form (k-vectors).
  mutable VectorXd coordinate_, reach_, scaled_reach_, power_probe_, power_image_;
  mutable VectorXd probe_, image_;
  mutable MatrixXd power_matrix_, inverse_matrix_;  // G and G^-1 for the estimates
  mutable double largest_eigenvalue_ = -1.0;  // below 0: not yet computed
  // Q = I - V T V^T, formed on first use after each QR.
  mutable MatrixXd V_, T_;
  mutable bool block_ready_ = false;
};

}  // namespace kivarno::priority
