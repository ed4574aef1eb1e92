# Sources of what both solvers share: the prioritised QP engine, coal distance queries, support regions, the velocity step and task maths.
set(KIVARNO_CORE_SHARED_SOURCES
  src/core/shared/priority_qp.cpp
  src/core/shared/priority_rows.cpp
  src/core/shared/priority_level_rows.cpp
  src/core/shared/priority_statement.cpp
  src/core/shared/priority_accept.cpp
  src/core/shared/priority_level.cpp
  src/core/shared/priority_level_factors.cpp
  src/core/shared/priority_level_basis.cpp
  src/core/shared/gram_spectrum.cpp
  src/core/shared/unit_qp.cpp
  src/core/shared/support_region.cpp
  src/core/shared/collision_queries.cpp
  src/core/shared/task_math.cpp
)
