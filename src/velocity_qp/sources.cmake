# The two velocity QP solvers and their numeric helpers are Eigen kernels that
# the kinematics solver calls as well as the module's entry functions: they are
# compiled once, into libkivarno_core (built at -O3), and the module keeps only
# the thin Python entry functions.
set(KIVARNO_VELOCITY_QP_SOLVER_SOURCES
  src/velocity_qp/constrained_weighted_solver.cpp
  src/velocity_qp/damped_pseudo_inverse.cpp
  src/velocity_qp/multi_objective_solver.cpp
  src/velocity_qp/numeric_checks.cpp
  src/velocity_qp/priority_loop.cpp
)
set(KIVARNO_VELOCITY_QP_SOURCES
  src/velocity_qp/bind_velocity_qp.cpp
)
