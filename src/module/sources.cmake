set(KIVARNO_MODULE_SOURCES
  src/module/module.cpp
  src/module/solver_enums.cpp
)
