#pragma once

// Condition number of the acceleration solver's first level: the ratio of
// the extreme singular values of its rows, from the extreme eigenvalues of
// their Gram matrix J J'.

#include <vector>

#include <Eigen/Core>

#include "core/acceleration/acceleration_internal.hpp"

namespace kivarno::acceleration {

class FirstLevelCondition {
 public:
  // 1 for no rows (or rows of zeros), infinity for rows that lose rank.
  double of(const std::vector<CascadeTask> &tasks);

 private:
  void tridiagonalise();
  void extreme_eigenvalues(double &largest, double &smallest);
  double top_bound();
  void laguerre_extremes(double low, double high, double &largest, double &smallest) const;

  // Kept from solve to solve: a repeated shape allocates nothing.
  Eigen::MatrixXd columns_, gram_;
  Eigen::VectorXd diagonal_, subdiagonal_, reflection_, product_;
};

}  // namespace kivarno::acceleration
