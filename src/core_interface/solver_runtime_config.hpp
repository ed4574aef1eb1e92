#pragma once

// Solver configuration records. SolverRuntimeConfig holds the runtime
// defaults a KinematicsSolver keeps between calls; the two small records are
// plain configuration values. Member order is part of the core interface.

#include <cstdint>
#include <vector>

namespace kivarno {

struct SolverRuntimeConfig {
  double damping = 0.1;
  int position_step_max_steps = 1;
  bool adaptive_dt = false;
  double adaptive_dt_max_scale = 5.0;
  double adaptive_dt_reference_distance = 0.05;
  bool joint_limit_non_worsening_enabled = false;
  double joint_limit_non_worsening_margin = 0.04;
  bool weighted_advisor_enabled = false;
  bool weighted_fallback_enabled = true;
  double advisor_position_weight_scale = 1.0;
  double advisor_orientation_weight_scale = 1.0;
  bool enable_advisor_scale_adapt = false;
  double advisor_scale_adapt_ki = 0.25;
  double advisor_scale_adapt_target_ratio = 0.5;
  double advisor_scale_min = 0.25;
  double advisor_scale_max = 8.0;
  double advisor_scale_epoch_s = 0.1;
  bool enable_auto_task_layout = false;
  double auto_layout_binding_threshold_high = 0.3;
  double auto_layout_binding_threshold_low = 0.15;
  int auto_layout_cooldown_ticks = 20;
};

struct BasicSolverConfig {
  double epsilon = 1e-6;
  std::uint32_t iteration_limit = 20;
  double regularization = 0.1;
};

struct JointConfiguration {
  std::vector<double> positions;
};

}  // namespace kivarno
