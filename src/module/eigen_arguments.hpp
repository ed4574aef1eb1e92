#pragma once

// Eigen arguments read straight from NumPy float64 arrays.
//
// nanobind reads an array argument through the array's __dlpack__ method: a
// Python call, a capsule and two heap blocks, about 0.1 us an array, which a
// control loop pays several times a tick (the configuration, the velocities,
// a target's position and rotation). A float64 NumPy array in the machine's
// byte order is read here in place with NumPy's C API, in any strides; any
// other input (lists, other dtypes, other array libraries) goes through
// nanobind's own conversion as before, and results are returned as nanobind
// returns them.
//
// The casters below replace nanobind's for these types: every binding file
// reaches this header through module/registration.hpp, and none includes
// <nanobind/eigen/dense.h> on its own.
//
// A NumPy array of the wrong shape is a TypeError that says the shape
// expected and the shape received (nanobind's own message lists the accepted
// signatures only, and a property setter's names no function). It is raised
// on the pass that allows conversions, so that nanobind has tried every
// overload without them first: a function overloaded on an array's shape
// stops at its first overload on that pass, so give such overloads distinct
// names.

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <nanobind/eigen/dense.h>
#include <nanobind/nanobind.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/vector.h>
#include <Eigen/Core>

namespace kivarno::bindings {

// A NumPy float64 array's buffer as NumPy describes it (strides in bytes).
struct Float64ArrayView {
  const char *data = nullptr;
  int ndim = 0;
  std::int64_t shape[2] = {0, 0};
  std::int64_t strides[2] = {0, 0};
};

// True, with `view` filled, when `object` is a NumPy float64 array of one or
// two dimensions in the machine's byte order; false, with no Python error set,
// for anything else (and wherever NumPy's C API is missing).
bool view_float64_array(PyObject *object, Float64ArrayView &view) noexcept;

// The shape of a NumPy array of any dtype; nullopt for anything else.
std::optional<std::vector<std::int64_t>> numpy_array_shape(PyObject *object);

// Throws nanobind's TypeError: "expected an array of shape <expected>, got
// one of shape <received>", shapes as NumPy prints them.
[[noreturn]] void refuse_array_shape(const std::string &expected,
                                     const std::vector<std::int64_t> &received);

// The shapes `T` holds as NumPy prints them, n for any length: "(3,)", "(n,)".
template <typename T>
std::string shape_text() {
  const auto extent = [](int size) {
    return size == Eigen::Dynamic ? std::string("n") : std::to_string(size);
  };
  if constexpr (T::ColsAtCompileTime == 1)
    return "(" + extent(T::RowsAtCompileTime) + ",)";
  else
    return "(" + extent(T::RowsAtCompileTime) + ", " + extent(T::ColsAtCompileTime) + ")";
}

// True when an array of this shape can become a `T`.
template <typename T>
bool shape_fits(const std::int64_t *shape, int ndim) noexcept {
  constexpr bool is_vector = T::ColsAtCompileTime == 1;
  if (ndim != (is_vector ? 1 : 2)) return false;
  const std::int64_t cols = is_vector ? 1 : shape[1];
  return (T::RowsAtCompileTime == Eigen::Dynamic || shape[0] == T::RowsAtCompileTime) &&
         (T::ColsAtCompileTime == Eigen::Dynamic || cols == T::ColsAtCompileTime);
}

enum class ArgumentRead { read, refused, wrong_shape, not_a_float64_array };

// Copies a viewed array into `value`: wrong_shape for an array of another
// shape, refused without implicit conversions for a layout other than the one
// `T` stores (as nanobind would).
template <typename T>
ArgumentRead read_float64_array(PyObject *object, bool convert, T &value) noexcept {
  Float64ArrayView view;
  if (!view_float64_array(object, view)) return ArgumentRead::not_a_float64_array;
  if (!shape_fits<T>(view.shape, view.ndim)) return ArgumentRead::wrong_shape;
  constexpr bool is_vector = T::ColsAtCompileTime == 1;
  const std::int64_t rows = view.shape[0];
  const std::int64_t cols = is_vector ? 1 : view.shape[1];
  const std::int64_t row_stride = view.strides[0];
  const std::int64_t col_stride = is_vector ? 0 : view.strides[1];
  constexpr std::int64_t size = sizeof(double);
  const bool stored_order = (rows <= 1 || row_stride == size) &&
                            (cols <= 1 || col_stride == rows * size);
  if (!convert && !stored_order) return ArgumentRead::refused;
  value.resize(rows, cols);
  if (stored_order) {
    if (rows * cols > 0)
      std::memcpy(value.data(), view.data, static_cast<std::size_t>(rows * cols) * size);
    return ArgumentRead::read;
  }
  // Any other strides (a row-major matrix, a slice): entry by entry, each
  // loaded through memcpy since NumPy does not promise aligned entries.
  for (std::int64_t col = 0; col < cols; ++col)
    for (std::int64_t row = 0; row < rows; ++row)
      std::memcpy(&value(row, col), view.data + row * row_stride + col * col_stride, size);
  return ArgumentRead::read;
}

}  // namespace kivarno::bindings

