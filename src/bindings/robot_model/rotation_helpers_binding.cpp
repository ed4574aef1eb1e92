// Conversions between rotation matrices, rotation vectors and unit
// quaternions in both component orders: Pinocchio's SO(3) exp/log maps and
// Eigen's quaternion conversions.

#include "bindings/robot_model/robot_model_bindings.hpp"

#include <nanobind/eigen/dense.h>
#include <nanobind/stl/tuple.h>

#include <pinocchio/spatial.hpp>

#include <Eigen/Geometry>

#include <cmath>
#include <tuple>

namespace nb = nanobind;
using namespace nb::literals;

namespace kivarno::bindings {

namespace {

// Gram-Schmidt on the first two columns only: the third is rebuilt as their
// cross product, so reflections and scaled matrices map onto a rotation.
Eigen::Matrix3d reorthonormalised_rotation(const Eigen::Matrix3d &rotation) {
  Eigen::Matrix3d result = rotation;
  result.col(0) /= result.col(0).norm();
  result.col(1) /= result.col(1).norm();
  result.col(2) = result.col(0).cross(result.col(1));
  result.col(0) = result.col(1).cross(result.col(2));
  return result;
}

Eigen::Vector3d rotation_log(const Eigen::Matrix3d &rotation) {
  return pinocchio::log3(reorthonormalised_rotation(rotation));
}

Eigen::Matrix3d rotation_exp(const Eigen::Vector3d &omega) { return pinocchio::exp3(omega); }

// A zero quaternion is left as it is instead of dividing by zero.
void normalise_if_nonzero(Eigen::Quaterniond &quaternion) {
  const double squared_norm = quaternion.coeffs().squaredNorm();
  if (squared_norm > 0.0) quaternion.coeffs() /= std::sqrt(squared_norm);
}

// The matrix is converted as given; no sign canonicalisation (w > 0 whenever
// the trace is positive).
Eigen::Quaterniond quaternion_of_matrix(const Eigen::Matrix3d &rotation) {
  Eigen::Quaterniond quaternion(rotation);
  normalise_if_nonzero(quaternion);
  return quaternion;
}

Eigen::Matrix3d matrix_of_quaternion(double w, double x, double y, double z) {
  Eigen::Quaterniond quaternion(w, x, y, z);
  normalise_if_nonzero(quaternion);
  return quaternion.toRotationMatrix();
}

std::tuple<double, double, double, double> matrix_to_wxyz(const Eigen::Matrix3d &rotation) {
  const Eigen::Quaterniond q = quaternion_of_matrix(rotation);
  return {q.w(), q.x(), q.y(), q.z()};
}

Eigen::Vector4d matrix_to_xyzw(const Eigen::Matrix3d &rotation) {
  // Eigen stores the coefficients in (x, y, z, w) order.
  return quaternion_of_matrix(rotation).coeffs();
}

Eigen::Matrix3d wxyz_to_matrix(double w, double x, double y, double z) {
  return matrix_of_quaternion(w, x, y, z);
}

Eigen::Matrix3d xyzw_to_matrix(double x, double y, double z, double w) {
  return matrix_of_quaternion(w, x, y, z);
}

}  // namespace

void bind_rotation_helpers(nb::module_ &m) {
  m.def("log3", &rotation_log, "rotation"_a,
        "Compute axis-angle vector from 3x3 rotation matrix.\n\n"
        "Args:\n    rotation: 3x3 rotation matrix\n\n"
        "Returns:\n    3D axis-angle vector (rotation axis * angle in radians)");
  m.def("exp3", &rotation_exp, "omega"_a,
        "Compute 3x3 rotation matrix from axis-angle vector.\n\n"
        "Args:\n    omega: 3D axis-angle vector (rotation axis * angle in radians)\n\n"
        "Returns:\n    3x3 rotation matrix");
  m.def("matrix_to_quaternion_wxyz", &matrix_to_wxyz, "rotation"_a,
        "Convert 3x3 rotation matrix to quaternion (w, x, y, z) format.\n\n"
        "Args:\n    rotation: 3x3 rotation matrix\n\n"
        "Returns:\n    Tuple of (w, x, y, z) quaternion components");
  m.def("quaternion_wxyz_to_matrix", &wxyz_to_matrix, "w"_a, "x"_a, "y"_a, "z"_a,
        "Convert quaternion (w, x, y, z) to 3x3 rotation matrix.\n\n"
        "Args:\n    w: Quaternion scalar component\n    x: Quaternion x component\n"
        "    y: Quaternion y component\n    z: Quaternion z component\n\n"
        "Returns:\n    3x3 rotation matrix");
  m.def("matrix_to_quaternion_xyzw", &matrix_to_xyzw, "rotation"_a,
        "Convert 3x3 rotation matrix to quaternion (x, y, z, w) format.\n\n"
        "Args:\n    rotation: 3x3 rotation matrix\n\n"
        "Returns:\n    4D vector [x, y, z, w]");
  m.def("quaternion_xyzw_to_matrix", &xyzw_to_matrix, "x"_a, "y"_a, "z"_a, "w"_a,
        "Convert quaternion (x, y, z, w) to 3x3 rotation matrix.\n\n"
        "Args:\n    x, y, z, w: Quaternion components\n\n"
        "Returns:\n    3x3 rotation matrix");
}

}  // namespace kivarno::bindings
