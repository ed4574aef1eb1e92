#pragma once

// The steps of a prioritised solve (priority_qp.hpp) and what they hand
// each other. A step reads the solve's context (settings, rows, outcome)
// and the level it works on as arguments; the buffers a step keeps between
// solves live in the step's own struct, so a repeated shape allocates
// nothing.
//
//   priority_rows.cpp        preparing the rows: classify, merge, fold
//                            single-entry rows into the box, plan levels
//   priority_level_rows.cpp  a level's rows in what the levels above leave
//                            free, its decomposition and bases
//   priority_statement.cpp   stating a level: least-error and scaled
//                            statements, the proximal passes, reachable
//                            scales, pricing
//   priority_accept.cpp      accepting an answer: mend, polish, accept,
//                            keep the level's start, fall back
//   priority_qp.cpp          the driver: equalities, start, the level
//                            ladder, rest

#include <array>
#include <cstddef>
#include <memory>
#include <vector>

#include <Eigen/Core>

#include "core/shared/priority_level.hpp"
#include "core/shared/priority_qp.hpp"
#include "core/shared/unit_qp.hpp"

namespace kivarno::priority {

// --- Thresholds ----------------------------------------------------------

// Box sides of this size or beyond are open (the kinematics box marks an
// unlimited side with 1e6).
constexpr double kOpenBound = 1e6;
// The least feasibility tolerance: below it a row's own rounding would
// count as a violation.
constexpr double kLeastTolerance = 1e-12;
// A slab narrower than this share of its smaller allowance is one value.
constexpr double kPointShare = 1e-3;
// Two scaled rows are one when their signatures agree within this (per
// variable) and their entries within kSameRowEntry.
constexpr double kSameRowSignature = 1e-12;
constexpr double kSameRowEntry = 1e-13;
// The weight of a level's null directions against its own objective: they
// only carry the rows, and their cost must not buy a worse level.
constexpr double kNullWeight = 1e-8;
// Proximal passes of one QP statement (each re-centres the null directions).
constexpr int kPasses = 10;
// Passes whose steps contract by a steady ratio below this are extrapolated.
constexpr double kSteadyRatio = 0.999;
// Two successive contraction ratios within this share of each other are
// steady.
constexpr double kSteadySpread = 0.05;
// A pass after a jump whose cost rises by more than this (relative) undoes
// the jump.
constexpr double kJumpCostRise = 1e-12;
// The scale programme's passes stop once its scale grows by no more than
// this, or reaches within it of 1.
constexpr double kScaleGrowth = 1e-12;
// A least-error statement's passes stop once its own coordinates move by no
// more than this (relative).
constexpr double kSettledCoordinates = 1e-10;
// Null directions that moved by no more than this (relative to the answer)
// are not re-centred: a pass would change nothing.
constexpr double kStillNullDirections = 1e-15;
// A held row strays (and needs a mend) once off its value by more than this
// share of its allowance.
constexpr double kHeldStrayShare = 0.5;
// Rounds of the polish of a QP answer.
constexpr int kPolishRounds = 2;
// The price of null directions in a least-error QP's second try, where no
// mend brings the first one's answer inside the rows.
constexpr double kNullRetryPrice = 100.0;
// A scaled level below this scale has collapsed.
constexpr double kCollapsedScale = 1e-6;
// Where the scale programme aims: beyond the bound 1, so the bound or a row
// stops it.
constexpr double kScaleAim = 2.0;
// The least trace of a complement-form Gram matrix, as a share of m times
// the size of the terms it is the difference of, from which its factor
// tells its smallest eigenvalues from rounding (kResolvedEigenvalue of the
// trace must clear m eps times that size, with room).
constexpr double kComplementShare = 1e-3;
// From this many columns the first level's reflections are applied to a
// selection Jacobian entry by entry.
constexpr Index kSelectionColumns = 8;
// Power iterations for the largest singular value of a level's unit
// columns (an estimate from above is enough).
constexpr int kPowerIterations = 8;
// Entries of orthonormal columns below this are the reflections' rounding
// (columns of unit length, a few dozen reflections).
constexpr double kReflectionRounding = 1e-14;
// Guards the null directions' stretch against a Gram matrix of zero.
constexpr double kLeastEigenvalue = 1e-300;
// The share of a level's scaled progress an elastic least-error answer may
// give up to rounding.
constexpr double kProgressGiveway = 1e-9;
// Null motion below this share of the range motion is none: nothing to price.
constexpr double kNoNullMotion = 1e-12;
// A scaled direction shorter than this (relative to the answer) is
// rounding: the target does not move with the scale.
constexpr double kDirectionRounding = 1e-14;
// The share of the least scale the smallest motion may fall short by.
constexpr double kLeastScaleGiveway = 1e-10;
// The slack around a scale pinned by exact targets.
constexpr double kPinnedScaleSlack = 1e-12;
// An elastic level below this distance from full scale lowers its residual.
constexpr double kElasticFullScale = 1e-9;
// The weight of a mend's moves along the range (or a scaled level's
// direction) against its null directions, which leave the level's own
// objective as it is.
constexpr double kRangeMendWeight = 1e-3;
// A variable no objective or row touches, moved by no more than this share
// of the largest motion, is the reflections' rounding.
constexpr double kUntouchedRounding = 1e-9;
// Free motion below this (relative) needs no rest objective.
constexpr double kRestMotion = 1e-12;

// --- What the steps hand each other ----------------------------------------

enum class LevelKind { OBJECTIVES, REST };

struct LevelPlan {
  LevelKind kind = LevelKind::OBJECTIVES;
  int level = 0;
  bool scaled = false;
  bool elastic = false;
  bool may_fall_back = true;
  std::size_t first = 0, last = 0;  // range in the solve's members
};

// The buffers of one QP statement. Every statement of every level keeps its
// own, so a repeated problem meets the same shapes and allocates nothing.
struct Statement {
  UnitQp qp;
  MatrixXd D, E;
  VectorXd target, e, v, last_v, step;
};

// The polish of a QP answer, with buffers per round (the rows it corrects
// differ from round to round).
struct Polish {
  struct Round {
    // The corrections: short sides, sides at rest, held values.
    MatrixXd matrix;
    VectorXd rhs, solution;
    MinimumNormSolve solve;
  };
  std::vector<std::size_t> rows, resting;
  std::vector<Equality> held;
  std::array<Round, kPolishRounds> rounds;
  VectorXd step;
};

// What a level keeps from solve to solve: its basis, the bases lifted to
// the variables, and its statements.
struct LevelWork {
  LevelBasis basis;
  MatrixXd Zn, ZVr, polish_basis;
  // ZVr is formed where the spectral form states its QPs with it, else
  // only when a mend has to move along the range.
  bool range_lifted = false;
  // Whether Zn is this solve's (form_bases): the level below then lifts
  // its coordinates through it in one product.
  bool null_formed = false;
  // Fast form (no eigen decomposition): the level's range basis or QP
  // coordinates, and the exact steps for the scaled and unscaled gaps.
  MatrixXd range;
  std::size_t above = 0;  // levels above, whose reflections lift to the variables
  VectorXd scaled_step, scaled_direction, unscaled_direction, range_target;
  VectorXd progress_row, residual, unscaled_step;
  Statement largest_scale, least_motion, fixed_target, least_error, elastic_error;
  Polish polish, line_polish;
  MatrixXd line_basis;
  VectorXd unmended;
  // A tall level's few columns that give its Gram matrix, and At gap
  // (complement_gram); where they are all unit columns, the Gram matrix's
  // extreme eigenvalues (largest, smallest) when known.
  MatrixXd complement, unit_gram;
  VectorXd probe, image;
  std::array<double, 2> extremes{};
  bool extremes_known = false;
  // The selection rows' squared entry, and how many unit and other
  // columns the complement holds.
  double unit_square = 0.0;
  Index unit_columns = 0, dense_columns = 0;
};

// The box and rows as the steps see them, with the box an answer is
// clamped to (a joint held at a value, to it).
struct PreparedRows {
  RowSet rows;
  VectorXd floor, ceiling;
  void keep_box(VectorXd &x) const;
};

// Where the solve stands: the point the levels reached and the dimension
// they leave free.
struct Reached {
  VectorXd y;
  bool at_rest = true;  // y is exactly zero
  Index m = 0;
};

// The answer of the level at hand as its statement, mend and report pass
// it on: the statement's base point, its scaled direction, the answer
// (lifted to the variables), a copy kept while a better one is tried, and
// the point the level started from.
struct LevelAnswer {
  VectorXd base, direction, lifted, saved, start;
  VectorXd values, motion;  // scratch: C x, and a motion in the variables
};

// Each objective's outcome, written level by level.
class LevelReports {
 public:
  void begin(const std::vector<PriorityObjective> &objectives,
             const std::vector<const PriorityObjective *> &members,
             std::vector<ObjectiveOutcome> &outcomes);
  // Each objective of the level: its scale, and its own mode unless it
  // fell back to MIN_ERROR.
  void report(const LevelPlan &plan, double scale, bool fallback);
  // What the level reported last (its first member stands for all).
  const ObjectiveOutcome &reported(const LevelPlan &plan) const;

