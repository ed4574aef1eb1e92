#include "module/registration.hpp"

namespace nb = nanobind;

namespace kivarno::bindings {

void bind_acceleration_solver(nb::module_ &m) {}

}  // namespace kivarno::bindings
