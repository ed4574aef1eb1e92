#include "module/registration.hpp"

namespace nb = nanobind;

namespace kivarno::bindings {

void bind_velocity_qp(nb::module_ &m) {}

}  // namespace kivarno::bindings
