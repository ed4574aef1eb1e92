// Only the first level's two extreme eigenvalues are found (GramSpectrum),
// Laguerre's steps started just past where the last two solves put them: a
// fraction of a full eigenvalue solve, and exact to rounding. On the Panda
// step (a close top pair) the spectrum costs 3.9k instructions from cold
// starts, 2.0k from these.

#include "core/acceleration/first_level_condition.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace kivarno::acceleration {

namespace {

// The start past an extreme: twice its last change beyond where it was,
// and this share of it besides (a still level moves by rounding only).
constexpr double kStillMargin = 1e-9;

}  // namespace

double FirstLevelCondition::Track::next(double outward) const {
  const double change = std::abs(last - before);
  return last + outward * (2.0 * change + kStillMargin * std::abs(last));
}

void FirstLevelCondition::Track::record(double value) {
  before = std::isfinite(last) ? last : value;
  last = value;
}

void FirstLevelCondition::Track::forget() {
  last = before = std::numeric_limits<double>::quiet_NaN();
}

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
  if (!(size > 0.0) || !std::isfinite(size)) {
    largest = smallest = size > 0.0 ? size : 0.0;
    top_.forget();
    bottom_.forget();
  } else {
    spectrum_.extremes_from(top_.next(1.0), bottom_.next(-1.0), largest, smallest);
    top_.record(largest);
    bottom_.record(smallest);
  }
  if (!(largest > 0.0)) return 1.0;
  if (!(smallest > largest * 1e-30)) return std::numeric_limits<double>::infinity();
  return std::sqrt(largest / smallest);
}

}  // namespace kivarno::acceleration
