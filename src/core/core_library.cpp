// Placeholder translation unit of libkivarno_core until the robot model lands.
#include <pinocchio/multibody/model.hpp>

namespace kivarno {

int core_library_model_nq_of_empty_model() { return pinocchio::Model().nq; }

}  // namespace kivarno
