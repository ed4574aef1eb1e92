/*
 * Binds the frame and SE3 types before RobotModel, whose reference_frame default needs that enum
 * already registered.
 */
#include "bindings/robot_model/robot_model_bindings.hpp"
#include "module/registration.hpp"

namespace nb = nanobind;

namespace kivarno::bindings {

void bind_robot_model(nb::module_ &m) {
  bind_reference_frame_and_se3(m);
  bind_rotation_helpers(m);
  bind_robot_model_class(m);
}

}  // namespace kivarno::bindings
