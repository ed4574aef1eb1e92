// Plain-value descriptions of the collision geometry, read from coal's
// shape types.

#include "bindings/robot_model/collision_geometry_description.hpp"
#include "module/registration.hpp"

#include <nanobind/stl/string.h>

#include <coal/collision_object.h>
#include <coal/shape/geometric_shapes.h>
#include <pinocchio/geometry.hpp>
#include <pinocchio/multibody.hpp>

#include <memory>

namespace nb = nanobind;

namespace kivarno::bindings {

namespace {

// Names the shape from its node type alone, without looking at the object's class. Every BV_
// hierarchy kind and GEOM_CONVEX report "convex", the four primitives report their own names, and
// the switch's default catches everything else.
const char *shape_type_name(coal::NODE_TYPE node_type) {
  switch (node_type) {
    case coal::BV_AABB:
    case coal::BV_OBB:
    case coal::BV_RSS:
    case coal::BV_kIOS:
    case coal::BV_OBBRSS:
    case coal::BV_KDOP16:
    case coal::BV_KDOP18:
    case coal::BV_KDOP24:
    case coal::GEOM_CONVEX:
      return "convex";
    case coal::GEOM_BOX:
      return "box";
    case coal::GEOM_SPHERE:
      return "sphere";
    case coal::GEOM_CAPSULE:
      return "capsule";
    case coal::GEOM_CYLINDER:
      return "cylinder";
    default:  // BV_UNKNOWN, cones and every shape without a primitive form
      return "mesh";
  }
}

// Dimensions of the four primitives; a shape of another class reporting one
// of their node types gives none.
nb::dict shape_parameters(const std::shared_ptr<coal::CollisionGeometry> &shape) {
  // The dict starts empty and only a matching case fills it, so "convex" shapes, "mesh" shapes and
  // any failed cast all come back as {}.
  nb::dict params;
  switch (shape->getNodeType()) {
    case coal::GEOM_BOX:
      // The node type alone does not prove the class, so the cast is checked before any member is
      // read.
      if (const auto box = std::dynamic_pointer_cast<coal::Box>(shape)) {
        // Values are converted to double (Vector3d for the box), so the dict holds doubles
        // whatever scalar type coal uses. A box with halfSide (0.1, 0.2, 0.3) gives half_extents
        // [0.1, 0.2, 0.3].
        params["half_extents"] = nb::cast(Eigen::Vector3d(box->halfSide));
      }
      break;
    case coal::GEOM_SPHERE:
      if (const auto sphere = std::dynamic_pointer_cast<coal::Sphere>(shape)) {
        params["radius"] = static_cast<double>(sphere->radius);
      }
      break;
    case coal::GEOM_CAPSULE:
      if (const auto capsule = std::dynamic_pointer_cast<coal::Capsule>(shape)) {
        params["radius"] = static_cast<double>(capsule->radius);
        params["half_length"] = static_cast<double>(capsule->halfLength);
      }
      break;
    case coal::GEOM_CYLINDER:
      if (const auto cylinder = std::dynamic_pointer_cast<coal::Cylinder>(shape)) {
        params["radius"] = static_cast<double>(cylinder->radius);
        params["half_length"] = static_cast<double>(cylinder->halfLength);
      }
      break;
    default:
      break;
  }
  return params;
}

}  // namespace

CollisionGeometryList collision_geometry_descriptions(const kivarno::RobotModel &model) {
  nb::list descriptions;
  const pinocchio::GeometryModel *geometry_model = model.collision_model();
  // Without a collision model the result is an empty list, not None.
  if (!geometry_model) return descriptions;
  const auto &frames = model.pinocchio_model().frames;
  for (const auto &object : geometry_model->geometryObjects) {
    nb::dict description;
    description["name"] = object.name;
    // parentFrame is used as an index into the kinematic model's frames, so Python gets the
    // frame's name rather than its number.
    description["parent_frame"] = frames[object.parentFrame].name;
    description["parent_joint"] = static_cast<std::size_t>(object.parentJoint);
    description["placement_translation"] = nb::cast(Eigen::Vector3d(object.placement.translation()));
    description["placement_rotation"] = nb::cast(Eigen::Matrix3d(object.placement.rotation()));
    // A geometry object with no shape still gets a dict with the same seven keys, marked "unknown"
    // with empty params, so every entry has one layout.
    if (object.geometry) {
      description["geometry_type"] = shape_type_name(object.geometry->getNodeType());
      description["params"] = shape_parameters(object.geometry);
    } else {
      description["geometry_type"] = "unknown";
      description["params"] = nb::dict();
    }
    descriptions.append(description);
  }
  return descriptions;
}

}  // namespace kivarno::bindings
