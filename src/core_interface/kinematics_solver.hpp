#pragma once

// kivarno::KinematicsSolver: named tasks and constraints over one robot model,
// solved for joint velocities (velocity IK) or, by stepping and integrating,
// for configurations (position IK).
//
// Velocity IK, one step (kinematics_solver_velocity.cpp):
//   1. the model is updated to current_q (empty: the model's current state)
//      and every active task is updated;
//   2. the joint box lower <= dq <= upper is built from position limits
//      (no step of length dt may cross them), velocity limits with the
//      per-joint overrides (the smaller of the two counts), acceleration
//      limits around the previous joint velocity, and the floating-base
//      bounds (kinematics_solver_limits.cpp). Joint-limit recovery: a side
//      of a joint enters recovery once the joint is closer to that limit
//      than limit_recovery_enter_epsilon (or beyond it) and leaves it once
//      it is limit_recovery_exit_epsilon away again; meanwhile it moves back
//      at limit_recovery_gain * (exit epsilon - distance) / dt, unforced
//      when that shortfall is within limit_exit_release_margin. With
//      runtime_config.joint_limit_non_worsening_enabled, a joint within
//      joint_limit_non_worsening_margin of a limit may not move towards it;
//   3. the constraint families append rows lower <= C dq <= upper
//      (collision, balance, pose/velocity/contact/tight constraints);
//   4. active tasks are grouped into levels by priority (smaller number
//      first); each level stacks its tasks' rows (goal get_velocity(),
//      Jacobian get_jacobian()) and moves only in the null space of the
//      levels above, so it never disturbs them (a level whose goal is zero
//      still claims its rows: a task at its target stays there);
//   5. the levels go to the prioritised QP engine (core/shared/
//      priority_qp.hpp), highest first, each in the null space of the
//      levels above, which it holds at what they reached. A level's
//      directions whose singular value is below `tolerance` carry the
//      damping law's weight in its objective, the others are solved
//      exactly; when the level's closed-form step keeps every row of the
//      box and the families, it is the level's answer, in every mode;
//   6. otherwise the level is one small QP (or a few), in its tasks' mode:
//        SCALE          the largest scale in [0, 1] at which the level's
//                       velocity keeps the rows (an exact linear
//                       programme), then the smallest motion at that scale;
//                       when no scale above zero is left and the tasks
//                       allow it (allow_min_error_fallback), the level
//                       takes its least-error answer instead;
//        MIN_ERROR      the least-squares velocity under the rows;
//        SCALE_ELASTIC  the least-squares velocity under the rows that makes
//                       at least the progress along the commanded direction
//                       that pure scaling would;
//      a level whose tasks disagree takes MIN_ERROR if one of them asks for
//      it, else SCALE_ELASTIC if one asks for that, else SCALE. Rows held
//      at one value (contacts) are solved first, as a level of their own;
//   7. the joint metric (set_joint_metric_weights) makes every solve a
//      weighted least norm: dq = M y with M = diag(metric), so a joint with
//      a larger weight moves less;
//   8. when the level-by-level solve fails and runtime_config.weighted
//      _fallback_enabled is set, the levels are solved together as one
//      weighted least-squares problem under the same rows (level k weighted
//      1e-2^k); the result then reports WEIGHTED_FALLBACK. With
//      runtime_config.weighted_advisor_enabled a weighted answer is also
//      computed on every solve and reported as the advisory, unused; in
//      it, the position rows of frame tasks count with the advisor's
//      current position-weight scale and their orientation rows with
//      advisor_orientation_weight_scale (a negative or non-finite one counts
//      as 1). With enable_advisor_scale_adapt the position-weight scale
//      adapts from solve to solve (kinematics_solver_runtime.cpp);
//      advisor_position_weight_scale_current reports it after the solve.
// The velocity a solve returns is always finite: a failed solve returns
// zeros with a status and a message. Bad input (wrong lengths, non-finite
// values, an unusable dt, damping, tolerance or iteration cap) gives
// INVALID_INPUT or NON_FINITE_INPUT, never an exception.
//
// Per-task result lists (task_scales, task_errors, task_modes_effective,
// task_used_fallback) have one entry per entry of `tasks`, in that order; an
// inactive task reads scale 0, error 0, its own mode and no fallback. A
// task's error entry is the residual |J dq - v| of its rows.
//
// Numeric settings: `tolerance` is the singular-value threshold below which
// a direction is damped (the others are solved exactly) and `damping` the
// largest damping, `constraint_tolerance` the constraint deadband,
// `max_iterations` the active-set iterations a level QP may take per
// variable.
//
// Work buffers live in one VelocityStep record kept by the solver and are
// sized by the first solve of a task set; later solves reuse them, and the
// built-in tasks write their rows straight into them (Task::write_velocity,
// write_jacobian); the engine keeps its own buffers likewise. What still
// allocates per solve: the result, which owns its vectors.
//
// Runtime adapters: with enable_auto_task_layout, pose task groups created
// with auto_switch merge while the share of joints resting on a bound
// (binding_score) reaches auto_layout_binding_threshold_high and split again
// once it falls to the low threshold, at most once per cooldown.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <Eigen/Core>

