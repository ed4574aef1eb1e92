# Sources of the task classes and the dual-arm helpers.
set(KIVARNO_CORE_TASK_SOURCES
  src/core/tasks/task.cpp
  src/core/tasks/frame_task.cpp
  src/core/tasks/com_task.cpp
  src/core/tasks/centroidal_momentum_task.cpp
  src/core/tasks/posture_task.cpp
  src/core/tasks/joint_task.cpp
  src/core/tasks/multi_joint_task.cpp
  src/core/tasks/manipulability_task.cpp
  src/core/tasks/joint_limit_avoidance_task.cpp
  src/core/tasks/relative_frame_task.cpp
  src/core/tasks/absolute_frame_task.cpp
  src/core/tasks/dual_arm.cpp
)
