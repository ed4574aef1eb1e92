// The eight constraint definitions: plain values with one read-write
// property per member and no docstrings.

#include "bindings/acceleration/acceleration_bindings.hpp"
#include "bindings/acceleration/value_fields.hpp"
#include "core_interface/constraint_definitions.hpp"

namespace nb = nanobind;

namespace kivarno::bindings {

// Runs first because the geometric constraint types and the collision configuration hold these
// definitions.
void bind_constraint_definitions(nb::module_ &m) {
  {
    using T = CollisionGeometryPair;
    // Bound ahead of the pair-holding types below, CollisionPairMinimumDistance and
    // CollisionConstraintDefinition.
    nb::class_<T> cls(m, "CollisionGeometryPair");
    cls.def(nb::init<>());
    value_fields(cls).plain("geometry_a", &T::geometry_a).plain("geometry_b", &T::geometry_b);
  }
  {
    using T = CollisionPairMinimumDistance;
    nb::class_<T> cls(m, "CollisionPairMinimumDistance");
    cls.def(nb::init<>());
    value_fields(cls).copy("pair", &T::pair).plain("min_distance", &T::min_distance);
  }
  {
    using T = CollisionConstraintDefinition;
    nb::class_<T> cls(m, "CollisionConstraintDefinition");
    cls.def(nb::init<>());
    // include_pairs, exclude_pairs and pair_minimum_distances are record lists. Reading one gives
    // views into the stored entries, and assigning a list with an item that fails to convert
    // leaves the member unchanged.
    value_fields(cls)
        .plain("min_distance", &T::min_distance)
        .records("include_pairs", &T::include_pairs)
        .records("exclude_pairs", &T::exclude_pairs)
        .records("pair_minimum_distances", &T::pair_minimum_distances);
  }
  {
    using T = ComSupportPolygonConstraintDefinition;
    nb::class_<T> cls(m, "ComSupportPolygonConstraintDefinition");
    cls.def(nb::init<>());
    value_fields(cls)
        .copy("support_polygon", &T::support_polygon)
        .plain("margin", &T::margin)
        .plain("frame_name", &T::frame_name)
        .plain("proximity_fraction", &T::proximity_fraction);
  }
  {
    using T = RelativePoseConstraintDefinition;
    nb::class_<T> cls(m, "RelativePoseConstraintDefinition");
    cls.def(nb::init<>());
    value_fields(cls)
        .plain("frame_a", &T::frame_a)
        .plain("frame_b", &T::frame_b)
        .copy("lower_bounds", &T::lower_bounds)
        .copy("upper_bounds", &T::upper_bounds)
        .copy("axis_mask", &T::axis_mask);
  }
  {
    using T = TightPointConstraintDefinition;
    nb::class_<T> cls(m, "TightPointConstraintDefinition");
    cls.def(nb::init<>());
    value_fields(cls)
        .plain("frame_name", &T::frame_name)
        .copy("target_point", &T::target_point)
        .plain("position_epsilon", &T::position_epsilon)
        .copy("axis_mask", &T::axis_mask);
  }
  {
    using T = TightFramePoseConstraintDefinition;
    // Same shape as TightPointConstraintDefinition, but with a full target_pose and a second
    // tolerance, orientation_epsilon.
    nb::class_<T> cls(m, "TightFramePoseConstraintDefinition");
    cls.def(nb::init<>());
    value_fields(cls)
        .plain("frame_name", &T::frame_name)
        .copy("target_pose", &T::target_pose)
        .plain("position_epsilon", &T::position_epsilon)
        .plain("orientation_epsilon", &T::orientation_epsilon)
        .copy("axis_mask", &T::axis_mask);
  }
  {
    using T = TorsoPoseBoundDefinition;
    // Like RelativePoseConstraintDefinition it has lower_bounds, upper_bounds and axis_mask, but
    // it names one frame and a reference_pose instead of a second frame.
    nb::class_<T> cls(m, "TorsoPoseBoundDefinition");
    cls.def(nb::init<>());
    value_fields(cls)
        .plain("frame_name", &T::frame_name)
        .copy("reference_pose", &T::reference_pose)
        .copy("lower_bounds", &T::lower_bounds)
        .copy("upper_bounds", &T::upper_bounds)
        .copy("axis_mask", &T::axis_mask);
  }
}

}  // namespace kivarno::bindings
