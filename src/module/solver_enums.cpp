/*
 * Registers the solver's four enumerations with the Python module, so that status codes, collision
 * presets, task layouts and recovery stages can be compared and passed by name from Python.
 */
#include "core_interface/solver_enums.hpp"
#include "module/registration.hpp"

namespace nb = nanobind;

namespace kivarno::bindings {

void bind_solver_enums(nb::module_ &m) {
  // No export_values follows, so SolverStatus members are reachable only through the class, as in
  // SolverStatus.SUCCESS. The same holds for CollisionTuningMode below.
  nb::enum_<SolverStatus>(m, "SolverStatus", "Status codes for kivarno baseline")
      .value("SUCCESS", SolverStatus::SUCCESS)
      .value("INVALID_INPUT", SolverStatus::INVALID_INPUT)
      .value("NUMERICAL_ERROR", SolverStatus::NUMERICAL_ERROR)
      .value("SHAPE_MISMATCH", SolverStatus::SHAPE_MISMATCH)
      .value("EMPTY_PROBLEM", SolverStatus::EMPTY_PROBLEM)
      .value("CONSTRAINT_BOUNDS_MISMATCH", SolverStatus::CONSTRAINT_BOUNDS_MISMATCH)
      .value("NON_FINITE_INPUT", SolverStatus::NON_FINITE_INPUT)
      .value("INFEASIBLE", SolverStatus::INFEASIBLE)
      .value("NO_PROGRESS", SolverStatus::NO_PROGRESS)
      .value("COLLISION_VIOLATED", SolverStatus::COLLISION_VIOLATED);

  nb::enum_<CollisionTuningMode>(m, "CollisionTuningMode",
                                 "High-level collision tuning presets for speed/accuracy tradeoffs")
      .value("PRECISE", CollisionTuningMode::PRECISE)
      .value("BALANCED", CollisionTuningMode::BALANCED)
      .value("SPEED", CollisionTuningMode::SPEED);

  // export_values also copies SPLIT and MERGED into the module namespace, so these names share
  // that namespace with every other module-level attribute.
  nb::enum_<TaskLayout>(m, "TaskLayout")
      .value("SPLIT", TaskLayout::SPLIT)
      .value("MERGED", TaskLayout::MERGED)
      .export_values();

  // Its members are exported at module level as well, alongside the TaskLayout ones.
  nb::enum_<SolverRecoveryStage>(m, "SolverRecoveryStage")
      .value("PRIORITIZED", SolverRecoveryStage::PRIORITIZED)
      .value("WEIGHTED_FALLBACK", SolverRecoveryStage::WEIGHTED_FALLBACK)
      .export_values();
}

}  // namespace kivarno::bindings
