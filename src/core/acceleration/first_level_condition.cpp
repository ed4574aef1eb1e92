// Only the first level's two extreme eigenvalues are found (GramSpectrum):
// a fraction of a full eigenvalue solve, and exact to rounding.

#include "core/acceleration/first_level_condition.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace kivarno::acceleration {

double FirstLevelCondition::of(const std::vector<CascadeTask> &tasks) {
  if (tasks.empty()) return 1.0;
  int top = tasks.front().priority;
  for (const auto &task : tasks) top = std::min(top, task.priority);
  Eigen::Index rows = 0, cols = 0;
  for (const auto &task : tasks)
    if (task.priority == top) {
      rows += static_cast<Eigen::Index>(task.rows->selected.sum());
      cols = task.rows->jacobian.cols();
    }
  if (rows == 0) return 1.0;
  // The rows as columns, so that the Gram matrix's entries are contiguous
  // dot products (a product kernel costs more than the sums at this size).
  columns_.resize(cols, rows);
  Eigen::Index row = 0;
  for (const auto &task : tasks) {
    if (task.priority != top) continue;
    for (Eigen::Index r = 0; r < task.rows->selected.size(); ++r)
      if (task.rows->selected[r] != 0.0) columns_.col(row++) = task.rows->jacobian.row(r);
  }
  gram_.resize(rows, rows);
  for (Eigen::Index j = 0; j < rows; ++j)
    for (Eigen::Index i = j; i < rows; ++i)
      gram_(i, j) = gram_(j, i) = columns_.col(i).dot(columns_.col(j));
  double largest = 0.0, smallest = 0.0;
  const double size = spectrum_.reduce(gram_);
  if (!(size > 0.0) || !std::isfinite(size))
    largest = smallest = size > 0.0 ? size : 0.0;
  else
    spectrum_.extremes(largest, smallest);
  if (!(largest > 0.0)) return 1.0;
  if (!(smallest > largest * 1e-30)) return std::numeric_limits<double>::infinity();
  return std::sqrt(largest / smallest);
}

}  // namespace kivarno::acceleration
