#pragma once

#include <string>

#include "core_interface/robot_model.hpp"

namespace kivarno::bindings {

// One-line text form: RobotModel(nq=7, nv=7, floating_base=False, frames=20).
std::string robot_model_repr(const kivarno::RobotModel &model);

}  // namespace kivarno::bindings
