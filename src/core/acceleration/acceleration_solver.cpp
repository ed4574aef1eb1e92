// kivarno::AccelerationSolver: task management, the collision constraint's
// settings and the main road of a solve (checks, kinematics, task rows,
// joint box, cascade, result).

#include "core_interface/acceleration_solver.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <functional>
#include <iomanip>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include <pinocchio/algorithm/jacobian.hpp>
#include <pinocchio/algorithm/joint-configuration.hpp>
#include <pinocchio/algorithm/kinematics.hpp>
#include <pinocchio/multibody/data.hpp>

#include "core/acceleration/acceleration_internal.hpp"
#include "core/acceleration/first_level_condition.hpp"
#include "core/shared/task_math.hpp"
#include "core_interface/com_task.hpp"
#include "core_interface/frame_task.hpp"
#include "core_interface/joint_task.hpp"
#include "core_interface/kinematics_solver.hpp"
#include "core_interface/posture_task.hpp"
#include "core_interface/robot_model.hpp"

namespace kivarno {

using acceleration::BoundSource;

namespace {

// A solve refused before its QPs, with the status and message it reports.
struct Refusal {
  SolverStatus status;
  std::string message;
};

}  // namespace

struct AccelerationSolver::Impl {
  std::shared_ptr<RobotModel> robot;
  std::unique_ptr<pinocchio::Data> data;
  std::vector<std::shared_ptr<Task>> tasks;  // in the order they were added
  std::unordered_map<std::string, AccelerationTaskReference> references;
  std::optional<CollisionConstraintDefinition> collision_definition;
  std::optional<CollisionConstraintAccelerationPolicy> collision_policy;
  // Work storage reused from solve to solve.
  std::vector<acceleration::TaskRows> rows;
  acceleration::ConstraintRows constraint_rows;
  acceleration::Centroidal centroidal;
  acceleration::BalanceWork balance;
  acceleration::NativeCollisionHandle native_collision;
  // Rows a caller adds to one solve (the velocity-collision lift).
  const acceleration::ConstraintRows *extra_rows = nullptr;
  acceleration::JointBox box;
  acceleration::CascadeResult cascade;
  acceleration::FirstLevelCondition first_level_condition;
  std::vector<int> non_root_velocity_indices;
  Eigen::VectorXd q_state, no_acceleration;
  // The step's displacement and the saturated joints, gathered here with the
  // capacity of earlier solves and handed to the result at their exact size.
  Eigen::VectorXd displacement;
  acceleration::SaturatedJoints saturated;

  std::vector<std::shared_ptr<Task>>::iterator find(const std::string &name) {
    return std::find_if(tasks.begin(), tasks.end(),
                        [&](const std::shared_ptr<Task> &task) { return task->name() == name; });
  }
  void require_new_name(const std::string &name) {
    if (find(name) != tasks.end())
      throw std::invalid_argument("a task named '" + name + "' already exists");
  }
  const AccelerationTaskReference &reference_of(const std::string &name) const {
    static const AccelerationTaskReference none;
    const auto found = references.find(name);
    return found == references.end() ? none : found->second;
  }
  template <typename T>
  std::shared_ptr<T> add(std::shared_ptr<T> task) {
    tasks.push_back(task);
    return task;
  }

  // The tasks active in this solve, in the order added, and each task's
  // entry among them (SIZE_MAX when inactive); the effort limits in force.
  std::vector<acceleration::CascadeTask> cascade_tasks;
  std::vector<std::size_t> cascade_of;
  Eigen::VectorXd effort_limits;

  // The named steps of a solve.
  std::optional<Refusal> prepare_state(const Eigen::VectorXd &q, const Eigen::VectorXd &dq,
                                       double dt, const AccelerationSolveOptions &options,
                                       Eigen::VectorXd &q_state);
  std::optional<Refusal> build_problem(acceleration::SolveState &state,
                                       const AccelerationSolveOptions &options);
  std::uint32_t solve_levels(const AccelerationSolveOptions &options);
  void fill_step(const acceleration::SolveState &state, const AccelerationSolveOptions &options,
                 AccelerationSolverResult &result);
  void fill_task_entries(const AccelerationSolveOptions &options, AccelerationSolverResult &result);
  void fill_allocation(const AccelerationSolveOptions &options,
                       AccelerationSolverResult &result) const;

