// ReferenceFrame and SE3: Pinocchio's frame convention and rigid transform,
// bound directly so that Python holds the native value.

#include "bindings/robot_model/robot_model_bindings.hpp"
#include "module/registration.hpp"

#include <nanobind/stl/string.h>

#include <pinocchio/multibody/fwd.hpp>
#include <pinocchio/spatial.hpp>

#include <sstream>
#include <string>

namespace nb = nanobind;
using namespace nb::literals;

namespace kivarno::bindings {

namespace {

using SE3 = pinocchio::SE3Tpl<double, 0>;

// Pinocchio's default constructor leaves all twelve doubles uninitialised;
// Python must never read indeterminate memory, so a fresh transform is the
// identity.
SE3 identity_transform() { return SE3::Identity(); }

// Writes rotation into the top-left 3x3 block and translation into the top-right column; because
// it starts from identity, the bottom row stays 0 0 0 1. Both homogeneous() and the A property use
// it.
Eigen::Matrix4d homogeneous_matrix(const SE3 &transform) {
  Eigen::Matrix4d matrix = Eigen::Matrix4d::Identity();
  matrix.topLeftCorner<3, 3>() = transform.rotation();
  matrix.topRightCorner<3, 1>() = transform.translation();
  return matrix;
}

// Rotates and then translates, so with an identity rotation and translation (1, 0, 0) the origin
// maps to (1, 0, 0).
Eigen::Vector3d act_on_point(const SE3 &transform, const Eigen::Vector3d &point) {
  return (transform.rotation() * point + transform.translation()).eval();
}

// Undoes act_on_point by subtracting the translation and then rotating by the transpose, which
// equals the inverse only for an orthonormal rotation; with an identity rotation and t = (1, 0,
// 0), the point (1, 0, 0) maps back to the origin.
Eigen::Vector3d act_inverse_on_point(const SE3 &transform, const Eigen::Vector3d &point) {
  return (transform.rotation().transpose() * (point - transform.translation())).eval();
}

// Eigen's default stream format: six significant digits, the row's values
// right-aligned to the widest one. The rotation is deliberately not printed.
std::string se3_repr(const SE3 &transform) {
  // Prints only the translation, as a transposed row, for example SE3(translation=1 2 3,
  // rotation=<3x3 matrix>).
  std::ostringstream text;
  text << "SE3(translation=" << transform.translation().transpose()
       << ", rotation=<3x3 matrix>)";
  return text.str();
}

}  // namespace

void bind_reference_frame_and_se3(nb::module_ &m) {
  // Exposes the three Pinocchio frame conventions under their Pinocchio names, so each Python
  // value maps one-to-one onto the native enum.
  nb::enum_<pinocchio::ReferenceFrame>(m, "ReferenceFrame")
      .value("WORLD", pinocchio::WORLD)
      .value("LOCAL", pinocchio::LOCAL)
      .value("LOCAL_WORLD_ALIGNED", pinocchio::LOCAL_WORLD_ALIGNED);

  // The zero-argument __init__ uses placement new into nanobind's storage, so SE3() from Python
  // starts as identity. The rotation, translation, R and t getters return Matrix3d and Vector3d by
  // value, so Python receives copies, and editing a returned array leaves the transform unchanged;
  // changes must go through the rotation and translation setters. __eq__ and __ne__ both go
  // through Pinocchio's isEqual. __mul__ wraps the product in SE3, so Python always receives a
  // plain transform.
  nb::class_<SE3>(m, "SE3")
      .def("__init__", [](SE3 *self) { new (self) SE3(identity_transform()); })
      .def(nb::init<const Eigen::Matrix3d &, const Eigen::Vector3d &>(), "rotation"_a,
           "translation"_a, "Create SE3 from rotation matrix and translation vector")
      .def_static(
          "Rt", [](const Eigen::Matrix3d &R, const Eigen::Vector3d &t) { return SE3(R, t); },
          "R"_a, "t"_a, "Create SE3 from rotation matrix and translation")
      .def_prop_rw(
          "rotation", [](const SE3 &self) -> Eigen::Matrix3d { return self.rotation(); },
          [](SE3 &self, const Eigen::Matrix3d &rotation) { self.rotation() = rotation; })
      .def_prop_rw(
          "translation", [](const SE3 &self) -> Eigen::Vector3d { return self.translation(); },
          [](SE3 &self, const Eigen::Vector3d &translation) { self.translation() = translation; })
      .def("homogeneous", &homogeneous_matrix, "Get 4x4 homogeneous transformation matrix")
      .def_prop_ro(
          "R", [](const SE3 &self) -> Eigen::Matrix3d { return self.rotation(); },
          "Rotation matrix (alias for rotation)")
      .def_prop_ro(
          "t", [](const SE3 &self) -> Eigen::Vector3d { return self.translation(); },
          "Translation vector (alias for translation)")
      .def_prop_ro("A", &homogeneous_matrix, "4x4 homogeneous matrix (alias for homogeneous())")
      .def("inverse", [](const SE3 &self) { return self.inverse(); })
      .def(
          "__mul__", [](const SE3 &lhs, const SE3 &rhs) { return SE3(lhs * rhs); },
          nb::is_operator(),
          "Compose two SE3 transforms: (T1 * T2) gives world-to-frame for T2 expressed in T1's "
          "frame. Pinocchio convention: ^A M_B * ^B M_C = ^A M_C.")
      .def(
          "__eq__", [](const SE3 &lhs, const SE3 &rhs) { return lhs.isEqual(rhs); },
          nb::is_operator(), "Equality comparison")
      .def(
          "__ne__", [](const SE3 &lhs, const SE3 &rhs) { return !lhs.isEqual(rhs); },
          nb::is_operator(), "Inequality comparison")
      .def("act", &act_on_point, "point"_a,
           "Transform 3D point from local to world frame: p_world = R @ p + t")
      .def("actInv", &act_inverse_on_point, "point"_a,
           "Transform 3D point from world to local frame: p_local = R.T @ (p - t)")
      .def("__repr__", &se3_repr);
}

}  // namespace kivarno::bindings
