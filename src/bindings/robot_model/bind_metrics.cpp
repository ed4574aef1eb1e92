/*
 * Registers four joint-limit and manipulability metrics as module functions. Each forwards
 * straight to the core function of the same name, with keyword names q, q_lower, q_upper and
 * jacobian. The three functions that take limits share an epsilon that defaults to 0.04, and how
 * epsilon enters each metric is left to the core.
 */
#include "core_interface/metrics.hpp"
#include "module/registration.hpp"

#include <nanobind/stl/pair.h>

namespace nb = nanobind;
using namespace nb::literals;

namespace kivarno::bindings {

void bind_metrics(nb::module_ &m) {
  m.def("joint_limit_distance", &kivarno::joint_limit_distance, "q"_a, "q_lower"_a, "q_upper"_a,
        "epsilon"_a = 0.04, "Per-joint and aggregate joint-limit distance metric.");
  m.def("joint_limit_distance_gradient", &kivarno::joint_limit_distance_gradient, "q"_a,
        "q_lower"_a, "q_upper"_a, "epsilon"_a = 0.04,
        "Analytical gradient of joint-limit distance (descent direction).");
  m.def("velocity_manipulability", &kivarno::velocity_manipulability, "jacobian"_a,
        "Velocity manipulability: sqrt(det(J * J^T)).");
  m.def("singularity_joint_limit_metric", &kivarno::singularity_joint_limit_metric, "q"_a,
        "jacobian"_a, "q_lower"_a, "q_upper"_a, "epsilon"_a = 0.04,
        "Combined singularity + joint-limit metric.");
}

}  // namespace kivarno::bindings