  // The constraint families' rows (kinematic ones first, while the data
  // hold the task kinematics; dynamics last); momentum rate objectives join
  // the cascade after the tasks. Returns the effort limits in force.
  Eigen::VectorXd append_families(acceleration::SolveState &state,
                                  const AccelerationSolveOptions &options);
  void report_families(const acceleration::SolveState &state,
                       const AccelerationSolveOptions &options, AccelerationSolverResult &result);
};

AccelerationSolver::AccelerationSolver(std::shared_ptr<RobotModel> robot)
    : impl_(std::make_unique<Impl>()) {
  if (!robot) throw std::invalid_argument("the robot model is missing");
  impl_->robot = std::move(robot);
  impl_->data = std::make_unique<pinocchio::Data>(impl_->robot->pinocchio_model());
  const pinocchio::Model &model = impl_->robot->pinocchio_model();
  impl_->non_root_velocity_indices = task_math::non_root_velocity_indices(model);
  impl_->no_acceleration = Eigen::VectorXd::Zero(model.nv);
}

AccelerationSolver::AccelerationSolver(AccelerationSolver &&other) noexcept = default;
AccelerationSolver &AccelerationSolver::operator=(AccelerationSolver &&other) noexcept = default;
AccelerationSolver::~AccelerationSolver() = default;

AccelerationSolverCapabilities AccelerationSolver::capabilities() {
  AccelerationSolverCapabilities capabilities;
  capabilities.supports_fixed_base_scalar_joints = true;
  capabilities.supports_floating_base = true;
  capabilities.supports_scale_elastic = true;
  capabilities.supports_effort_constraints = true;
  capabilities.supports_fixed_base_contact_kinematics = true;
  capabilities.supports_tight_point_constraints = true;
  capabilities.supports_tight_frame_pose_constraints = true;
  capabilities.supports_relative_pose_constraints = true;
  capabilities.supports_torso_pose_bound_constraints = true;
  capabilities.supports_com_support_polygon_constraints = true;
  capabilities.supports_fixed_base_capture_point_constraints = true;
  capabilities.supports_fixed_base_zmp_constraints = true;
  capabilities.supports_fixed_base_centroidal_momentum_rate_objective = true;
  capabilities.supports_fixed_base_centroidal_momentum_rate_bounds = true;
  capabilities.supports_floating_base_centroidal_momentum_rate = true;
  capabilities.supports_collision_constraints = true;
  capabilities.supports_analytic_sphere_collision_constraints = true;
  capabilities.supports_velocity_collision_lift = true;
  // Contact forces are no variables of the solve: contacts are kinematic,
  // and balance is judged on the momentum rate, not on contact wrenches.
  capabilities.supports_dynamic_contact = false;
  capabilities.supports_dynamic_balance = false;
  return capabilities;
}

std::shared_ptr<FrameTask> AccelerationSolver::add_frame_task(const std::string &name,
                                                              const std::string &frame_name,
                                                              TaskType task_type) {
  impl_->require_new_name(name);
  return impl_->add(std::make_shared<FrameTask>(name, impl_->robot, frame_name, task_type));
}

std::shared_ptr<COMTask> AccelerationSolver::add_com_task(const std::string &name) {
  impl_->require_new_name(name);
  return impl_->add(std::make_shared<COMTask>(name, impl_->robot));
}

std::shared_ptr<PostureTask> AccelerationSolver::add_posture_task(
    const std::string &name, const std::vector<int> &controlled_joints) {
  impl_->require_new_name(name);
  return impl_->add(std::make_shared<PostureTask>(name, impl_->robot, controlled_joints));
}

std::shared_ptr<JointTask> AccelerationSolver::add_joint_task(const std::string &name,
                                                              const std::string &joint_name,
                                                              double target_value) {
  impl_->require_new_name(name);
  if (!std::isfinite(target_value))
    throw std::invalid_argument(name + ": the joint target must be finite");
  return impl_->add(std::make_shared<JointTask>(name, impl_->robot, joint_name, target_value));
}

void AccelerationSolver::set_task_reference(const std::string &name,
                                            const AccelerationTaskReference &reference) {
  const auto found = impl_->find(name);
  if (found == impl_->tasks.end()) throw std::invalid_argument("no task named '" + name + "'");
  const Eigen::Index dim = (*found)->get_dimension();
  for (const Eigen::VectorXd *given :
       {&reference.desired_velocity, &reference.desired_acceleration})
    if (given->size() != 0 && given->size() != dim)
      throw std::invalid_argument(name + ": reference vectors must be empty or have " +
                                  std::to_string(dim) + " entries, got " +
                                  std::to_string(given->size()));
  if (!reference.desired_velocity.allFinite() || !reference.desired_acceleration.allFinite() ||
      !std::isfinite(reference.proportional_gain) || !std::isfinite(reference.derivative_gain))
    throw std::invalid_argument(name + ": the reference must hold finite values only");
  impl_->references[name] = reference;
}

std::shared_ptr<Task> AccelerationSolver::get_task(const std::string &name) const {
  const auto found = impl_->find(name);
  return found == impl_->tasks.end() ? nullptr : *found;
}

void AccelerationSolver::remove_task(const std::string &name) {
  const auto found = impl_->find(name);
  if (found == impl_->tasks.end()) throw std::invalid_argument("no task named '" + name + "'");
  impl_->tasks.erase(found);
  impl_->references.erase(name);
}

void AccelerationSolver::clear_tasks() {
  impl_->tasks.clear();
  impl_->references.clear();
}

void AccelerationSolver::configure_collision_constraint(
    const CollisionConstraintDefinition &definition,
    const CollisionConstraintAccelerationPolicy &policy) {
  if (!std::isfinite(definition.min_distance))
    throw std::invalid_argument("the collision minimum distance must be finite");
  // As in the kinematics solver: a constraint over no geometry would hold
  // nothing and hide that the geometry is missing.
  if (!impl_->robot->has_collision_geometry())
    throw std::invalid_argument(
        impl_->robot->collision_geometry_error("the robot model has no collision geometry"));
  const std::vector<std::string> names = impl_->robot->get_collision_geometry_names();
  const std::unordered_set<std::string> known(names.begin(), names.end());
  auto check_pair = [&](const CollisionGeometryPair &pair) {
    for (const std::string *name : {&pair.geometry_a, &pair.geometry_b})
      if (known.count(*name) == 0)
        throw std::invalid_argument(impl_->robot->collision_geometry_error(
            "the model has no collision geometry named '" + *name + "'"));
  };
  for (const auto &pair : definition.include_pairs) check_pair(pair);
  for (const auto &pair : definition.exclude_pairs) check_pair(pair);
  for (const auto &entry : definition.pair_minimum_distances) {
    check_pair(entry.pair);
    if (!std::isfinite(entry.min_distance))
      throw std::invalid_argument("a per-pair minimum distance must be finite");
  }
  for (double value :
       {policy.activation_margin, policy.maximum_approach_rate, policy.maximum_inward_acceleration,
        policy.minimum_braking_acceleration, policy.recovery_scale, policy.minimum_recovery_rate,
        policy.maximum_recovery_rate})
    if (!std::isfinite(value))
      throw std::invalid_argument("the collision policy must hold finite values only");
  acceleration::NativeCollisionHandle prepared;
  acceleration::prepare_collision_work(*impl_->robot, definition, prepared);
  impl_->native_collision = std::move(prepared);
  impl_->collision_definition = definition;
  impl_->collision_policy = policy;
}

void AccelerationSolver::clear_collision_constraint() {
  impl_->native_collision.reset();
  impl_->collision_definition.reset();
  impl_->collision_policy.reset();
}

bool AccelerationSolver::has_collision_constraint() const {
  return impl_->collision_definition.has_value();
}

double AccelerationSolver::get_collision_min_distance() const {
  return impl_->collision_definition ? impl_->collision_definition->min_distance : 0.0;
}

std::optional<CollisionConstraintDefinition>
AccelerationSolver::get_collision_constraint_definition() const {
  return impl_->collision_definition;
}

std::optional<CollisionConstraintAccelerationPolicy>
AccelerationSolver::get_collision_constraint_policy() const {
  return impl_->collision_policy;
}

std::vector<CollisionGeometryPair> AccelerationSolver::get_active_collision_pairs() const {
  std::vector<CollisionGeometryPair> active;
  if (!impl_->collision_definition) return active;
  const CollisionConstraintDefinition &definition = *impl_->collision_definition;
  auto listed = [](const std::vector<CollisionGeometryPair> &pairs, const std::string &a,
                   const std::string &b) {
    return std::any_of(pairs.begin(), pairs.end(), [&](const CollisionGeometryPair &pair) {
      return (pair.geometry_a == a && pair.geometry_b == b) ||
             (pair.geometry_a == b && pair.geometry_b == a);
    });
  };
  for (const auto &[a, b] : impl_->robot->get_collision_pair_names()) {
    if (!definition.include_pairs.empty() && !listed(definition.include_pairs, a, b)) continue;
    if (listed(definition.exclude_pairs, a, b)) continue;
    active.push_back({a, b});
  }
  return active;
}

namespace {

double elapsed_ms(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - since)
      .count();
}

// Checks whose failure is reported as a status; the message is the reason.

std::string number_text(double value);

// A joint with position limits placed at 1e10 or more (the scale at which
// the joint box takes a limit for none) is in no state a step can bring
// back within them: q is refused rather than answered with a step that
// stays out there.
std::optional<Refusal> far_outside_limits(const pinocchio::Model &model, const Eigen::VectorXd &q) {
  std::optional<Refusal> refusal;
  acceleration::for_each_scalar_joint(model, [&](pinocchio::JointIndex joint, int iq, int iv) {
    const double lower = model.lowerPositionLimit[iq], upper = model.upperPositionLimit[iq];
    if (refusal || !(std::abs(q[iq]) >= 1e10) || !(std::abs(lower) < 1e10) ||
        !(std::abs(upper) < 1e10))
      return;
    refusal = Refusal{SolverStatus::INVALID_INPUT,
                      "q places joint '" + model.names[joint] + "' (index " + std::to_string(iv) +
                          ") at " + number_text(q[iq]) + ", far outside its position limits [" +
                          number_text(lower) + ", " + number_text(upper) + "]"};
  });
  return refusal;
}

std::optional<Refusal> check_inputs(const pinocchio::Model &model, const Eigen::VectorXd &q,
                                    const Eigen::VectorXd &dq, double dt,
                                    const AccelerationSolveOptions &options) {
  const auto size_text = [](Eigen::Index size) { return std::to_string(size); };
  if (q.size() != model.nq)
    return Refusal{SolverStatus::SHAPE_MISMATCH,
                   "q must have size nq (" + size_text(model.nq) + "), got " + size_text(q.size())};
  if (dq.size() != model.nv)
    return Refusal{SolverStatus::SHAPE_MISMATCH, "dq must have size nv (" + size_text(model.nv) +
                                                     "), got " + size_text(dq.size())};
  if (!q.allFinite()) return Refusal{SolverStatus::NON_FINITE_INPUT, "q must be finite"};
  if (!dq.allFinite()) return Refusal{SolverStatus::NON_FINITE_INPUT, "dq must be finite"};
  if (!(dt > 0.0) || !std::isfinite(dt))
    return Refusal{SolverStatus::INVALID_INPUT, "dt must be positive and finite"};
  if (options.apply_position_limits)
    if (auto refusal = far_outside_limits(model, q)) return refusal;
  if (options.acceleration_limits_override) {
    const Eigen::VectorXd &limits = *options.acceleration_limits_override;
    if (limits.size() != model.nv)
      return Refusal{SolverStatus::SHAPE_MISMATCH,
                     "acceleration_limits_override must have size nv (" + size_text(model.nv) +
                         "), got " + size_text(limits.size())};
    if (limits.hasNaN() || (limits.array() < 0.0).any())
      return Refusal{SolverStatus::INVALID_INPUT,
                     "acceleration_limits_override must hold non-negative values"};
  }
  if (options.generalized_acceleration_allocation) {
    const GeneralizedAccelerationAllocation &allocation =
        *options.generalized_acceleration_allocation;
    if (allocation.metric_diagonal.size() != model.nv ||
        allocation.reference_acceleration.size() != model.nv)
      return Refusal{SolverStatus::SHAPE_MISMATCH,
                     "generalized_acceleration_allocation vectors must have size nv (" +
                         size_text(model.nv) + ")"};
    if (!allocation.metric_diagonal.allFinite() || !allocation.reference_acceleration.allFinite())
      return Refusal{SolverStatus::NON_FINITE_INPUT,
                     "generalized_acceleration_allocation must be finite"};
    if ((allocation.metric_diagonal.array() < 0.0).any())
      return Refusal{SolverStatus::INVALID_INPUT,
                     "generalized_acceleration_allocation.metric_diagonal must be non-negative"};
  }
  return std::nullopt;
}

void find_saturated(const acceleration::JointBox &box, const Eigen::VectorXd &ddq,
                    acceleration::SaturatedJoints &saturated) {
  saturated.acceleration.clear();
  saturated.velocity.clear();
  saturated.position.clear();
  for (Eigen::Index i = 0; i < ddq.size(); ++i) {
    BoundSource source = BoundSource::NONE;
    const double tolerance = 1e-7;
    if (ddq[i] >= box.upper[i] - tolerance * (1.0 + std::abs(box.upper[i])))
      source = box.upper_source[i];
    if (source == BoundSource::NONE &&
        ddq[i] <= box.lower[i] + tolerance * (1.0 + std::abs(box.lower[i])))
      source = box.lower_source[i];
    const int index = static_cast<int>(i);
    if (source == BoundSource::ACCELERATION)
      saturated.acceleration.push_back(index);
    else if (source == BoundSource::VELOCITY)
      saturated.velocity.push_back(index);
    // A joint that cannot stop before its position limit brakes at its
    // acceleration limit because of that position limit: both lists.
    if (source == BoundSource::POSITION || box.position_overrun[i] != 0.0)
      saturated.position.push_back(index);
  }
}

std::string number_text(double value) {
  std::ostringstream text;
  text << std::setprecision(3) << value;
  return text.str();
}

// What the step does to the limits the solve was given: every output finite,
// and every joint within its position and velocity limits after the step (a
// joint that starts beyond one no further beyond it, a joint faster than its
// velocity limit no faster). A joint that braking at its acceleration limit
// cannot stop before a position limit is named either way: the step that
// takes it past the limit is INFEASIBLE (the motion is still the best braking
// there is), a step that keeps it inside succeeds with the warning in its
// message, so that a loop is told early but stops only when a limit is lost.
// A limit lost to nothing but the rounding of a huge dt makes the step
// INVALID_INPUT. Variables held by an index request keep the limits too: a
// joint held at zero acceleration that cannot stop after the step is reported
// like one that cannot stop braking, and a held position or velocity lost to
// rounding is the step's arithmetic.
std::optional<Refusal> verify_step(const pinocchio::Model &model, const acceleration::JointBox &box,
                                   const AccelerationSolveOptions &options,
                                   const Eigen::VectorXd &q, const Eigen::VectorXd &dq, double dt,
                                   AccelerationSolverResult &result) {
  const Eigen::VectorXd &ddq = result.joint_accelerations;
  const Eigen::VectorXd &dq_next = result.joint_velocities_next;
  const Eigen::VectorXd &q_next = result.q_solution;
  // Messages are built only for a step that fails.
  auto at_dt = [dt] { return "dt = " + number_text(dt); };
  if (!ddq.allFinite())
    return Refusal{SolverStatus::NUMERICAL_ERROR, "the joint accelerations are not finite"};
  if (!dq_next.allFinite() || !q_next.allFinite())
    return Refusal{SolverStatus::INVALID_INPUT, "the step overflows at " + at_dt() +
                                                    ": the next velocities or configuration "
                                                    "are not finite"};
  if (!result.predicted_torques.allFinite())
    return Refusal{SolverStatus::NUMERICAL_ERROR,
                   "the predicted torques are not finite at this state"};

  auto outside = [](double value, double low, double high) {
    const double tolerance = 1e-9;
    return value > high + tolerance * (1.0 + std::abs(high)) ||
           value < low - tolerance * (1.0 + std::abs(low));
  };
  std::vector<std::string> doomed;   // limits the joint's braking cannot keep
  bool crossed = false;              // ... and this step already loses one
  std::vector<std::string> rounded;  // limits lost to the step's arithmetic
  if (options.apply_position_limits) {
    acceleration::for_each_scalar_joint(model, [&](pinocchio::JointIndex joint, int iq, int iv) {
      // Pinocchio gives unbounded sides huge finite limits.
      const double infinity = std::numeric_limits<double>::infinity();
      const double low =
          std::abs(model.lowerPositionLimit[iq]) < 1e10 ? model.lowerPositionLimit[iq] : -infinity;
      const double high =
          std::abs(model.upperPositionLimit[iq]) < 1e10 ? model.upperPositionLimit[iq] : infinity;
      const double overrun = box.position_overrun[iv];
      auto name = [&] {
        return "joint '" + model.names[joint] + "' (index " + std::to_string(iv) + ")";
      };
      const double start_low = std::min(low, q[iq]), start_high = std::max(high, q[iq]);
      if (overrun != 0.0) {
        const std::string side = overrun > 0.0 ? "upper" : "lower";
        // Overruns of held joints are those of joints held at zero acceleration.
        const bool coasting = box.lower_source[iv] == BoundSource::FIXED;
        std::string problem = " cannot stop before its " + side + " position limit";
        if (outside(q[iq], low, high))
          problem = " is beyond its " + side + " position limit and moving away from it";
        else if (coasting)
          problem = " held at zero acceleration" + problem;
        crossed = crossed || outside(q_next[iq], start_low, start_high);
        doomed.push_back(name() + problem + ": braking at its acceleration limit" +
                         (coasting ? " after this step" : "") + " it comes to rest " +
                         number_text(std::abs(overrun)) + " beyond it");
      } else if (outside(q_next[iq], start_low, start_high)) {
        // The box keeps the limits, or a start beyond one from moving
        // further out: only the step's arithmetic can have lost them.
        rounded.push_back(name() + " leaves its position limits");
      }
    });
  }
  if (options.apply_velocity_limits) {
    for (Eigen::Index i = 0; i < dq_next.size(); ++i) {
      const double limit = model.upperVelocityLimit[i];
      if (!std::isfinite(limit) || std::abs(limit) >= 1e10) continue;
      // A start faster than the limit slows down at the acceleration limit.
      const double bound = std::max(std::abs(limit), std::abs(dq[i]));
      if (outside(dq_next[i], -bound, bound))
        rounded.push_back("joint index " + std::to_string(i) + " leaves its velocity limit");
    }
  }
  auto joined = [](const std::vector<std::string> &parts) {
    std::string text;
    for (const std::string &part : parts) text += (text.empty() ? "" : "; ") + part;
    return text;
  };
  if (!rounded.empty())
    return Refusal{SolverStatus::INVALID_INPUT, "the step cannot be integrated accurately at " +
                                                    at_dt() + ": " + joined(rounded)};
  if (crossed) return Refusal{SolverStatus::INFEASIBLE, joined(doomed)};
  if (!doomed.empty()) result.status_message += "; " + joined(doomed);
  return std::nullopt;
}

}  // namespace

