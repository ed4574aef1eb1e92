#include "bindings/robot_model/robot_model_bindings.hpp"

namespace nb = nanobind;

namespace kivarno::bindings {

void bind_robot_model_class(nb::module_ &m) {}

}  // namespace kivarno::bindings
