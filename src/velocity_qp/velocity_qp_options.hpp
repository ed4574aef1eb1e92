#pragma once

// Numeric settings shared by the two velocity QP solvers. The multi-objective
// solver reads every field; the constrained weighted solver reads
// solver_tolerance, max_iters, sr_tolerance and sr_damping.

#include <cstdint>

namespace kivarno::velocity_qp {

struct VelocityQpOptions {
  // Bound-violation tolerance, zero-step and scale tests, rank threshold.
  double solver_tolerance = 1e-6;
  // Zero-goal test and clearing of negligible projector entries.
  double solver_tight_tolerance = 1e-10;
  // Cap on the passes spent on one objective (weighted solver: on the active set).
  std::uint32_t max_iters = 20;
  // Largest admissible norm of an objective's step in constraint space.
  double norm_threshold = 1e10;
  // Cap on saturations that add no row and on zero-scale retries.
  std::uint32_t max_zero_scale_iters = 2;
  // Singular-value threshold of the damped pseudo-inverse.
  double sr_tolerance = 1e-6;
  // Largest damping the pseudo-inverse adds per singular direction.
  double sr_damping = 0.1;
};

}  // namespace kivarno::velocity_qp