AccelerationSolverResult AccelerationSolver::solve(const Eigen::VectorXd &q,
                                                   const Eigen::VectorXd &dq, double dt,
                                                   const AccelerationSolveOptions &options) {
  const auto start = std::chrono::steady_clock::now();
  // Every path returns this one object, so that it is built in place.
  AccelerationSolverResult result;
  const auto refuse = [&](Refusal &&refusal) {
    result.status = refusal.status;
    result.status_message = std::move(refusal.message);
    result.computation_time_ms = elapsed_ms(start);
    result.preprocessing_time_ms = result.computation_time_ms;
  };
  Eigen::VectorXd &q_state = impl_->q_state;
  if (auto refusal = impl_->prepare_state(q, dq, dt, options, q_state)) {
    refuse(std::move(*refusal));
    return result;
  }
  acceleration::SolveState state{*impl_->robot, impl_->robot->pinocchio_model(), *impl_->data,
                                 q_state, dq, dt, impl_->non_root_velocity_indices};
  if (auto refusal = impl_->build_problem(state, options)) {
    refuse(std::move(*refusal));
    return result;
  }
  // One clock read between phases: each phase ends where the next begins.
  const auto milliseconds = [](auto from, auto to) {
    return std::chrono::duration<double, std::milli>(to - from).count();
  };
  const auto backend_start = std::chrono::steady_clock::now();
  result.preprocessing_time_ms = milliseconds(start, backend_start);
  result.iterations = impl_->solve_levels(options);
  const auto post_start = std::chrono::steady_clock::now();
  result.backend_computation_time_ms = milliseconds(backend_start, post_start);

  impl_->fill_step(state, options, result);
  impl_->fill_task_entries(options, result);
  impl_->report_families(state, options, result);
  impl_->fill_allocation(options, result);
  const auto end = std::chrono::steady_clock::now();
  result.postprocessing_time_ms = milliseconds(post_start, end);
  result.computation_time_ms = milliseconds(start, end);
  return result;
}

