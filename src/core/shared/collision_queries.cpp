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
#include <coal/narrowphase/narrowphase.h>
#include <coal/narrowphase/support_functions.h>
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
  shape.hull = dynamic_cast<const coal::ConvexBase *>(shape.shape.get());
  if (shape.hull != nullptr && shape.hull->getSweptSphereRadius() != 0.0) shape.hull = nullptr;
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

// GJK's and EPA's tolerance for a query run to convergence. On polytopes the
// searches end on the closest features well before it; on curved shapes
// (cylinders) the answer moves by about this much from the true distance,
// and EPA stopped at coal's default (1e-6) on a cylinder may end centimetres
// off.
constexpr double kConvergedTolerance = 1e-12;

// A kept simplex answers when its distance and the separating plane's lower
// bound agree to this (m): rounding on a robot's coordinates, a hundredth of
// what the queries' own tolerance leaves.
constexpr double kProvenGap = 1e-12;
// Closer than this (m), touching and penetration are the search's to judge.
constexpr double kProvenFloor = 1e-6;

ExactDistance distance_from(const CollisionObjectShape &a, const pinocchio::SE3 &ma,
                            const CollisionObjectShape &b, const pinocchio::SE3 &mb,
                            double distance, const Eigen::Vector3d &point_a,
                            const Eigen::Vector3d &point_b, const Eigen::Vector3d &normal);

bool proven_from_simplex(const CollisionObjectShape &a, const pinocchio::SE3 &ma,
                         const CollisionObjectShape &b, const pinocchio::SE3 &mb,
                         GjkStart &start, ExactDistance &out);

ExactDistance searched_between_hulls(const CollisionObjectShape &a, const pinocchio::SE3 &ma,
                                     const CollisionObjectShape &b, const pinocchio::SE3 &mb,
                                     const coal::DistanceRequest &request, GjkStart &start);

ExactDistance cold_query(const CollisionObjectShape &a, const pinocchio::SE3 &ma,
                         const CollisionObjectShape &b, const pinocchio::SE3 &mb,
                         const coal::DistanceRequest &request) {
  coal::DistanceResult result;
  const coal::Transform3s ta(ma.rotation(), ma.translation());
  const coal::Transform3s tb(mb.rotation(), mb.translation());
  coal::distance(a.shape.get(), ta, b.shape.get(), tb, request, result);
  return distance_from(a, ma, b, mb, result.min_distance, result.nearest_points[0],
                       result.nearest_points[1], result.normal);
}

}  // namespace

ExactDistance query_exact(const CollisionObjectShape &a, const pinocchio::SE3 &ma,
                          const CollisionObjectShape &b, const pinocchio::SE3 &mb) {
  return cold_query(a, ma, b, mb, coal::DistanceRequest());
}

ExactDistance query_converged(const CollisionObjectShape &a, const pinocchio::SE3 &ma,
                              const CollisionObjectShape &b, const pinocchio::SE3 &mb) {
  coal::DistanceRequest request;
  request.gjk_tolerance = kConvergedTolerance;
  request.epa_tolerance = kConvergedTolerance;
  return cold_query(a, ma, b, mb, request);
}

ExactDistance query_exact(const CollisionObjectShape &a, const pinocchio::SE3 &ma,
                          const CollisionObjectShape &b, const pinocchio::SE3 &mb,
                          GjkStart &start) {
  ExactDistance out;
  if (a.hull != nullptr && b.hull != nullptr && start.rank > 0 &&
      proven_from_simplex(a, ma, b, mb, start, out))
    return out;
  coal::DistanceRequest request;
  request.gjk_tolerance = kStartedTolerance;
  if (start.known) {
    request.gjk_initial_guess = coal::GJKInitialGuess::CachedGuess;
    request.cached_gjk_guess = start.direction;
    request.cached_support_func_guess = start.support;
  }
  if (a.hull != nullptr && b.hull != nullptr)
    return searched_between_hulls(a, ma, b, mb, request, start);
  start.rank = 0;
  coal::DistanceResult result;
  const coal::Transform3s ta(ma.rotation(), ma.translation());
  const coal::Transform3s tb(mb.rotation(), mb.translation());
  coal::distance(a.shape.get(), ta, b.shape.get(), tb, request, result);
  start.direction = result.cached_gjk_guess;
  start.support = result.cached_support_func_guess;
  start.known = start.direction.allFinite() && start.direction.squaredNorm() > 0.0;
  return distance_from(a, ma, b, mb, result.min_distance, result.nearest_points[0],
                       result.nearest_points[1], result.normal);
}

