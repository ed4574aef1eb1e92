// Distance queries on coal between collision objects (see the header).

#include "core/shared/collision_queries.hpp"

#include <algorithm>
#include <cmath>
#include <exception>
#include <limits>
#include <memory>
#include <stdexcept>
#include <vector>

#include <coal/BVH/BVH_model.h>
#include <coal/collision_data.h>
#include <coal/distance.h>
#include <coal/shape/geometric_shapes.h>

namespace kivarno {

namespace {

constexpr double kInfinity = std::numeric_limits<double>::infinity();

// A mesh becomes its convex hull: GJK on the hull costs a few microseconds
// where a BVH traversal costs a hundred, and the hull contains the mesh, so
// its distance is never larger. A mesh qhull cannot wrap (flat, too few
// points) stays a mesh.
std::shared_ptr<coal::CollisionGeometry> query_shape(
    const std::shared_ptr<coal::CollisionGeometry> &geometry) {
  if (!geometry || geometry->getObjectType() != coal::OT_BVH) return geometry;
  const auto *mesh = dynamic_cast<const coal::BVHModelBase *>(geometry.get());
  if (mesh == nullptr || !mesh->vertices || mesh->num_vertices < 4) return geometry;
  try {
    auto points = std::make_shared<std::vector<coal::Vec3s>>(
        mesh->vertices->begin(), mesh->vertices->begin() + mesh->num_vertices);
    std::shared_ptr<coal::CollisionGeometry> hull(
        coal::ConvexBase::convexHull(points, mesh->num_vertices, false, nullptr));
    if (!hull) return geometry;
    hull->computeLocalAABB();
    return hull;
  } catch (const std::exception &) {
    return geometry;
  }
}

}  // namespace

CollisionObjectShape make_object_shape(const pinocchio::Model &model,
                                       const pinocchio::GeometryObject &object) {
  CollisionObjectShape shape;
  shape.name = object.name;
  shape.link = model.frames[object.parentFrame].name;
  shape.joint = object.parentJoint;
  shape.placement = object.placement;
  shape.shape = query_shape(object.geometry);
  if (shape.shape) {
    if (shape.shape->aabb_radius < 0.0) shape.shape->computeLocalAABB();
    const coal::AABB &box = shape.shape->aabb_local;
    shape.sphere_center = 0.5 * (box.min_ + box.max_);
    shape.sphere_radius = 0.5 * (box.max_ - box.min_).norm();
    if (!shape.sphere_center.allFinite() || !std::isfinite(shape.sphere_radius)) {
      // Unbounded shapes (planes, half-spaces): no sphere bound.
      shape.sphere_center.setZero();
      shape.sphere_radius = kInfinity;
    }
  }
  return shape;
}

// Bound on how far any point of an object moved from placement m0 to m1:
// the sphere centre's displacement plus radius * ||R1 - R0||, where
// ||R1 - R0|| = 2 sin(angle / 2) = sqrt(3 - trace(R0^T R1)).
double motion_bound(const pinocchio::SE3 &m0, const pinocchio::SE3 &m1, const Eigen::Vector3d &c,
                    double radius) {
  if (!std::isfinite(radius)) return kInfinity;  // unbounded shapes certify nothing
  const double shift = (m1.act(c) - m0.act(c)).norm();
  const double trace = (m0.rotation().transpose() * m1.rotation()).trace();
  return shift + radius * std::sqrt(std::max(0.0, 3.0 - trace));
}

double sphere_bound(const CollisionObjectShape &a, const pinocchio::SE3 &ma,
                    const CollisionObjectShape &b, const pinocchio::SE3 &mb) {
  return (ma.act(a.sphere_center) - mb.act(b.sphere_center)).norm() - a.sphere_radius -
         b.sphere_radius;
}

// Signed distance with witness points. Each query starts cold (a fresh GJK
// solver), so the answer depends on the configuration alone.
namespace {

// GJK's tolerance for a query started where the last one ended. At coal's
// default (1e-6) a search may stop on a simplex short of the closest one,
// and where it stops depends on where it started: 1e-6 of the distance
// either way. This tolerance costs the warm search an iteration or two and
// keeps its answer to the distance's rounding, whatever the start.
constexpr double kStartedTolerance = 1e-10;

ExactDistance distance_from(const CollisionObjectShape &a, const pinocchio::SE3 &ma,
                            const CollisionObjectShape &b, const pinocchio::SE3 &mb,
                            const coal::DistanceResult &result);

}  // namespace

ExactDistance query_exact(const CollisionObjectShape &a, const pinocchio::SE3 &ma,
                          const CollisionObjectShape &b, const pinocchio::SE3 &mb) {
  const coal::DistanceRequest request;
  coal::DistanceResult result;
  const coal::Transform3s ta(ma.rotation(), ma.translation());
  const coal::Transform3s tb(mb.rotation(), mb.translation());
  coal::distance(a.shape.get(), ta, b.shape.get(), tb, request, result);
  return distance_from(a, ma, b, mb, result);
}

ExactDistance query_exact(const CollisionObjectShape &a, const pinocchio::SE3 &ma,
                          const CollisionObjectShape &b, const pinocchio::SE3 &mb,
                          GjkStart &start) {
  coal::DistanceRequest request;
  request.gjk_tolerance = kStartedTolerance;
  if (start.known) {
    request.gjk_initial_guess = coal::GJKInitialGuess::CachedGuess;
    request.cached_gjk_guess = start.direction;
    request.cached_support_func_guess = start.support;
  }
  coal::DistanceResult result;
  const coal::Transform3s ta(ma.rotation(), ma.translation());
  const coal::Transform3s tb(mb.rotation(), mb.translation());
  coal::distance(a.shape.get(), ta, b.shape.get(), tb, request, result);
  start.direction = result.cached_gjk_guess;
  start.support = result.cached_support_func_guess;
  start.known = start.direction.allFinite() && start.direction.squaredNorm() > 0.0;
  return distance_from(a, ma, b, mb, result);
}

namespace {

ExactDistance distance_from(const CollisionObjectShape &a, const pinocchio::SE3 &ma,
                            const CollisionObjectShape &b, const pinocchio::SE3 &mb,
                            const coal::DistanceResult &result) {
  ExactDistance out;
  out.distance = result.min_distance;
  out.point_a = result.nearest_points[0];
  out.point_b = result.nearest_points[1];
  Eigen::Vector3d normal = result.normal;
  if (!normal.allFinite() || normal.norm() < 0.5) {
    // Touching meshes report no normal: fall back on the witness points, then
    // on the sphere centres.
    const Eigen::Vector3d separation = out.point_b - out.point_a;
    if (separation.allFinite() && separation.norm() > 1e-12 && out.distance > 0.0) {
      normal = separation;
    } else {
      normal = mb.act(b.sphere_center) - ma.act(a.sphere_center);
      if (!normal.allFinite() || normal.norm() < 1e-12) normal = Eigen::Vector3d::UnitZ();
    }
  }
  out.normal = normal.normalized();
  if (!out.point_a.allFinite() || !out.point_b.allFinite()) {
    out.point_a = ma.act(a.sphere_center);
    out.point_b = mb.act(b.sphere_center);
  }
  if (!std::isfinite(out.distance))
    throw std::runtime_error("collision query between '" + a.name + "' and '" + b.name +
                             "' gave a non-finite distance");
  return out;
}

}  // namespace

}  // namespace kivarno
