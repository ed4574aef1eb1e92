#pragma once

// Distance queries on coal between the collision objects of a robot model,
// shared by the kinematics and the acceleration solvers' collision
// constraints.

#include <array>
#include <memory>
#include <string>

#include <coal/collision_object.h>
#include <coal/shape/geometric_shapes.h>
#include <Eigen/Core>
#include <pinocchio/multibody/geometry.hpp>
#include <pinocchio/multibody/model.hpp>
#include <pinocchio/spatial/se3.hpp>

namespace kivarno {

// One geometry object as the queries see it.
struct CollisionObjectShape {
  std::string name;
  std::string link;
  std::shared_ptr<coal::CollisionGeometry> shape;  // a mesh's convex hull
  const coal::ConvexBase *hull = nullptr;           // shape, when it is a convex polytope
  pinocchio::JointIndex joint = 0;
  pinocchio::SE3 placement = pinocchio::SE3::Identity();  // in the joint frame
  // Bounding sphere in the object's frame (from the shape's AABB).
  Eigen::Vector3d sphere_center = Eigen::Vector3d::Zero();
  double sphere_radius = 0.0;
};

// The object of a geometry object: a mesh becomes its convex hull (see
// query_shape), with a bounding sphere from the shape's AABB (radius +inf
// for unbounded shapes).
CollisionObjectShape make_object_shape(const pinocchio::Model &model,
                                       const pinocchio::GeometryObject &object);

// Bound on how far any point of an object (bounding sphere centre c, radius)
// moved from placement m0 to m1; +inf for unbounded shapes.
double motion_bound(const pinocchio::SE3 &m0, const pinocchio::SE3 &m1, const Eigen::Vector3d &c,
                    double radius);

// Lower bound on the distance of two objects from their bounding spheres.
double sphere_bound(const CollisionObjectShape &a, const pinocchio::SE3 &ma,
                    const CollisionObjectShape &b, const pinocchio::SE3 &mb);

struct ExactDistance {
  double distance = 0.0;
  Eigen::Vector3d point_a = Eigen::Vector3d::Zero();
  Eigen::Vector3d point_b = Eigen::Vector3d::Zero();
  Eigen::Vector3d normal = Eigen::Vector3d::UnitX();  // from a to b
};

// Signed distance with witness points (world), each query started cold so
// that the answer depends on the placements alone. A non-finite distance
// throws std::runtime_error.
ExactDistance query_exact(const CollisionObjectShape &a, const pinocchio::SE3 &ma,
                          const CollisionObjectShape &b, const pinocchio::SE3 &mb);

// query_exact run to convergence: GJK and EPA at a tolerance far below what
// a robot's distances need, so that the answer is the distance itself (to
// rounding on polytopes), not wherever a search happened to stop.
ExactDistance query_converged(const CollisionObjectShape &a, const pinocchio::SE3 &ma,
                              const CollisionObjectShape &b, const pinocchio::SE3 &mb);

// Where a pair's last GJK search ended (coal's search direction and support
// vertices), to start its next query there: a control loop's pair moves
// little between steps, and the search then ends in a few iterations.
// Between two polytopes it also keeps the search's last simplex (its support
// points, in each object's frame): while the closest features stay the same,
// the simplex placed at the new pose holds the closest points, and one support
// query per object proves it.
struct GjkStart {
  Eigen::Vector3d direction = Eigen::Vector3d::UnitX();
  Eigen::Vector2i support = Eigen::Vector2i::Zero();
  bool known = false;
  int rank = 0;  // points of the simplex kept, 0 for none
  std::array<Eigen::Vector3d, 3> on_a, on_b;
};

// query_exact started from `start` when known, at a tolerance tight enough
// that the start does not show in the answer; records where it ended. Between
// two polytopes, the kept simplex answers first when a separating plane
// proves its distance to rounding; the search runs otherwise.
ExactDistance query_exact(const CollisionObjectShape &a, const pinocchio::SE3 &ma,
                          const CollisionObjectShape &b, const pinocchio::SE3 &mb,
                          GjkStart &start);

}  // namespace kivarno