#include "core_interface/balance_constraints.hpp"
#include "core_interface/collision_avoidance.hpp"
#include "core_interface/function_ref.hpp"
#include "core_interface/joint_limits.hpp"
#include "core_interface/kinematics_solver_constraint_state.hpp"
#include "core_interface/kinematics_solver_position_state.hpp"
#include "core_interface/kinematics_solver_recovery_state.hpp"
#include "core_interface/position_ik_options.hpp"
#include "core_interface/position_step_options.hpp"
#include "core_interface/robot_model.hpp"
#include "core_interface/solver_result.hpp"
#include "core_interface/solver_runtime_config.hpp"
#include "core_interface/task_enums.hpp"
#include "core_interface/task_target.hpp"

namespace kivarno {

class Task;
class FrameTask;
class COMTask;
class CentroidalMomentumTask;
class PostureTask;
class ManipulabilityTask;
class JointLimitAvoidanceTask;
class JointTask;
class RelativeFrameTask;
class AbsoluteFrameTask;
class PoseTaskGroup;

// Work record of a velocity solve (core-internal, src/core/kinematics/velocity_step.hpp);
// the solver keeps one and reuses its buffers from one solve to the next.
struct VelocityStep;
// What one prioritised solve of the levels reports (core/kinematics/velocity_step.hpp).
struct LevelSolveReport;

class KinematicsSolver {
 public:
  // Report on one pair of collision objects; collision rows at a
  // configuration (core_interface/collision_avoidance.hpp).
  using CollisionDebugInfo = kivarno::CollisionDebugInfo;
  using CollisionRows = kivarno::CollisionRows;

  // Throws std::invalid_argument for an empty model pointer.
  explicit KinematicsSolver(std::shared_ptr<RobotModel> robot);
  ~KinematicsSolver();
  KinematicsSolver(KinematicsSolver &&other) noexcept;
  KinematicsSolver &operator=(KinematicsSolver &&other) noexcept;
  KinematicsSolver(const KinematicsSolver &) = delete;
  KinematicsSolver &operator=(const KinematicsSolver &) = delete;

  // --- Tasks (kinematics_solver.cpp) -------------------------------------------
  // A name already taken throws std::invalid_argument; so do unknown frame or
  // joint names (from the task constructors).
  std::shared_ptr<FrameTask> add_frame_task(const std::string &name, const std::string &frame_name,
                                            TaskType task_type = TaskType::FRAME_POSE);
  std::shared_ptr<COMTask> add_com_task(const std::string &name);
  std::shared_ptr<CentroidalMomentumTask> add_centroidal_momentum_task(const std::string &name);
  // An empty joint list means all joints.
  std::shared_ptr<PostureTask> add_posture_task(const std::string &name,
                                                const std::vector<int> &controlled_joints);
  std::shared_ptr<ManipulabilityTask> add_manipulability_task(
      const std::string &name, const std::string &frame_name,
      TaskType frame_task_type = TaskType::FRAME_POSITION);
  std::shared_ptr<JointLimitAvoidanceTask> add_joint_limit_avoidance_task(
      const std::string &name, const std::vector<int> &controlled_joint_indices);
  std::shared_ptr<JointTask> add_joint_task(const std::string &name, const std::string &joint_name,
                                            double target_value = 0.0);
  std::shared_ptr<RelativeFrameTask> add_relative_frame_task(const std::string &name,
                                                             const std::string &frame_a,
                                                             const std::string &frame_b);
  std::shared_ptr<AbsoluteFrameTask> add_absolute_frame_task(const std::string &name,
                                                             const std::string &frame_a,
                                                             const std::string &frame_b,
                                                             double alpha = 0.5);
  // Registers the group's frame tasks under "<name>_position",
  // "<name>_orientation" and (switching or merged) "<name>_pose".
  std::shared_ptr<PoseTaskGroup> add_pose_task_group(
      const std::string &name, const std::string &tcp_frame, int base_priority = 0,
      int rotation_priority_offset = 1, bool merged_pose = false, bool auto_switch = false);
  // Empty pointer for an unknown name.
  std::shared_ptr<PoseTaskGroup> pose_task_group(const std::string &name) const;
  // An unknown name throws std::invalid_argument. A pose task group keeps
  // holding a task removed here, but the solver no longer solves it.
  void remove_task(const std::string &name);
  void clear_tasks();
  void clear_all_target_velocities();
  // Empty pointer for an unknown name.
  std::shared_ptr<Task> get_task(const std::string &name);

