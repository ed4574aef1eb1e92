#include "module/fresh_arrays.hpp"

#include <cstring>

#define NPY_NO_DEPRECATED_API NPY_1_7_API_VERSION
#include <numpy/arrayobject.h>

#include <nanobind/eigen/dense.h>

namespace nb = nanobind;

namespace kivarno::bindings {

namespace {

// NumPy's C API table, loaded on first use (with the interpreter lock held);
// false when NumPy cannot be imported, in which case nanobind converts.
bool numpy_api_ready() {
  static const bool ready = [] {
    if (_import_array() >= 0) return true;
    PyErr_Clear();
    return false;
  }();
  return ready;
}

}  // namespace

PyObject *new_float64_array(const Eigen::VectorXd &vector) noexcept {
  if (!numpy_api_ready()) {
    try {
      return nb::cast(Eigen::VectorXd(vector), nb::rv_policy::move).release().ptr();
    } catch (const std::exception &error) {
      PyErr_SetString(PyExc_RuntimeError, error.what());
      return nullptr;
    }
  }
  npy_intp size = static_cast<npy_intp>(vector.size());
  PyObject *array = PyArray_SimpleNew(1, &size, NPY_DOUBLE);
  if (array == nullptr) return nullptr;
  if (size > 0)
    std::memcpy(PyArray_DATA(reinterpret_cast<PyArrayObject *>(array)), vector.data(),
                static_cast<std::size_t>(size) * sizeof(double));
  return array;
}

}  // namespace kivarno::bindings
