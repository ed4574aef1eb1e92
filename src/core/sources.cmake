# Sources of libkivarno_core, the only place that includes Pinocchio's
# algorithm headers: a folder per concern.
include(${CMAKE_CURRENT_LIST_DIR}/robot_model/sources.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/tasks/sources.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/kinematics/sources.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/acceleration/sources.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/shared/sources.cmake)
set(KIVARNO_CORE_SOURCES
  ${KIVARNO_CORE_ROBOT_MODEL_SOURCES}
  ${KIVARNO_CORE_TASK_SOURCES}
  ${KIVARNO_CORE_KINEMATICS_SOURCES}
  ${KIVARNO_CORE_ACCELERATION_SOURCES}
  ${KIVARNO_CORE_SHARED_SOURCES}
)
