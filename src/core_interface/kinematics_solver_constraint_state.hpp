#pragma once

// Pose, linear-velocity, contact and tight constraint state of the
// kinematics solver, read and written by kinematics_solver_constraints.cpp.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <Eigen/Core>

namespace kivarno {

// Kind of a contact frame: POINT_CONTACT constrains the frame's linear
// velocity (3 rows), RIGID_CONTACT its full spatial velocity (6 rows).
enum class ContactType : std::int32_t {
  POINT_CONTACT = 0,
  RIGID_CONTACT = 1,
};

// One registered contact frame.
struct ContactFrame {
  std::string frame_name;
  ContactType type = ContactType::RIGID_CONTACT;
};

// Pose, linear-velocity and tight constraints (constraints source file).
struct PoseConstraints {
  struct RelativePose {
    std::string frame_a;
    std::string frame_b;
    Eigen::VectorXd lower;
    Eigen::VectorXd upper;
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

  std::optional<RelativePose> relative_pose;
  Eigen::MatrixXd linear_C;
  Eigen::VectorXd linear_lower;
  Eigen::VectorXd linear_upper;
  std::vector<TightFramePose> tight_frame_poses;
  std::vector<TightPoint> tight_points;
};

}  // namespace kivarno
