#include "bindings/robot_model/robot_model_bindings.hpp"

namespace nb = nanobind;

namespace kivarno::bindings {

void bind_reference_frame_and_se3(nb::module_ &m) {}

}  // namespace kivarno::bindings
