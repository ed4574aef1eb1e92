# Sources of libkivarno_core, the only place that includes Pinocchio's
# algorithm headers.
set(KIVARNO_CORE_SOURCES
  src/core/robot_model.cpp
  src/core/robot_model_kinematics.cpp
  src/core/robot_model_dynamics.cpp
  src/core/robot_model_configuration.cpp
  src/core/robot_model_joints.cpp
  src/core/robot_model_collision.cpp
  src/core/xacro_expansion.cpp
  src/core/metrics.cpp
)
