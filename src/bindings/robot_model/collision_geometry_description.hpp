#pragma once

#include <nanobind/nanobind.h>

#include "core_interface/robot_model.hpp"

namespace kivarno::bindings {

// One dict per collision geometry object, in the model's order: name,
// parent_frame, parent_joint, placement_translation, placement_rotation,
// geometry_type and params (the shape's dimensions). The type stub names the
// keys (see stub_patterns.txt).
using CollisionGeometryList =
    nanobind::typed<nanobind::list,
                    nanobind::typed<nanobind::dict, nanobind::str, nanobind::object>>;
CollisionGeometryList collision_geometry_descriptions(const kivarno::RobotModel &model);

}  // namespace kivarno::bindings
