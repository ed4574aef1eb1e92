# Sources of libkivarno_core, the only place that includes Pinocchio's
# algorithm headers.
set(KIVARNO_CORE_SOURCES
  src/core/core_library.cpp
  src/core/metrics.cpp
)
