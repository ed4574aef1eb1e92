// Convex support polygons as half-planes (see the header).

#include "core/shared/support_region.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include <pinocchio/multibody/model.hpp>

namespace kivarno {

namespace {

// The z part of the 2D cross product: positive when b turns counter-clockwise from a, zero when
// they are parallel.
double cross2(const Eigen::Vector2d &a, const Eigen::Vector2d &b) {
  return a.x() * b.y() - a.y() * b.x();
}

}  // namespace

// Checks the polygon and the frame, orders the vertices counter-clockwise and checks that the
// polygon is convex. It then builds unit outward normals and offsets, so a point p is inside when
// normals * p <= offsets for every edge. Last, it pulls every edge inward by margin times the mean
// distance of the vertices from the centroid.
SupportRegion make_support_region(const RobotModel &robot, const Eigen::MatrixXd &polygon,
                                  double margin, const std::string &frame_name, bool fixed_frame,
                                  const char *what) {
  const std::string name(what);
  // Only the first two columns are read, so a third column is accepted and ignored.
  if (polygon.rows() < 3 || (polygon.cols() != 2 && polygon.cols() != 3))
    throw std::invalid_argument(
        name + ": support_polygon must be N x 2 or N x 3 with N >= 3, got " +
        std::to_string(polygon.rows()) + " x " + std::to_string(polygon.cols()));
  if (!polygon.leftCols(2).allFinite())
    throw std::invalid_argument(name + ": support_polygon must contain only finite vertices");
  if (!std::isfinite(margin) || margin < 0.0 || margin > 1.0)
    throw std::invalid_argument(name + ": margin must lie in [0, 1]");

  SupportRegion region;
  region.frame = frame_name;
  region.world = frame_name == "world";
  if (!region.world) {
    if (!robot.has_frame(frame_name))
      throw std::invalid_argument(name + ": unknown frame '" + frame_name + "'");
    region.frame_id = robot.get_frame_id(frame_name);
    // Frame index and parent joint 0 is the Pinocchio universe joint, so a root-fixed frame never
    // moves with the configuration.
    if (fixed_frame && robot.pinocchio_model().frames[region.frame_id].parentJoint != 0)
      throw std::invalid_argument(name +
                                  ": the support frame must be world or structurally "
                                  "root-fixed; '" +
                                  frame_name + "' moves with the joints");
  }

  // Counter-clockwise vertex order.
  const Eigen::Index n = polygon.rows();
  Eigen::Matrix2Xd v(2, n);
  for (Eigen::Index i = 0; i < n; ++i) v.col(i) = polygon.row(i).head<2>().transpose();
  double twice_area = 0.0;
  for (Eigen::Index i = 0; i < n; ++i) twice_area += cross2(v.col(i), v.col((i + 1) % n));
  // The polygon's size, taken as the largest coordinate offset from the vertex mean, makes the
  // tolerances below relative. For example, a square of side 2 centred at the origin gives scale 1
  // and an area tolerance of 1e-12.
  const double scale = std::max(1e-300, (v.colwise() - v.rowwise().mean()).cwiseAbs().maxCoeff());
  if (std::abs(twice_area) <= 1e-12 * scale * scale)
    throw std::invalid_argument(name + ": support_polygon has no area");
  // A negative shoelace sum means clockwise order, so the columns are reversed.
  if (twice_area < 0.0) v = v.rowwise().reverse().eval();
  twice_area = std::abs(twice_area);

  // Convex and simple: every turn left (or straight), one full turn in all.
  double turning = 0.0;
  for (Eigen::Index i = 0; i < n; ++i) {
    const Eigen::Vector2d e0 = v.col((i + 1) % n) - v.col(i);
    const Eigen::Vector2d e1 = v.col((i + 2) % n) - v.col((i + 1) % n);
    if (e0.norm() <= 1e-12 * scale)
      throw std::invalid_argument(name + ": support_polygon repeats a vertex");
    const double turn = cross2(e0, e1);
    if (turn < -1e-12 * scale * scale)
      throw std::invalid_argument(name + ": support_polygon must be convex");
    // atan2 gives each signed exterior angle. A simple convex polygon sums to 2π; one with only
    // left turns that winds twice sums to 4π.
    turning += std::atan2(turn, e0.dot(e1));
  }
  if (std::abs(turning - 2.0 * M_PI) > 1e-6)
    throw std::invalid_argument(name +
                                ": support_polygon must be convex (it winds more than once)");

  region.normals.resize(n, 2);
  Eigen::VectorXd offsets(n);
  Eigen::Vector2d centroid = Eigen::Vector2d::Zero();
  for (Eigen::Index i = 0; i < n; ++i) {
    const Eigen::Vector2d a = v.col(i);
    const Eigen::Vector2d b = v.col((i + 1) % n);
    const Eigen::Vector2d edge = b - a;
    const Eigen::Vector2d normal = Eigen::Vector2d(edge.y(), -edge.x()).normalized();
    region.normals.row(i) = normal.transpose();
    offsets[i] = normal.dot(a);
    // The shoelace-weighted centroid: dividing by 3 * twice_area is dividing by six times the
    // area.
    centroid += (a + b) * cross2(a, b);
  }
  centroid /= 3.0 * twice_area;
  double char_size = 0.0;
  for (Eigen::Index i = 0; i < n; ++i) char_size += (v.col(i) - centroid).norm();
  char_size /= static_cast<double>(n);
  // Because the normals are unit length, this is the centroid's distance to its nearest edge.
  region.inradius = (offsets - region.normals * centroid).minCoeff();
  const double shrink = margin * char_size;
  if (shrink >= region.inradius)
    throw std::invalid_argument(name + ": margin " + std::to_string(margin) +
                                " shrinks the support polygon past its centroid (at most " +
                                std::to_string(region.inradius / char_size) + ")");
  // The margin check above keeps the centroid strictly inside the shrunk region.
  region.offsets = offsets.array() - shrink;
  return region;
}

}  // namespace kivarno
