#pragma once

// Pieces of bind_robot_model, registered in this order: ReferenceFrame and
// SE3, the rotation helpers, then RobotModel (whose methods return SE3).

#include <nanobind/nanobind.h>

namespace kivarno::bindings {

void bind_reference_frame_and_se3(nanobind::module_ &m);
void bind_rotation_helpers(nanobind::module_ &m);
void bind_robot_model_class(nanobind::module_ &m);

}  // namespace kivarno::bindings
