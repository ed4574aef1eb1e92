#pragma once

// What a constraint of the acceleration solver refers to: collision
// geometries and distances, a support polygon, frames, targets, bounds and
// axes. How hard the solver enforces a constraint is held apart, in the
// policies of acceleration_constraints.hpp. Plain values; nothing is
// validated here.

#include <optional>
#include <string>
#include <vector>

#include <Eigen/Core>

namespace kivarno {

struct CollisionGeometryPair {
  std::string geometry_a;
  std::string geometry_b;
};

struct CollisionPairMinimumDistance {
  CollisionGeometryPair pair;
  double min_distance = 0.0;
};

struct CollisionConstraintDefinition {
  double min_distance = 0.05;
  std::vector<CollisionGeometryPair> include_pairs;
  std::vector<CollisionGeometryPair> exclude_pairs;
  std::vector<CollisionPairMinimumDistance> pair_minimum_distances;
};

// Vertices one per row (N x 2, or N x 3 whose third column is ignored), in
// the XY plane of frame_name.
struct ComSupportPolygonConstraintDefinition {
  Eigen::MatrixXd support_polygon;
  double margin = 0.0;
  std::string frame_name = "world";
  double proximity_fraction = 0.0;
};

// Pose 6-vectors are ordered [x, y, z, rx, ry, rz].
struct RelativePoseConstraintDefinition {
  std::string frame_a;
  std::string frame_b;
  Eigen::Matrix<double, 6, 1> lower_bounds = Eigen::Matrix<double, 6, 1>::Zero();
  Eigen::Matrix<double, 6, 1> upper_bounds = Eigen::Matrix<double, 6, 1>::Zero();
  Eigen::Matrix<double, 6, 1> axis_mask = Eigen::Matrix<double, 6, 1>::Ones();
};

struct TightPointConstraintDefinition {
  std::string frame_name;
  Eigen::Vector3d target_point = Eigen::Vector3d::Zero();
  double position_epsilon = 1e-05;
  Eigen::Vector3d axis_mask = Eigen::Vector3d::Ones();
};

struct TightFramePoseConstraintDefinition {
  std::string frame_name;
  Eigen::Matrix4d target_pose = Eigen::Matrix4d::Identity();
  double position_epsilon = 1e-05;
  double orientation_epsilon = 0.0001;
  Eigen::Matrix<double, 6, 1> axis_mask = Eigen::Matrix<double, 6, 1>::Ones();
};

struct TorsoPoseBoundDefinition {
  std::string frame_name;
  std::optional<Eigen::Matrix4d> reference_pose;
  Eigen::Matrix<double, 6, 1> lower_bounds = Eigen::Matrix<double, 6, 1>::Zero();
  Eigen::Matrix<double, 6, 1> upper_bounds = Eigen::Matrix<double, 6, 1>::Zero();
  Eigen::Matrix<double, 6, 1> axis_mask = Eigen::Matrix<double, 6, 1>::Ones();
};

}  // namespace kivarno