// Checked inputs, the configuration normalised, and forward kinematics with
// the joint Jacobians at (q, dq, ddq = 0) in the solver's data.
std::optional<Refusal> AccelerationSolver::Impl::prepare_state(
    const Eigen::VectorXd &q, const Eigen::VectorXd &dq, double dt,
    const AccelerationSolveOptions &options, Eigen::VectorXd &q_state) {
  const pinocchio::Model &model = robot->pinocchio_model();
  if (auto refusal = check_inputs(model, q, dq, dt, options)) return refusal;
  q_state = q;
  pinocchio::normalize(model, q_state);
  if (!q_state.allFinite())
    return Refusal{SolverStatus::INVALID_INPUT,
                   "q has a zero quaternion or cos/sin pair and cannot be normalised"};
  pinocchio::forwardKinematics(model, *data, q_state, dq, no_acceleration);
  pinocchio::computeJointJacobians(model, *data);
  return std::nullopt;
}

// The tasks' rows, the joint box and the constraint families' rows.
std::optional<Refusal> AccelerationSolver::Impl::build_problem(
    acceleration::SolveState &state, const AccelerationSolveOptions &options) {
  rows.resize(tasks.size());
  cascade_tasks.clear();
  cascade_of.assign(tasks.size(), SIZE_MAX);
  try {
    for (std::size_t t = 0; t < tasks.size(); ++t) {
      Task &task = *tasks[t];
      if (!task.active()) continue;
      acceleration::evaluate_and_record_task(task, reference_of(task.name()), state, rows[t]);
      cascade_of[t] = cascade_tasks.size();
      cascade_tasks.push_back(
          {&rows[t], task.priority(), task.solve_mode(), task.allow_min_error_fallback()});
    }
    if (options.acceleration_limits_override)
      acceleration::compute_joint_box(state, *options.acceleration_limits_override, options, box);
    else
      acceleration::compute_joint_box(state, robot->get_acceleration_limits(), options, box);
    effort_limits = append_families(state, options);
  } catch (const acceleration::CollisionRefusal &error) {
    return Refusal{SolverStatus::COLLISION_VIOLATED, error.what()};
  } catch (const acceleration::OutsideRefusal &error) {
    return Refusal{SolverStatus::INFEASIBLE, error.what()};
  } catch (const std::exception &error) {
    return Refusal{SolverStatus::INVALID_INPUT, error.what()};
  }
  const acceleration::ConstraintRows &general = constraint_rows;
  if (!general.matrix.allFinite() || general.lower.hasNaN() || general.upper.hasNaN() ||
      (general.lower.array() == std::numeric_limits<double>::infinity()).any() ||
      (general.upper.array() == -std::numeric_limits<double>::infinity()).any())
    return Refusal{SolverStatus::INVALID_INPUT,
                   "a constraint row is not finite at dt = " + number_text(state.dt) +
                       " (a huge dt or state overflows it)"};
  return std::nullopt;
}

