/*
 * Moves Eigen vectors into Python as NumPy float64 arrays, and reads the shape and layout of NumPy
 * arrays passed in. Every entry point first calls numpy_api_ready, which loads NumPy's C API table
 * once per process. If that load fails, outgoing vectors go through nanobind's conversion and the
 * readers report no array. An outgoing vector is either copied into a fresh array or, from
 * kMovedArraySize elements up, handed over whole: the array points into the vector's buffer and
 * keeps it alive through a capsule set as its base.
 */
#include "module/registration.hpp"
#include "module/fresh_arrays.hpp"

#include <cstring>
#include <new>

// This must come before the NumPy header so that the header exposes only the non-deprecated API.
#define NPY_NO_DEPRECATED_API NPY_1_7_API_VERSION
#include <numpy/arrayobject.h>

namespace nb = nanobind;

namespace kivarno::bindings {

namespace {

// NumPy's C API table, loaded on first use (with the interpreter lock held);
// false when NumPy cannot be imported, in which case nanobind converts.
bool numpy_api_ready() {
  // The function-local static runs the lambda only once, so a failed import is never retried later
  // in the process.
  static const bool ready = [] {
    // A failed import leaves a Python error pending; clearing it keeps it from surfacing at an
    // unrelated later call.
    if (_import_array() >= 0) return true;
    PyErr_Clear();
    return false;
  }();
  return ready;
}

// nanobind's own conversion, for a process where NumPy's C API is missing.
PyObject *converted_by_nanobind(Eigen::VectorXd &&vector) noexcept {
  try {
    return nb::cast(std::move(vector), nb::rv_policy::move).release().ptr();
  } catch (const std::exception &error) {
    // The function is noexcept, so the C++ error becomes a Python RuntimeError and a null return.
    PyErr_SetString(PyExc_RuntimeError, error.what());
    return nullptr;
  }
}

void free_vector(PyObject *capsule) noexcept {
  delete static_cast<Eigen::VectorXd *>(PyCapsule_GetPointer(capsule, nullptr));
}

// An array over `vector`'s buffer; the capsule that owns the vector is the
// array's base.
PyObject *array_over_buffer(Eigen::VectorXd &&vector) noexcept {
  auto *owned = new (std::nothrow) Eigen::VectorXd(std::move(vector));
  if (owned == nullptr) return PyErr_NoMemory();
  PyObject *capsule = PyCapsule_New(owned, nullptr, free_vector);
  if (capsule == nullptr) {
    // The capsule was never created, so nothing else will free the vector; it is deleted here.
    delete owned;
    return nullptr;
  }
  npy_intp size = static_cast<npy_intp>(owned->size());
  // The array does not own this memory; until the capsule becomes its base, nothing ties the
  // vector's lifetime to the array.
  PyObject *array = PyArray_SimpleNewFromData(1, &size, NPY_DOUBLE, owned->data());
  if (array == nullptr) {
    // Dropping the only reference to the capsule runs free_vector.
    Py_DECREF(capsule);
    return nullptr;
  }
  // Takes the capsule's reference, also when it fails.
  if (PyArray_SetBaseObject(reinterpret_cast<PyArrayObject *>(array), capsule) < 0) {
    Py_DECREF(array);
    return nullptr;
  }
  return array;
}

}  // namespace

PyObject *new_float64_array(const Eigen::VectorXd &vector) noexcept {
  if (!numpy_api_ready()) return converted_by_nanobind(Eigen::VectorXd(vector));
  npy_intp size = static_cast<npy_intp>(vector.size());
  PyObject *array = PyArray_SimpleNew(1, &size, NPY_DOUBLE);
  if (array == nullptr) return nullptr;
  if (size > 0)
    std::memcpy(PyArray_DATA(reinterpret_cast<PyArrayObject *>(array)), vector.data(),
                static_cast<std::size_t>(size) * sizeof(double));
  return array;
}

PyObject *new_float64_array(Eigen::VectorXd &&vector) noexcept {
  if (!numpy_api_ready()) return converted_by_nanobind(std::move(vector));
  // std::as_const selects the copying overload instead of recursing into this one.
  if (vector.size() < kMovedArraySize) return new_float64_array(std::as_const(vector));
  return array_over_buffer(std::move(vector));
}

std::optional<std::vector<std::int64_t>> numpy_array_shape(PyObject *object) {
  if (!numpy_api_ready() || !PyArray_Check(object)) return std::nullopt;
  auto *array = reinterpret_cast<PyArrayObject *>(object);
  std::vector<std::int64_t> shape(static_cast<std::size_t>(PyArray_NDIM(array)));
  for (std::size_t axis = 0; axis < shape.size(); ++axis)
    shape[axis] = PyArray_DIM(array, static_cast<int>(axis));
  return shape;
}

// Formats the shape like a Python tuple: {3} gives "(3,)" and {2, 3} gives "(2, 3)"; the message
// reaches Python as a TypeError.
void refuse_array_shape(const std::string &expected, const std::vector<std::int64_t> &received) {
  std::string text = "(";
  for (std::size_t axis = 0; axis < received.size(); ++axis)
    text += (axis > 0 ? ", " : "") + std::to_string(received[axis]);
  text += received.size() == 1 ? ",)" : ")";
  throw nb::type_error(
      ("expected an array of shape " + expected + ", got one of shape " + text).c_str());
}

// The strides are stored in bytes, as NumPy reports them, so they may be non-contiguous; data is
// borrowed, so the view is valid only while the object is alive.
bool view_float64_array(PyObject *object, Float64ArrayView &view) noexcept {
  if (!numpy_api_ready() || !PyArray_Check(object)) return false;
  auto *array = reinterpret_cast<PyArrayObject *>(object);
  const int ndim = PyArray_NDIM(array);
  if (PyArray_TYPE(array) != NPY_DOUBLE || !PyArray_ISNOTSWAPPED(array) || ndim < 1 || ndim > 2)
    return false;
  view.data = PyArray_BYTES(array);
  view.ndim = ndim;
  for (int axis = 0; axis < ndim; ++axis) {
    view.shape[axis] = PyArray_DIM(array, axis);
    view.strides[axis] = PyArray_STRIDE(array, axis);
  }
  return true;
}

}  // namespace kivarno::bindings
