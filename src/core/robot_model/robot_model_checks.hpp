#pragma once

// Entry checks shared by the RobotModel sources: bad input is reported here,
// before it reaches Pinocchio or Eigen.

#include <cmath>
#include <stdexcept>
#include <string>

#include <Eigen/Core>
#include <pinocchio/multibody/fwd.hpp>

namespace kivarno::detail {

inline void require_size(const Eigen::VectorXd &vector, Eigen::Index expected, const char *name,
                         const char *expected_name) {
  if (vector.size() != expected) {
    throw std::invalid_argument(std::string(name) + " must have size " + expected_name + " (" +
                                std::to_string(expected) + "), got " +
                                std::to_string(vector.size()));
  }
}

template <typename Derived>
inline void require_finite(const Eigen::MatrixBase<Derived> &values, const char *name) {
  if (!values.allFinite()) {
    throw std::invalid_argument(std::string(name) + " must hold finite values only");
  }
}

// What every state vector handed to Pinocchio needs: the model's size and
// finite entries (NaN would only come back as NaN results).
inline void require_state_vector(const Eigen::VectorXd &vector, Eigen::Index expected,
                                 const char *name, const char *expected_name) {
  require_size(vector, expected, name, expected_name);
  require_finite(vector, name);
}

// A configuration as every query takes it: a state vector whose quaternions
// and cos/sin pairs are brought to unit norm. Non-unit ones are normalised
// (the same rule as normalize()), unit ones pass bit for bit; a zero one, or
// one whose norm is not representable, is no rotation and is refused.
Eigen::VectorXd normalised_configuration(const pinocchio::Model &model, const Eigen::VectorXd &q,
                                         const char *name);

}  // namespace kivarno::detail