namespace nanobind::detail {

// nanobind's caster for a plain Eigen type, with NumPy's float64 arrays read
// first.
template <typename T>
struct numpy_first_eigen_caster {
  using NDArray = array_for_eigen_t<T>;
  using NDArrayCaster = make_caster<NDArray>;

  NB_TYPE_CASTER(T, NDArrayCaster::Name)

  // Throws on a wrong shape (see the top of this file).
  bool from_python(handle src, uint32_t flags, cleanup_list *cleanup) {
    const bool convert = (flags & (uint32_t)cast_flags::convert) != 0;
    switch (kivarno::bindings::read_float64_array(src.ptr(), convert, value)) {
      case kivarno::bindings::ArgumentRead::read:
        return true;
      case kivarno::bindings::ArgumentRead::refused:
        return false;
      case kivarno::bindings::ArgumentRead::wrong_shape:
      case kivarno::bindings::ArgumentRead::not_a_float64_array:
        break;
    }
    // nanobind's conversion: any object its arrays accept, copied.
    using NDArrayConst = array_for_eigen_t<T, const double>;
    make_caster<NDArrayConst> caster;
    if (!caster.from_python(src, flags & ~(uint32_t)cast_flags::accepts_none, cleanup)) {
      if (convert) refuse_wrong_shape(src);
      return false;
    }
    const NDArrayConst &array = caster.value;
    if constexpr (T::ColsAtCompileTime == 1)
      value.resize((Eigen::Index)array.shape(0));
    else
      value.resize((Eigen::Index)array.shape(0), (Eigen::Index)array.shape(1));
    // An empty array leaves value without storage: no copy from or to null.
    if (array.size() > 0)
      std::memcpy(value.data(), array.data(), array.size() * sizeof(double));
    return true;
  }

  // A NumPy array of another shape is refused by a TypeError with both
  // shapes; anything else falls to nanobind's message.
  static void refuse_wrong_shape(handle src) {
    const auto shape = kivarno::bindings::numpy_array_shape(src.ptr());
    if (shape && !kivarno::bindings::shape_fits<T>(shape->data(), (int)shape->size()))
      kivarno::bindings::refuse_array_shape(kivarno::bindings::shape_text<T>(), *shape);
  }

  // Results go out as nanobind's own caster sends them: moved values of 1 KB
  // and more in a capsule, smaller ones copied, references by policy.
  template <typename T2>
  static handle from_cpp(T2 &&v, rv_policy policy, cleanup_list *cleanup) noexcept {
    policy = infer_policy<T2>(policy);
    if constexpr (std::is_pointer_v<T2>)
      return from_cpp_internal((const T &)*v, policy, cleanup);
    else
      return from_cpp_internal((const T &)v, policy, cleanup);
  }

