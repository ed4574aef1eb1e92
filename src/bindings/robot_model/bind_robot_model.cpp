#include "module/registration.hpp"

namespace nb = nanobind;

namespace kivarno::bindings {

void bind_robot_model(nb::module_ &m) {}

}  // namespace kivarno::bindings
