/*
 * Maps coordination mode names to ECTS settings and builds absolute and relative frames of two
 * poses. The absolute frame blends position linearly and rotation along the geodesic from the
 * first pose to the second.
 */
#include "core_interface/dual_arm.hpp"

#include <cmath>
#include <stdexcept>

namespace kivarno {

namespace {

void require_ratio(double ratio, const char *function, const char *what) {
  // NaN fails both comparisons and is rejected too.
  if (!(ratio >= 0.0 && ratio <= 1.0))
    throw std::invalid_argument(std::string(function) + ": " + what + " must lie in [0, 1], got " +
                                std::to_string(ratio));
}

}  // namespace

ECTSConfig map_ects_mode(const std::string &mode) {
  ECTSConfig config;
  // Both names return the default config unchanged.
  if (mode == "orthogonal" || mode == "blended") return config;
  if (mode == "serial_left") {
    config.alpha = 0.0;
    return config;
  }
  if (mode == "serial_right") {
    config.alpha = 1.0;
    return config;
  }
  if (mode == "parallel") {
    config.coordinated = false;
    return config;
  }
  // Any other name throws, and the names compare case-sensitively.
  throw std::invalid_argument("map_ects_mode: unknown coordination mode '" + mode +
                              "'; supported modes: orthogonal, serial_left, serial_right, "
                              "parallel, blended");
}

ECTSConfig map_ects_mode_blended(double ratio) {
  require_ratio(ratio, "map_ects_mode_blended", "ratio");
  ECTSConfig config;
  config.alpha = ratio;
  return config;
}

pinocchio::SE3 compute_absolute_frame(const pinocchio::SE3 &T_1, const pinocchio::SE3 &T_2,
                                      double alpha) {
  require_ratio(alpha, "compute_absolute_frame", "alpha");
  // For example, alpha 0.5 with R_2 = R_1 turned 90° about its own z gives R_1 turned 45° about
  // that axis, at the midpoint of the two positions.
  const Eigen::Vector3d position = (1.0 - alpha) * T_1.translation() + alpha * T_2.translation();
  const Eigen::Vector3d rotation_1_to_2 =
      pinocchio::log3(Eigen::Matrix3d(T_1.rotation().transpose() * T_2.rotation()));
  const Eigen::Matrix3d rotation =
      T_1.rotation() * pinocchio::exp3(Eigen::Vector3d(alpha * rotation_1_to_2));
  return pinocchio::SE3(rotation, position);
}

pinocchio::SE3 compute_relative_frame(const pinocchio::SE3 &T_1, const pinocchio::SE3 &T_2) {
  // The result is T_2 seen from T_1, that is T_1^-1 T_2.
  return T_1.actInv(T_2);
}

}  // namespace kivarno