  // --- Relative pose constraint (kinematics_solver_constraints.cpp) -----------
  void configure_relative_pose_constraint(const std::string &frame_a, const std::string &frame_b,
                                          const Eigen::VectorXd &lower_bounds,
                                          const Eigen::VectorXd &upper_bounds,
                                          const Eigen::VectorXd &axis_mask);
  void clear_relative_pose_constraint();

  // --- Velocity IK (kinematics_solver_velocity.cpp) ----------------------------
  VelocitySolverResult solve_velocity(const Eigen::VectorXd &current_q, bool apply_limits = true,
                                      bool stall_recovery = false);
  VelocitySolverResult solve_velocity_with_state(const Eigen::VectorXd &current_q,
                                                 const Eigen::VectorXd &current_dq,
                                                 bool apply_limits = true,
                                                 bool stall_recovery = false);

  // --- Joint limits (the JointLimits component, core_interface/joint_limits.hpp)
  //     and the joint metric (kinematics_solver.cpp) -------------------------------
  void enable_velocity_limits(bool enable) { limits_.settings().velocity_limits_enabled = enable; }
  void set_joint_velocity_limit(int nv_idx, double limit) {
    limits_.set_velocity_limit_override(nv_idx, limit);
  }
  void clear_joint_velocity_limit_overrides() {
    limits_.settings().velocity_limit_overrides.clear();
  }
  // A NaN, infinite or non-positive weight throws std::invalid_argument: a
  // floored weight would make that joint the one that moves most.
  void set_joint_metric_weights(const Eigen::VectorXd &weights);
  void clear_joint_metric_weights() { joint_metric.resize(0); }
  void enable_position_limits(bool enable) { limits_.settings().position_limits_enabled = enable; }
  void enable_acceleration_limits(bool enable);
  void set_acceleration_limits(const Eigen::VectorXd &limits);
  void set_previous_joint_velocities(const Eigen::VectorXd &velocities);
  Eigen::VectorXd get_previous_joint_velocities() const {
    return limits_.settings().previous_joint_velocities;
  }
  // Bounds on the free-flyer's position and angular velocity (JointLimits).
  void set_base_position_bounds(const Eigen::Vector3d &lower, const Eigen::Vector3d &upper);
  void set_base_orientation_bounds(const Eigen::Vector3d &lower, const Eigen::Vector3d &upper);
  void clear_base_bounds();
  // Velocity interval (lower, upper) of one joint with the given distances to
  // its lower and upper position limits. dt must be finite and positive
  // (std::invalid_argument).
  std::pair<double, double> calculate_velocity_box_constraint(
      double position_margin_lower, double position_margin_upper, double velocity_limit,
      double acceleration_limit, double dt, double min_velocity_headroom = -1.0,
      double headroom_activation_margin = 0.01) const;

