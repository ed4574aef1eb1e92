set(KIVARNO_KINEMATICS_SOLVER_BINDING_SOURCES
  src/bindings/kinematics_solver/balance_conversions.cpp
  src/bindings/kinematics_solver/bind_kinematics_solver.cpp
  src/bindings/kinematics_solver/collision_debug_info_binding.cpp
  src/bindings/kinematics_solver/kinematics_solver_helpers.cpp
)
