#pragma once

// Pose, linear-velocity, contact and tight constraint state of the
// kinematics solver, read and written by kinematics_solver_constraints.cpp.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <Eigen/Core>

#include "core_interface/contact_type.hpp"

namespace kivarno {

// One registered contact frame.
struct ContactFrame {
  std::string frame_name;
  ContactType type = ContactType::RIGID_CONTACT;
};

// Pose, linear-velocity and tight constraints (constraints source file).
// Everything is checked when it is configured, so the rows of a solve can
// be built without further checks.
struct PoseConstraints {
  struct RelativePose {
    std::string frame_a;
    std::string frame_b;
    Eigen::VectorXd lower;
    Eigen::VectorXd upper;
    // Six entries (nonzero: constrained); an empty mask constrains all.
    Eigen::VectorXd axis_mask;
  };
  struct TightFramePose {
    std::string frame_name;
    Eigen::Matrix4d target_pose = Eigen::Matrix4d::Identity();
    double position_epsilon = 1e-5;
    double orientation_epsilon = 1e-4;
    Eigen::VectorXd axis_mask;
  };
  struct TightPoint {
    std::string frame_name;
    Eigen::Vector3d target_point = Eigen::Vector3d::Zero();
    double position_epsilon = 1e-5;
    Eigen::Vector3d axis_mask = Eigen::Vector3d::Ones();
  };

  // Bounds that a position solve or step adds for its own duration and
  // removes when it returns.
  struct Transient {
    // Configuration box around an anchor: each velocity coordinate of
    // difference(anchor, q) stays within [-reach, reach] after the step.
    std::optional<Eigen::VectorXd> anchor_q;
    Eigen::VectorXd reach;
    // Velocity coordinates held at zero.
    std::vector<int> locked;
    // Torso pose bounds: the masked axes of the torso's deviation from the
    // reference ([position; rotation vector], world axes) stay within
    // [lower, upper], approached no faster than the velocity limits allow
    // and braked by the acceleration limits.
    bool torso_bounds = false;
    std::size_t torso_frame = 0;
    Eigen::Vector3d torso_reference_position = Eigen::Vector3d::Zero();
    Eigen::Matrix3d torso_reference_rotation = Eigen::Matrix3d::Identity();
    Eigen::Matrix<double, 6, 1> torso_lower = Eigen::Matrix<double, 6, 1>::Zero();
    Eigen::Matrix<double, 6, 1> torso_upper = Eigen::Matrix<double, 6, 1>::Zero();
    Eigen::Matrix<double, 6, 1> torso_mask = Eigen::Matrix<double, 6, 1>::Ones();
    Eigen::Matrix<double, 6, 1> torso_velocity_limits = Eigen::Matrix<double, 6, 1>::Zero();
    Eigen::Matrix<double, 6, 1> torso_acceleration_limits = Eigen::Matrix<double, 6, 1>::Zero();
    // Minimum headroom as a fraction of the velocity limit (< 0: none).
    double torso_headroom_fraction = -1.0;
    double torso_headroom_activation_margin = 0.01;
    // Torso orientation objective of a position step (which adds no task):
    // each masked axis may turn towards the target at up to gain * error / dt
    // and never away from it.
    std::optional<Eigen::Matrix3d> torso_orientation_target;
    Eigen::Vector3d torso_orientation_mask = Eigen::Vector3d::Zero();
    double torso_orientation_gain = 1.0;
  };

  std::optional<RelativePose> relative_pose;
  Eigen::MatrixXd linear_C;
  Eigen::VectorXd linear_lower;
  Eigen::VectorXd linear_upper;
  std::vector<TightFramePose> tight_frame_poses;
  std::vector<TightPoint> tight_points;
  Transient transient;
};

}  // namespace kivarno
