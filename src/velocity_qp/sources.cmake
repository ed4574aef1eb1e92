set(KIVARNO_VELOCITY_QP_SOURCES
  src/velocity_qp/bind_velocity_qp.cpp
  src/velocity_qp/constrained_weighted_solver.cpp
  src/velocity_qp/damped_pseudo_inverse.cpp
  src/velocity_qp/multi_objective_solver.cpp
  src/velocity_qp/numeric_checks.cpp
  src/velocity_qp/priority_loop.cpp
)

# The solvers are Eigen kernels compiled into the module, which nanobind
# builds for size (-Os): at that level they run about half as fast. Source
# options come after the target's on the command line, so -O3 wins here.
set_source_files_properties(
  src/velocity_qp/constrained_weighted_solver.cpp
  src/velocity_qp/damped_pseudo_inverse.cpp
  src/velocity_qp/multi_objective_solver.cpp
  src/velocity_qp/numeric_checks.cpp
  src/velocity_qp/priority_loop.cpp
  PROPERTIES COMPILE_OPTIONS -O3)
