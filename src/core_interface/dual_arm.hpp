#pragma once

// Dual-arm coordination (extended cooperative task space, ECTS): the
// coordination mode of two arms, their absolute and relative frames, and
// roll-pitch-yaw rotations.
//
// Absolute frame of T_1, T_2 with ratio alpha: position (1 - alpha) p_1 +
// alpha p_2, rotation R_1 exp3(alpha log3(R_1^T R_2)); alpha 0 gives T_1,
// 1 gives T_2, 0.5 the symmetric middle. Relative frame: T_1^{-1} T_2.
//
// Modes: "orthogonal" and "blended" coordinate both arms about the middle
// (alpha 0.5), "serial_left" and "serial_right" let the left (T_1) or right
// (T_2) arm carry the absolute frame (alpha 0 or 1), "parallel" moves the
// arms without coordination (alpha 0.5, coordinated false).

#include <cmath>
#include <string>

#include <Eigen/Core>
#include <Eigen/Geometry>
#include <pinocchio/spatial.hpp>

namespace kivarno {

struct ECTSConfig {
  double alpha = 0.5;
  bool coordinated = true;
};

// std::invalid_argument for a mode outside the list above.
ECTSConfig map_ects_mode(const std::string &mode);
// Coordinated, with alpha = ratio; ratio must lie in [0, 1].
ECTSConfig map_ects_mode_blended(double ratio);

// alpha must lie in [0, 1] (std::invalid_argument).
pinocchio::SE3 compute_absolute_frame(const pinocchio::SE3 &T_1, const pinocchio::SE3 &T_2,
                                      double alpha);
pinocchio::SE3 compute_relative_frame(const pinocchio::SE3 &T_1, const pinocchio::SE3 &T_2);

// R = Rz(yaw) Ry(pitch) Rx(roll), angles in radians.
inline Eigen::Matrix3d rotation_from_rpy(double roll, double pitch, double yaw) {
  const Eigen::Quaterniond yaw_rotation(std::cos(yaw / 2), 0.0, 0.0, std::sin(yaw / 2));
  const Eigen::Quaterniond pitch_rotation(std::cos(pitch / 2), 0.0, std::sin(pitch / 2), 0.0);
  const double c = std::cos(roll);
  const double s = std::sin(roll);
  Eigen::Matrix3d roll_rotation;
  roll_rotation << 1.0, 0.0, 0.0, 0.0, c, -s, 0.0, s, c;
  return (yaw_rotation * pitch_rotation).toRotationMatrix() * roll_rotation;
}

}  // namespace kivarno
