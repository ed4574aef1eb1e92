/*
 * Builds the Python repr text of a RobotModel from its two dimensions, its base type and its frame
 * count.
 */
#include "bindings/robot_model/robot_model_repr.hpp"
#include "module/registration.hpp"

namespace kivarno::bindings {

std::string robot_model_repr(const kivarno::RobotModel &model) {
  // Spells the flag with Python's True/False.
  return "RobotModel(nq=" + std::to_string(model.nq()) + ", nv=" + std::to_string(model.nv()) +
         ", floating_base=" + (model.is_floating_base() ? "True" : "False") +
         ", frames=" + std::to_string(model.get_frame_names().size()) + ")";
}

}  // namespace kivarno::bindings
