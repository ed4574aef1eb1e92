set(KIVARNO_ACCELERATION_BINDING_SOURCES
  src/bindings/acceleration/bind_acceleration_solver.cpp
)