 private:
  std::size_t index(const PriorityObjective *objective) const;
  const std::vector<PriorityObjective> *objectives_ = nullptr;
  const std::vector<const PriorityObjective *> *members_ = nullptr;
  std::vector<ObjectiveOutcome> *outcomes_ = nullptr;
};

// What every step of one solve reads, and the outcome it counts
// iterations into and records a failure in.
struct SolveContext {
  const PrioritySettings &settings;
  const PreparedRows &prepared;
  PriorityOutcome &outcome;
  LevelReports &reports;

  const RowSet &rows() const { return prepared.rows; }
  // Records the failure (its status follows from it); always false.
  bool fail(PriorityFailure failure, int level) const;
  bool fail_qp(QpStatus status, int level) const;
};

// --- Preparing the rows (priority_rows.cpp) --------------------------------

// The scaled general rows and their bounds, before repeats merge.
struct RowBuffers {
  MatrixXd scaled_rows;
  VectorXd bound_lower, bound_upper, row_lower, row_upper, row_size, row_signature;
};

// The box and rows as the steps state them: single-entry rows folded into
// the box, repeated rows merged, each side classified. NONE, or why no
// point keeps them.
PriorityFailure prepare_rows(const PrioritySettings &settings,
                             const PriorityQpSolver::VectorRef &box_lower,
                             const PriorityQpSolver::VectorRef &box_upper,
                             const PriorityQpSolver::MatrixRef &C,
                             const PriorityQpSolver::VectorRef &lower,
                             const PriorityQpSolver::VectorRef &upper, PreparedRows &prepared,
                             RowBuffers &buffers);

// The objectives by level, each level's scaled members before its
// least-error ones.
void plan_levels(const std::vector<PriorityObjective> &objectives, std::vector<LevelPlan> &plans,
                 std::vector<const PriorityObjective *> &members);

// --- A level's rows (priority_level_rows.cpp) ------------------------------

// The levels solved so far, each with the work it keeps from solve to
// solve, and what their reflections do to a level below them.
class LevelStack {
 public:
  void begin(Index n) {
    n_ = n;
    used_ = 0;
  }
  std::size_t used() const { return used_; }
  // The next level's work, its basis sized to the m free coordinates.
  LevelWork &push(Index m);
  const LevelBasis &basis(std::size_t j) const { return work_[j]->basis; }
  // What the k levels above leave free, m coordinates, as orthonormal
  // columns in the variables, where the level right above formed them in
  // this solve (its Zn, rounding flushed); else null.
  const MatrixXd *free_basis(std::size_t k, Index m) const;
  VectorXd &scratch() { return scratch_; }

