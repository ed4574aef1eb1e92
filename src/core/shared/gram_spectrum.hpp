#pragma once

// The eigenvalues of a small symmetric positive semidefinite matrix (a
// Gram matrix) through its tridiagonal form T = Q^T G Q: the two extreme
// ones by Laguerre's method, the few below a cut by bisection on Sturm
// counts with their vectors by inverse iteration, or every pair by Eigen's
// tridiagonal QR. The extremes and the few lowest cost a fraction of the
// whole decomposition, which is all a condition number or a damped
// least-squares step needs.

#include <Eigen/Core>
#include <Eigen/Eigenvalues>

namespace kivarno {

class GramSpectrum {
 public:
  using Index = Eigen::Index;

  // Scales the symmetric G (both triangles) to entries within [-1, 1]
  // against over- and underflow and reduces it in place: its diagonal and
  // subdiagonal are kept here, and below G's subdiagonal lie the
  // reflections of Q. Returns G's largest entry in magnitude; where that is
  // not finite, G is left as it is and nothing else may be asked.
  double reduce(Eigen::MatrixXd &G);
  double scale() const { return scale_; }

  // The largest and smallest eigenvalues of G.
  void extremes(double &largest, double &smallest);
  // The same, Laguerre's sequences started from `above` and `below` where
  // the Sturm counts place them above and below every eigenvalue (else from
  // extremes()' own starts, so that the answer is the same): a caller that
  // knows where the extremes lie (a control loop's last step) saves most of
  // the steps.
  void extremes_from(double above, double below, double &largest, double &smallest);
  // How many eigenvalues of G lie below `value`.
  Index count_below(double value) const;
  // The `count` lowest eigenvalues of G (ascending) and their unit
  // eigenvectors, from the reduced G that reduce() left; the lowest is
  // extremes()' where that was called since.
  void lowest(const Eigen::MatrixXd &reduced, Index count, Eigen::VectorXd &values,
              Eigen::MatrixXd &vectors);
  // Every eigenvalue (ascending) and eigenvector, likewise.
  void all(const Eigen::MatrixXd &reduced, Eigen::VectorXd &values, Eigen::MatrixXd &vectors);

 private:
  Index count_below_scaled(double x) const;
  double top_bound();
  void laguerre_extremes(double low, double high, double &largest, double &smallest) const;
  // An interval holding every eigenvalue of T (Gershgorin's discs).
  void gershgorin(double &low, double &high) const;
  // x := Q x for the columns of x (k rows).
  void apply_q(const Eigen::MatrixXd &reduced, Eigen::MatrixXd &x) const;
  // The unit eigenvector of T for its eigenvalue near `shift` (scaled) into
  // column `column` of vectors (in T's coordinates), orthogonal to columns
  // `cluster` to `column` - 1 (the eigenvalues close to it).
  void inverse_iteration(double shift, Index column, Index cluster, Eigen::MatrixXd &vectors);

  double scale_ = 1.0;
  // The smallest eigenvalue of T from extremes(), NaN before.
  double lowest_known_ = 0.0;
  // Kept from call to call: a repeated size allocates nothing.
  Eigen::VectorXd diagonal_, subdiagonal_, taus_, reflection_, product_;
  // The pivoted LU of T - shift I for inverse iteration: U's three bands,
  // the multipliers and whether rows were swapped.
  Eigen::VectorXd band0_, band1_, band2_, multipliers_;
  Eigen::Matrix<bool, Eigen::Dynamic, 1> swapped_;
  Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> eigen_;
};

}  // namespace kivarno
