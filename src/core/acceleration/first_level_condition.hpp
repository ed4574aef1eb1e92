#pragma once

// Condition number of the acceleration solver's first level: the ratio of
// the extreme singular values of its rows, from the extreme eigenvalues of
// their Gram matrix J J'.

#include <vector>

#include <Eigen/Core>

#include "core/acceleration/acceleration_internal.hpp"
#include "core/shared/gram_spectrum.hpp"

namespace kivarno::acceleration {

class FirstLevelCondition {
 public:
  // 1 for no rows (or rows of zeros), infinity for rows that lose rank.
  double of(const std::vector<CascadeTask> &tasks);

 private:
  // Kept from solve to solve: a repeated shape allocates nothing.
  Eigen::MatrixXd columns_, gram_;
  GramSpectrum spectrum_;
};

}  // namespace kivarno::acceleration
