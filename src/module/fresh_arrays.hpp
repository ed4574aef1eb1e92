#pragma once

// Vectors handed to Python as new NumPy arrays, made directly with NumPy's C
// API. nanobind's own copying return goes through numpy.copy, a Python-level
// function, which costs about a microsecond per array: too much for the
// arrays a control loop reads on every tick (the joint velocities of a solve,
// the integrated configuration).

#include <utility>

#include <nanobind/nanobind.h>
#include <Eigen/Core>

namespace kivarno::bindings {

// A dynamic vector on its way to Python as a new float64 array: one the
// function computed (moved into the array's owner when large), or one that
// lives on in its owner while the call returns (copied straight into the
// array).
struct FreshArray {
  Eigen::VectorXd owned;
  const Eigen::VectorXd *source = nullptr;
  const Eigen::VectorXd &vector() const { return source != nullptr ? *source : owned; }
};

inline FreshArray fresh_array(Eigen::VectorXd &&value) { return FreshArray{std::move(value)}; }
inline FreshArray fresh_copy(const Eigen::VectorXd &value) { return FreshArray{{}, &value}; }

// A new one-dimensional float64 array holding a copy of `vector`; null with a
// Python error set on failure.
PyObject *new_float64_array(const Eigen::VectorXd &vector) noexcept;

// As above for a vector the caller gives up: from kMovedArraySize entries on,
// the array is made over the vector's own buffer, which a capsule (the array's
// base) owns and frees; smaller vectors are copied, which is cheaper.
inline constexpr Eigen::Index kMovedArraySize = 128;
PyObject *new_float64_array(Eigen::VectorXd &&vector) noexcept;

}  // namespace kivarno::bindings

namespace nanobind::detail {

template <>
struct type_caster<kivarno::bindings::FreshArray> {
  // Rendered as nanobind renders a returned Eigen::VectorXd.
  NB_TYPE_CASTER(kivarno::bindings::FreshArray,
                 const_name("numpy.ndarray[dtype=float64, shape=(*), order='C']"))

  // Return values only.
  bool from_python(handle, uint8_t, cleanup_list *) noexcept { return false; }

  static handle from_cpp(kivarno::bindings::FreshArray &&array, rv_policy,
                         cleanup_list *) noexcept {
    if (array.source != nullptr) return kivarno::bindings::new_float64_array(*array.source);
    return kivarno::bindings::new_float64_array(std::move(array.owned));
  }

  static handle from_cpp(const kivarno::bindings::FreshArray &array, rv_policy,
                         cleanup_list *) noexcept {
    return kivarno::bindings::new_float64_array(array.vector());
  }
};

}  // namespace nanobind::detail
