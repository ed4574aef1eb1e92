# Sources of the acceleration solver and its constraint families.
set(KIVARNO_CORE_ACCELERATION_SOURCES
  src/core/acceleration/acceleration_solver.cpp
  src/core/acceleration/acceleration_task_rows.cpp
  src/core/acceleration/acceleration_torques.cpp
  src/core/acceleration/first_level_condition.cpp
  src/core/acceleration/acceleration_joint_box.cpp
  src/core/acceleration/acceleration_cascade.cpp
  src/core/acceleration/acceleration_affine_rows.cpp
  src/core/acceleration/acceleration_task_bounds.cpp
  src/core/acceleration/acceleration_contact_rows.cpp
  src/core/acceleration/acceleration_barrier.cpp
  src/core/acceleration/acceleration_pose_constraints.cpp
  src/core/acceleration/acceleration_balance.cpp
  src/core/acceleration/acceleration_effort_rows.cpp
  src/core/acceleration/acceleration_row_names.cpp
  src/core/acceleration/acceleration_collision.cpp
)