  // --- Balance constraints (core_interface/balance_constraints.hpp) ------------
  // Four families of rows (momentum bounds, capture point, velocity ZMP, CoM
  // support polygon): their behaviour is stated with BalanceConstraints.
  void configure_centroidal_momentum_bounds(const Eigen::VectorXd &lower_h,
                                            const Eigen::VectorXd &upper_h,
                                            const Eigen::VectorXd &axis_mask);
  void clear_centroidal_momentum_bounds();
  Eigen::VectorXd get_centroidal_momentum_bounds_lower() const;
  Eigen::VectorXd get_centroidal_momentum_bounds_upper() const;
  Eigen::VectorXd get_centroidal_momentum_bounds_axis_mask() const;
  void configure_capture_point_constraint(const Eigen::MatrixXd &support_polygon, double margin,
                                          const std::string &frame_name, double height,
                                          double omega, double gravity_z);
  void clear_capture_point_constraint();
  void configure_velocity_zmp_constraint(const Eigen::MatrixXd &support_polygon, double margin,
                                         const std::string &frame_name, double fz_min,
                                         double gravity_z);
  void clear_velocity_zmp_constraint();
  SupportConstraintEvaluation evaluate_capture_point_constraint(const Eigen::VectorXd &current_q,
                                                                const Eigen::VectorXd &dq_command);
  SupportConstraintEvaluation evaluate_velocity_zmp_constraint(const Eigen::VectorXd &current_q,
                                                               const Eigen::VectorXd &current_dq,
                                                               const Eigen::VectorXd &dq_command);
  void configure_com_constraint(const Eigen::MatrixXd &support_polygon, double margin,
                                const std::string &frame_name, double com_vel_max,
                                double com_acc_max, bool use_acceleration_limits,
                                double proximity_fraction);
  double get_com_proximity_threshold() const;
  void clear_com_constraint();

  // --- Position IK (kinematics_solver_position.cpp) -----------------------------
  PositionIKResult solve_position(const Eigen::VectorXd &seed_q, const Eigen::Matrix4d &target_pose,
                                  const std::string &frame_name, const PositionIKOptions &options);
  PositionIKResult solve_position_step(const Eigen::VectorXd &current_q,
                                       const Eigen::Matrix4d &target_pose,
                                       const std::string &frame_task_name,
                                       const PositionStepOptions &options);
  PositionIKResult solve_position_step(const Eigen::VectorXd &current_q,
                                       const std::vector<TaskTarget> &targets,
                                       const PositionStepOptions &options);
  PositionIKResult solve_position_in_tcp(const Eigen::VectorXd &seed_q,
                                         const Eigen::Matrix4d &relative_target,
                                         const std::string &frame_name,
                                         const PositionIKOptions &options);

  // --- Runtime configuration and tuning (inline; kinematics_solver_runtime.cpp)
  void set_tolerance(double value) { tolerance = value; }
  void set_regularization_epsilon(double epsilon) { tolerance = epsilon; }
  void set_constraint_tolerance(double epsilon) { constraint_tolerance = epsilon; }
  void enable_timing_breakdown(bool enable) { timing_breakdown_enabled = enable; }
  void set_max_iterations(int max_iter) { max_iterations = max_iter; }
  void set_damping(double value) {
    damping = value;
    runtime_config.damping = value;
  }
  // Throws std::invalid_argument (nothing changed) for an enabled
  // joint-limit non-worsening margin that is not finite and positive.
  void configure_runtime(const SolverRuntimeConfig &config);
  void reset_adaptive_state();
  SolverRuntimeConfig get_runtime_config() const { return runtime_config; }
  PositionStepOptions make_position_step_options() const {
    PositionStepOptions options;
    options.max_steps = runtime_config.position_step_max_steps;
    options.adaptive_dt = runtime_config.adaptive_dt;
    options.adaptive_dt_max_scale = runtime_config.adaptive_dt_max_scale;
    options.adaptive_dt_reference_distance = runtime_config.adaptive_dt_reference_distance;
    return options;
  }
  void set_limit_recovery_gain(double gain) { limits_.set_recovery_gain(gain); }
  void set_limit_recovery_hysteresis(double enter_epsilon, double exit_epsilon) {
    limits_.set_recovery_hysteresis(enter_epsilon, exit_epsilon);
  }
  void set_limit_exit_release_margin(double margin) { limits_.set_exit_release_margin(margin); }
  void enable_saturation_exit_behavior(bool enable) {
    limits_.settings().saturation_exit_behavior_enabled = enable;
  }
  bool get_saturation_exit_behavior_enabled() const {
    return limits_.settings().saturation_exit_behavior_enabled;
  }
  void enable_position_ik_debug(bool enable) { position_ik_debug_enabled = enable; }

