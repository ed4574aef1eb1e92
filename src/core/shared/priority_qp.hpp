#pragma once

// The prioritised QP engine of both solvers: levels of objectives solved in
// priority order, each as a small QP over what the levels above leave free,
// under a box on the variables and general rows lower <= C x <= upper
// (equal sides are equalities).
//
// A level's objectives share one of two treatments:
//   scaled (SCALE, SCALE_ELASTIC)  the rows reach offset + s (goal - offset)
//       along the directions the level can still change, with the largest
//       s in [0, 1] the box and rows allow (a linear programme), then the
//       smallest motion at that s; SCALE_ELASTIC then lowers its residual
//       as far as it can without falling behind that progress;
//   MIN_ERROR  the least weighted residual |W^1/2 (A x - goal)|.
// Along directions whose singular value is below the damping threshold the
// objective carries damping, whether or not a row binds, so the answer is
// a continuous function of the inputs. The levels below hold every level
// at what it reached. A level whose closed-form step keeps every row needs
// no QP. What the levels leave free goes to the rest objective (smallest
// |x|, or the smallest metric distance to a reference).
//
// Every QP is stated with an identity Hessian and unit rows, which keeps
// the active-set method's step tests consistent with each other: each call
// then ends within its iteration cap.
//
// The engine's words:
//   allowance      how far a side or held row may be missed and still hold:
//                  the feasibility tolerance times 1 + |bound|, in the row's
//                  own units.
//   slab           the room lo <= value <= hi of a row or box variable:
//                  empty (infeasible), a point (an equality: a held row) or
//                  proper sides.
//   held row       a row whose sides meet (an equality); general ones form
//                  the equality level solved before every objective level.
//   side at rest   a side the answer meets within its allowance.
//   inside share   the share of its allowance by which an answer aims inside
//                  a side, so rounding leaves it holding.
//   level          objectives of one priority and treatment, solved in what
//                  the levels above leave free and then held there.
//   range, null    a level's directions with a singular value above the rank
//   directions     floor, and those it cannot move (handed down).
//   closed-form    a level's damped least-squares step; the answer whenever
//   step           it keeps every row.
//   certify        prove from a Cholesky factor that every eigenvalue of a
//                  level's Gram matrix clears the damping threshold and the
//                  rank floor, so no eigen decomposition is needed (the fast
//                  form; else the spectral form).
//   complement     a tall selection level's Gram matrix as c^2 I less the
//   form           few columns it does not select, not from its rows.
//   lift           carry coordinates of what the levels above leave free to
//                  the variables through their reflections.
//   statement      one QP a level is stated as (variables, target, rows),
//                  with buffers of its own: least error, largest scale,
//                  smallest motion, fixed target, elastic error.
//   pass           one QP of a statement with its null directions re-centred
//                  on the last answer (proximal); up to ten, a steady
//                  contraction extrapolated (a jump).
//   settle         a statement's passes settle once its own coordinates (or
//                  its scale) stop moving; the fast form settles once its
//                  smallest eigenvalue bound is certain.
//   reachable      with exact scaled targets, the scales at which the part
//   scales         of the target out of the level's reach vanishes.
//   price          the null_motion_price setting: scale or least error given
//                  up where it costs null motion out of proportion.
//   collapse       a scaled level whose scale falls to nothing (or is priced
//                  away); it falls back to MIN_ERROR where allowed.
//   fall back      a scaled level solved as MIN_ERROR instead, and reported so.
//   mend, polish   the smallest move within a level's free directions (null
//                  ones first) that brings a QP answer's missed sides just
//                  inside and held rows onto their value, in a few rounds
//                  (polish); the mend tries it along the scaled direction
//                  first, then with the range.
//   accept         take an answer that keeps every row once clamped to the
//                  box (keep the box): the levels below start from it.
//   keep the       a level no mend brings inside the rows keeps the point
//   level's start  the levels above reached, reported as fallen back.
//   rest objective the smallest |x| (or metric distance to a reference)
//                  over what every level leaves free, solved last.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <Eigen/Core>

#include "core_interface/solver_enums.hpp"
#include "core_interface/task_enums.hpp"