// The priority levels, solved again while the capture-point rows need
// moving onto the step's true next state. Returns the QP iterations.
std::uint32_t AccelerationSolver::Impl::solve_levels(const AccelerationSolveOptions &options) {
  const auto solve_once = [&]() {
    acceleration::solve_cascade(cascade_tasks, box, constraint_rows,
                                options.generalized_acceleration_allocation,
                                options.allow_state_box_task_fallback, cascade);
    return cascade.iterations;
  };
  std::uint32_t iterations = solve_once();
  for (int pass = 0;
       pass < acceleration::kCapturePointPasses && cascade.status == SolverStatus::SUCCESS &&
       acceleration::correct_capture_point_rows(balance, cascade.ddq, constraint_rows);
       ++pass)
    iterations += solve_once();
  return iterations;
}

// The step: accelerations, next state, saturated joints, torques, and the
// status once the step is checked against the limits it must keep.
void AccelerationSolver::Impl::fill_step(const acceleration::SolveState &state,
                                         const AccelerationSolveOptions &options,
                                         AccelerationSolverResult &result) {
  const pinocchio::Model &model = state.model;
  const Eigen::VectorXd &ddq = cascade.ddq;
  result.status = cascade.status;
  result.status_message = cascade.status == SolverStatus::SUCCESS ? "Success" : cascade.message;
  if (!cascade.conflicting_rows.empty())
    result.status_message += (cascade.conflicting_rows.size() == 1 ? ": " : ", together: ") +
                             acceleration::name_rows(constraint_rows, cascade.conflicting_rows,
                                                     model, effort_limits);
  result.joint_accelerations = ddq;
  result.solution.assign(ddq.data(), ddq.data() + ddq.size());
  result.joint_velocities_next = state.dq + state.dt * ddq;
  displacement = result.joint_velocities_next * state.dt;
  result.q_solution.resize(model.nq);
  pinocchio::integrate(model, state.q, displacement, result.q_solution);
  result.acceleration_limits_applied = box.acceleration_limited;
  result.state_box_task_fallback_applied = cascade.state_box_fallback;
  find_saturated(box, ddq, saturated);
  result.saturated_acceleration_indices.assign(saturated.acceleration.begin(),
                                               saturated.acceleration.end());
  result.saturated_velocity_indices.assign(saturated.velocity.begin(), saturated.velocity.end());
  result.saturated_position_indices.assign(saturated.position.begin(), saturated.position.end());
  result.predicted_torques = acceleration::torques_at_state(model, state.data, ddq);
  result.condition_number = first_level_condition.of(cascade_tasks);
  if (cascade.status != SolverStatus::SUCCESS) return;
  if (auto refusal = verify_step(model, box, options, state.q, state.dq, state.dt, result)) {
    result.status = refusal->status;
    result.status_message = std::move(refusal->message);
  }
}

