// Conversions between rotation matrices, rotation vectors and unit
// quaternions in both component orders: Pinocchio's SO(3) exp/log maps and
// Eigen's quaternion conversions.

#include "bindings/robot_model/robot_model_bindings.hpp"
#include "module/registration.hpp"

#include <nanobind/stl/tuple.h>

#include <pinocchio/spatial.hpp>

#include <Eigen/Geometry>

#include <cmath>
#include <stdexcept>
#include <string>
#include <tuple>

namespace nb = nanobind;
using namespace nb::literals;

namespace kivarno::bindings {

namespace {

// Divides by the largest magnitude first, so that neither squaring
// overflows nor underflows (1e200 and 1e-200 normalise like 1).
template <typename Vector>
void normalise_if_nonzero(Vector &&values) {
  const double scale = values.cwiseAbs().maxCoeff();
  if (!(scale > 0.0) || !std::isfinite(scale)) return;
  values /= scale;
  values /= values.norm();
}

// Gram-Schmidt on the first two columns only: the third is rebuilt as their
// cross product, so reflections and scaled matrices map onto a rotation. A
// matrix from which no rotation can be built is refused rather than turned
// into NaN.
Eigen::Matrix3d reorthonormalised_rotation(const Eigen::Matrix3d &rotation) {
  if (!rotation.allFinite()) throw std::invalid_argument("log3: rotation has non-finite entries");
  Eigen::Matrix3d result = rotation;
  for (const Eigen::Index column : {0, 1}) {
    if (result.col(column).isZero(0.0))
      throw std::invalid_argument("log3: column " + std::to_string(column) +
                                  " of rotation is zero, so it is no rotation");
    normalise_if_nonzero(result.col(column));
  }
  result.col(2) = result.col(0).cross(result.col(1));
  if (result.col(2).isZero(0.0))
    throw std::invalid_argument(
        "log3: the first two columns of rotation are parallel, so it is no rotation");
  result.col(0) = result.col(1).cross(result.col(2));
  return result;
}

Eigen::Vector3d rotation_log(const Eigen::Matrix3d &rotation) {
  return pinocchio::log3(reorthonormalised_rotation(rotation));
}

Eigen::Matrix3d rotation_exp(const Eigen::Vector3d &omega) { return pinocchio::exp3(omega); }

// The matrix is converted as given; no sign canonicalisation (w > 0 whenever
// the trace is positive).
Eigen::Quaterniond quaternion_of_matrix(const Eigen::Matrix3d &rotation) {
  Eigen::Quaterniond quaternion(rotation);
  normalise_if_nonzero(quaternion.coeffs());
  return quaternion;
}

Eigen::Matrix3d matrix_of_quaternion(double w, double x, double y, double z) {
  Eigen::Quaterniond quaternion(w, x, y, z);
  normalise_if_nonzero(quaternion.coeffs());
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