namespace {

// The largest value of dir . v over the hull's vertices v (dir in the hull's
// frame), by coal's own support search started at vertex `hint`, which it
// leaves at the answer.
double support_value(const coal::ConvexBase &hull, const Eigen::Vector3d &dir, int &hint) {
  thread_local coal::details::ShapeSupportData data;
  data.last_dir.setZero();  // climb from the hint, not from coal's own warm start
  coal::Vec3s point;
  coal::details::getShapeSupport<coal::details::SupportOptions::NoSweptSphere>(&hull, dir, point,
                                                                              hint, data);
  return point.dot(dir);
}

// The point of the simplex w[0..rank) nearest the origin, as weights of its
// points; returns its squared norm. Every face (vertex, edge, triangle) offers
// the origin's projection on its span when that falls inside it: the nearest
// of those is the nearest point of the simplex.
double nearest_on_simplex(const std::array<Eigen::Vector3d, 3> &w, int rank,
                          std::array<double, 3> &weights) {
  double best = std::numeric_limits<double>::infinity();
  for (int i = 0; i < rank; ++i) {
    const double norm = w[i].squaredNorm();
    if (norm < best) {
      best = norm;
      weights = {0.0, 0.0, 0.0};
      weights[i] = 1.0;
    }
  }
  for (int i = 0; i < rank; ++i)
    for (int j = i + 1; j < rank; ++j) {
      const Eigen::Vector3d edge = w[j] - w[i];
      const double length = edge.squaredNorm();
      if (!(length > 0.0)) continue;
      const double t = -w[i].dot(edge) / length;
      if (!(t > 0.0 && t < 1.0)) continue;
      const double norm = (w[i] + t * edge).squaredNorm();
      if (norm < best) {
        best = norm;
        weights = {0.0, 0.0, 0.0};
        weights[i] = 1.0 - t;
        weights[j] = t;
      }
    }
  if (rank == 3) {
    const Eigen::Vector3d e1 = w[1] - w[0], e2 = w[2] - w[0];
    const double a11 = e1.dot(e1), a12 = e1.dot(e2), a22 = e2.dot(e2);
    const double b1 = -w[0].dot(e1), b2 = -w[0].dot(e2);
    const double det = a11 * a22 - a12 * a12;
    if (det > 1e-12 * a11 * a22) {
      const double s = (b1 * a22 - b2 * a12) / det, t = (a11 * b2 - a12 * b1) / det;
      if (s > 0.0 && t > 0.0 && s + t < 1.0) {
        const double norm = (w[0] + s * e1 + t * e2).squaredNorm();
        if (norm < best) {
          best = norm;
          weights = {1.0 - s - t, s, t};
        }
      }
    }
  }
  return best;
}

// The kept simplex placed at the new pose gives two points, one of each hull,
// at distance d; the plane through them normal to their separation bounds the
// distance from below by d minus how far each hull reaches past it. A gap
// within kProvenGap proves d (and the points) the pair's distance.
bool proven_from_simplex(const CollisionObjectShape &a, const pinocchio::SE3 &ma,
                         const CollisionObjectShape &b, const pinocchio::SE3 &mb,
                         GjkStart &start, ExactDistance &out) {
  std::array<Eigen::Vector3d, 3> pa, pb, w;
  for (int i = 0; i < start.rank; ++i) {
    pa[i] = ma.act(start.on_a[i]);
    pb[i] = mb.act(start.on_b[i]);
    w[i] = pa[i] - pb[i];
  }
  std::array<double, 3> weights{};
  nearest_on_simplex(w, start.rank, weights);
  Eigen::Vector3d point_a = Eigen::Vector3d::Zero(), point_b = Eigen::Vector3d::Zero();
  for (int i = 0; i < start.rank; ++i) {
    point_a += weights[i] * pa[i];
    point_b += weights[i] * pb[i];
  }
  const Eigen::Vector3d separation = point_b - point_a;
  const double distance = separation.norm();
  if (!(distance > kProvenFloor)) return false;
  const Eigen::Vector3d normal = separation / distance;  // from a to b
  int hint_a = start.support[0], hint_b = start.support[1];
  const double reach_a = support_value(*a.hull, ma.rotation().transpose() * normal, hint_a) +
                         normal.dot(ma.translation()) - normal.dot(point_a);
  const double reach_b = support_value(*b.hull, -(mb.rotation().transpose() * normal), hint_b) -
                         normal.dot(mb.translation()) + normal.dot(point_b);
  if (!(reach_a + reach_b <= kProvenGap)) return false;
  start.support = Eigen::Vector2i(hint_a, hint_b);
  start.direction = ma.rotation().transpose() * (point_a - point_b);
  out.distance = distance;
  out.point_a = point_a;
  out.point_b = point_b;
  out.normal = normal;
  return true;
}

// coal's search between two hulls, as coal::distance runs it, keeping its
// last simplex for the next query.
ExactDistance searched_between_hulls(const CollisionObjectShape &a, const pinocchio::SE3 &ma,
                                     const CollisionObjectShape &b, const pinocchio::SE3 &mb,
                                     const coal::DistanceRequest &request, GjkStart &start) {
  const coal::GJKSolver solver(request);
  const coal::Transform3s ta(ma.rotation(), ma.translation());
  const coal::Transform3s tb(mb.rotation(), mb.translation());
  coal::Vec3s point_a, point_b, normal;
  const double distance = solver.shapeDistance(*a.hull, ta, *b.hull, tb,
                                               request.enable_signed_distance, point_a, point_b,
                                               normal);
  start.direction = solver.cached_guess;
  start.support = solver.support_func_cached_guess;
  start.known = start.direction.allFinite() && start.direction.squaredNorm() > 0.0;
  start.rank = 0;
  const coal::details::GJK::Simplex *simplex = solver.gjk.getSimplex();
  if (solver.gjk.status == coal::details::GJK::NoCollision && simplex != nullptr &&
      simplex->rank >= 1 && simplex->rank <= 3) {
    // The search works in a's frame: its support points on b are b's points
    // placed there by (oR1, ot1).
    const coal::details::MinkowskiDiff &difference = solver.minkowski_difference;
    start.rank = static_cast<int>(simplex->rank);
    for (int i = 0; i < start.rank; ++i) {
      start.on_a[i] = simplex->vertex[i]->w0;
      start.on_b[i] = difference.oR1.transpose() * (simplex->vertex[i]->w1 - difference.ot1);
    }
  }
  return distance_from(a, ma, b, mb, distance, point_a, point_b, normal);
}

ExactDistance distance_from(const CollisionObjectShape &a, const pinocchio::SE3 &ma,
                            const CollisionObjectShape &b, const pinocchio::SE3 &mb,
                            double distance, const Eigen::Vector3d &point_a,
                            const Eigen::Vector3d &point_b, const Eigen::Vector3d &normal_in) {
  ExactDistance out;
  out.distance = distance;
  out.point_a = point_a;
  out.point_b = point_b;
  Eigen::Vector3d normal = normal_in;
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
