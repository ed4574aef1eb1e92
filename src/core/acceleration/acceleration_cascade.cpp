// The priority cascade of the acceleration solver on the shared prioritised
// QP engine (core/shared/priority_qp.hpp): each task's rows J ddq ~ a_ref -
// bias, its scaled target s a_ref - bias, least-squares weights on the rows
// it keeps, the joint box and the general rows; the allocation level (or,
// with no task, the smallest acceleration) takes what the levels leave.

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <string>
#include <utility>

#include "core/acceleration/acceleration_internal.hpp"
#include "core/shared/priority_qp.hpp"

namespace kivarno::acceleration {

namespace {

// Active-set iterations per variable of one QP: each adds or drops a row,
// and a solve seldom revisits a row more than once or twice.
constexpr int kIterationsPerVariable = 50;
// The tolerance to which a QP result must meet every row.
constexpr double kFeasibilityTolerance = 1e-6;
// Naming the rows of an infeasible set takes one feasibility QP per row
// (unless one row alone misses the box); beyond this many rows the failure
// is reported without them.
constexpr Eigen::Index kMaxNamedRowSet = 100;
// Box sides this large are open, as the engine reads them.
constexpr double kOpenBoxSide = 1e6;

}  // namespace

struct CascadeWork {
  PriorityQpSolver engine;
  PriorityQpSolver feasibility;  // for naming conflicting rows, kept apart from the levels' buffers
  std::vector<PriorityObjective> objectives;
  std::vector<ObjectiveOutcome> outcomes;
  std::vector<std::size_t> order;  // cascade task of each objective
  std::vector<Eigen::VectorXd> goals, offsets, weights;
  Eigen::VectorXd ddq;
};

namespace {

// The objectives in priority order (stable), with their rows' targets.
void state_objectives(const std::vector<CascadeTask> &tasks, const JointBox &box,
                      bool allow_state_box_fallback, CascadeWork &work) {
  std::vector<std::size_t> &order = work.order;
  order.resize(tasks.size());
  std::iota(order.begin(), order.end(), 0);
  // Stable insertion sort: a handful of tasks, and std::stable_sort would
  // allocate its buffer on every solve.
  for (std::size_t i = 1; i < order.size(); ++i)
    for (std::size_t j = i; j > 0 && tasks[order[j]].priority < tasks[order[j - 1]].priority; --j)
      std::swap(order[j], order[j - 1]);
  work.objectives.resize(tasks.size());
  work.goals.resize(tasks.size());
  work.offsets.resize(tasks.size());
  work.weights.resize(tasks.size());
  for (std::size_t k = 0; k < order.size(); ++k) {
    const CascadeTask &task = tasks[order[k]];
    const TaskRows &rows = *task.rows;
    work.goals[k] = rows.reference - rows.bias;
    work.offsets[k] = -rows.bias;
    // Rows that drop out carry no weight; a least-squares row its own.
    if (task.mode == TaskSolveMode::MIN_ERROR)
      work.weights[k] = rows.selected.cwiseProduct(rows.row_weight);
    else
      work.weights[k] = rows.selected;
    PriorityObjective &objective = work.objectives[k];
    objective.jacobian = &rows.jacobian;
    objective.goal = &work.goals[k];
    objective.offset = &work.offsets[k];
    objective.row_weight = &work.weights[k];
    objective.level = task.priority;
    objective.mode = task.mode;
    // A box that must brake leaves no room for a task held to its direction:
    // whether it may fall back is the option's, not the task's.
    objective.allow_min_error_fallback =
        box.excludes_zero ? allow_state_box_fallback : task.allow_min_error_fallback;
  }
}

std::string failure_message(const PriorityOutcome &solved, const JointBox &box) {
  const std::string level = "priority level " + std::to_string(solved.failed_level);
  switch (solved.failure) {
    case PriorityFailure::EQUALITIES_CONTRADICT:
      return "the constraint rows held at one value contradict each other";
    case PriorityFailure::LEVEL_INFEASIBLE:
      return level + " cannot be met within the joint box and the levels above it (" +
             (box.excludes_zero ? "allow_state_box_task_fallback is off"
                                : "a task of the level does not allow its min-error fallback") +
             ")";
    case PriorityFailure::ROWS_INFEASIBLE:
      if (solved.failed_level >= 0)
        return level + " cannot be met within the joint box and the levels above it";
      return "the constraints cannot be met within the joint box";
    case PriorityFailure::ITERATION_LIMIT:
      return (solved.failed_level >= 0 ? level : std::string("the constraints")) +
             ": the QP reached its iteration limit";
    default:
      return (solved.failed_level >= 0 ? level : std::string("the constraints")) +
             ": the QP answer is not finite or does not meet its rows";
  }
}

bool rows_contradict(PriorityFailure failure) {
  return failure == PriorityFailure::ROWS_INFEASIBLE ||
         failure == PriorityFailure::EQUALITIES_CONTRADICT;
}

// The row that misses the box by most when the box alone cannot meet it
// (its range over the box, by interval arithmetic, lies off its bounds), or -1.
Eigen::Index row_missing_the_box(const JointBox &box, const ConstraintRows &general) {
  const double open = std::numeric_limits<double>::infinity();
  auto side = [&](double value) { return std::abs(value) < kOpenBoxSide ? value : open; };
  Eigen::Index worst = -1;
  double worst_gap = 0.0;
  for (Eigen::Index r = 0; r < general.matrix.rows(); ++r) {
    double low = 0.0, high = 0.0;
    for (Eigen::Index j = 0; j < general.matrix.cols(); ++j) {
      const double a = general.matrix(r, j);
      if (a == 0.0) continue;
      const double at_lower = a * -side(-box.lower[j]), at_upper = a * side(box.upper[j]);
      low += std::min(at_lower, at_upper);
      high += std::max(at_lower, at_upper);
    }
    for (const auto &[gap, bound] : {std::pair(general.lower[r] - high, general.lower[r]),
                                     std::pair(low - general.upper[r], general.upper[r])})
      if (gap > kFeasibilityTolerance * (1.0 + std::abs(bound)) && gap > worst_gap) {
        worst = r;
        worst_gap = gap;
      }
  }
  return worst;
}

// Rows that the box cannot meet together, none of which can be left out: one
// row that misses the box alone, else a deletion filter's set (a row whose
// removal leaves the rest infeasible is dropped for good). Empty when the box
// and every row admit a point, so that a failure lies with the levels.
void find_conflicting_rows(const JointBox &box, const ConstraintRows &general,
                           PrioritySettings settings, CascadeWork &work,
                           std::vector<Eigen::Index> &conflicting) {
  conflicting.clear();
  const Eigen::Index m = general.matrix.rows();
  if (m == 0) return;
  if (const Eigen::Index alone = row_missing_the_box(box, general); alone >= 0) {
    conflicting.push_back(alone);
    return;
  }
  if (m > kMaxNamedRowSet) return;
  settings.always_rest = true;
  settings.rest_metric = nullptr;
  settings.rest_reference = nullptr;
  const std::vector<PriorityObjective> none;
  std::vector<ObjectiveOutcome> outcomes;
  Eigen::VectorXd lower = general.lower, upper = general.upper, x;
  const auto infeasible = [&] {
    return rows_contradict(work.feasibility
                               .solve(none, box.lower, box.upper, general.matrix, lower, upper,
                                      settings, x, outcomes)
                               .failure);
  };
  if (!infeasible()) return;
  const double open = std::numeric_limits<double>::infinity();
  for (Eigen::Index r = 0; r < m; ++r) {
    const double lo = lower[r], hi = upper[r];
    lower[r] = -open;
    upper[r] = open;
    if (infeasible()) continue;
    lower[r] = lo;
    upper[r] = hi;
    conflicting.push_back(r);
  }
}

}  // namespace

void solve_cascade(const std::vector<CascadeTask> &tasks, const JointBox &box,
                   const ConstraintRows &general,
                   const std::optional<GeneralizedAccelerationAllocation> &allocation,
                   bool allow_state_box_fallback, CascadeResult &result) {
  if (!result.work) result.work = std::make_shared<CascadeWork>();
  CascadeWork &work = *result.work;
  state_objectives(tasks, box, allow_state_box_fallback, work);

  PrioritySettings settings;
  settings.feasibility = kFeasibilityTolerance;
  settings.max_iterations = kIterationsPerVariable;
  settings.fallback_on_collapse = false;  // only a level no scale can keep falls back
  settings.exact_scaled_targets = true;   // a task reaches a_ref s exactly or falls back
  settings.estimate_condition = false;    // the solver reports its first level's own
  if (allocation) {
    settings.rest_metric = &allocation->metric_diagonal;
    settings.rest_reference = &allocation->reference_acceleration;
  }
  settings.always_rest = allocation.has_value() || tasks.empty();
  const PriorityOutcome solved =
      work.engine.solve(work.objectives, box.lower, box.upper, general.matrix, general.lower,
                        general.upper, settings, result.ddq, work.outcomes);

  result.status = solved.status;
  result.message =
      solved.status == SolverStatus::SUCCESS ? std::string() : failure_message(solved, box);
  result.conflicting_rows.clear();
  if (rows_contradict(solved.failure))
    find_conflicting_rows(box, general, settings, work, result.conflicting_rows);
  result.iterations = solved.iterations;
  result.state_box_fallback = false;
  result.outcomes.assign(tasks.size(), CascadeOutcome{});
  for (std::size_t k = 0; k < work.order.size(); ++k) {
    const ObjectiveOutcome &out = work.outcomes[k];
    CascadeOutcome &outcome = result.outcomes[work.order[k]];
    outcome.mode = out.mode;
    outcome.used_fallback = out.fallback;
    // A least-squares task reports the whole of its goal as its scale.
    outcome.scale = out.mode == TaskSolveMode::MIN_ERROR ? 1.0 : out.scale;
    if (solved.status != SolverStatus::SUCCESS) outcome.scale = 0.0;
    result.state_box_fallback = result.state_box_fallback || (out.fallback && box.excludes_zero);
  }
}

}  // namespace kivarno::acceleration
