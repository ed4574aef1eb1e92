set(KIVARNO_VELOCITY_QP_SOURCES
  src/velocity_qp/bind_velocity_qp.cpp
)