  // --- Collision avoidance (kinematics_solver_collision.cpp hands each call to
  //     the CollisionAvoidance component; core_interface/collision_avoidance.hpp
  //     states pairs, rows, selection, the step's end, culling and presets) ---
  void configure_collision_constraint(
      double min_distance, const std::vector<std::pair<std::string, std::string>> &include_pairs,
      const std::vector<std::pair<std::string, std::string>> &exclude_pairs,
      bool nearest_points_all_pairs, int max_constraints);
  void add_collision_constraint(const std::vector<std::pair<std::string, std::string>> &link_pairs,
                                double min_distance);
  bool set_collision_min_distance(double min_distance);
  double get_collision_min_distance() const;
  void set_proximity_gated_collision_activation_enabled(bool enabled);
  bool get_proximity_gated_collision_activation_enabled() const;
  void set_collision_constraint_activation_multiplier(double multiplier);
  double get_collision_constraint_activation_multiplier() const;
  double get_collision_constraint_activation_margin() const;
  void clear_collision_constraint();
  void set_collision_pair_min_distance(const std::string &link_a, const std::string &link_b,
                                       double min_distance, bool activate_when_clear);
  void clear_collision_pair_min_distance(const std::string &link_a, const std::string &link_b);
  std::vector<std::pair<std::string, double>> get_collision_pair_min_distance_overrides() const;
  void set_collision_repulsion_deadband(double metres) {
    collision_.set_repulsion_deadband(metres);
  }
  double get_collision_repulsion_deadband() const { return collision_.repulsion_deadband(); }
  void set_collision_recovery_scale(double scale) { collision_.set_recovery_scale(scale); }
  double get_collision_recovery_scale() const { return collision_.recovery_scale(); }
  void set_non_worsening_collision_floor_enabled(bool enable) {
    collision_.set_non_worsening_floor_enabled(enable);
  }
  bool get_non_worsening_collision_floor_enabled() const {
    return collision_.non_worsening_floor_enabled();
  }
  void set_collision_structural_floor(double metres) { collision_.set_structural_floor(metres); }
  double get_collision_structural_floor() const { return collision_.structural_floor(); }
  void set_collision_max_separation_speed_nonpenetrating(double mps) {
    collision_.set_max_separation_speed(mps);
  }
  double get_collision_max_separation_speed_nonpenetrating() const {
    return collision_.max_separation_speed();
  }
  void enable_collision_pair_cache(bool enable, int full_refresh_interval,
                                   double candidate_distance_margin, int max_cached_candidates);
  void set_collision_refinement_time_budget_us(int budget_us);
  int get_collision_refinement_time_budget_us() const;
  void set_collision_tuning_mode(CollisionTuningMode mode);
  CollisionTuningMode get_collision_tuning_mode() const;
  void enable_sphere_broadphase(bool enable);
  bool get_sphere_broadphase_enabled() const { return collision_.sphere_broadphase_enabled(); }
  std::vector<std::pair<std::string, std::string>> get_active_collision_pairs() const;

  // Collision rows at configuration q for a step of dt seconds, built as a
  // velocity solve builds them (contract with CollisionRows).
  CollisionRows build_collision_rows(const Eigen::VectorXd &q, double dt);

  // --- Stall handler (kinematics_solver_recovery.cpp) and elastic band
  //     (kinematics_solver_elastic_band.cpp) ---------------------------------
  // The elastic band keeps an inner soft margin of delta_max (at most a
  // quarter of the joint's range) inside every position limit and relaxes it
  // joint by joint, by expand_rate per stalled solve, once stall_threshold
  // consecutive solves stalled against position limits; outside stalls the
  // relaxation decays by decay_rate per solve. A relaxation never exceeds the
  // margin, so no configuration leaves the URDF limits. Tuning values that
  // are NaN or negative (decay_rate above 1) throw std::invalid_argument.
  //
  // Stall handler: a solve stalls when ||dq|| <= 1e-4 while it failed or
  // left a task goal of more than 1e-3 undelivered, and a collision pair
  // rests at its minimum distance. After stall_threshold consecutive stalls
  // the effective minimum distance drops to floor_fraction * nominal; every
  // solve that does not stall then raises it by restore_rate metres until it
  // is nominal again. While enabled, the handler's current distance is the
  // global minimum distance of the collision rows and overrides scale with
  // it; configuring the collision minimum distance moves its nominal.
  // solve_velocity(stall_recovery=True) enables it with the collision
  // minimum distance when it is off. Bad values (a NaN, infinite or negative
  // distance, stall_threshold < 1, restore_rate <= 0, floor_fraction outside
  // [0, 1]) throw std::invalid_argument. Without the handler,
  // stall_handler_current_min_distance reads the collision minimum distance
  // (-1 without a constraint).
  void enable_stall_handler(double nominal_min_distance);
  void disable_stall_handler();
  bool stall_handler_enabled() const;
  void configure_stall_handler(int stall_threshold, double restore_rate, double floor_fraction);
  bool stall_handler_is_relaxed() const;
  double stall_handler_current_min_distance() const;
  int stall_handler_consecutive_stall_steps() const;
  int get_stall_handler_threshold() const { return stall_handler_threshold; }
  double get_stall_handler_restore_rate() const { return stall_handler_restore_rate; }
  double get_stall_handler_floor_fraction() const { return stall_handler_floor_fraction; }
  void enable_elastic_band(double delta_max);
  void disable_elastic_band();
  bool elastic_band_enabled() const;
  void configure_elastic_band(double delta_max, double expand_rate, double decay_rate,
                              int stall_threshold, bool expand_only_saturated);
  double elastic_band_max_delta() const;
  Eigen::VectorXd elastic_band_deltas() const;
  bool elastic_band_is_expanded() const;