// Per task, in the order the tasks were added: scale, error, mode and the
// diagnostics when asked for.
void AccelerationSolver::Impl::fill_task_entries(const AccelerationSolveOptions &options,
                                                 AccelerationSolverResult &result) {
  const Eigen::VectorXd &ddq = cascade.ddq;
  double squared_error = 0.0;
  result.task_scales.reserve(tasks.size());
  result.task_errors.reserve(tasks.size());
  result.task_modes_effective.reserve(tasks.size());
  result.task_used_fallback.reserve(tasks.size());
  if (options.collect_task_diagnostics) result.task_diagnostics.reserve(tasks.size());
  for (std::size_t t = 0; t < tasks.size(); ++t) {
    Task &task = *tasks[t];
    if (cascade_of[t] == SIZE_MAX) {
      result.task_scales.push_back(1.0);
      result.task_errors.push_back(0.0);
      result.task_modes_effective.push_back(task.solve_mode());
      result.task_used_fallback.push_back(false);
      continue;
    }
    acceleration::TaskRows &task_rows = rows[t];
    const acceleration::CascadeOutcome &outcome = cascade.outcomes[cascade_of[t]];
    // Straight into the diagnostics when they are kept, else into the task's
    // own buffers (sizes differ from task to task).
    AccelerationTaskDiagnostics *diagnostics =
        options.collect_task_diagnostics ? &result.task_diagnostics.emplace_back() : nullptr;
    Eigen::VectorXd &achieved =
        diagnostics != nullptr ? diagnostics->achieved_acceleration : task_rows.achieved;
    Eigen::VectorXd &residual = diagnostics != nullptr ? diagnostics->residual : task_rows.residual;
    achieved.noalias() = task_rows.untrimmed_jacobian() * ddq;
    achieved += task_rows.bias;
    residual = task_rows.selected.cwiseProduct(task_rows.reference - achieved);
    squared_error += residual.squaredNorm();
    result.task_scales.push_back(outcome.scale);
    result.task_errors.push_back(residual.norm());
    result.task_modes_effective.push_back(outcome.mode);
    result.task_used_fallback.push_back(outcome.used_fallback);
    task.record_solve_outcome(outcome.mode, outcome.used_fallback);
    if (diagnostics == nullptr) continue;
    diagnostics->task_name = task.name();
    diagnostics->reference_acceleration = task_rows.reference;
    diagnostics->jacobian_bias = task_rows.bias;
    diagnostics->scale = outcome.scale;
    diagnostics->effective_mode = outcome.mode;
    diagnostics->used_min_error_fallback = outcome.used_fallback;
  }
  result.final_error = std::sqrt(squared_error);
}

