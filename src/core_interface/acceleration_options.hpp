#pragma once

// Per-call input of the acceleration solver besides the state (q, dq, dt).
// Member order and types are part of the core library's interface.

#include <optional>
#include <vector>

#include <Eigen/Core>

#include "core_interface/acceleration_constraints.hpp"

namespace kivarno {

struct AccelerationSolveOptions {
  // Replaces the solver's acceleration limits for this solve (nv entries).
  std::optional<Eigen::VectorXd> acceleration_limits_override;
  bool apply_velocity_limits = true;
  bool apply_position_limits = true;
  bool allow_state_box_task_fallback = true;
  bool collect_task_diagnostics = true;
  std::optional<GeneralizedAccelerationAllocation> generalized_acceleration_allocation;
  std::optional<EffortConstraintOptions> effort_constraints;
  std::vector<AffineAccelerationConstraint> affine_constraints;
  std::vector<FrozenNextVelocityConstraint> frozen_next_velocity_constraints;
  std::vector<TaskAccelerationBounds> task_acceleration_bounds;
  std::vector<CentroidalMomentumRateObjective> centroidal_momentum_rate_objectives;
  std::vector<CentroidalMomentumRateBounds> centroidal_momentum_rate_bounds;
  std::vector<ContactAccelerationConstraint> contact_acceleration_constraints;
  std::vector<TightPointAccelerationConstraint> tight_point_constraints;
  std::vector<TightFramePoseAccelerationConstraint> tight_frame_pose_constraints;
  std::vector<RelativePoseAccelerationConstraint> relative_pose_constraints;
  std::vector<TorsoPoseBoundAccelerationConstraint> torso_pose_bound_constraints;
  std::vector<ComSupportPolygonAccelerationConstraint> com_support_polygon_constraints;
  std::vector<CapturePointAccelerationConstraint> capture_point_constraints;
  std::vector<ZmpAccelerationConstraint> zmp_constraints;
  // Velocity-space indices in [0, nv).
  std::vector<int> zero_acceleration_joint_indices;
  std::vector<int> zero_next_velocity_joint_indices;
  std::vector<int> fixed_current_position_joint_indices;
};

struct VelocityCollisionLiftOptions {
  int validation_substeps = 1;
};

// Reference motion of one task: the task acceleration the solver asks for is
//   desired_acceleration + proportional_gain * error
//                        + derivative_gain * (desired_velocity - J dq),
// an empty desired vector counting as zeros.
struct AccelerationTaskReference {
  Eigen::VectorXd desired_velocity;
  Eigen::VectorXd desired_acceleration;
  double proportional_gain = 1.0;
  double derivative_gain = 1.0;
};

}  // namespace kivarno
