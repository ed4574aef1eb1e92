# Test-only module that builds solver results for the tests (Python cannot
# construct them). Written next to the tests, never installed. The result
# structs need only Eigen, built with the same flags as the module.
nanobind_add_module(_kivarno_test_results NB_STATIC tests/native/result_factory.cpp)
target_include_directories(_kivarno_test_results PRIVATE ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(_kivarno_test_results PRIVATE Eigen3::Eigen)
target_compile_options(_kivarno_test_results PRIVATE ${KIVARNO_WARNINGS})
set_target_properties(_kivarno_test_results PROPERTIES
  LIBRARY_OUTPUT_DIRECTORY "${PROJECT_SOURCE_DIR}/tests/native")

# Test-only module for the task classes (revision counter, pose task groups,
# natively owned tasks). Written next to the tests, never installed.
nanobind_add_module(_kivarno_test_tasks NB_STATIC tests/native/task_hooks.cpp)
target_link_libraries(_kivarno_test_tasks PRIVATE kivarno_core)
target_compile_options(_kivarno_test_tasks PRIVATE ${KIVARNO_WARNINGS})
set_target_properties(_kivarno_test_tasks PROPERTIES
  LIBRARY_OUTPUT_DIRECTORY "${PROJECT_SOURCE_DIR}/tests/native")

# Test-only module for the kinematics solver's collision rows (the core entry
# build_collision_rows). Written next to the tests, never installed.
nanobind_add_module(_kivarno_test_collision NB_STATIC tests/native/collision_hooks.cpp)
target_link_libraries(_kivarno_test_collision PRIVATE kivarno_core)
target_compile_options(_kivarno_test_collision PRIVATE ${KIVARNO_WARNINGS})
set_target_properties(_kivarno_test_collision PROPERTIES
  LIBRARY_OUTPUT_DIRECTORY "${PROJECT_SOURCE_DIR}/tests/native")

# Test-only module for the prioritised QP engine (allocations of repeated
# solves). Written next to the tests, never installed.
nanobind_add_module(_kivarno_test_engine NB_STATIC tests/native/engine_hooks.cpp)
target_link_libraries(_kivarno_test_engine PRIVATE kivarno_core ${CMAKE_DL_LIBS})
target_compile_options(_kivarno_test_engine PRIVATE ${KIVARNO_WARNINGS})
set_target_properties(_kivarno_test_engine PROPERTIES
  LIBRARY_OUTPUT_DIRECTORY "${PROJECT_SOURCE_DIR}/tests/native")
