#include "module/registration.hpp"

namespace nb = nanobind;

namespace kivarno::bindings {

void bind_kinematics_solver(nb::module_ &m) {}

}  // namespace kivarno::bindings
