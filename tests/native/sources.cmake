# Test-only module that builds solver results for the tests (Python cannot
# construct them). Written next to the tests, never installed. The result
# structs need only Eigen, built with the same flags as the module.
nanobind_add_module(_kivarno_test_results NB_STATIC tests/native/result_factory.cpp)
target_include_directories(_kivarno_test_results PRIVATE ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(_kivarno_test_results PRIVATE Eigen3::Eigen)
target_compile_options(_kivarno_test_results PRIVATE ${KIVARNO_WARNINGS})
set_target_properties(_kivarno_test_results PROPERTIES
  LIBRARY_OUTPUT_DIRECTORY "${PROJECT_SOURCE_DIR}/tests/native")
