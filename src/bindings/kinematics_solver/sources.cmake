set(KIVARNO_KINEMATICS_SOLVER_BINDING_SOURCES
  src/bindings/kinematics_solver/bind_kinematics_solver.cpp
  src/bindings/kinematics_solver/kinematics_solver_helpers.cpp
)
