// Solver results. Python cannot construct them: they enter Python when a
// bound function returns one by value, and every property is read-only.

#include "core_interface/solver_result.hpp"
#include "module/field_accessors.hpp"
#include "module/registration.hpp"

namespace nb = nanobind;

namespace kivarno::bindings {

namespace {

// The diagnostic fields of one result, detached from it.
SolveDiagnostics diagnostics_of(const PositionIKResult &result) {
  // Every property that bind_solve_diagnostics exposes is assigned in this function. The values
  // come from fields bound on SolverResult (condition_number and the task lists), fields bound on
  // VelocitySolverResult (advisor, layout, recovery and preferred-lock), and the two counts bound
  // on PositionIKResult. A field added to SolveDiagnostics needs both a line here and a binding.
  SolveDiagnostics diagnostics;
  diagnostics.collision_rejection_count = result.collision_rejection_count;
  diagnostics.stall_escape_count = result.stall_escape_count;
  diagnostics.condition_number = result.condition_number;
  diagnostics.task_scales = result.task_scales;
  diagnostics.task_used_fallback = result.task_used_fallback;
  diagnostics.task_modes_effective = result.task_modes_effective;
  diagnostics.weighted_advisory_available = result.weighted_advisory_available;
  diagnostics.weighted_fallback_used = result.weighted_fallback_used;
  diagnostics.weighted_advisory_v_norm = result.weighted_advisory_v_norm;
  diagnostics.weighted_advisory_pos_task_error_norm = result.weighted_advisory_pos_task_error_norm;
  diagnostics.weighted_advisory_ori_task_error_norm = result.weighted_advisory_ori_task_error_norm;
  diagnostics.weighted_advisory_condition_number = result.weighted_advisory_condition_number;
  diagnostics.advisor_position_weight_scale_current = result.advisor_position_weight_scale_current;
  diagnostics.advisor_scale_adapt_active = result.advisor_scale_adapt_active;
  diagnostics.active_task_layout = result.active_task_layout;
  diagnostics.recovery_stage = result.recovery_stage;
  diagnostics.binding_score = result.binding_score;
  diagnostics.preferred_lock_attempted = result.preferred_lock_attempted;
  diagnostics.preferred_lock_used = result.preferred_lock_used;
  diagnostics.preferred_lock_fallback_used = result.preferred_lock_fallback_used;
  diagnostics.preferred_lock_candidate_status = result.preferred_lock_candidate_status;
  diagnostics.preferred_lock_candidate_position_error =
      result.preferred_lock_candidate_position_error;
  diagnostics.preferred_lock_candidate_orientation_error =
      result.preferred_lock_candidate_orientation_error;
  diagnostics.preferred_lock_candidate_step_norm = result.preferred_lock_candidate_step_norm;
  diagnostics.preferred_lock_candidate_time_ms = result.preferred_lock_candidate_time_ms;
  // Interventions are what changed the motion: rejected or escaped steps and
  // the preferred lock; advisories and attempts alone are not.
  diagnostics.any_intervention = result.collision_rejection_count > 0 ||
                                 result.stall_escape_count > 0 || result.preferred_lock_used ||
                                 result.preferred_lock_fallback_used;
  // Example: both counts are 0 and preferred_lock_attempted is true, while preferred_lock_used and
  // preferred_lock_fallback_used are false. Then any_intervention is false. A single collision
  // rejection would make it true.
  return diagnostics;
}

}  // namespace

// This is the root of the result hierarchy. nanobind needs a base class registered before another
// nb::class_ names it as a base, so bind_module binds this first, then VelocitySolverResult, then
// PositionIKResult.
void bind_solver_result(nb::module_ &m) {
  using T = SolverResult;
  nb::class_<T> cls(m, "SolverResult", "Result from IK solve step");
  result_fields(cls)
      .list("solution", &T::solution)
      .enumeration("status", &T::status)
      .number("computation_time_ms", &T::computation_time_ms)
      .number("iterations", &T::iterations)
      .number("final_error", &T::final_error)
      .list("task_scales", &T::task_scales)
      .list("task_errors", &T::task_errors)
      .list("task_modes_effective", &T::task_modes_effective)
      .list("task_used_fallback", &T::task_used_fallback)
      .text("status_message", &T::status_message)
      .number("condition_number", &T::condition_number);
}

void bind_velocity_solver_result(nb::module_ &m) {
  using T = VelocitySolverResult;
  // With SolverResult named as the base, Python's isinstance accepts this type as a SolverResult.
  // The base's properties are inherited, so they are not bound again here.
  nb::class_<T, SolverResult> cls(m, "VelocitySolverResult",
                                  "Extended result for velocity-level solving");
  // The advisor, layout, recovery, binding-score and preferred-lock properties here reappear on
  // SolveDiagnostics under the same names. diagnostics_of fills them from these fields.
  result_fields(cls)
      .list("saturated_joints", &T::saturated_joints)
      .flag("limits_applied", &T::limits_applied)
      .array_copy("joint_velocities", &T::joint_velocities)
      .number("pinocchio_kinematics_time_ms", &T::pinocchio_kinematics_time_ms,
              "Time spent in Pinocchio forward kinematics (ms)")
      .number("collision_constraint_time_ms", &T::collision_constraint_time_ms,
              "Time spent evaluating collision distances/constraints (ms)")
      .number("task_update_time_ms", &T::task_update_time_ms,
              "Time spent updating tasks (Jacobian computation) (ms)")
      .number("solver_computation_time_ms", &T::solver_computation_time_ms,
              "Time spent in core solver computation (ms)")
      .number("constraint_setup_time_ms", &T::constraint_setup_time_ms,
              "Time spent setting up constraint matrices (ms)")
      .number("collision_pairs_considered", &T::collision_pairs_considered,
              "Number of collision pairs considered this solve")
      .number("collision_exact_distance_queries", &T::collision_exact_distance_queries,
              "Number of exact collision distance queries this solve")
      .number("collision_bound_culled_pairs", &T::collision_bound_culled_pairs,
              "Number of pairs culled by conservative bounds this solve")
      .flag("collision_budget_exhausted", &T::collision_budget_exhausted,
            "Whether the collision refinement budget was exhausted")
      .number("collision_sphere_culled_pairs", &T::collision_sphere_culled_pairs,
              "Number of collision pairs culled by sphere broadphase")
      .flag("weighted_advisory_available", &T::weighted_advisory_available,
            "Whether constrained weighted-advisor diagnostics are available")
      .flag("weighted_fallback_used", &T::weighted_fallback_used,
            "Whether the constrained weighted fallback replaced the prioritized solver output")
      .number("weighted_advisory_v_norm", &T::weighted_advisory_v_norm,
              "Norm of the constrained weighted-advisor velocity")
      .number("weighted_advisory_pos_task_error_norm", &T::weighted_advisory_pos_task_error_norm,
              "Position residual norm from the read-only weighted advisor")
      .number("weighted_advisory_ori_task_error_norm", &T::weighted_advisory_ori_task_error_norm,
              "Orientation residual norm from the read-only weighted advisor")
      .number("weighted_advisory_condition_number", &T::weighted_advisory_condition_number,
              "Condition number from the read-only weighted advisor")
      .number("advisor_position_weight_scale_current", &T::advisor_position_weight_scale_current,
              "Current advisor position-weight scale")
      .flag("advisor_scale_adapt_active", &T::advisor_scale_adapt_active,
            "Whether advisor-scale PI updated this solve")
      .enumeration("active_task_layout", &T::active_task_layout,
                   "Active TaskLayout selected by the optional auto-switcher")
      .enumeration("recovery_stage", &T::recovery_stage,
                   "Recovery stage that supplied the accepted velocity")
      .number("binding_score", &T::binding_score,
              "Binding score used by the optional auto-switcher")
      .flag("preferred_lock_attempted", &T::preferred_lock_attempted)
      .flag("preferred_lock_used", &T::preferred_lock_used)
      .flag("preferred_lock_fallback_used", &T::preferred_lock_fallback_used)
      .enumeration("preferred_lock_candidate_status", &T::preferred_lock_candidate_status)
      .number("preferred_lock_candidate_position_error",
              &T::preferred_lock_candidate_position_error)
      .number("preferred_lock_candidate_orientation_error",
              &T::preferred_lock_candidate_orientation_error)
      .number("preferred_lock_candidate_step_norm", &T::preferred_lock_candidate_step_norm)
      .number("preferred_lock_candidate_time_ms", &T::preferred_lock_candidate_time_ms);
}

// Unlike the result classes, this class has no base. It is a flat record built by value in
// diagnostics_of, so it holds no link back to the result it was copied from.
void bind_solve_diagnostics(nb::module_ &m) {
  using T = SolveDiagnostics;
  nb::class_<T> cls(m, "SolveDiagnostics",
                    "Bundled diagnostics copied from a single PositionIKResult.");
  // any_intervention is the only property here with no counterpart on PositionIKResult or its
  // bases; diagnostics_of derives it from the counts and the preferred-lock flags.
  result_fields(cls)
      .number("collision_rejection_count", &T::collision_rejection_count)
      .number("stall_escape_count", &T::stall_escape_count)
      .number("condition_number", &T::condition_number)
      .list("task_scales", &T::task_scales)
      .list("task_used_fallback", &T::task_used_fallback)
      .list("task_modes_effective", &T::task_modes_effective)
      .flag("any_intervention", &T::any_intervention)
      .flag("weighted_advisory_available", &T::weighted_advisory_available)
      .flag("weighted_fallback_used", &T::weighted_fallback_used)
      .number("weighted_advisory_v_norm", &T::weighted_advisory_v_norm)
      .number("weighted_advisory_pos_task_error_norm", &T::weighted_advisory_pos_task_error_norm)
      .number("weighted_advisory_ori_task_error_norm", &T::weighted_advisory_ori_task_error_norm)
      .number("weighted_advisory_condition_number", &T::weighted_advisory_condition_number)
      .number("advisor_position_weight_scale_current", &T::advisor_position_weight_scale_current)
      .flag("advisor_scale_adapt_active", &T::advisor_scale_adapt_active)
      .enumeration("active_task_layout", &T::active_task_layout)
      .enumeration("recovery_stage", &T::recovery_stage)
      .number("binding_score", &T::binding_score)
      .flag("preferred_lock_attempted", &T::preferred_lock_attempted)
      .flag("preferred_lock_used", &T::preferred_lock_used)
      .flag("preferred_lock_fallback_used", &T::preferred_lock_fallback_used)
      .enumeration("preferred_lock_candidate_status", &T::preferred_lock_candidate_status)
      .number("preferred_lock_candidate_position_error",
              &T::preferred_lock_candidate_position_error)
      .number("preferred_lock_candidate_orientation_error",
              &T::preferred_lock_candidate_orientation_error)
      .number("preferred_lock_candidate_step_norm", &T::preferred_lock_candidate_step_norm)
      .number("preferred_lock_candidate_time_ms", &T::preferred_lock_candidate_time_ms);
}

// This is the deepest class in the hierarchy. It inherits every property of VelocitySolverResult
// and SolverResult, and adds only the position-level fields and the diagnostics bundle.
void bind_position_ik_result(nb::module_ &m) {
  using T = PositionIKResult;
  nb::class_<T, VelocitySolverResult> cls(m, "PositionIKResult",
                                          "Result from position-level IK solving");
  // collision_rejection_count and stall_escape_count are bound here and are also copied into
  // diagnostics, so Python can read the same counts in both places.
  result_fields(cls)
      .vector_view("q_solution", &T::q_solution)
      .array_copy("achieved_pose", &T::achieved_pose)
      .number("position_error", &T::position_error)
      .number("orientation_error", &T::orientation_error)
      .number("iterations_used", &T::iterations_used)
      .list("position_error_trace", &T::position_error_trace)
      .list("orientation_error_trace", &T::orientation_error_trace)
      .number("collision_rejection_count", &T::collision_rejection_count)
      .number("stall_escape_count", &T::stall_escape_count)
      .flag("position_step_hold_active", &T::position_step_hold_active);
  // diagnostics_of acts as the getter and receives the result as self. Each read builds and
  // returns a new SolveDiagnostics, so two reads give equal values but distinct Python objects. A
  // caller can also keep the diagnostics after dropping the result.
  cls.def_prop_ro("diagnostics", &diagnostics_of);
}

}  // namespace kivarno::bindings