void AccelerationSolver::Impl::fill_allocation(const AccelerationSolveOptions &options,
                                               AccelerationSolverResult &result) const {
  if (!options.generalized_acceleration_allocation) return;
  const GeneralizedAccelerationAllocation &allocation =
      *options.generalized_acceleration_allocation;
  AccelerationAllocationDiagnostics &diagnostics = result.allocation_diagnostics;
  diagnostics.applied = cascade.status == SolverStatus::SUCCESS;
  diagnostics.physical_metric_diagonal = allocation.metric_diagonal;
  diagnostics.reference_acceleration = allocation.reference_acceleration;
  diagnostics.weighted_physical_residual = allocation.metric_diagonal.cwiseSqrt().cwiseProduct(
      cascade.ddq - allocation.reference_acceleration);
  diagnostics.objective_value = 0.5 * diagnostics.weighted_physical_residual.squaredNorm();
}

Eigen::VectorXd AccelerationSolver::Impl::append_families(acceleration::SolveState &state,
                                                          const AccelerationSolveOptions &options) {
  const Eigen::Index nv = state.model.nv;
  acceleration::clear_rows(constraint_rows, nv);
  const std::function<const AccelerationTaskReference &(const std::string &)> reference =
      [this](const std::string &name) -> const AccelerationTaskReference & {
    return reference_of(name);
  };
  acceleration::FamilyContext context{state, options, constraint_rows, tasks, reference};
  using acceleration::RowFamily;
  acceleration::begin_family(constraint_rows, RowFamily::AFFINE);
  acceleration::append_affine_rows(context);
  acceleration::begin_family(constraint_rows, RowFamily::TASK_BOUNDS);
  acceleration::append_task_bound_rows(context);
  acceleration::begin_family(constraint_rows, RowFamily::CONTACTS);
  acceleration::append_contact_rows(context);
  acceleration::begin_family(constraint_rows, RowFamily::POSE);
  acceleration::append_pose_constraint_rows(context);
  acceleration::begin_family(constraint_rows, RowFamily::COLLISION);
  if (collision_definition)
    acceleration::append_collision_rows(context, *collision_definition, *collision_policy,
                                        native_collision);
  acceleration::begin_family(constraint_rows, RowFamily::VELOCITY_COLLISION);
  if (extra_rows != nullptr)
    for (Eigen::Index r = 0; r < extra_rows->matrix.rows(); ++r)
      acceleration::append_row(constraint_rows, extra_rows->matrix.row(r), extra_rows->lower[r],
                               extra_rows->upper[r]);
  acceleration::begin_family(constraint_rows, RowFamily::BALANCE);
  balance.objective_rows.clear();
  balance.capture_points.clear();
  balance.zmps.clear();
  if (!options.centroidal_momentum_rate_objectives.empty() ||
      !options.centroidal_momentum_rate_bounds.empty() ||
      !options.com_support_polygon_constraints.empty() ||
      !options.capture_point_constraints.empty() || !options.zmp_constraints.empty()) {
    acceleration::centroidal_at(state, centroidal);
    acceleration::append_balance_rows(context, centroidal, balance);
  }
  acceleration::begin_family(constraint_rows, RowFamily::EFFORT);
  const Eigen::VectorXd effort_limits = acceleration::append_effort_rows(context);
  acceleration::finish_rows(constraint_rows);
  for (std::size_t i = 0; i < balance.objective_rows.size(); ++i) {
    const CentroidalMomentumRateObjective &objective =
        options.centroidal_momentum_rate_objectives[i];
    cascade_tasks.push_back({&balance.objective_rows[i], objective.priority, objective.solve_mode,
                             objective.allow_min_error_fallback});
  }
  return effort_limits;
}

void AccelerationSolver::Impl::report_families(const acceleration::SolveState &state,
                                               const AccelerationSolveOptions &options,
                                               AccelerationSolverResult &result) {
  // The momentum rate objectives follow the tasks in the cascade.
  const std::size_t first_objective =
      cascade_tasks.size() - options.centroidal_momentum_rate_objectives.size();
  const std::vector<acceleration::CascadeOutcome> objective_outcomes(
      cascade.outcomes.begin() + static_cast<std::ptrdiff_t>(first_objective),
      cascade.outcomes.end());
  acceleration::report_balance(options, centroidal, balance, cascade.ddq, objective_outcomes,
                               result);
  // Only a step that keeps its limits and integrates is worth checking.
  if (collision_definition && result.status == SolverStatus::SUCCESS)
    acceleration::report_collision(state, result.joint_velocities_next, native_collision, result);
  if (effort_limits.size() != 0) {
    result.effort_limits_applied = true;
    for (Eigen::Index i = 0; i < effort_limits.size(); ++i) {
      const double tau = result.predicted_torques[i];
      if (std::isfinite(effort_limits[i]) &&
          std::abs(tau) >= effort_limits[i] - 1e-7 * (1.0 + effort_limits[i]))
        result.saturated_effort_indices.push_back(static_cast<int>(i));
    }
  }
}

namespace {

// Samples of the lift's validation may read this far below the floor.
constexpr double kLiftTolerance = 1e-4;
// Each substep is a full distance query of every pair (a fraction of a
// millisecond on an arm); more than this buys no accuracy and could hold one
// call for hours.
constexpr int kMaxValidationSubsteps = 1000;

}  // namespace

