/*
 * Declares the per-family input records of one acceleration solve: affine and next-velocity rows,
 * per-task and momentum bounds, momentum objectives, a last allocation level, effort and contact
 * options, and geometric families that pair a definition with a policy of numeric defaults. Each
 * record carries a source_id, which the solver uses to name it in messages about unusable input.
 */
#pragma once

// Rows, objectives, bounds and geometric constraints that one acceleration
// solve may be given (through AccelerationSolveOptions), with their policies.
// Plain values: the solver alone interprets them.

#include <optional>
#include <string>
#include <vector>

#include <Eigen/Core>

#include "core_interface/constraint_definitions.hpp"
#include "core_interface/contact_type.hpp"
#include "core_interface/task_enums.hpp"

namespace kivarno {

// The explicit int32 values fix each policy's numeric code. By the solver's rules, REJECT turns a
// state already outside the constraint into INFEASIBLE.
enum class ComSupportPolygonOutsidePolicy : std::int32_t {
  REJECT = 0,
  RECOVER_NON_WORSENING = 1,
};

// These are the same codes for the collision constraint, where REJECT on a state outside gives
// COLLISION_VIOLATED instead.
enum class CollisionConstraintOutsidePolicy : std::int32_t {
  REJECT = 0,
  RECOVER_NON_WORSENING = 1,
};

// Rows lower <= coefficient_matrix * ddq + affine_bias <= upper, each side
// applying where its flag is set.
struct AffineAccelerationConstraint {
  std::string source_id;
  Eigen::MatrixXd coefficient_matrix;
  Eigen::VectorXd affine_bias;
  Eigen::VectorXd lower_bounds;
  Eigen::VectorXd upper_bounds;
  std::vector<bool> lower_bound_active;
  std::vector<bool> upper_bound_active;
};

// The same rows on the joint velocity after the step.
struct FrozenNextVelocityConstraint {
  std::string source_id;
  Eigen::MatrixXd coefficient_matrix;
  Eigen::VectorXd affine_bias;
  Eigen::VectorXd lower_bounds;
  Eigen::VectorXd upper_bounds;
  std::vector<bool> lower_bound_active;
  std::vector<bool> upper_bound_active;
};

struct TaskAccelerationBounds {
  std::string source_id;
  // Names a task added to the solver; task names are unique there.
  std::string task_name;
  Eigen::VectorXd lower_bounds;
  Eigen::VectorXd upper_bounds;
  std::vector<bool> lower_bound_active;
  std::vector<bool> upper_bound_active;
};

// Momentum quantities are 6-vectors [linear; angular].
struct CentroidalMomentumRateObjective {
  std::string source_id;
  Eigen::VectorXd h_target;
  Eigen::VectorXd hdot_feedforward = Eigen::VectorXd::Zero(6);
  double proportional_gain = 0.0;
  std::vector<bool> axis_mask;
  // Places the objective in the priority cascade as a level of its own, beside the tasks' levels,
  // with smaller values solved first.
  int priority = 0;
  TaskSolveMode solve_mode = TaskSolveMode::SCALE;
  bool allow_min_error_fallback = false;
};

struct CentroidalMomentumRateBounds {
  std::string source_id;
  Eigen::VectorXd lower_bounds;
  Eigen::VectorXd upper_bounds;
  std::vector<bool> axis_mask;
  std::vector<bool> lower_bound_active;
  std::vector<bool> upper_bound_active;
};

// The last level of the solve: min sum_i metric_diagonal[i] *
// (ddq[i] - reference_acceleration[i])^2 with every task level held.
struct GeneralizedAccelerationAllocation {
  // Example: a joint with metric 4 whose ddq differs from its reference by 0.5 adds 4 * 0.25 = 1
  // to the sum. Without this last level, every level carries a small Tikhonov term instead.
  Eigen::VectorXd metric_diagonal;
  Eigen::VectorXd reference_acceleration;
};

struct EffortConstraintOptions {
  // When this option is present, the solver bounds the predicted torques RNEA(q, dq, ddq).
  std::optional<Eigen::VectorXd> limits_override;
  double margin_fraction = 0.0;
};

struct ContactAccelerationConstraint {
  std::string source_id;
  // Contacts are kinematic: contact forces are not variables, so the contact only restricts the
  // motion of this frame.
  std::string frame_name;
  ContactType type = ContactType::RIGID_CONTACT;
};

struct GeometricConstraintAccelerationPolicy {
  Eigen::VectorXd rate_limits = Eigen::VectorXd::Ones(3);
  Eigen::VectorXd acceleration_limits = Eigen::VectorXd::Ones(3);
  Eigen::VectorXd lower_braking_accelerations = Eigen::VectorXd::Ones(3);
  Eigen::VectorXd upper_braking_accelerations = Eigen::VectorXd::Ones(3);
};

struct ComSupportPolygonAccelerationPolicy {
  double rate_limit = 0.4;
  double acceleration_limit = 0.1;
  double braking_acceleration = 0.1;
  double boundary_epsilon = 1e-4;
  double outside_recovery_scale = 0.2;
  double outside_min_recovery_speed = 0.01;
  // A state outside the polygon gives INFEASIBLE only under REJECT, and this default is the other
  // policy.
  ComSupportPolygonOutsidePolicy outside_policy =
      ComSupportPolygonOutsidePolicy::RECOVER_NON_WORSENING;
};

struct ComSupportPolygonAccelerationConstraint {
  std::string source_id;
  // The support polygon, capture point and ZMP families share this definition type.
  ComSupportPolygonConstraintDefinition definition;
  ComSupportPolygonAccelerationPolicy policy;
};

struct CapturePointAccelerationConstraint {
  std::string source_id;
  ComSupportPolygonConstraintDefinition definition;
  std::optional<double> omega;
};

struct ZmpAccelerationConstraint {
  std::string source_id;
  ComSupportPolygonConstraintDefinition definition;
  double fz_min = 1.0;
};

struct TightPointAccelerationConstraint {
  std::string source_id;
  TightPointConstraintDefinition definition;
  GeometricConstraintAccelerationPolicy policy;
};

struct TightFramePoseAccelerationConstraint {
  std::string source_id;
  TightFramePoseConstraintDefinition definition;
  GeometricConstraintAccelerationPolicy policy;
};

struct RelativePoseAccelerationConstraint {
  std::string source_id;
  RelativePoseConstraintDefinition definition;
  GeometricConstraintAccelerationPolicy policy;
};

struct TorsoPoseBoundAccelerationConstraint {
  std::string source_id;
  TorsoPoseBoundDefinition definition;
  GeometricConstraintAccelerationPolicy policy;
};

struct CollisionConstraintAccelerationPolicy {
  // These defaults also serve solve_with_velocity_collision when this solver has no collision
  // policy configured.
  bool proximity_activation_enabled = true;
  double activation_margin = 0.05;
  double maximum_approach_rate = 0.4;
  double maximum_inward_acceleration = 0.1;
  double minimum_braking_acceleration = 0.1;
  CollisionConstraintOutsidePolicy outside_policy =
      CollisionConstraintOutsidePolicy::RECOVER_NON_WORSENING;
  double recovery_scale = 0.2;
  double minimum_recovery_rate = 0.01;
  double maximum_recovery_rate = 0.15;
};

}  // namespace kivarno