namespace kivarno {

// One objective: rows A x ~ goal; for a scaled objective, the target at
// scale s is offset + s (goal - offset).
struct PriorityObjective {
  const Eigen::MatrixXd *jacobian = nullptr;
  const Eigen::VectorXd *goal = nullptr;
  const Eigen::VectorXd *offset = nullptr;      // null: zero
  const Eigen::VectorXd *row_weight = nullptr;  // least-squares weights; null: one
  // Objectives are given in priority order; equal levels are solved together.
  int level = 0;
  TaskSolveMode mode = TaskSolveMode::SCALE;
  bool allow_min_error_fallback = true;
};

struct PrioritySettings {
  // Singular values below this are damped, the others solved exactly.
  double damping_threshold = 0.0;
  // Damping (added to sigma^2) of a direction of singular value 0.
  double damping = 0.0;
  // A row holds when violated by no more than this (times 1 + |bound|).
  double feasibility = 1e-6;
  // Active-set iterations per variable of one QP; 0 stops every QP at once.
  int max_iterations = 20;
  // A scaled level whose scale collapses to nothing falls back to MIN_ERROR
  // where its objectives allow it (it always does when no scale is
  // feasible).
  bool fallback_on_collapse = true;
  // A level takes its optimum (largest scale, least error) unless that
  // costs null motion out of proportion (see price_last_share and
  // price_null_motion): with a price r > 0, progress bought by null motion
  // more than sqrt(r) times the level's own motion is given up. The exact
  // optimum sits on a vertex of the box and rows, and a joint that adds
  // only a sliver of progress runs there at its limit; as the state moves
  // the sliver changes sign and the joint runs back. Priced, such a joint
  // moves in proportion to what it buys. 0: the exact optimum.
  double null_motion_price = 0.0;
  // A scaled level must reach its target exactly: the part the levels above
  // leave out of its reach must vanish at its scale, else no scale keeps it.
  // Without this the level scales the part it can reach.
  bool exact_scaled_targets = false;
  // Whether the outcome reports the objective levels' condition number
  // (an estimate; a caller that computes its own leaves the work out).
  bool estimate_condition = true;
  // Rest objective: min sum metric_i (x_i - reference_i)^2 over what the
  // levels leave free (null: unit metric, zero reference). With
  // always_rest false it runs only where the levels left a motion there.
  const Eigen::VectorXd *rest_metric = nullptr;
  const Eigen::VectorXd *rest_reference = nullptr;
  bool always_rest = false;
};

struct ObjectiveOutcome {
  double scale = 0.0;  // the share of its goal a scaled objective reached; 1 for MIN_ERROR
  TaskSolveMode mode = TaskSolveMode::SCALE;
  bool fallback = false;
};

enum class PriorityFailure {
  NONE,
  ROWS_INFEASIBLE,        // the box and rows admit no point
  EQUALITIES_CONTRADICT,  // rows held at one value contradict each other
  LEVEL_INFEASIBLE,       // a scaled level admits no scale and may not fall back
  ITERATION_LIMIT,        // a QP reached its iteration cap
  NUMERICAL,              // a QP answer that is not finite or misses its rows
};

struct PriorityOutcome {
  SolverStatus status = SolverStatus::SUCCESS;
  PriorityFailure failure = PriorityFailure::NONE;
  // The level that failed (its `level` value), or -1 (the rows, the rest).
  int failed_level = -1;
  double condition_number = 1.0;
  std::uint32_t iterations = 0;
};

// Work buffers of the engine, sized by the first solve of a problem shape
// and reused after that: a repeated shape allocates nothing.
class PriorityQpSolver {
 public:
  PriorityQpSolver();
  ~PriorityQpSolver();
  PriorityQpSolver(PriorityQpSolver &&) noexcept;
  PriorityQpSolver &operator=(PriorityQpSolver &&) noexcept;

  // Box sides that are not finite or reach 1e6 in size are open; so are
  // sides of general rows that are not finite. x receives the answer (zero
  // when the status is not SUCCESS), outcomes one entry per objective.
  using MatrixRef = Eigen::Ref<const Eigen::MatrixXd>;
  using VectorRef = Eigen::Ref<const Eigen::VectorXd>;
  PriorityOutcome solve(const std::vector<PriorityObjective> &objectives,
                        const VectorRef &box_lower, const VectorRef &box_upper, const MatrixRef &C,
                        const VectorRef &lower, const VectorRef &upper,
                        const PrioritySettings &settings, Eigen::VectorXd &x,
                        std::vector<ObjectiveOutcome> &outcomes);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kivarno
