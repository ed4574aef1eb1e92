// Runtime configuration of the kinematics solver: the bundled runtime
// defaults, the reset of the runtime adapters and the automatic switching of
// pose task group layouts.

#include <cmath>
#include <stdexcept>

#include "core_interface/kinematics_solver.hpp"
#include "core_interface/pose_task_group.hpp"

namespace kivarno {

void KinematicsSolver::configure_runtime(const SolverRuntimeConfig &config) {
  if (config.joint_limit_non_worsening_enabled) {
    const double margin = config.joint_limit_non_worsening_margin;
    if (!std::isfinite(margin) || margin <= 0.0) {
      throw std::invalid_argument(
          "joint_limit_non_worsening_margin must be finite and > 0 when "
          "joint_limit_non_worsening_enabled is true");
    }
  }
  runtime_config = config;
  damping = config.damping;
  reset_adaptive_state();
  reset_auto_task_layout_state();
  reset_position_step_continuity_state();
}

void KinematicsSolver::reset_adaptive_state() {
  double scale = runtime_config.advisor_position_weight_scale;
  if (!std::isfinite(scale) || scale < 0.0) scale = 1.0;
  adapted_advisor_position_weight_scale = scale;
  adapter_state_real_1 = 0.0;
  adapter_state_real_2 = 0.0;
  adapter_state_count = 0;
  adapter_history_1.clear();
  adapter_history_2.clear();
}

// Switching groups go back to the layout they were created with.
void KinematicsSolver::reset_auto_task_layout_state() {
  auto_layout_ticks_since_switch_ = 0;
  last_binding_score_ = 0.0;
  for (auto &entry : pose_task_groups_) {
    PoseTaskGroup &group = *entry.second;
    if (!group.auto_switch()) continue;
    const TaskLayout creation = group.merged_pose() ? TaskLayout::MERGED : TaskLayout::SPLIT;
    if (group.layout() == creation) continue;
    const bool active = (group.position_task() && group.position_task()->active()) ||
                        (group.merged_task() && group.merged_task()->active());
    group.set_layout(creation);
    group.set_active(active);
  }
}

// With automatic layout on, switching groups merge while the solve binds hard
// (the share of joints at a bound reaches the high threshold) and split again
// once it falls below the low one, at most once per cooldown.
void KinematicsSolver::update_auto_task_layout(double binding_score) {
  last_binding_score_ = binding_score;
  if (!runtime_config.enable_auto_task_layout) return;
  if (auto_layout_ticks_since_switch_ < runtime_config.auto_layout_cooldown_ticks) {
    ++auto_layout_ticks_since_switch_;
    return;
  }
  bool switched = false;
  for (auto &entry : pose_task_groups_) {
    PoseTaskGroup &group = *entry.second;
    if (!group.auto_switch()) continue;
    TaskLayout wanted = group.layout();
    if (group.layout() == TaskLayout::SPLIT &&
        binding_score >= runtime_config.auto_layout_binding_threshold_high)
      wanted = TaskLayout::MERGED;
    else if (group.layout() == TaskLayout::MERGED &&
             binding_score <= runtime_config.auto_layout_binding_threshold_low)
      wanted = TaskLayout::SPLIT;
    if (wanted == group.layout()) continue;
    const bool active = (group.position_task() && group.position_task()->active()) ||
                        (group.merged_task() && group.merged_task()->active());
    group.set_layout(wanted);
    group.set_active(active);
    switched = true;
  }
  auto_layout_ticks_since_switch_ = switched ? 0 : auto_layout_ticks_since_switch_ + 1;
}

}  // namespace kivarno