  // --- Linear velocity, contact and tight constraints
  //     (kinematics_solver_constraints.cpp) -----------------------------------
  void set_linear_velocity_constraints(const Eigen::MatrixXd &C,
                                       const Eigen::VectorXd &lower_bounds,
                                       const Eigen::VectorXd &upper_bounds);
  void append_linear_velocity_constraints(const Eigen::MatrixXd &C,
                                          const Eigen::VectorXd &lower_bounds,
                                          const Eigen::VectorXd &upper_bounds);
  void clear_linear_velocity_constraints();
  int get_linear_velocity_constraint_rows() const;
  void add_contact_frame(const std::string &frame_name, ContactType contact_type);
  void configure_contact_frames(const std::vector<std::string> &frame_names,
                                ContactType contact_type);
  void clear_contact_frames();
  bool has_contact_frames() const { return !contact_frames.empty(); }
  void add_tight_frame_pose_constraint(const std::string &frame_name,
                                       const Eigen::Matrix4d &target_pose, double position_epsilon,
                                       double orientation_epsilon,
                                       const Eigen::VectorXd &axis_mask);
  void clear_tight_frame_pose_constraints();
  void add_tight_point_constraint(const std::string &frame_name,
                                  const Eigen::Vector3d &target_point, double position_epsilon,
                                  const Eigen::Vector3d &axis_mask);
  void clear_tight_point_constraints();

  // --- Collision debugging (stated with CollisionAvoidance) ---------------------
  std::optional<CollisionDebugInfo> get_last_collision_debug() const {
    return collision_.last_debug();
  }
  std::vector<CollisionDebugInfo> get_last_collision_debug_list() const {
    return collision_.last_debug_list();
  }
  std::optional<CollisionDebugInfo> evaluate_collision_debug(const Eigen::VectorXd &current_q);
  std::optional<double> evaluate_post_step_collision_distance(const Eigen::VectorXd &current_q);
  std::size_t get_last_post_step_collision_exact_distance_queries() const {
    return collision_.post_step_counters().exact_distance_queries;
  }
  std::size_t get_last_post_step_collision_motion_bound_culled_pairs() const {
    return collision_.post_step_counters().motion_bound_culled_pairs;
  }
  std::optional<double> evaluate_min_collision_distance(const Eigen::VectorXd &current_q);

  // --- Resets called by the inline members ------------------------------------
  void reset_auto_task_layout_state();                        // kinematics_solver_runtime.cpp
  void reset_position_step_continuity_state();                // kinematics_solver_position.cpp
  void invalidate_collision_validation_state_certificates();  // kinematics_solver_collision.cpp

  // --- Members the binding reads and writes directly ---------------------------
  std::shared_ptr<RobotModel> robot;
  std::vector<std::shared_ptr<Task>> tasks;

 private:
  // Lookup of tasks and pose task groups by name.
  std::unordered_map<std::string, std::shared_ptr<Task>> task_index_;
  std::unordered_map<std::string, std::shared_ptr<PoseTaskGroup>> pose_task_groups_;

 public:
  std::vector<ContactFrame> contact_frames;
  double dt = 0.01;

 private:
  // --- Numeric settings ---------------------------------------------------------
  double tolerance = 0.1;
  double constraint_tolerance = 1e-6;
  int max_iterations = 20;
  double damping = 0.1;
  SolverRuntimeConfig runtime_config;