  static handle from_cpp_internal(const T &v, rv_policy policy, cleanup_list *cleanup) noexcept {
    constexpr size_t ndim = T::ColsAtCompileTime == 1 ? 1 : 2;
    size_t shape[ndim];
    int64_t strides[ndim];
    if constexpr (ndim == 1) {
      shape[0] = (size_t)v.size();
      strides[0] = v.innerStride();
    } else {
      shape[0] = (size_t)v.rows();
      shape[1] = (size_t)v.cols();
      strides[0] = v.rowStride();
      strides[1] = v.colStride();
    }
    void *ptr = (void *)v.data();
    if (policy == rv_policy::move &&
        (T::SizeAtCompileTime != Eigen::Dynamic || (size_t)v.size() < 1024 / sizeof(double)))
      policy = rv_policy::copy;
    object owner;
    if (policy == rv_policy::move) {
      T *moved = new T((T &&)v);
      owner = capsule(moved, [](void *p) noexcept { delete (T *)p; });
      ptr = moved->data();
      policy = rv_policy::reference;
    } else if (policy == rv_policy::reference_internal) {
      if (!cleanup || !cleanup->self()) return handle();
      owner = borrow(cleanup->self());
      policy = rv_policy::reference;
    }
    object array =
        steal(NDArrayCaster::from_cpp(NDArray(ptr, ndim, shape, owner, strides), policy, cleanup));
    return array.release();
  }
};

template <>
struct type_caster<Eigen::VectorXd> : numpy_first_eigen_caster<Eigen::VectorXd> {};
template <>
struct type_caster<Eigen::Vector3d> : numpy_first_eigen_caster<Eigen::Vector3d> {};
template <>
struct type_caster<Eigen::Matrix3d> : numpy_first_eigen_caster<Eigen::Matrix3d> {};

// nanobind's optional and list casters are noexcept: around the casters above
// a wrong shape would end the process. These let the TypeError through, and
// any other container of these types needs the same.
template <typename T>
struct numpy_first_optional_caster : optional_caster<std::optional<T>> {
  bool from_python(handle src, uint32_t flags, cleanup_list *cleanup) {
    if (src.is_none()) {
      this->value.reset();
      return true;
    }
    make_caster<T> caster;
    if (!caster.from_python(src, flags_for_local_caster<T>(flags), cleanup)) return false;
    this->value.emplace(caster.operator cast_t<T>());
    return true;
  }
};

template <>
struct type_caster<std::optional<Eigen::VectorXd>>
    : numpy_first_optional_caster<Eigen::VectorXd> {};
template <>
struct type_caster<std::optional<Eigen::Vector3d>>
    : numpy_first_optional_caster<Eigen::Vector3d> {};
template <>
struct type_caster<std::optional<Eigen::Matrix3d>>
    : numpy_first_optional_caster<Eigen::Matrix3d> {};

template <typename T>
struct numpy_first_list_caster : list_caster<std::vector<T>, T> {
  bool from_python(handle src, uint32_t flags, cleanup_list *cleanup) {
    size_t size;
    PyObject *temp;
    PyObject **items = NB_CALL(seq_get)(src.ptr(), &size, &temp);
    const object holder = steal(temp);  // released on the way out, a throw included
    this->value.clear();
    if (items == nullptr) return false;
    this->value.reserve(size);
    make_caster<T> caster;
    flags = flags_for_local_caster<T>(flags);
    for (size_t i = 0; i < size; ++i) {
      if (!caster.from_python(items[i], flags, cleanup)) return false;
      this->value.push_back(caster.operator cast_t<T>());
    }
    return true;
  }
};

template <>
struct type_caster<std::vector<Eigen::VectorXd>> : numpy_first_list_caster<Eigen::VectorXd> {};

}  // namespace nanobind::detail
