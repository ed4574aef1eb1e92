set(KIVARNO_ROBOT_MODEL_BINDING_SOURCES
  src/bindings/robot_model/bind_robot_model.cpp
  src/bindings/robot_model/se3_binding.cpp
  src/bindings/robot_model/rotation_helpers_binding.cpp
  src/bindings/robot_model/robot_model_binding.cpp
  src/bindings/robot_model/bind_metrics.cpp
)
