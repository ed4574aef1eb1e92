// What one acceleration solve reports: read-only types that Python cannot
// construct.

#include "bindings/acceleration/acceleration_bindings.hpp"
#include "bindings/acceleration/value_fields.hpp"
#include "core_interface/acceleration_diagnostics.hpp"

namespace nb = nanobind;

namespace kivarno::bindings {

// Bound before bind_acceleration_result, whose task, allocation, centroidal, capture-point and ZMP
// diagnostics fields hold these types. No init is bound, so instances reach Python only through a
// result.
void bind_acceleration_diagnostics(nb::module_ &m) {
  {
    using T = AccelerationTaskDiagnostics;
    nb::class_<T> cls(m, "AccelerationTaskDiagnostics");
    // read_only_fields exposes getters only, so a caller can inspect residual or scale but not
    // overwrite them.
    read_only_fields(cls)
        .plain("task_name", &T::task_name)
        .copy("reference_acceleration", &T::reference_acceleration)
        .copy("jacobian_bias", &T::jacobian_bias)
        .copy("achieved_acceleration", &T::achieved_acceleration)
        .copy("residual", &T::residual)
        .plain("scale", &T::scale)
        .plain("effective_mode", &T::effective_mode)
        .plain("used_min_error_fallback", &T::used_min_error_fallback);
  }
  {
    using T = AccelerationAllocationDiagnostics;
    // Held as one value per result rather than a list, matching the single
    // generalized_acceleration_allocation of the solve options.
    nb::class_<T> cls(m, "AccelerationAllocationDiagnostics");
    read_only_fields(cls)
        .plain("applied", &T::applied)
        .copy("physical_metric_diagonal", &T::physical_metric_diagonal)
        .copy("reference_acceleration", &T::reference_acceleration)
        .copy("weighted_physical_residual", &T::weighted_physical_residual)
        .plain("objective_value", &T::objective_value);
  }
  {
    using T = CentroidalMomentumRateDiagnostics;
    nb::class_<T> cls(m, "CentroidalMomentumRateDiagnostics");
    // Carries the same scale, effective_mode and used_min_error_fallback fields as
    // AccelerationTaskDiagnostics, plus target, reference, current, bias and achieved momentum
    // values.
    read_only_fields(cls)
        .plain("source_id", &T::source_id)
        .copy("target_momentum", &T::target_momentum)
        .copy("reference_momentum_rate", &T::reference_momentum_rate)
        .copy("current_momentum", &T::current_momentum)
        .copy("bias_momentum_rate", &T::bias_momentum_rate)
        .copy("achieved_momentum_rate", &T::achieved_momentum_rate)
        .copy("residual", &T::residual)
        .plain("selected_axes", &T::selected_axes)
        .plain("scale", &T::scale)
        .plain("effective_mode", &T::effective_mode)
        .plain("used_min_error_fallback", &T::used_min_error_fallback);
  }
  {
    using T = CapturePointAccelerationDiagnostics;
    nb::class_<T> cls(m, "CapturePointAccelerationDiagnostics");
    // Shares predicted_point_xy, half_plane_slacks, min_slack and postvalidated with the ZMP
    // diagnostics; frozen_omega stands where the ZMP type has force_z.
    read_only_fields(cls)
        .plain("source_id", &T::source_id)
        .copy("predicted_point_xy", &T::predicted_point_xy)
        .copy("half_plane_slacks", &T::half_plane_slacks)
        .plain("min_slack", &T::min_slack)
        .plain("frozen_omega", &T::frozen_omega)
        .plain("postvalidated", &T::postvalidated);
  }
  {
    using T = ZmpAccelerationDiagnostics;
    nb::class_<T> cls(m, "ZmpAccelerationDiagnostics");
    // Same layout as the capture-point diagnostics, except that force_z takes the place of
    // frozen_omega.
    read_only_fields(cls)
        .plain("source_id", &T::source_id)
        .copy("predicted_point_xy", &T::predicted_point_xy)
        .copy("half_plane_slacks", &T::half_plane_slacks)
        .plain("min_slack", &T::min_slack)
        .plain("force_z", &T::force_z)
        .plain("postvalidated", &T::postvalidated);
  }
  {
    using T = AccelerationAnalyticCollisionPairDiagnostics;
    nb::class_<T> cls(m, "AccelerationAnalyticCollisionPairDiagnostics");
    // regime holds an AccelerationCollisionRegime registered by bind_acceleration_enums. The
    // remaining fields are all plain: the pair_index, pair_key, object_a and object_b identifiers,
    // the signed-distance and rate bounds, and flags such as step_certified and
    // braking_witness_required.
    read_only_fields(cls)
        .plain("pair_index", &T::pair_index)
        .plain("pair_key", &T::pair_key)
        .plain("object_a", &T::object_a)
        .plain("object_b", &T::object_b)
        .plain("regime", &T::regime)
        .plain("minimum_distance", &T::minimum_distance)
        .plain("current_signed_distance", &T::current_signed_distance)
        .plain("current_signed_distance_lower_bound", &T::current_signed_distance_lower_bound)
        .plain("current_signed_distance_upper_bound", &T::current_signed_distance_upper_bound)
        .plain("current_rate_lower_bound", &T::current_rate_lower_bound)
        .plain("current_rate_upper_bound", &T::current_rate_upper_bound)
        .plain("endpoint_signed_distance_lower_bound", &T::endpoint_signed_distance_lower_bound)
        .plain("lowest_path_signed_distance_lower_bound",
               &T::lowest_path_signed_distance_lower_bound)
        .plain("state_rate_shaping_active", &T::state_rate_shaping_active)
        .plain("braking_witness_required", &T::braking_witness_required)
        .plain("step_certified", &T::step_certified);
  }
}

}  // namespace kivarno::bindings
