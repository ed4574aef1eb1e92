#pragma once

// Condition number of the acceleration solver's first level: the ratio of
// the extreme singular values of its rows, from the extreme eigenvalues of
// their Gram matrix J J'.

#include <limits>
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
  // An extreme eigenvalue over the last two solves (NaN: none yet), and
  // where the next search for it starts: a little further out
  // (outward = +1 above it, -1 below it) than it moved last. A start the
  // spectrum has passed is not used (GramSpectrum::extremes_from).
  struct Track {
    double last = std::numeric_limits<double>::quiet_NaN();
    double before = std::numeric_limits<double>::quiet_NaN();
    double next(double outward) const;
    void record(double value);
    void forget();
  };
  Track top_, bottom_;
};

}  // namespace kivarno::acceleration
