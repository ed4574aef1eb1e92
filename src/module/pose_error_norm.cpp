#include "module/pose_error_norm.hpp"

#include <cmath>
#include <cstddef>
#include <limits>

#include <nanobind/stl/vector.h>

#include "module/registration.hpp"

namespace nb = nanobind;
using namespace nb::literals;

namespace kivarno {

double pose_error_norm(const std::vector<double> &current, const std::vector<double> &target) {
  if (current.size() != target.size() || current.empty())
    return std::numeric_limits<double>::infinity();
  double sum = 0.0;
  for (std::size_t i = 0; i < current.size(); ++i) {
    const double difference = current[i] - target[i];
    sum += difference * difference;
  }
  return std::sqrt(sum);
}

namespace bindings {

void bind_pose_error_norm(nb::module_ &m) {
  // nanobind drops one leading line feed of a docstring; the text itself
  // starts with one.
  m.def("pose_error_norm", &kivarno::pose_error_norm, "current"_a, "target"_a,
        "\n\n          Compute L2 norm between two pose vectors.\n          Returns inf for "
        "invalid inputs.\n          ");
}

}  // namespace bindings

}  // namespace kivarno
