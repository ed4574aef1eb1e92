// Bounds on the acceleration of a named task: lower <= J ddq + dJ dq <= upper
// per component of the task (its full rows: masks and excluded joints, which
// shape what the task asks for, do not loosen a bound on what it does).

#include <algorithm>
#include <stdexcept>
#include <string>

#include "core/acceleration/acceleration_internal.hpp"
#include "core_interface/task.hpp"

namespace kivarno::acceleration {

void append_task_bound_rows(FamilyContext &context) {
  TaskRows rows;
  for (const TaskAccelerationBounds &bounds : context.options.task_acceleration_bounds) {
    const std::string what = "task acceleration bounds '" + bounds.source_id + "'";
    const auto found = std::find_if(
        context.tasks.begin(), context.tasks.end(),
        [&](const std::shared_ptr<Task> &task) { return task->name() == bounds.task_name; });
    if (found == context.tasks.end())
      throw std::invalid_argument(what + ": no task named '" + bounds.task_name + "'");
    const Task &task = **found;
    evaluate_task(task, context.reference_of(task.name()), context.state, rows);
    const Eigen::MatrixXd &jacobian = rows.untrimmed_jacobian();
    const Eigen::Index n = jacobian.rows();
    Eigen::VectorXd lo, hi;
    resolve_bounds(bounds.lower_bounds, bounds.upper_bounds, bounds.lower_bound_active,
                   bounds.upper_bound_active, n, what, lo, hi);
    for (Eigen::Index r = 0; r < n; ++r)
      append_row(context.rows, jacobian.row(r), lo[r] - rows.bias[r],
                 hi[r] - rows.bias[r]);
  }
}

}  // namespace kivarno::acceleration
