// Solver configuration records: the runtime defaults of an interactive solver
// loop and the two small configuration values.

#include "core_interface/solver_runtime_config.hpp"
#include "module/field_accessors.hpp"
#include "module/registration.hpp"

namespace nb = nanobind;

namespace kivarno::bindings {

// Exposes BasicSolverConfig to Python as a record whose three numeric members can be reached by
// name.
void bind_basic_solver_config(nb::module_ &m) {
  using T = BasicSolverConfig;
  nb::class_<T> cls(m, "BasicSolverConfig", "Basic configuration for solver");
  // Only the no-argument constructor is bound, so Python code builds the record first and then
  // sets fields one by one. Every member starts at whatever default BasicSolverConfig itself
  // gives.
  cls.def(nb::init<>());
  // Each chained call pairs a Python attribute name with a member pointer. The string is what
  // Python sees, so renaming it changes the Python API even when the C++ member keeps its name.
  option_fields(cls)
      .number("epsilon", &T::epsilon)
      .number("iteration_limit", &T::iteration_limit)
      .number("regularization", &T::regularization);
}

void bind_joint_configuration(nb::module_ &m) {
  using T = JointConfiguration;
  nb::class_<T> cls(m, "JointConfiguration", "Joint positions container");
  cls.def(nb::init<>());
  // positions goes through the list helper instead of number, and it is the only member in this
  // file registered that way.
  option_fields(cls).list("positions", &T::positions);
}

// Exposes each tuning knob of SolverRuntimeConfig as a separate attribute. No constructor takes
// values, so callers change the defaults after construction.
void bind_solver_runtime_config(nb::module_ &m) {
  using T = SolverRuntimeConfig;
  nb::class_<T> cls(m, "SolverRuntimeConfig",
                    "Bundled runtime defaults for interactive solver loops.");
  cls.def(nb::init<>());
  // Members given a third argument carry a docstring for that attribute, and the rest are
  // registered with only a name and a pointer. On/off switches go through flag and every other
  // value through number.
  option_fields(cls)
      .number("damping", &T::damping)
      .number("position_step_max_steps", &T::position_step_max_steps)
      .flag("adaptive_dt", &T::adaptive_dt)
      .number("adaptive_dt_max_scale", &T::adaptive_dt_max_scale)
      .number("adaptive_dt_reference_distance", &T::adaptive_dt_reference_distance)
      .flag("joint_limit_non_worsening_enabled", &T::joint_limit_non_worsening_enabled,
            "Keep active scalar joint-limit slack from decreasing")
      .number("joint_limit_non_worsening_margin", &T::joint_limit_non_worsening_margin,
              "Distance from a finite scalar limit where non-worsening starts")
      .flag("weighted_advisor_enabled", &T::weighted_advisor_enabled,
            "Enable constrained weighted-advisor diagnostics without changing the prioritized "
            "solver output")
      .flag("weighted_fallback_enabled", &T::weighted_fallback_enabled,
            "Allow a feasible constrained weighted candidate to replace a non-success "
            "prioritized solve")
      .number("advisor_position_weight_scale", &T::advisor_position_weight_scale,
              "Diagnostic advisor-only multiplier for FRAME_POSITION objective weights")
      .number("advisor_orientation_weight_scale", &T::advisor_orientation_weight_scale,
              "Diagnostic advisor-only multiplier for FRAME_ORIENTATION objective weights")
      .flag("enable_advisor_scale_adapt", &T::enable_advisor_scale_adapt,
            "Enable default-off advisor-scale PI adaptation for experiments")
      .number("advisor_scale_adapt_ki", &T::advisor_scale_adapt_ki)
      .number("advisor_scale_adapt_target_ratio", &T::advisor_scale_adapt_target_ratio)
      .number("advisor_scale_min", &T::advisor_scale_min)
      .number("advisor_scale_max", &T::advisor_scale_max)
      .number("advisor_scale_epoch_s", &T::advisor_scale_epoch_s)
      .flag("enable_auto_task_layout", &T::enable_auto_task_layout,
            "Enable opt-in stateful PoseTaskGroup merged/split layout switching at solve "
            "boundaries")
      .number("auto_layout_binding_threshold_high", &T::auto_layout_binding_threshold_high)
      .number("auto_layout_binding_threshold_low", &T::auto_layout_binding_threshold_low)
      .number("auto_layout_cooldown_ticks", &T::auto_layout_cooldown_ticks);
}

}  // namespace kivarno::bindings
