#pragma once

// One QP of the prioritised engine: min 1/2 |v - target|^2 over the
// level's variables v, the rows acting on x = base + D v. The Hessian is
// the identity and every row is scaled to unit length, so the active-set
// method's full-step test and its test for a row it cannot add agree: a
// row is refused only when its step is below rounding, and then no full
// step is taken either. Each call therefore ends within its iteration cap.

#include <cstdint>
#include <vector>

#include <Eigen/Core>
#include <Eigen/QR>
#include <eiquadprog/eiquadprog-fast.hpp>

namespace kivarno::priority {

using Eigen::Index;
using Eigen::MatrixXd;
using Eigen::VectorXd;

// One side of a row: sign (row x - bound) >= 0, sign +1 for a lower bound.
struct Side {
  Index row;  // a box variable, or a general row
  double sign;
  double bound;
  bool box;
  double allowance;  // the violation that still counts as holding
};

// One row held at a value: a box variable whose sides meet, or a general
// row whose bounds do.
struct Equality {
  Index row;
  double value;
  bool box;
  double allowance;
};

// The rows of one solve: the box (diagonal) and the general rows, each
// general row scaled to a largest entry of 1.
struct RowSet {
  Index n = 0;
  std::vector<Side> sides;
  std::vector<Equality> equalities;  // met inside each QP
  // General rows held at a value: the levels move in their null space, so
  // no QP sees them; they are checked with the rest.
  std::vector<Equality> level_equalities;
  MatrixXd C;
  double tolerance = 1e-6;

  double allowance(const Side &side) const { return side.allowance; }
  double value(const Side &side, const VectorXd &values, const VectorXd &x) const {
    return side.box ? x[side.row] : values[side.row];
  }
  // values := C x; whether every side and equality holds at x within its
  // allowance.
  bool holds(const VectorXd &x, VectorXd &values) const;
};

enum class QpStatus { OPTIMAL, INFEASIBLE, ITERATION_LIMIT, NUMERICAL };

class UnitQp {
 public:
  // Extra rows E v + e >= 0 act on v directly and are given unit.
  QpStatus solve(const RowSet &rows, const VectorXd &base, const MatrixXd &D,
                 const VectorXd &target, const MatrixXd &E, const VectorXd &e, int max_iterations,
                 std::uint32_t &iterations, VectorXd &v);
  // Whether the last call failed because its equalities contradict each other.
  bool equalities_contradict() const { return equalities_contradict_; }

 private:
  // Fills ci_/ci0_ with the unit rows; false when a row that v cannot move
  // fails at the base.
  bool state_rows(const RowSet &rows, const VectorXd &base, const MatrixXd &D, const MatrixXd &E,
                  const VectorXd &e, bool eased);
  QpStatus attempt(const RowSet &rows, const VectorXd &base, const MatrixXd &D,
                   const VectorXd &target, const MatrixXd &E, const VectorXd &e, int max_iterations,
                   std::uint32_t &iterations, VectorXd &v, bool eased);
  // Writes v = v_eq + N w for the equalities: false when they contradict
  // each other at this base.
  bool eliminate_equalities(const RowSet &rows, const VectorXd &base, const MatrixXd &D);
  QpStatus solve_reduced(const VectorXd &target, int max_iterations, std::uint32_t &iterations,
                         VectorXd &v);
  QpStatus solve_interval(const VectorXd &target, int max_iterations, std::uint32_t &iterations,
                          VectorXd &v) const;

  eiquadprog::solvers::EiquadprogFast qp_;
  MatrixXd CD_, ci_, H_, ce_;
  VectorXd base_values_, ci0_, g0_, ce0_, norms_;
  // Equalities: v = v_eq_ + null_ w (null_ orthonormal), w the QP's variables.
  Eigen::ColPivHouseholderQR<MatrixXd> eq_qr_;
  MatrixXd eq_rows_, null_, reduced_ci_;
  VectorXd eq_rhs_, v_eq_, reduced_target_, reduced_ci0_, w_;
  bool has_equalities_ = false;
  bool equalities_contradict_ = false;
  std::vector<Index> kept_;
};

}  // namespace kivarno::priority
