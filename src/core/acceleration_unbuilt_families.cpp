// Constraint families whose rows the acceleration solver does not build yet.
// A solve that asks for one is refused by name rather than solved without
// it; each family leaves this list when its own source adds its rows.

#include "core/acceleration_internal.hpp"

namespace kivarno::acceleration {

std::optional<std::string> unbuilt_family_request(const AccelerationSolveOptions & /*options*/,
                                                  bool collision_configured) {
  if (collision_configured) return "the collision constraint";
  return std::nullopt;
}

}  // namespace kivarno::acceleration
