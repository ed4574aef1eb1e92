#pragma once

// The kinematics solver's joint limits: what they are configured with and the
// joint box of each velocity step (src/core/kinematics/joint_limits.cpp).
//
// Which coordinates carry position limits: only joints with one configuration
// and one velocity coordinate (revolute, prismatic). A free-flyer, continuous
// joints and any bound of magnitude 1e300 or more count as unbounded.

#include <optional>
#include <unordered_map>
#include <utility>

#include <Eigen/Core>

namespace kivarno {

class RobotModel;
struct VelocityStep;
struct SolverRuntimeConfig;

struct JointLimitSettings {
  bool velocity_limits_enabled = true;
  bool position_limits_enabled = true;
  // Per velocity index; the smaller of override and model limit counts.
  std::unordered_map<int, double> velocity_limit_overrides;
  bool acceleration_limits_enabled = false;
  // Empty: the model's acceleration limits.
  Eigen::VectorXd acceleration_limits;
  // The reference of the acceleration limits when a solve is given no joint
  // velocity: the last successful step's.
  Eigen::VectorXd previous_joint_velocities;
  std::optional<Eigen::Vector3d> base_position_lower;
  std::optional<Eigen::Vector3d> base_position_upper;
  std::optional<Eigen::Vector3d> base_orientation_lower;
  std::optional<Eigen::Vector3d> base_orientation_upper;
  // Joint-limit recovery (hysteresis between the enter and exit epsilons)
  // and saturation-exit softening.
  double recovery_gain = 0.5;
  double recovery_enter_epsilon = 0.0;
  double recovery_exit_epsilon = 0.0;
  double exit_release_margin = 0.0;
  bool saturation_exit_behavior_enabled = false;
};

class JointLimits {
 public:
  JointLimitSettings &settings() { return settings_; }
  const JointLimitSettings &settings() const { return settings_; }

  void set_velocity_limit_override(int nv_idx, double limit) {
    settings_.velocity_limit_overrides[nv_idx] = limit < 0.0 ? 0.0 : limit;
  }
  void enable_acceleration_limits(bool enable, Eigen::Index nv);
  void set_acceleration_limits(const Eigen::VectorXd &limits, Eigen::Index nv);
  void set_previous_joint_velocities(const Eigen::VectorXd &velocities, Eigen::Index nv);
  // A successful step's velocity becomes the acceleration limits' reference.
  void note_step_velocity(const Eigen::VectorXd &dq) {
    if (settings_.acceleration_limits_enabled) settings_.previous_joint_velocities = dq;
  }
  // Bounds on the free-flyer's position (world, metres) and on its angular
  // velocity (rad/s); a robot without a floating base throws
  // std::invalid_argument, so do NaN bounds or lower > upper. The position
  // bounds are rows on the base's linear velocity: they hold to first order
  // in dt (a base that turns during the step bends its path slightly).
  void set_base_position_bounds(const RobotModel &robot, const Eigen::Vector3d &lower,
                                const Eigen::Vector3d &upper);
  void set_base_orientation_bounds(const RobotModel &robot, const Eigen::Vector3d &lower,
                                   const Eigen::Vector3d &upper);
  void clear_base_bounds();
  bool has_base_bounds() const {
    return settings_.base_position_lower.has_value() ||
           settings_.base_orientation_lower.has_value();
  }
  void set_recovery_gain(double gain) {
    const double floored = gain < 0.0 ? 0.0 : gain;
    settings_.recovery_gain = floored > 1.0 ? 1.0 : floored;
  }
  void set_recovery_hysteresis(double enter_epsilon, double exit_epsilon) {
    const double enter = enter_epsilon > 0.0 ? enter_epsilon : 0.0;
    settings_.recovery_enter_epsilon = enter;
    settings_.recovery_exit_epsilon = exit_epsilon > enter ? exit_epsilon : enter;
  }
  void set_exit_release_margin(double margin) {
    settings_.exit_release_margin = margin > 0.0 ? margin : 0.0;
  }

  // Velocity interval (lower, upper) of one joint with the given distances to
  // its position limits (the solver's calculate_velocity_box_constraint).
  static std::pair<double, double> velocity_interval(
      double position_margin_lower, double position_margin_upper, double velocity_limit,
      double acceleration_limit, double dt, double min_velocity_headroom,
      double headroom_activation_margin);

  // The joint box of a step at the model's state: step.box_lower/upper (nv)
  // and the base-bound rows; false with step.failure set when the settings
  // cannot be used.
  bool build_box(VelocityStep &step, const RobotModel &robot, double dt,
                 const SolverRuntimeConfig &runtime) const;

 private:
  JointLimitSettings settings_;
};

}  // namespace kivarno