  // --- Runtime adapters -----------------------------------------------------------
  double adapted_advisor_position_weight_scale = 1.0;
  double adapter_state_real_1 = 0.0;
  double adapter_state_real_2 = 0.0;
  int adapter_state_count = 0;
  std::vector<double> adapter_history_1;
  std::vector<double> adapter_history_2;
  // Automatic task layout: ticks since the last switch.
  int auto_layout_ticks_since_switch_ = 0;
  double last_binding_score_ = 0.0;

  bool position_ik_debug_enabled = false;
  bool timing_breakdown_enabled = false;

  // --- Components and the joint metric ----------------------------------------------
  JointLimits limits_;
  Eigen::VectorXd joint_metric;

  // --- Constraint families and recovery ---------------------------------------------
  PoseConstraints pose_constraints_;
  BalanceConstraints balance_;
  CollisionAvoidance collision_;
  StallHandlerState stall_handler_;
  ElasticBandState elastic_band_;
  PositionStepState position_step_state_;

  int stall_handler_threshold = 5;
  double stall_handler_restore_rate = 0.005;
  double stall_handler_floor_fraction = 0.3;

  // Pinocchio data owned by the solver for its collision and balance queries,
  // so that the model's own data keeps describing the current state.
  std::unique_ptr<pinocchio::Data> collision_query_data_;

  // Pinocchio data of the direct position IK iteration (position source file),
  // made on first use.
  std::unique_ptr<pinocchio::Data> position_ik_data_;
  // Whether a position solve with these options needs nothing but the frame
  // target and the joint box, so that it may iterate without the velocity
  // pipeline (kinematics_solver_position.cpp).
  bool position_solve_is_plain(const PositionIKOptions &options) const;

  // Sized work buffers of the velocity solve (kinematics_solver_velocity.cpp).
  std::unique_ptr<VelocityStep> step_;

  // --- The velocity solve and its extension points ------------------------------
  // One velocity solve; current_dq null: the solver's own reference velocity.
  // Position steps call it once per integration step, without the collision
  // check at the step's end (they check what they integrate themselves).
  VelocitySolverResult run_velocity_solve(const Eigen::VectorXd &current_q,
                                          const Eigen::VectorXd *current_dq, bool apply_limits,
                                          bool stall_recovery, bool check_collision_step = true);

  // The named steps of a velocity solve (kinematics_solver_velocity.cpp),
  // StepClock its timing breakdown's phase marks. Each of the first four may
  // set step.failure and return false.
  struct StepClock;
  void begin_velocity_step(VelocityStep &step, const Eigen::VectorXd &current_q,
                           const Eigen::VectorXd *current_dq, bool apply_limits,
                           bool stall_recovery);
  bool check_velocity_inputs(VelocityStep &step, const Eigen::VectorXd &current_q,
                             const Eigen::VectorXd *current_dq);
  bool update_model_and_tasks(VelocityStep &step, const Eigen::VectorXd &current_q,
                              StepClock &clock);
  bool build_velocity_problem(VelocityStep &step, VelocitySolverResult &result);
  void state_metric_problem(VelocityStep &step);
  void solve_prioritised_levels(VelocityStep &step, bool check_collision_step);
  void fill_velocity_result(VelocityStep &step, VelocitySolverResult &result);
  void fill_task_entries(VelocityStep &step, VelocitySolverResult &result);
  void mark_saturated_joints(const VelocityStep &step, VelocitySolverResult &result) const;
  void report_step_timing(const StepClock &clock, VelocitySolverResult &result) const;

  // The weighted solve beside the prioritised one: the advisory answer and
  // the fallback of a failed solve (kinematics_solver_weighted.cpp).
  void prepare_weighted_inputs(VelocityStep &step);
  SolverResult solve_weighted(const VelocityStep &step, const std::vector<Eigen::VectorXd> &goals,
                              const std::vector<Eigen::MatrixXd> &jacobians) const;
  void weigh_in_the_weighted_solve(VelocityStep &step, VelocitySolverResult &result,
                                   bool check_collision_step);
  SolverResult run_weighted_advisory(VelocityStep &step, VelocitySolverResult &result,
                                     bool &unscaled);
  void apply_weighted_fallback(VelocityStep &step, VelocitySolverResult &result,
                               bool check_collision_step, const SolverResult &weighted);

