// The result of an acceleration solve (a SolverResult in C++ and in Python)
// and the solver's capability flags. Read-only; Python cannot construct them.

#include "bindings/acceleration/acceleration_bindings.hpp"
#include "bindings/acceleration/value_fields.hpp"
#include "core_interface/acceleration_result.hpp"

namespace nb = nanobind;

namespace kivarno::bindings {

// Runs after bind_acceleration_diagnostics, because the result's diagnostics fields hold those
// types.
void bind_acceleration_result(nb::module_ &m) {
  {
    using T = AccelerationSolverResult;
    // Naming SolverResult as the base makes nanobind expose AccelerationSolverResult as a Python
    // subclass. Fields bound on the base stay reachable, and an instance is accepted wherever a
    // SolverResult is. nanobind refuses to create the class unless SolverResult is already
    // registered.
    nb::class_<T, SolverResult> cls(m, "AccelerationSolverResult");
    // As with the diagnostics, no field here has a setter. The records fields follow
    // struct_list.hpp: each item read from task_diagnostics or the other lists is a view that
    // keeps the result object alive. Reading a list twice gives views of the same stored elements.
    // Timing is reported in three parts, preprocessing, backend and postprocessing milliseconds,
    // and the collision_validation_*, collision_lift_* and native_collision_* counters are
    // reported as separate groups.
    read_only_fields(cls)
        .plain("preprocessing_time_ms", &T::preprocessing_time_ms)
        .plain("backend_computation_time_ms", &T::backend_computation_time_ms)
        .plain("postprocessing_time_ms", &T::postprocessing_time_ms)
        .copy("joint_accelerations", &T::joint_accelerations)
        .copy("joint_velocities_next", &T::joint_velocities_next)
        .copy("q_solution", &T::q_solution)
        .plain("acceleration_limits_applied", &T::acceleration_limits_applied)
        .plain("state_box_task_fallback_applied", &T::state_box_task_fallback_applied)
        .plain("saturated_acceleration_indices", &T::saturated_acceleration_indices)
        .plain("saturated_velocity_indices", &T::saturated_velocity_indices)
        .plain("saturated_position_indices", &T::saturated_position_indices)
        .copy("predicted_torques", &T::predicted_torques)
        .plain("effort_limits_applied", &T::effort_limits_applied)
        .plain("saturated_effort_indices", &T::saturated_effort_indices)
        .records("task_diagnostics", &T::task_diagnostics)
        .copy("allocation_diagnostics", &T::allocation_diagnostics)
        .records("centroidal_momentum_rate_diagnostics", &T::centroidal_momentum_rate_diagnostics)
        .records("capture_point_diagnostics", &T::capture_point_diagnostics)
        .records("zmp_diagnostics", &T::zmp_diagnostics)
        .plain("velocity_collision_lift_applied", &T::velocity_collision_lift_applied)
        .plain("collision_endpoint_validated", &T::collision_endpoint_validated)
        .plain("collision_step_certified", &T::collision_step_certified)
        .plain("collision_validation_samples", &T::collision_validation_samples)
        .plain("collision_validation_allowed_pairs", &T::collision_validation_allowed_pairs)
        .plain("collision_validation_pairs_checked", &T::collision_validation_pairs_checked)
        .plain("collision_validation_exact_queries", &T::collision_validation_exact_queries)
        .plain("collision_validation_initial_exact_queries",
               &T::collision_validation_initial_exact_queries)
        .plain("collision_validation_sample_exact_queries",
               &T::collision_validation_sample_exact_queries)
        .plain("collision_validation_conservative_checks",
               &T::collision_validation_conservative_checks)
        .plain("collision_validation_conservative_certified_pairs",
               &T::collision_validation_conservative_certified_pairs)
        .plain("collision_validation_kinematics_updates",
               &T::collision_validation_kinematics_updates)
        .plain("collision_validation_geometry_updates", &T::collision_validation_geometry_updates)
        .plain("collision_validation_initial_certificate_reused",
               &T::collision_validation_initial_certificate_reused)
        .plain("collision_lift_pairs_considered", &T::collision_lift_pairs_considered)
        .plain("collision_lift_row_pairs", &T::collision_lift_row_pairs)
        .plain("collision_lift_row_exact_queries", &T::collision_lift_row_exact_queries)
        .plain("native_collision_constraint_applied", &T::native_collision_constraint_applied)
        .records("native_collision_diagnostics", &T::native_collision_diagnostics)
        .plain("native_collision_pair_evaluations", &T::native_collision_pair_evaluations)
        .plain("native_collision_path_visited_nodes", &T::native_collision_path_visited_nodes)
        .plain("native_collision_certified_intervals", &T::native_collision_certified_intervals);
  }
  {
    using T = AccelerationSolverCapabilities;
    // Registered before the solver class, which binds capabilities as a static method that can be
    // called without a robot. Like the result, it has no init and is read-only.
    nb::class_<T> cls(m, "AccelerationSolverCapabilities");
    // Several flags come in fixed-base and floating-base variants, such as the centroidal momentum
    // rate ones, so a caller must read the flag that matches its robot's base kind. Many
    // constraint flags share names with the constraint lists of AccelerationSolveOptions, for
    // example supports_tight_point_constraints and tight_point_constraints.
    read_only_fields(cls)
        .plain("supports_fixed_base_scalar_joints", &T::supports_fixed_base_scalar_joints)
        .plain("supports_floating_base", &T::supports_floating_base)
        .plain("supports_scale_elastic", &T::supports_scale_elastic)
        .plain("supports_collision_constraints", &T::supports_collision_constraints)
        .plain("supports_analytic_sphere_collision_constraints",
               &T::supports_analytic_sphere_collision_constraints)
        .plain("supports_effort_constraints", &T::supports_effort_constraints)
        .plain("supports_fixed_base_contact_kinematics", &T::supports_fixed_base_contact_kinematics)
        .plain("supports_tight_point_constraints", &T::supports_tight_point_constraints)
        .plain("supports_tight_frame_pose_constraints", &T::supports_tight_frame_pose_constraints)
        .plain("supports_relative_pose_constraints", &T::supports_relative_pose_constraints)
        .plain("supports_torso_pose_bound_constraints", &T::supports_torso_pose_bound_constraints)
        .plain("supports_com_support_polygon_constraints",
               &T::supports_com_support_polygon_constraints)
        .plain("supports_fixed_base_capture_point_constraints",
               &T::supports_fixed_base_capture_point_constraints)
        .plain("supports_fixed_base_zmp_constraints", &T::supports_fixed_base_zmp_constraints)
        .plain("supports_fixed_base_centroidal_momentum_rate_objective",
               &T::supports_fixed_base_centroidal_momentum_rate_objective)
        .plain("supports_fixed_base_centroidal_momentum_rate_bounds",
               &T::supports_fixed_base_centroidal_momentum_rate_bounds)
        .plain("supports_floating_base_centroidal_momentum_rate",
               &T::supports_floating_base_centroidal_momentum_rate)
        .plain("supports_velocity_collision_lift", &T::supports_velocity_collision_lift)
        .plain("supports_dynamic_contact", &T::supports_dynamic_contact)
        .plain("supports_dynamic_balance", &T::supports_dynamic_balance);
  }
}

}  // namespace kivarno::bindings
