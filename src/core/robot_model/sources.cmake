# Sources of the robot model: loading, kinematics, dynamics, configuration space, collision geometry and metrics.
set(KIVARNO_CORE_ROBOT_MODEL_SOURCES
  src/core/robot_model/robot_model.cpp
  src/core/robot_model/robot_model_kinematics.cpp
  src/core/robot_model/robot_model_dynamics.cpp
  src/core/robot_model/robot_model_configuration.cpp
  src/core/robot_model/robot_model_joints.cpp
  src/core/robot_model/robot_model_collision.cpp
  src/core/robot_model/xacro_expansion.cpp
  src/core/robot_model/metrics.cpp
)
