// Test-only module: builds solver results with chosen member values and
// returns them by value, the way the solvers hand results to Python. Python
// cannot construct result types, so this is the tests' only way to read every
// member through the module's properties. Never installed.
//
// Enumeration members are set from plain integers and strings may be given as
// bytes, so that the tests can store values no property would accept.

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <nanobind/eigen/dense.h>
#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include "core_interface/solver_result.hpp"

namespace nb = nanobind;

namespace {

using kivarno::PositionIKResult;
using kivarno::SolverResult;
using kivarno::VelocitySolverResult;

// Converts one Python value to the C++ type M of a result member, choosing the branch at compile
// time; a failed nanobind cast raises out of the factory call as a Python exception.
template <typename M> M convert(nb::handle value) {
  if constexpr (std::is_enum_v<M>) {
    // Enumerations are cast from an int32 with no range check, so a test can pass 99 and store a
    // value that matches no named enumerator.
    return static_cast<M>(nb::cast<std::int32_t>(value));
  } else if constexpr (std::is_same_v<M, std::string>) {
    // bytes are stored as they are, so that tests can store invalid UTF-8
    if (nb::isinstance<nb::bytes>(value)) {
      nb::bytes raw = nb::borrow<nb::bytes>(value);
      // The length comes from size(), not from the first zero byte, so b"a\x00b" becomes a
      // three-character string.
      return std::string(raw.c_str(), raw.size());
    }
    return nb::cast<std::string>(value);
  } else if constexpr (std::is_same_v<M, std::vector<kivarno::TaskSolveMode>>) {
    std::vector<kivarno::TaskSolveMode> modes;
    // Mode lists are read as int32 vectors for the same reason as single enumerations, so each
    // entry may be any int32.
    for (std::int32_t raw : nb::cast<std::vector<std::int32_t>>(value))
      modes.push_back(static_cast<kivarno::TaskSolveMode>(raw));
    return modes;
  } else {
    // All other member types, such as numbers, flags, vectors and Eigen values, use nanobind's
    // ordinary casters.
    return nb::cast<M>(value);
  }
}

// A setter writes one member of a result of type R from one Python value.
template <typename R> using Setter = std::function<void(R &, nb::handle)>;

// C may be a base class of R, which lets members declared on SolverResult be set on the derived
// result types through the same table.
template <typename R, typename C, typename M> Setter<R> setter(M C::*member) {
  return [member](R &result, nb::handle value) { result.*member = convert<M>(value); };
}

// Pairs the member's spelled name with its setter; a keyword argument must match this name
// exactly.
#define FIELD(Class, name) {#name, setter<R>(&Class::name)}

template <typename R> void add_solver_result_fields(std::map<std::string, Setter<R>> &fields) {
  // map::insert keeps any key already present, so a name repeated by a derived level would keep
  // the setter inserted first.
  fields.insert({
      FIELD(SolverResult, solution),
      FIELD(SolverResult, status),
      FIELD(SolverResult, computation_time_ms),
      FIELD(SolverResult, iterations),
      FIELD(SolverResult, final_error),
      FIELD(SolverResult, task_scales),
      FIELD(SolverResult, task_errors),
      FIELD(SolverResult, task_modes_effective),
      FIELD(SolverResult, task_used_fallback),
      FIELD(SolverResult, status_message),
      FIELD(SolverResult, condition_number),
  });
}

template <typename R>
void add_velocity_solver_result_fields(std::map<std::string, Setter<R>> &fields) {
  // Base-class members are added first, so this table covers both the shared and the velocity
  // members.
  add_solver_result_fields(fields);
  fields.insert({
      FIELD(VelocitySolverResult, saturated_joints),
      FIELD(VelocitySolverResult, limits_applied),
      FIELD(VelocitySolverResult, joint_velocities),
      FIELD(VelocitySolverResult, pinocchio_kinematics_time_ms),
      FIELD(VelocitySolverResult, collision_constraint_time_ms),
      FIELD(VelocitySolverResult, task_update_time_ms),
      FIELD(VelocitySolverResult, solver_computation_time_ms),
      FIELD(VelocitySolverResult, constraint_setup_time_ms),
      FIELD(VelocitySolverResult, collision_pairs_considered),
      FIELD(VelocitySolverResult, collision_exact_distance_queries),
      FIELD(VelocitySolverResult, collision_bound_culled_pairs),
      FIELD(VelocitySolverResult, collision_budget_exhausted),
      FIELD(VelocitySolverResult, collision_sphere_culled_pairs),
      FIELD(VelocitySolverResult, weighted_advisory_available),
      FIELD(VelocitySolverResult, weighted_fallback_used),
      FIELD(VelocitySolverResult, weighted_advisory_v_norm),
      FIELD(VelocitySolverResult, weighted_advisory_pos_task_error_norm),
      FIELD(VelocitySolverResult, weighted_advisory_ori_task_error_norm),
      FIELD(VelocitySolverResult, weighted_advisory_condition_number),
      FIELD(VelocitySolverResult, advisor_position_weight_scale_current),
      FIELD(VelocitySolverResult, advisor_scale_adapt_active),
      FIELD(VelocitySolverResult, active_task_layout),
      FIELD(VelocitySolverResult, recovery_stage),
      FIELD(VelocitySolverResult, binding_score),
      FIELD(VelocitySolverResult, preferred_lock_attempted),
      FIELD(VelocitySolverResult, preferred_lock_used),
      FIELD(VelocitySolverResult, preferred_lock_fallback_used),
      FIELD(VelocitySolverResult, preferred_lock_candidate_status),
      FIELD(VelocitySolverResult, preferred_lock_candidate_position_error),
      FIELD(VelocitySolverResult, preferred_lock_candidate_orientation_error),
      FIELD(VelocitySolverResult, preferred_lock_candidate_step_norm),
      FIELD(VelocitySolverResult, preferred_lock_candidate_time_ms),
  });
}

template <typename R> void add_position_ik_result_fields(std::map<std::string, Setter<R>> &fields) {
  // Builds on the velocity table, which already includes the SolverResult members.
  add_velocity_solver_result_fields(fields);
  fields.insert({
      FIELD(PositionIKResult, q_solution),
      FIELD(PositionIKResult, achieved_pose),
      FIELD(PositionIKResult, position_error),
      FIELD(PositionIKResult, orientation_error),
      FIELD(PositionIKResult, iterations_used),
      FIELD(PositionIKResult, position_error_trace),
      FIELD(PositionIKResult, orientation_error_trace),
      FIELD(PositionIKResult, collision_rejection_count),
      FIELD(PositionIKResult, stall_escape_count),
      FIELD(PositionIKResult, position_step_hold_active),
  });
}

#undef FIELD

// Starts from a default-constructed R and applies the keyword arguments in the order given;
// members not named keep their default values.
template <typename R> R build(const std::map<std::string, Setter<R>> &fields, nb::kwargs values) {
  R result;
  for (auto [name, value] : values) {
    const std::string key = nb::cast<std::string>(name);
    auto found = fields.find(key);
    // An unknown name raises KeyError and the partly filled result is dropped, so a misspelled
    // member fails the test instead of being ignored.
    if (found == fields.end()) throw nb::key_error(("no result member " + key).c_str());
    found->second(result, value);
  }
  // The result is returned by value, so Python receives it through the class registered by the
  // package module.
  return result;
}

// Picks the member table for R; any R other than the two named types gets the position IK table.
template <typename R> std::map<std::string, Setter<R>> fields_of() {
  std::map<std::string, Setter<R>> fields;
  if constexpr (std::is_same_v<R, SolverResult>)
    add_solver_result_fields(fields);
  else if constexpr (std::is_same_v<R, VelocitySolverResult>)
    add_velocity_solver_result_fields(fields);
  else
    add_position_ik_result_fields(fields);
  return fields;
}

}  // namespace

// Importing the package module first registers the result classes, without which returning a
// result to Python would fail to convert.
NB_MODULE(_kivarno_test_results, m) {
  // The result classes are registered by the package's module.
  nb::module_::import_("kivarno._kivarno_impl");

  m.def("solver_result", [](nb::kwargs values) {
    // The table is built on the first call and reused by every later call of this function.
    static const auto fields = fields_of<SolverResult>();
    return build(fields, values);
  });
  m.def("velocity_solver_result", [](nb::kwargs values) {
    // Holds the shared members plus the velocity members.
    static const auto fields = fields_of<VelocitySolverResult>();
    return build(fields, values);
  });
  m.def("position_ik_result", [](nb::kwargs values) {
    // Holds every table level: shared, velocity and position IK members.
    static const auto fields = fields_of<PositionIKResult>();
    return build(fields, values);
  });
}