  // Change of position limits per velocity index (the elastic band), written
  // into step.position_limit_widening before the box is built; negative
  // values narrow the limits: kinematics_solver_elastic_band.cpp.
  void widen_position_limits(VelocityStep &step);
  // The elastic band's expansion and decay after a solve (called from
  // after_velocity_solve): kinematics_solver_elastic_band.cpp.
  void update_elastic_band(const VelocityStep &step, const VelocitySolverResult &result);

  // (b) Task levels: kinematics_solver_velocity.cpp.
  bool build_task_levels(VelocityStep &step);

  // (c) Constraint rows lower <= C dq <= upper appended to step.rows by each
  // family; each appends nothing when its family is not configured. Any of
  // them may set step.failure to end the solve with a status.
  void append_collision_rows(VelocityStep &step);        // kinematics_solver_collision.cpp
  void append_pose_constraint_rows(VelocityStep &step);  // kinematics_solver_constraints.cpp

  // After the solve, with the result filled: stall handler and elastic band
  // bookkeeping (kinematics_solver_recovery.cpp).
  void after_velocity_solve(VelocityStep &step, VelocitySolverResult &result, bool stall_recovery);
  // The prioritised solve with the checks at the step's end: contact drift
  // and collision rows (kinematics_solver_collision.cpp).
  LevelSolveReport solve_levels_with_step_checks(VelocityStep &step, bool check_collision_step,
                                                 FunctionRef<LevelSolveReport()> solve_levels);
  // Moves the contact rows' targets by what their frames' second-order
  // motion over the step adds (kinematics_solver_constraints.cpp).
  bool correct_contact_drift(VelocityStep &step);
  // The collision check at the end of step.y's step (CollisionAvoidance::
  // tighten_rows_after_step on it, when the solve built rows).
  double collision_step_shortfall(VelocityStep &step);
  double tighten_collision_rows_after_step(VelocityStep &step, const Eigen::VectorXd &dq);
  // Stall handler bookkeeping after a solve (kinematics_solver_recovery.cpp).
  void update_stall_handler(const VelocityStep &step, const VelocitySolverResult &result);
  // The stall handler follows the collision minimum distance it relaxes.
  void sync_stall_handler_nominal(double min_distance);
  // A position step that ended held moved nothing: next to an obstacle that
  // is a stall, counted from `before` (kinematics_solver_recovery.cpp).
  void count_held_step_as_stall(const StallHandlerState &before);
  void note_stall(StallHandlerState &state) const;

  // Post-step collision check of position steps (CollisionAvoidance).
  std::optional<double> post_step_collision_distance(const Eigen::VectorXd &q);

  // Scratch Pinocchio data for queries at a configuration other than the
  // model's state (collision and balance evaluations), made on first use.
  pinocchio::Data &query_data();

  // Position IK helpers (kinematics_solver_position.cpp): a frame target of
  // position steps, the work of one position solve and of one run of steps.
  struct StepTarget;
  struct PositionSolve;
  struct PositionSteps;
  std::vector<StepTarget> step_targets_of(const std::vector<TaskTarget> &targets);
  PositionIKResult run_position_steps(const Eigen::VectorXd &current_q,
                                      std::vector<StepTarget> targets,
                                      const PositionStepOptions &options);
  PositionIKResult run_preferred_lock(const Eigen::VectorXd &current_q,
                                      const std::vector<StepTarget> &targets,
                                      const PositionStepOptions &options);
  Eigen::Matrix<double, 6, 1> masked_target_error(const StepTarget &target,
                                                  const pinocchio::SE3 &pose);
  // Torso pose bounds (and, for steps, the orientation objective as rows) of
  // the options into the transient constraint rows; reference_q gives the
  // default reference pose and orientation target. Bad options throw.
  void apply_torso_bounds(const TorsoPoseConstraintOptions &torso,
                          const Eigen::VectorXd &reference_q, bool orientation_as_rows);

  // Task registry helpers (kinematics_solver.cpp).
  void register_task(const std::shared_ptr<Task> &task);
  void check_name_free(const std::string &name) const;
  // Automatic layout switching of pose task groups after a solve.
  void update_auto_task_layout(double binding_score);
  // One sample of the advisor-scale adapter (kinematics_solver_runtime.cpp):
  // the advisory's position and orientation residual norms. Returns whether
  // the adapter ran.
  bool advance_advisor_scale_adapter(double position_error, double orientation_error);
};

}  // namespace kivarno
