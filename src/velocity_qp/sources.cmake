set(KIVARNO_VELOCITY_QP_SOURCES
  src/velocity_qp/bind_velocity_qp.cpp
  src/velocity_qp/constrained_weighted_solver.cpp
  src/velocity_qp/damped_pseudo_inverse.cpp
  src/velocity_qp/multi_objective_solver.cpp
  src/velocity_qp/numeric_checks.cpp
  src/velocity_qp/priority_loop.cpp
)
