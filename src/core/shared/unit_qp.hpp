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

// The share of a side's allowance by which an answer aims inside the side
// (a QP's target, a mend's correction): at the default allowance still above
// the rounding of a row's value, and little enough that a side whose
// multiplier is large (at a vertex of nearly parallel rows, or of many box
// sides) costs its level no visible error. An answer the rounding
// leaves on the wrong side still holds within the allowance.
inline constexpr double kInsideShare = 1e-6;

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

// The smallest v with E v = r, through a rank-revealing QR of E^T (E^T P =
// Q R, v = Q1 t): v lies in E's row space, and of dependent rows only the
// pivoted ones are solved. Its buffers are kept, so a repeated shape
// allocates nothing.
class MinimumNormSolve {
 public:
  // False when v is not finite, or when a dependent row misses its value by
  // more than tolerance (1 + |r_i|).
  bool solve(const MatrixXd &E, const VectorXd &r, double tolerance, VectorXd &v);
  // An orthonormal basis of the null space of the last E.
  void null_basis(MatrixXd &N);

 private:
  Eigen::ColPivHouseholderQR<MatrixXd> qr_;
  MatrixXd transposed_;
  VectorXd permuted_, t_, left_;
};

class UnitQp {
 public:
  // Extra rows E v + e >= 0 act on v directly and are given unit.
  QpStatus solve(const RowSet &rows, const VectorXd &base, const MatrixXd &D,
                 const VectorXd &target, const MatrixXd &E, const VectorXd &e, int max_iterations,
                 std::uint32_t &iterations, VectorXd &v);
  // Whether the last call failed because its equalities contradict each other.
  bool equalities_contradict() const { return equalities_contradict_; }

 private:
  // C D with the row norms and D's largest column, for state_rows. C D and
  // C's row norms only over the range of rows a side or equality reads:
  // rows held as a level of their own (contacts) are met before any QP, and
  // their product would go unread.
  void form_product(const RowSet &rows, const MatrixXd &D);
  // Fills ci_/ci0_ with the unit rows (from form_product's C D); false when
  // a row that v cannot move fails at the base.
  bool state_rows(const RowSet &rows, const VectorXd &base, const MatrixXd &D, const MatrixXd &E,
                  const VectorXd &e, bool eased);
  QpStatus attempt(const RowSet &rows, const VectorXd &base, const MatrixXd &D,
                   const VectorXd &target, const MatrixXd &E, const VectorXd &e, int max_iterations,
                   std::uint32_t &iterations, VectorXd &v, bool eased);
  // Writes v = v_eq + N w for the equalities (after state_rows, whose row
  // norms it reads): false when they contradict each other at this base.
  bool eliminate_equalities(const RowSet &rows, const VectorXd &base, const MatrixXd &D);
  // Rows of the problem on w (v = v_eq_ + null_ w), scaled to unit length
  // again; false when a row w cannot move fails.
  bool reduce_rows();
  // Whether C and D (bit for bit) are those the kept C D was formed from,
  // and whether the rest of the statement's inputs are those it was made
  // from; each records the new inputs when they are not.
  // A product formed over fewer of C's rows does not stand for rows past them.
  bool same_product(const RowSet &rows, const MatrixXd &D);
  bool same_statement(const RowSet &rows, const VectorXd &base, const MatrixXd &E,
                      const VectorXd &e, bool eased);
  QpStatus solve_reduced(const VectorXd &target, const MatrixXd &ci, const VectorXd &ci0,
                         int max_iterations, std::uint32_t &iterations, VectorXd &v);
  // The optimum from the rows it rests on (indices into ci): v = target +
  // C_A^T lambda with C_A v + c0_A = 0, lambda >= 0 and every row held, the
  // optimality conditions, which single out the one optimum of a strictly
  // convex QP. False where they fail or cannot be told apart from rounding.
  bool optimum_on(const std::vector<Index> &active, const VectorXd &target, const MatrixXd &ci,
                  const VectorXd &ci0, VectorXd &v);
  static QpStatus solve_interval(const VectorXd &target, const MatrixXd &ci, const VectorXd &ci0,
                                 int max_iterations, std::uint32_t &iterations, VectorXd &v);

  // The QP resizes its buffers only when its shape changes: each caller
  // keeps its own UnitQp, whose shapes repeat from solve to solve.
  eiquadprog::solvers::EiquadprogFast qp_;
  MatrixXd CD_, ci_, H_, ce_;
  VectorXd base_values_, ci0_, g0_, ce0_, norms_, D_row_norms_, CD_row_norms_, C_row_norms_;
  double largest_column_ = 0.0;
  // The rows [first, last) of C that CD_ and the C norms hold (form_product).
  Index product_first_ = 0, product_last_ = 0;
  // Equalities: v = v_eq_ + null_ w (null_ orthonormal), w the QP's variables.
  MinimumNormSolve equalities_;
  std::vector<Index> kept_equalities_;
  MatrixXd eq_rows_, null_, projected_ci_, reduced_ci_;
  VectorXd eq_rhs_, v_eq_, reduced_target_, projected_ci0_, reduced_ci0_, reduced_norms_, w_;
  // The rows (of ci) the last optimum of this shape rested on: a control
  // loop's next problem mostly rests on the same ones, and is then solved
  // without the active-set method.
  std::vector<Index> last_active_;
  Index last_variables_ = -1, last_rows_ = -1;
  MatrixXd active_gram_;
  VectorXd multipliers_, row_values_, answer_;
  bool has_equalities_ = false;
  bool equalities_contradict_ = false;
  std::vector<Index> kept_;
  // Per kept side: its scale, and its row's first entry in D or C D and
  // their stride.
  VectorXd row_scales_;
  std::vector<const double *> row_sources_;
  std::vector<Index> row_strides_;
  // The proximal passes of a level solve the same rows, base and D again
  // with a new target, and a scaled level's motion QPs the same D with new
  // extra rows: the statement (C D, the unit rows, the equalities'
  // elimination) is kept with the inputs it was made from, and only what
  // changed is made again.
  enum class Statement { NONE, ROW_FAILS, EQUALITIES_CONTRADICT, REDUCED_ROW_FAILS, READY };
  struct StatedInputs {
    MatrixXd C, D, E;
    VectorXd base, e;
    std::vector<Side> sides;
    std::vector<Equality> equalities;
    double tolerance = 0.0;
    bool eased = false;
  };
  StatedInputs stated_;
  Statement statement_ = Statement::NONE;
};

}  // namespace kivarno::priority
