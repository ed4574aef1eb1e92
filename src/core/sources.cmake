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
  src/core/task_math.cpp
  src/core/task.cpp
  src/core/frame_task.cpp
  src/core/com_task.cpp
  src/core/centroidal_momentum_task.cpp
  src/core/posture_task.cpp
  src/core/joint_task.cpp
  src/core/multi_joint_task.cpp
  src/core/manipulability_task.cpp
  src/core/joint_limit_avoidance_task.cpp
  src/core/relative_frame_task.cpp
  src/core/absolute_frame_task.cpp
  src/core/dual_arm.cpp
)
