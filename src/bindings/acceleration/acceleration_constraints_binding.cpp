// The enumerations of the acceleration solver and the rows, objectives,
// bounds and geometric constraints a solve can be given, with their
// policies.

#include "bindings/acceleration/acceleration_bindings.hpp"
#include "bindings/acceleration/value_fields.hpp"
#include "core_interface/acceleration_constraints.hpp"
#include "core_interface/acceleration_diagnostics.hpp"

namespace nb = nanobind;

namespace kivarno::bindings {

namespace {

// The seven fields shared by affine and next-velocity rows.
template <typename Class>
void bind_affine_rows(Class &cls) {
  using T = typename Class::Type;
  // Only a default constructor is bound, so Python builds a row empty and then fills it through
  // the properties below; there is no keyword constructor.
  cls.def(nb::init<>());
  // Class::Type is the C++ struct that the nanobind class wraps, so this one template serves both
  // AffineAccelerationConstraint and FrozenNextVelocityConstraint. A struct that lacks any of
  // these seven member names fails to compile at its instantiation, not at run time.
  value_fields(cls)
      .plain("source_id", &T::source_id)
      .copy("coefficient_matrix", &T::coefficient_matrix)
      .copy("affine_bias", &T::affine_bias)
      .copy("lower_bounds", &T::lower_bounds)
      .copy("upper_bounds", &T::upper_bounds)
      .plain("lower_bound_active", &T::lower_bound_active)
      .plain("upper_bound_active", &T::upper_bound_active);
}

// source_id, definition, policy.
template <typename Class>
void bind_geometric(Class &cls) {
  using T = typename Class::Type;
  cls.def(nb::init<>());
  // Used only where the struct's bound members are exactly source_id, definition and policy.
  // CapturePointAccelerationConstraint and ZmpAccelerationConstraint carry omega or fz_min instead
  // of a policy, so they are bound field by field.
  value_fields(cls)
      .plain("source_id", &T::source_id)
      .copy("definition", &T::definition)
      .copy("policy", &T::policy);
}

}  // namespace

// The two outside policies repeat the value names REJECT and RECOVER_NON_WORSENING, but they are
// distinct nanobind enums. A value of one is therefore refused where the other is expected.
void bind_acceleration_enums(nb::module_ &m) {
  nb::enum_<ComSupportPolygonOutsidePolicy>(m, "ComSupportPolygonOutsidePolicy")
      .value("REJECT", ComSupportPolygonOutsidePolicy::REJECT)
      .value("RECOVER_NON_WORSENING", ComSupportPolygonOutsidePolicy::RECOVER_NON_WORSENING);
  nb::enum_<CollisionConstraintOutsidePolicy>(m, "CollisionConstraintOutsidePolicy")
      .value("REJECT", CollisionConstraintOutsidePolicy::REJECT)
      .value("RECOVER_NON_WORSENING", CollisionConstraintOutsidePolicy::RECOVER_NON_WORSENING);
  // Only reported: the regime field of AccelerationAnalyticCollisionPairDiagnostics holds it, and
  // no input type bound in these files does.
  nb::enum_<AccelerationCollisionRegime>(m, "AccelerationCollisionRegime")
      .value("UNKNOWN", AccelerationCollisionRegime::UNKNOWN)
      .value("STRICT_INTERIOR", AccelerationCollisionRegime::STRICT_INTERIOR)
      .value("EXACT_FLOOR", AccelerationCollisionRegime::EXACT_FLOOR)
      .value("BELOW_LIMIT_RECOVERY", AccelerationCollisionRegime::BELOW_LIMIT_RECOVERY);
}

// Each class gets its own block so the names cls and T can be reused; nanobind keeps the type
// registered after the local class_ object goes out of scope.
void bind_row_acceleration_constraints(nb::module_ &m) {
  {
    nb::class_<AffineAccelerationConstraint> cls(m, "AffineAccelerationConstraint");
    bind_affine_rows(cls);
  }
  {
    nb::class_<FrozenNextVelocityConstraint> cls(m, "FrozenNextVelocityConstraint");
    bind_affine_rows(cls);
  }
  {
    using T = TaskAccelerationBounds;
    // Names a task by task_name instead of carrying coefficient_matrix and affine_bias, so it
    // cannot share bind_affine_rows despite having the same bound and activity fields.
    nb::class_<T> cls(m, "TaskAccelerationBounds");
    cls.def(nb::init<>());
    value_fields(cls)
        .plain("source_id", &T::source_id)
        .plain("task_name", &T::task_name)
        .copy("lower_bounds", &T::lower_bounds)
        .copy("upper_bounds", &T::upper_bounds)
        .plain("lower_bound_active", &T::lower_bound_active)
        .plain("upper_bound_active", &T::upper_bound_active);
  }
  {
    using T = CentroidalMomentumRateObjective;
    nb::class_<T> cls(m, "CentroidalMomentumRateObjective",
                      "Fixed-base physical hdot objective: Ag*ddq + dAg*dq.");
    cls.def(nb::init<>());
    value_fields(cls)
        .plain("source_id", &T::source_id)
        .copy("h_target", &T::h_target)
        .copy("hdot_feedforward", &T::hdot_feedforward)
        .plain("proportional_gain", &T::proportional_gain)
        .plain("axis_mask", &T::axis_mask)
        .plain("priority", &T::priority)
        .plain("solve_mode", &T::solve_mode)
        .plain("allow_min_error_fallback", &T::allow_min_error_fallback);
  }
  {
    using T = CentroidalMomentumRateBounds;
    // Hard bounds on the same quantity as the objective above: selected axes plus per-side
    // activity flags, with no target, gain or priority.
    nb::class_<T> cls(m, "CentroidalMomentumRateBounds",
                      "Selected-axis hard bounds on physical centroidal momentum rate.");
    cls.def(nb::init<>());
    value_fields(cls)
        .plain("source_id", &T::source_id)
        .copy("lower_bounds", &T::lower_bounds)
        .copy("upper_bounds", &T::upper_bounds)
        .plain("axis_mask", &T::axis_mask)
        .plain("lower_bound_active", &T::lower_bound_active)
        .plain("upper_bound_active", &T::upper_bound_active);
  }
  {
    using T = GeneralizedAccelerationAllocation;
    // Has no source_id, because AccelerationSolveOptions holds a single one in
    // generalized_acceleration_allocation rather than a list.
    nb::class_<T> cls(m, "GeneralizedAccelerationAllocation");
    cls.def(nb::init<>());
    value_fields(cls)
        .copy("metric_diagonal", &T::metric_diagonal)
        .copy("reference_acceleration", &T::reference_acceleration);
  }
  {
    using T = EffortConstraintOptions;
    // Likewise held once, as AccelerationSolveOptions.effort_constraints, and not in a record
    // list.
    nb::class_<T> cls(m, "EffortConstraintOptions");
    cls.def(nb::init<>());
    value_fields(cls)
        .copy("limits_override", &T::limits_override)
        .plain("margin_fraction", &T::margin_fraction);
  }
  {
    using T = ContactAccelerationConstraint;
    // Only a frame name and a type are exposed, with no bounds or matrices of its own.
    nb::class_<T> cls(m, "ContactAccelerationConstraint");
    cls.def(nb::init<>());
    value_fields(cls)
        .plain("source_id", &T::source_id)
        .plain("frame_name", &T::frame_name)
        .plain("type", &T::type);
  }
}

// Runs after bind_constraint_definitions, since every constraint bound here holds a definition.
void bind_geometric_acceleration_constraints(nb::module_ &m) {
  {
    using T = GeometricConstraintAccelerationPolicy;
    nb::class_<T> cls(m, "GeometricConstraintAccelerationPolicy");
    cls.def(nb::init<>());
    // Limits come as vectors here, whereas ComSupportPolygonAccelerationPolicy below takes one
    // scalar for each.
    value_fields(cls)
        .copy("rate_limits", &T::rate_limits)
        .copy("acceleration_limits", &T::acceleration_limits)
        .copy("lower_braking_accelerations", &T::lower_braking_accelerations)
        .copy("upper_braking_accelerations", &T::upper_braking_accelerations);
  }
  {
    using T = ComSupportPolygonAccelerationPolicy;
    nb::class_<T> cls(m, "ComSupportPolygonAccelerationPolicy");
    cls.def(nb::init<>());
    // outside_policy takes a ComSupportPolygonOutsidePolicy, which bind_acceleration_enums
    // registers before this function runs.
    value_fields(cls)
        .plain("rate_limit", &T::rate_limit)
        .plain("acceleration_limit", &T::acceleration_limit)
        .plain("braking_acceleration", &T::braking_acceleration)
        .plain("boundary_epsilon", &T::boundary_epsilon)
        .plain("outside_recovery_scale", &T::outside_recovery_scale)
        .plain("outside_min_recovery_speed", &T::outside_min_recovery_speed)
        .plain("outside_policy", &T::outside_policy);
  }
  {
    nb::class_<ComSupportPolygonAccelerationConstraint> cls(
        m, "ComSupportPolygonAccelerationConstraint");
    // Goes through bind_geometric, so its definition and policy are exposed with no docstrings,
    // unlike the capture-point and ZMP types.
    bind_geometric(cls);
  }
  {
    using T = CapturePointAccelerationConstraint;
    nb::class_<T> cls(m, "CapturePointAccelerationConstraint",
                      "Predicted capture-point polygon constraint with per-solve frozen omega.");
    cls.def(nb::init<>());
    // omega takes the place of the policy member, so bind_geometric cannot be used here.
    value_fields(cls)
        .plain("source_id", &T::source_id)
        .copy("definition", &T::definition)
        .plain("omega", &T::omega);
  }
  {
    using T = ZmpAccelerationConstraint;
    nb::class_<T> cls(m, "ZmpAccelerationConstraint",
                      "Physical centroidal-rate ZMP polygon rows with a positive Fz gate.");
    cls.def(nb::init<>());
    // fz_min takes the place of the policy member; the matching diagnostics report force_z and
    // min_slack.
    value_fields(cls)
        .plain("source_id", &T::source_id)
        .copy("definition", &T::definition)
        .plain("fz_min", &T::fz_min);
  }
  {
    // This type and the next three share bind_geometric, so each must keep members named
    // source_id, definition and policy.
    nb::class_<TightPointAccelerationConstraint> cls(m, "TightPointAccelerationConstraint");
    bind_geometric(cls);
  }
  {
    nb::class_<TightFramePoseAccelerationConstraint> cls(m, "TightFramePoseAccelerationConstraint");
    bind_geometric(cls);
  }
  {
    nb::class_<RelativePoseAccelerationConstraint> cls(m, "RelativePoseAccelerationConstraint");
    bind_geometric(cls);
  }
  {
    nb::class_<TorsoPoseBoundAccelerationConstraint> cls(m, "TorsoPoseBoundAccelerationConstraint");
    bind_geometric(cls);
  }
}

void bind_collision_constraint_policy(nb::module_ &m) {
  using T = CollisionConstraintAccelerationPolicy;
  nb::class_<T> cls(m, "CollisionConstraintAccelerationPolicy");
  cls.def(nb::init<>());
  // outside_policy is a CollisionConstraintOutsidePolicy, not the support-polygon enum with the
  // same value names; all nine fields are bound as plain.
  value_fields(cls)
      .plain("proximity_activation_enabled", &T::proximity_activation_enabled)
      .plain("activation_margin", &T::activation_margin)
      .plain("maximum_approach_rate", &T::maximum_approach_rate)
      .plain("maximum_inward_acceleration", &T::maximum_inward_acceleration)
      .plain("minimum_braking_acceleration", &T::minimum_braking_acceleration)
      .plain("outside_policy", &T::outside_policy)
      .plain("recovery_scale", &T::recovery_scale)
      .plain("minimum_recovery_rate", &T::minimum_recovery_rate)
      .plain("maximum_recovery_rate", &T::maximum_recovery_rate);
}

}  // namespace kivarno::bindings
