#include "module/registration.hpp"

namespace nb = nanobind;

namespace kivarno::bindings {

void bind_metrics(nb::module_ &m) {}

}  // namespace kivarno::bindings
