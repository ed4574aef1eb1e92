#include "bindings/robot_model/robot_model_bindings.hpp"

namespace nb = nanobind;

namespace kivarno::bindings {

void bind_rotation_helpers(nb::module_ &m) {}

}  // namespace kivarno::bindings
