# Sources of the kinematics solver.
set(KIVARNO_CORE_KINEMATICS_SOURCES
  src/core/kinematics/kinematics_solver.cpp
  src/core/kinematics/kinematics_solver_velocity.cpp
  src/core/kinematics/kinematics_solver_weighted.cpp
  src/core/kinematics/joint_limits.cpp
  src/core/kinematics/kinematics_solver_runtime.cpp
  src/core/kinematics/kinematics_solver_position.cpp
  src/core/kinematics/kinematics_solver_position_shared.cpp
  src/core/kinematics/kinematics_solver_position_step.cpp
  src/core/kinematics/kinematics_solver_collision.cpp
  src/core/kinematics/collision_avoidance.cpp
  src/core/kinematics/balance_constraints.cpp
  src/core/kinematics/kinematics_solver_constraints.cpp
  src/core/kinematics/kinematics_solver_recovery.cpp
  src/core/kinematics/kinematics_solver_elastic_band.cpp
)
