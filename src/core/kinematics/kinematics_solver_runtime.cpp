// Runtime configuration of the kinematics solver: the bundled runtime
// defaults, the reset of the runtime adapters and the automatic switching of
// pose task group layouts.

#include <algorithm>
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

// Advisor-scale adaptation: integral action on the logarithm of the
// advisor's position-weight scale. Each solve samples the advisory's share
// of position error, p = e_pos / (e_pos + e_ori) (the target ratio when both
// are zero); after advisor_scale_epoch_s of solve time (dt per solve) the
// epoch's mean share m moves the scale by exp(ki * (m - target)), clamped to
// [advisor_scale_min, advisor_scale_max]: a position share above the target
// weights position more. Running values: adapter_state_real_1 the epoch's
// elapsed time, adapter_state_real_2 the sum of its samples,
// adapter_state_count their number; adapter_history_1 and _2 keep the last
// epochs' mean shares and resulting scales. Settings that are not finite, a
// negative minimum, a maximum below the minimum, a non-positive epoch or dt
// leave the adapter idle.
bool KinematicsSolver::advance_advisor_scale_adapter(double position_error,
                                                     double orientation_error) {
  const SolverRuntimeConfig &config = runtime_config;
  if (!config.weighted_advisor_enabled || !config.enable_advisor_scale_adapt) return false;
  const double ki = config.advisor_scale_adapt_ki;
  const double target = config.advisor_scale_adapt_target_ratio;
  const double lowest = config.advisor_scale_min;
  const double highest = config.advisor_scale_max;
  const double epoch = config.advisor_scale_epoch_s;
  if (!std::isfinite(ki) || !std::isfinite(target) || !std::isfinite(lowest) ||
      !std::isfinite(highest) || lowest < 0.0 || highest < lowest || !std::isfinite(epoch) ||
      !(epoch > 0.0) || !std::isfinite(dt) || !(dt > 0.0))
    return false;
  if (!std::isfinite(position_error) || !std::isfinite(orientation_error)) return false;
  const double total = position_error + orientation_error;
  const double share = total > 0.0 ? position_error / total : target;
  adapter_state_real_1 += dt;
  adapter_state_real_2 += share;
  ++adapter_state_count;
  // Rounding of the summed dt must not push the epoch's end one solve late.
  if (adapter_state_real_1 < epoch * (1.0 - 1e-9)) return true;
  const double mean = adapter_state_real_2 / static_cast<double>(adapter_state_count);
  adapted_advisor_position_weight_scale = std::clamp(
      adapted_advisor_position_weight_scale * std::exp(ki * (mean - target)), lowest, highest);
  adapter_state_real_1 = 0.0;
  adapter_state_real_2 = 0.0;
  adapter_state_count = 0;
  constexpr std::size_t kHistory = 64;
  if (adapter_history_1.capacity() < kHistory) adapter_history_1.reserve(kHistory);
  if (adapter_history_2.capacity() < kHistory) adapter_history_2.reserve(kHistory);
  if (adapter_history_1.size() == kHistory) adapter_history_1.erase(adapter_history_1.begin());
  if (adapter_history_2.size() == kHistory) adapter_history_2.erase(adapter_history_2.begin());
  adapter_history_1.push_back(mean);
  adapter_history_2.push_back(adapted_advisor_position_weight_scale);
  return true;
}

}  // namespace kivarno
