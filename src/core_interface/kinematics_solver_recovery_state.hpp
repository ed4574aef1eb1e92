#pragma once

// Stall handler and elastic band state of the kinematics solver, read and
// written by kinematics_solver_recovery.cpp.

#include <Eigen/Core>

namespace kivarno {

// Stall handler (recovery source file); its three tuning values are the
// solver members stall_handler_threshold, _restore_rate, _floor_fraction.
struct StallHandlerState {
  bool enabled = false;
  double nominal_min_distance = 0.0;
  double current_min_distance = 0.0;
  bool relaxed = false;
  int consecutive_stall_steps = 0;
  // Whether the last solve it watched had a collision pair at its minimum.
  bool last_at_contact = false;
};

// Elastic band joint-limit widening (recovery source file).
struct ElasticBandState {
  bool enabled = false;
  double delta_max = 0.05;
  double expand_rate = 0.01;
  double decay_rate = 0.2;
  int stall_threshold = 3;
  bool expand_only_saturated = true;
  int consecutive_stall_steps = 0;
  // Per velocity index, size nv once enabled.
  Eigen::VectorXd deltas;
};

}  // namespace kivarno
