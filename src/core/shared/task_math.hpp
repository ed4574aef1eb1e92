#pragma once

// Helpers shared by the task implementations of the core library: argument
// checks, orientation errors, row selection and one-variable joints.

#include <optional>
#include <string>
#include <vector>

#include <Eigen/Core>
#include <pinocchio/multibody/model.hpp>
#include <pinocchio/spatial.hpp>

namespace kivarno::task_math {

[[noreturn]] void reject(const std::string &task, const std::string &problem);

// A proper rotation: finite, orthonormal and with determinant +1 to 1e-6.
void require_rotation(const Eigen::Matrix3d &rotation, const std::string &task, const char *what);
// A homogeneous rigid transform: rotation as above, last row (0, 0, 0, 1).
pinocchio::SE3 rigid_transform(const Eigen::Matrix4d &matrix, const std::string &task,
                               const char *what);
void require_finite(const Eigen::Ref<const Eigen::MatrixXd> &values, const std::string &task,
                    const char *what);
void require_size(Eigen::Index size, Eigen::Index expected, const std::string &task,
                  const char *what);

// log3(R_desired R_current^T), the world-axes rotation vector from current to
// desired, and the matrix that maps the current frame's angular velocity to
// minus the rate of that error: Jlog3(R_desired R_current^T).
Eigen::Vector3d orientation_error(const Eigen::Matrix3d &desired, const Eigen::Matrix3d &current);
Eigen::Matrix3d orientation_error_jacobian(const Eigen::Matrix3d &desired,
                                           const Eigen::Matrix3d &current);

// The rotation vector of R that per-axis bounds [lower, upper] on it refer
// to. Within a full turn R has two: log3(R) (angle at most pi) and the one
// the other way round (angle 2 pi - |log3(R)|). The one nearer the bounds'
// centre on the constrained axes is taken, each offset in units of its
// half-width, so it lies within the bounds whenever either does; free axes
// have no say, however far they have turned. The choice depends on R alone,
// not on earlier steps: a configuration gets the same rows whoever asks (a
// rollout, a position search, the acceleration solver). It jumps by a full
// turn only where the two are equally near, so both lie within the bounds
// or neither does; within them that needs an axis almost square to every
// constrained one (the two differ by 2 pi times the axis), as for a tray
// turned near a half turn about its free axis. Unwrapping against the
// previous step instead would follow that turn on towards a full turn,
// where the followed vector's constrained components grow as
// cot(angle / 2): the bounds would squeeze the tray's tilt to nothing
// while R nears the identity, and the rate below would diverge.
// rate maps an angular velocity w that moves R as dR = [w]x R to the rate
// of that vector.
void bounded_rotation_vector(const Eigen::Matrix3d &R, const Eigen::Vector3d &lower,
                             const Eigen::Vector3d &upper, const bool constrained[3],
                             Eigen::Vector3d &vector, Eigen::Matrix3d &rate);

// 1 where the mask entry is nonzero (NaN included), 0 where it is 0.
Eigen::VectorXd selection_from_mask(const Eigen::Ref<const Eigen::VectorXd> &mask);
// Row selection of a pose task, [position; orientation].
Eigen::VectorXd pose_selection(const Eigen::Vector3d &position_mask,
                               const Eigen::Vector3d &orientation_mask);
// Scales every row i of the error and of the Jacobian by scale[i].
void scale_rows(Eigen::VectorXd &error, const Eigen::VectorXd &scale);
void scale_rows(Eigen::MatrixXd &jacobian, const Eigen::VectorXd &scale);

// Error and Jacobian of a six-row pose task [position; orientation] whose
// pose moves with `pose_rate_jacobian` ([linear; angular] rows). A missing
// target leaves its error rows at zero and its Jacobian rows at the plain
// rate; masked rows are zeroed in both.
Eigen::VectorXd masked_pose_error(const std::optional<Eigen::Vector3d> &target_position,
                                  const std::optional<Eigen::Matrix3d> &target_orientation,
                                  const Eigen::Vector3d &current_position,
                                  const Eigen::Matrix3d &current_orientation,
                                  const Eigen::Vector3d &position_mask,
                                  const Eigen::Vector3d &orientation_mask);
Eigen::MatrixXd masked_pose_jacobian(const Eigen::MatrixXd &pose_rate_jacobian,
                                     const std::optional<Eigen::Matrix3d> &target_orientation,
                                     const Eigen::Matrix3d &current_orientation,
                                     const Eigen::Vector3d &position_mask,
                                     const Eigen::Vector3d &orientation_mask);

// Velocity variables of a floating-base root are left out of "all joints".
std::vector<int> non_root_velocity_indices(const pinocchio::Model &model);
// Checks that every index lies in [0, nv) (std::out_of_range) and that none
// repeats (std::invalid_argument).
void require_velocity_indices(const std::vector<int> &indices, const pinocchio::Model &model,
                              const std::string &task);

// A joint with one velocity variable: revolute or prismatic (one
// configuration entry) or continuous (cos, sin; its value is the angle).
struct ScalarJoint {
  int velocity_index = 0;
  int config_index = 0;
  int config_size = 1;
};
// Throws std::out_of_range for an index outside [0, nv) and
// std::invalid_argument for a velocity variable of a joint with several.
ScalarJoint scalar_joint_at(const pinocchio::Model &model, int velocity_index,
                            const std::string &task);
// Throws std::invalid_argument for an unknown name or a joint with several
// velocity variables.
ScalarJoint scalar_joint_named(const pinocchio::Model &model, const std::string &joint_name,
                               const std::string &task);
double joint_value(const ScalarJoint &joint, const Eigen::VectorXd &q);
void set_joint_value(const ScalarJoint &joint, Eigen::VectorXd &q, double value);
// target - value; wrapped to [-pi, pi] for a continuous joint.
double joint_error(const ScalarJoint &joint, double target, double value);

}  // namespace kivarno::task_math