  // Q X for the levels above level k, on `cols` columns of n entries.
  void lift(std::size_t k, double *data, Index cols);
  // x in the coordinates every level solved so far leaves.
  void free_coordinates(const VectorXd &x, VectorXd &out);
  // The level's rows in the coordinates the k levels above leave.
  void project_above(LevelBasis &w, std::size_t k);
  // The complement form of a tall level k below others (see the .cpp);
  // false where it does not pay.
  bool complement_gram(LevelWork &lw, std::size_t k, Index m);
  // The level's null basis Zn (and range basis ZVr where its QPs need it)
  // in the variables, and its exact steps in the fast form.
  void form_bases(LevelWork &lw, std::size_t k);
  void lift_range(LevelWork &lw);

 private:
  Index n_ = 0;
  std::size_t used_ = 0;
  std::vector<std::unique_ptr<LevelWork>> work_;
  VectorXd scratch_;
  // The basis of what the levels above leave free, in the variables (a
  // selection level's projection).
  MatrixXd free_basis_;
  std::vector<char> selected_variable_, selecting_column_;
};

// Per row of a level's objectives, while it is assembled.
struct RowTally {
  Eigen::VectorXi entries, column;
  VectorXd values;
};

// The level's weighted rows and gaps at the point reached.
void assemble(const LevelPlan &plan, const std::vector<const PriorityObjective *> &members,
              bool keep_empty_rows, const Reached &reached, RowTally &tally, LevelBasis &w);
// The complement form's Gram matrix, where a QP needs it.
void form_complement_gram(LevelWork &lw, Index m);
// The fast form of a level in the complement form.
bool decompose_complement(LevelWork &lw, Index m, const DampingRule &rule, double *condition);

// --- Stating a level (priority_statement.cpp) ------------------------------

// The QP on x = base + D v with proximal passes on its `free` trailing
// coordinates; the answer into `lifted`.
QpStatus run_passes(const SolveContext &cx, Statement &st, const VectorXd &base, Index fixed,
                    Index free, bool stop_on_scale, VectorXd &lifted);
// MIN_ERROR from the point reached; with `progress`, keeping the scaled
// progress `scale` (SCALE_ELASTIC). null_price > 1 prices the null
// directions that many times higher.
QpStatus min_error_qp(const SolveContext &cx, LevelStack &stack, LevelWork &lw,
                      const Reached &reached, LevelAnswer &answer, bool progress, double scale,
                      double null_price = 1.0);
// The largest scale, then the smallest motion at it; the scale into `scale`.
QpStatus scaled_qp(const SolveContext &cx, LevelWork &lw, const Reached &reached,
                   LevelAnswer &answer, double &scale);
// With exact scaled targets, whether the closed-form step reaches the
// level's whole target.
bool reaches_target_at_full_scale(const SolveContext &cx, LevelWork &lw);
// The scales at which the level's target lies within its reach; false when
// no s in [0, 1] does.
bool reachable_scales(const SolveContext &cx, const LevelBasis &w, double &lowest,
                      double &highest);

// --- Accepting an answer (priority_accept.cpp) ------------------------------

class Acceptance {
 public:
  // Whether x keeps every row once clamped to the box; then it is the point
  // reached. With `closed_form`, an answer the box would pull back by more
  // than the rounding is refused.
  bool accept(const SolveContext &cx, const VectorXd &x, Reached &reached,
              bool closed_form = false);
  // polish, then whether the result holds (then accepted).
  bool polish_and_accept(const SolveContext &cx, VectorXd &x, const MatrixXd &basis,
                         Polish &work, Reached &reached);
  // A level's QP answer mended and accepted.
  bool mend_and_accept(const SolveContext &cx, LevelStack &stack, LevelWork &lw,
                       const LevelPlan &plan, LevelAnswer &answer, Reached &reached);
  // The least-error answer again with the null directions priced higher.
  bool retry_least_error(const SolveContext &cx, LevelStack &stack, LevelWork &lw,
                         const LevelPlan &plan, LevelAnswer &answer, Reached &reached);
  // A collapsed scaled level's least error, from where the level started.
  bool fall_back_after_mend(const SolveContext &cx, LevelStack &stack, LevelWork &lw,
                            const LevelPlan &plan, LevelAnswer &answer, Reached &reached);
  // The point the levels above reached, the level reported as fallen back.
  bool keep_level_start(const SolveContext &cx, const LevelPlan &plan, LevelAnswer &answer,
                        Reached &reached);
  // The scale the accepted step realises, reported; infinite where the
  // level reports no scale.
  double report_realised_scale(const SolveContext &cx, const LevelWork &lw,
                               const LevelPlan &plan, const LevelAnswer &answer,
                               const Reached &reached);

 private:
  bool needs_mend(const SolveContext &cx, const VectorXd &x);
  void polish(const SolveContext &cx, VectorXd &x, const MatrixXd &basis, Polish &work);
  VectorXd values_, boxed_;  // C x, and x clamped to the box
};

}  // namespace kivarno::priority