AccelerationSolverResult AccelerationSolver::solve_with_velocity_collision(
    KinematicsSolver &collision_solver, const Eigen::VectorXd &q, const Eigen::VectorXd &dq,
    double dt, const AccelerationSolveOptions &options,
    const VelocityCollisionLiftOptions &lift_options) {
  const auto start = std::chrono::steady_clock::now();
  const pinocchio::Model &model = impl_->robot->pinocchio_model();
  auto refuse = [&](SolverStatus status, std::string message) {
    AccelerationSolverResult result;
    result.status = status;
    result.status_message = std::move(message);
    result.computation_time_ms = elapsed_ms(start);
    result.preprocessing_time_ms = result.computation_time_ms;
    return result;
  };
  if (lift_options.validation_substeps <= 0 ||
      lift_options.validation_substeps > kMaxValidationSubsteps)
    return refuse(SolverStatus::INVALID_INPUT,
                  "validation_substeps must be between 1 and " +
                      std::to_string(kMaxValidationSubsteps) + ", got " +
                      std::to_string(lift_options.validation_substeps));
  if (collision_solver.robot.get() != impl_->robot.get())
    return refuse(SolverStatus::INVALID_INPUT,
                  "the collision solver works on another robot model than this solver");
  if (auto refusal = check_inputs(model, q, dq, dt, options))
    return refuse(refusal->status, refusal->message);

  const bool lifted = collision_solver.get_collision_min_distance() >= 0.0;
  KinematicsSolver::CollisionRows rows;
  try {
    rows = collision_solver.build_collision_rows(q, dt);
  } catch (const std::exception &error) {
    return refuse(SolverStatus::INVALID_INPUT, error.what());
  }
  // lower <= C dq+ <= upper with dq+ = dq + dt ddq; the velocity rows mark an
  // open side with +-1e6. A velocity row may close a pair's whole gap in one
  // step, which no acceleration limit can brake: a row that approaches is
  // shaped by the barrier instead (the gap it allows as the slack, braking and
  // rates from this solver's collision policy, or the default policy), and a
  // recovering row builds its speed up at the braking rate.
  const CollisionConstraintAccelerationPolicy policy =
      impl_->collision_policy ? *impl_->collision_policy : CollisionConstraintAccelerationPolicy();
  acceleration::BarrierPolicy barrier;
  barrier.rate_limit = policy.maximum_approach_rate;
  barrier.acceleration_limit = policy.maximum_inward_acceleration;
  barrier.braking = policy.minimum_braking_acceleration;
  acceleration::ConstraintRows extra;
  acceleration::clear_rows(extra, model.nv);
  for (Eigen::Index r = 0; r < rows.C.rows(); ++r) {
    const double rate = rows.C.row(r).dot(dq);
    double lower = -std::numeric_limits<double>::infinity();
    if (rows.lower[r] > -1e6) {
      if (rows.lower[r] < 0.0)
        lower = std::max(rows.lower[r], acceleration::barrier_rate_floor(-rows.lower[r] * dt, rate,
                                                                         barrier, dt, ""));
      else
        lower = std::min(rows.lower[r], std::max(rate, 0.0) + dt * barrier.braking);
      lower -= rate;
    }
    const double upper =
        rows.upper[r] >= 1e6 ? std::numeric_limits<double>::infinity() : rows.upper[r] - rate;
    acceleration::append_row(extra, dt * rows.C.row(r), lower, upper);
  }
  acceleration::finish_rows(extra);
  impl_->extra_rows = &extra;
  AccelerationSolverResult result;
  try {
    result = solve(q, dq, dt, options);
  } catch (...) {
    impl_->extra_rows = nullptr;
    throw;
  }
  impl_->extra_rows = nullptr;

  result.velocity_collision_lift_applied = lifted;
  result.collision_lift_pairs_considered = rows.pairs_considered;
  result.collision_lift_row_pairs = rows.pairs.size();
  result.collision_lift_row_exact_queries = rows.exact_distance_queries;
  if (!lifted || result.status != SolverStatus::SUCCESS) return result;

  // Validation: every pair exactly at the start and at each substep of the
  // step; certified when no sample falls below min(minimum distance,
  // distance at the start) (less kLiftTolerance).
  const auto validation_start = std::chrono::steady_clock::now();
  const int substeps = lift_options.validation_substeps;
  const std::size_t pair_count = collision_solver.get_active_collision_pairs().size();
  const Eigen::VectorXd q_state = impl_->robot->normalize(q);
  const std::optional<double> initial = collision_solver.evaluate_min_collision_distance(q_state);
  bool certified = true;
  if (initial) {
    const double floor =
        std::min(collision_solver.get_collision_min_distance(), *initial) - kLiftTolerance;
    for (int k = 1; k <= substeps; ++k) {
      const Eigen::VectorXd qk = pinocchio::integrate(
          model, q_state, (static_cast<double>(k) / substeps) * dt * result.joint_velocities_next);
      const std::optional<double> distance = collision_solver.evaluate_min_collision_distance(qk);
      if (distance && *distance < floor) certified = false;
    }
  }
  const bool native = result.native_collision_constraint_applied;
  result.collision_endpoint_validated = true;
  result.collision_step_certified = certified && (!native || result.collision_step_certified);
  result.collision_validation_samples += static_cast<std::size_t>(substeps);
  result.collision_validation_allowed_pairs += pair_count;
  result.collision_validation_pairs_checked += pair_count * (substeps + 1);
  result.collision_validation_exact_queries += pair_count * (substeps + 1);
  result.collision_validation_initial_exact_queries += pair_count;
  result.collision_validation_sample_exact_queries += pair_count * substeps;
  result.collision_validation_kinematics_updates += static_cast<std::size_t>(substeps) + 1;
  result.collision_validation_geometry_updates += static_cast<std::size_t>(substeps) + 1;
  const double validation_ms = elapsed_ms(validation_start);
  result.postprocessing_time_ms += validation_ms;
  result.computation_time_ms = elapsed_ms(start);
  return result;
}

}  // namespace kivarno
