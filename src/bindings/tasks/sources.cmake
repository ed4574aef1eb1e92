set(KIVARNO_TASK_BINDING_SOURCES
  src/bindings/tasks/bind_tasks.cpp
)
