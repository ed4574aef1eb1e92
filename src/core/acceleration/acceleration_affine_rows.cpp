// Affine rows on the joint accelerations and on the next joint velocity:
//   lower <= C ddq + bias <= upper                 (AffineAccelerationConstraint)
//   lower <= C (dq + dt ddq) + bias <= upper       (FrozenNextVelocityConstraint)
// C has nv columns; a row whose sides are both open adds nothing.

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

#include "core/acceleration/acceleration_internal.hpp"

namespace kivarno::acceleration {

namespace {


std::string size_text(Eigen::Index size) { return std::to_string(size); }

// Moves each row's constant part into its bounds. For next-velocity rows the row is also scaled by
// dt and C dq is added to the shift. For example, row [1, 0] with bias 0.5, dq [2, 0], dt 0.1 and
// bounds [-1, 1] gives shift 2.5, row [0.1, 0] and bounds [-3.5, -1.5].
template <typename Constraint>
void append_block(FamilyContext &context, const Constraint &block, const char *family,
                  bool next_velocity) {
  const SolveState &state = context.state;
  const Eigen::Index nv = state.model.nv;
  const std::string what = std::string(family) + " '" + block.source_id + "'";
  const Eigen::MatrixXd &C = block.coefficient_matrix;
  const Eigen::Index n = C.rows();
  // A block with zero rows may also have zero columns; any other block needs exactly nv columns.
  if (C.cols() != nv && !(n == 0 && C.cols() == 0))
    throw std::invalid_argument(what + ": coefficient_matrix must have nv (" + size_text(nv) +
                                ") columns, got " + size_text(C.cols()));
  // An empty affine_bias means a zero bias on every row.
  if (block.affine_bias.size() != 0 && block.affine_bias.size() != n)
    throw std::invalid_argument(what + ": affine_bias must be empty or have " + size_text(n) +
                                " entries, got " + size_text(block.affine_bias.size()));
  if (!C.allFinite() || !block.affine_bias.allFinite())
    throw std::invalid_argument(what + ": coefficient_matrix and affine_bias must be finite");
  Eigen::VectorXd lo, hi;
  resolve_bounds(block.lower_bounds, block.upper_bounds, block.lower_bound_active,
                 block.upper_bound_active, n, what, lo, hi);
  for (Eigen::Index r = 0; r < n; ++r) {
    double shift = block.affine_bias.size() != 0 ? block.affine_bias[r] : 0.0;
    Eigen::RowVectorXd row = C.row(r);
    if (next_velocity) {
      // The dq term uses C's own row, so it has to be added before the copy is scaled by dt.
      shift += C.row(r).dot(state.dq);
      row *= state.dt;
    }
    // A row that resolve_bounds left open on both sides stays infinite after the shift, so
    // append_row drops it.
    append_row(context.rows, row, lo[r] - shift, hi[r] - shift);
  }
}

}  // namespace

// Keeps the pending storage so that it is reused between solves; only a change of nv reshapes it,
// which is harmless because count is already zero.
void clear_rows(ConstraintRows &rows, Eigen::Index nv) {
  rows.count = 0;
  rows.families.clear();
  if (rows.pending.cols() != nv) rows.pending.resize(rows.pending.rows(), nv);
}

void append_row(ConstraintRows &rows, const Eigen::Ref<const Eigen::RowVectorXd> &a, double lower,
                double upper) {
  // A row open on both sides is dropped before its width is checked; the negated tests also count
  // a NaN side as open.
  if (!(lower > -kInfinity) && !(upper < kInfinity)) return;
  if (a.size() != rows.pending.cols())
    throw std::invalid_argument("a constraint row has " + std::to_string(a.size()) +
                                " entries, expected " + std::to_string(rows.pending.cols()));
  const Eigen::Index r = rows.count;
  // The first row grows storage to 16 rows and the 17th to 32; conservativeResize keeps the rows
  // already written.
  if (r == rows.pending.rows()) {
    // Capacity doubles: appending stays linear in the number of rows.
    const Eigen::Index capacity = std::max<Eigen::Index>(16, 2 * r);
    rows.pending.conservativeResize(capacity, Eigen::NoChange);
    rows.pending_lower.conservativeResize(capacity);
    rows.pending_upper.conservativeResize(capacity);
  }
  rows.pending.row(r) = a;
  rows.pending_lower[r] = lower;
  rows.pending_upper[r] = upper;
  rows.count = r + 1;
}

// Must run after the last append and before the rows are read. Row order is append order, so an
// index taken from count at append time, such as a capture point's first_row, also addresses lower
// and upper here.
void finish_rows(ConstraintRows &rows) {
  rows.matrix = rows.pending.topRows(rows.count);
  rows.lower = rows.pending_lower.head(rows.count);
  rows.upper = rows.pending_upper.head(rows.count);
}

// Fills lo and hi with n entries each, and any side left unset stays open at -infinity or
// +infinity.
void resolve_bounds(const Eigen::VectorXd &lower, const Eigen::VectorXd &upper,
                    const std::vector<bool> &lower_active, const std::vector<bool> &upper_active,
                    Eigen::Index n, const std::string &what, Eigen::VectorXd &lo,
                    Eigen::VectorXd &hi) {
  auto side = [&](const Eigen::VectorXd &bounds, const std::vector<bool> &active, double open,
                  const char *name, Eigen::VectorXd &out) {
    const auto flags = static_cast<Eigen::Index>(active.size());
    if (flags != 0 && flags != n)
      throw std::invalid_argument(what + ": " + name + "_bound_active must be empty or have " +
                                  size_text(n) + " entries, got " + size_text(flags));
    // Bound values are needed only if some are given or a flag asks for them: empty upper_bounds
    // with every flag false leaves all n rows open.
    bool any = bounds.size() != 0;
    if (bounds.size() == 0)
      for (bool flag : active) any |= flag;
    if (any && bounds.size() != n)
      throw std::invalid_argument(what + ": " + name + "_bounds must have " + size_text(n) +
                                  " entries, got " + size_text(bounds.size()));
    out = Eigen::VectorXd::Constant(n, open);
    if (bounds.size() == 0) return;
    for (Eigen::Index r = 0; r < n; ++r) {
      // A false flag leaves that row open even when a value is given, and that value is not
      // checked for NaN.
      if (flags != 0 && !active[static_cast<std::size_t>(r)]) continue;
      if (std::isnan(bounds[r]))
        throw std::invalid_argument(what + ": " + name + "_bounds must not be NaN");
      out[r] = bounds[r];
    }
  };
  side(lower, lower_active, -kInfinity, "lower", lo);
  side(upper, upper_active, kInfinity, "upper", hi);
  // Equal sides are allowed and make an equality row, while lower greater than upper is refused.
  for (Eigen::Index r = 0; r < n; ++r)
    if (lo[r] > hi[r])
      throw std::invalid_argument(what + ": lower bound exceeds upper bound in row " +
                                  size_text(r));
}

// Affine blocks come first, then frozen next-velocity blocks, each in list order, so the rows of
// one block stay contiguous.
void append_affine_rows(FamilyContext &context) {
  for (const AffineAccelerationConstraint &block : context.options.affine_constraints)
    append_block(context, block, "affine constraint", false);
  for (const FrozenNextVelocityConstraint &block : context.options.frozen_next_velocity_constraints)
    append_block(context, block, "frozen next-velocity constraint", true);
}

}  // namespace kivarno::acceleration
