// Contacts: the contact frame does not accelerate. A point contact holds the
// classical linear acceleration of the frame origin at zero (3 rows), a rigid
// contact also the angular acceleration (6 rows), world axes:
//   J ddq + dJ dq = 0.
// Contact forces are not variables of the solve (kinematic contacts).

#include <stdexcept>
#include <string>

#include <pinocchio/algorithm/frames.hpp>

#include "core/acceleration/acceleration_internal.hpp"
#include "core_interface/robot_model.hpp"

namespace kivarno::acceleration {

void append_contact_rows(FamilyContext &context) {
  const SolveState &state = context.state;
  const pinocchio::Model &model = state.model;
  pinocchio::Data &data = state.data;
  if (context.options.contact_acceleration_constraints.empty()) return;
  Eigen::Matrix<double, 6, Eigen::Dynamic> jacobian(6, model.nv);
  for (const ContactAccelerationConstraint &contact :
       context.options.contact_acceleration_constraints) {
    const std::string what = "contact '" + contact.source_id + "'";
    if (contact.type != ContactType::POINT_CONTACT && contact.type != ContactType::RIGID_CONTACT)
      throw std::invalid_argument(what + ": unknown contact type");
    if (!state.robot.has_frame(contact.frame_name))
      throw std::invalid_argument(what + ": unknown frame '" + contact.frame_name + "'");
    const auto frame =
        static_cast<pinocchio::FrameIndex>(state.robot.get_frame_id(contact.frame_name));
    jacobian.setZero();
    pinocchio::getFrameJacobian(model, data, frame, pinocchio::LOCAL_WORLD_ALIGNED, jacobian);
    const pinocchio::Motion drift = pinocchio::getFrameClassicalAcceleration(
        model, data, frame, pinocchio::LOCAL_WORLD_ALIGNED);
    const int n = contact.type == ContactType::POINT_CONTACT ? 3 : 6;
    for (int r = 0; r < n; ++r) {
      const double bias = r < 3 ? drift.linear()[r] : drift.angular()[r - 3];
      append_row(context.rows, jacobian.row(r), -bias, -bias);
    }
  }
}

}  // namespace kivarno::acceleration
