// Constraint families whose rows the acceleration solver does not build yet.
// A solve that asks for one is refused by name rather than solved without
// it; each family leaves this list when its own source adds its rows.

#include "core/acceleration_internal.hpp"

namespace kivarno::acceleration {

std::optional<std::string> unbuilt_family_request(const AccelerationSolveOptions &options,
                                                  bool collision_configured) {
  if (options.effort_constraints) return "effort_constraints";
  if (!options.affine_constraints.empty()) return "affine_constraints";
  if (!options.frozen_next_velocity_constraints.empty()) return "frozen_next_velocity_constraints";
  if (!options.task_acceleration_bounds.empty()) return "task_acceleration_bounds";
  if (!options.centroidal_momentum_rate_objectives.empty())
    return "centroidal_momentum_rate_objectives";
  if (!options.centroidal_momentum_rate_bounds.empty()) return "centroidal_momentum_rate_bounds";
  if (!options.contact_acceleration_constraints.empty()) return "contact_acceleration_constraints";
  if (!options.tight_point_constraints.empty()) return "tight_point_constraints";
  if (!options.tight_frame_pose_constraints.empty()) return "tight_frame_pose_constraints";
  if (!options.relative_pose_constraints.empty()) return "relative_pose_constraints";
  if (!options.torso_pose_bound_constraints.empty()) return "torso_pose_bound_constraints";
  if (!options.com_support_polygon_constraints.empty()) return "com_support_polygon_constraints";
  if (!options.capture_point_constraints.empty()) return "capture_point_constraints";
  if (!options.zmp_constraints.empty()) return "zmp_constraints";
  if (collision_configured) return "the collision constraint";
  return std::nullopt;
}

}  // namespace kivarno::acceleration
