// The per-call inputs of the acceleration solver: the solve options, the
// velocity-collision lift options and a task's reference motion.

#include "bindings/acceleration/acceleration_bindings.hpp"
#include "bindings/acceleration/value_fields.hpp"
#include "core_interface/acceleration_options.hpp"

namespace nb = nanobind;

namespace kivarno::bindings {

// AccelerationSolveOptions holds lists and values of the constraint, allocation and effort types,
// which are all registered before this runs.
void bind_acceleration_solve_options(nb::module_ &m) {
  {
    using T = AccelerationSolveOptions;
    // Only a default constructor is bound, so a caller starts from default options and sets just
    // the fields it needs. The solver methods use the same default-constructed value when options
    // is omitted.
    nb::class_<T> cls(m, "AccelerationSolveOptions");
    cls.def(nb::init<>());
    // The records fields are the constraint lists described in struct_list.hpp. Reading one
    // returns views of the stored elements, and assigning a new list replaces the storage only
    // after every item has converted.
    value_fields(cls)
        .copy("acceleration_limits_override", &T::acceleration_limits_override)
        .plain("apply_velocity_limits", &T::apply_velocity_limits)
        .plain("apply_position_limits", &T::apply_position_limits)
        .plain("allow_state_box_task_fallback", &T::allow_state_box_task_fallback,
               "Allow an explicit MIN_ERROR fallback when the compatible state box requires "
               "nonzero braking acceleration.")
        .plain("collect_task_diagnostics", &T::collect_task_diagnostics,
               "Retain rich per-task acceleration diagnostics. Disable in latency-sensitive "
               "loops that only require scales and errors.")
        .copy("generalized_acceleration_allocation", &T::generalized_acceleration_allocation)
        .copy("effort_constraints", &T::effort_constraints)
        .records("affine_constraints", &T::affine_constraints)
        .records("frozen_next_velocity_constraints", &T::frozen_next_velocity_constraints)
        .records("task_acceleration_bounds", &T::task_acceleration_bounds)
        .records("centroidal_momentum_rate_objectives", &T::centroidal_momentum_rate_objectives)
        .records("centroidal_momentum_rate_bounds", &T::centroidal_momentum_rate_bounds)
        .records("contact_acceleration_constraints", &T::contact_acceleration_constraints)
        .records("tight_point_constraints", &T::tight_point_constraints)
        .records("tight_frame_pose_constraints", &T::tight_frame_pose_constraints)
        .records("relative_pose_constraints", &T::relative_pose_constraints)
        .records("torso_pose_bound_constraints", &T::torso_pose_bound_constraints)
        .records("com_support_polygon_constraints", &T::com_support_polygon_constraints)
        .records("capture_point_constraints", &T::capture_point_constraints)
        .records("zmp_constraints", &T::zmp_constraints)
        .plain("zero_acceleration_joint_indices", &T::zero_acceleration_joint_indices)
        .plain("zero_next_velocity_joint_indices", &T::zero_next_velocity_joint_indices)
        .plain("fixed_current_position_joint_indices", &T::fixed_current_position_joint_indices);
  }
  {
    using T = VelocityCollisionLiftOptions;
    // validation_substeps is the only exposed field. The solver takes this type as lift_options in
    // solve_with_velocity_collision, defaulting to a default-constructed value.
    nb::class_<T> cls(m, "VelocityCollisionLiftOptions");
    cls.def(nb::init<>());
    value_fields(cls).plain("validation_substeps", &T::validation_substeps);
  }
}

// Handed to AccelerationSolver.set_task_reference together with a task name, and registered before
// the solver class like the other argument types.
void bind_acceleration_task_reference(nb::module_ &m) {
  using T = AccelerationTaskReference;
  nb::class_<T> cls(m, "AccelerationTaskReference");
  cls.def(nb::init<>());
  // desired_velocity and desired_acceleration are bound with copy, while the two gains are plain
  // fields.
  value_fields(cls)
      .copy("desired_velocity", &T::desired_velocity)
      .copy("desired_acceleration", &T::desired_acceleration)
      .plain("proportional_gain", &T::proportional_gain)
      .plain("derivative_gain", &T::derivative_gain);
}

}  // namespace kivarno::bindings
