#pragma once

#include <vector>

namespace kivarno {

// Euclidean distance between two pose vectors; +infinity when their lengths
// differ or both are empty, so that a caller comparing errors never prefers an
// invalid pair.
double pose_error_norm(const std::vector<double> &current, const std::vector<double> &target);

}  // namespace kivarno
