#pragma once

// Convex support polygons as half-planes, shared by the kinematics and the
// acceleration solvers' balance constraints.

#include <string>

#include <Eigen/Core>

#include "core_interface/balance_constraints.hpp"
#include "core_interface/robot_model.hpp"

namespace kivarno {

// Half-planes of a convex polygon given by its vertices (N x 2 or N x 3, z
// ignored, N >= 3, either winding) in the xy plane of frame_name ("world" or
// a model frame; fixed_frame asks for one fixed to the universe), shrunk by
// margin * char_size (char_size: mean distance from the centroid to the
// vertices, margin in [0, 1]). Bad input throws std::invalid_argument whose
// message starts with `what`.
SupportRegion make_support_region(const RobotModel &robot, const Eigen::MatrixXd &polygon,
                                  double margin, const std::string &frame_name, bool fixed_frame,
                                  const char *what);

}  // namespace kivarno
