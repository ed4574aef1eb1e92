#pragma once

// Pieces of the acceleration solver shared by its sources: the solve's state,
// task rows, the joint box, general constraint rows and the priority
// cascade. Constraint families add their rows to ConstraintRows, each from
// its own source, without touching the cascade.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <Eigen/Core>
#include <pinocchio/multibody/data.hpp>
#include <pinocchio/multibody/model.hpp>

#include "core_interface/acceleration_options.hpp"
#include "core_interface/acceleration_solver.hpp"
#include "core_interface/solver_enums.hpp"

namespace kivarno {

class RobotModel;
class Task;

namespace acceleration {

constexpr double kInfinity = std::numeric_limits<double>::infinity();

// Largest velocity towards a limit `distance` away such that, after moving
// one step dt at it, braking at `acceleration` still stops in time:
// v^2 / (2 a) <= distance - dt v. Semi-implicit braking covers less ground
// than the continuous v^2 / (2 a), so the discrete motion stops in time too.
// Written as 2 a d / (b + sqrt(b^2 + 2 a d)), b = a dt, which neither
// cancels nor overflows for a huge dt or distance. The joint box's rule for
// position limits and the barrier rows' for their boundaries.
inline double viable_speed(double distance, double acceleration, double dt) {
  // Within these magnitudes the squares neither overflow nor lose the larger
  // term, and the plain root costs a tenth of std::hypot (twice per joint
  // and step).
  constexpr double kSquareSafeLow = 1e-150, kSquareSafeHigh = 1e150;
  if (!(distance > 0.0) || !(acceleration > 0.0)) return 0.0;
  if (!std::isfinite(acceleration)) return distance / dt;
  const double braking = acceleration * dt;
  const double reach = std::sqrt(2.0 * acceleration) * std::sqrt(distance);
  const double larger = std::max(braking, reach);
  const double norm = larger > kSquareSafeLow && larger < kSquareSafeHigh
                          ? std::sqrt(braking * braking + reach * reach)
                          : std::hypot(braking, reach);
  return reach * (reach / (braking + norm));
}

// Every entry finite: a product with zero is NaN exactly where an entry is
// not, and the sum of those products is vectorised (Eigen's allFinite tests
// entry by entry; the task rows are checked on every solve).
template <class Derived>
bool all_finite(const Eigen::DenseBase<Derived> &x) {
  return !std::isnan((x.derived().array() * 0.0).sum());
}

// The state of one solve; data holds forward kinematics at (q, dq, ddq = 0)
// and the joint Jacobians.
struct SolveState {
  const RobotModel &robot;
  const pinocchio::Model &model;
  pinocchio::Data &data;
  const Eigen::VectorXd &q;
  const Eigen::VectorXd &dq;
  double dt;
  const std::vector<int> &non_root_velocity_indices;  // the model's, kept by the solver
  bool com_computed = false;
};

// Rows J ddq = reference - bias of one task; rows that drop out (masks, the
// joints a posture task leaves alone) have zero weight and zero rows.
struct TaskRows {
  Eigen::MatrixXd jacobian;       // dim x nv, excluded joints' columns zero
  // Every row and column, for what ddq achieves; a copy is kept only when
  // rows drop out or joints are excluded (trimmed), else jacobian is it.
  Eigen::MatrixXd full_jacobian;
  bool trimmed = false;
  const Eigen::MatrixXd &untrimmed_jacobian() const { return trimmed ? full_jacobian : jacobian; }
  Eigen::VectorXd bias;           // dJ dq
  Eigen::VectorXd reference;      // a_ref
  Eigen::VectorXd selected;       // 1 for the rows in use, 0 for rows that drop out
  Eigen::VectorXd row_weight;     // weight of each row in MIN_ERROR levels
  // Kept for the next evaluation, so that it allocates nothing.
  Eigen::Matrix<double, 6, Eigen::Dynamic> frame_jacobian;
  pinocchio::FrameIndex frame = 0;  // a frame task's, for recording its state
  Eigen::VectorXd error, velocity;
  // What the solution achieves and the rows' residual, filling the result.
  Eigen::VectorXd achieved, residual;
};

// Throws std::invalid_argument when the task or its reference cannot be
// evaluated.
void evaluate_task(const Task &task, const AccelerationTaskReference &reference, SolveState &state,
                   TaskRows &rows);
// evaluate_task, then hands the task the state its rows were taken at (the
// solve's q: a frame's pose and Jacobian, the centre of mass and its
// Jacobian, the configuration), so that its handle's error and Jacobian are
// those of the last solve, as the kinematics solver's handles report theirs.
void evaluate_and_record_task(Task &task, const AccelerationTaskReference &reference,
                              SolveState &state, TaskRows &rows);
// Rows a task has, for checking references.
int task_dimension(const Task &task);

// Joint torques of ddq at the solve's state: inverse dynamics on the joint
// data, placements and velocities that forward kinematics at (q, dq) left on
// `data` (every algorithm a solve runs on it keeps them).
const Eigen::VectorXd &torques_at_state(const pinocchio::Model &model, pinocchio::Data &data,
                                        const Eigen::VectorXd &ddq);

enum class BoundSource : std::uint8_t { NONE, ACCELERATION, VELOCITY, POSITION, FIXED };

// Per velocity variable: lower <= ddq <= upper, and what set each side.
struct JointBox {
  Eigen::VectorXd lower;
  Eigen::VectorXd upper;
  std::vector<BoundSource> lower_source;
  std::vector<BoundSource> upper_source;
  // Some variable must accelerate (brake): ddq = 0 lies outside the box.
  bool excludes_zero = false;
  bool acceleration_limited = false;
  // Per variable: how far past its position limit the joint comes to rest
  // when it brakes at its acceleration limit from this step on, where that
  // cannot stop it in time (0 elsewhere; negative past the lower limit).
  Eigen::VectorXd position_overrun;
  // The velocity interval after the step that the box is made from:
  // velocity limits, and position limits with braking distance to spare.
  Eigen::VectorXd velocity_low, velocity_high;
  std::vector<BoundSource> velocity_low_source, velocity_high_source;
};

// The joints a step holds at a bound of the box, by the bound's kind.
struct SaturatedJoints {
  std::vector<int> acceleration, velocity, position;
};

// Throws std::invalid_argument (bad limits, conflicting index requests) and
// std::out_of_range (indices).
// Calls visit(joint, iq, iv) for every joint with one configuration and one
// velocity coordinate: the joints whose position limits the box keeps.
template <class Visit>
void for_each_scalar_joint(const pinocchio::Model &model, Visit &&visit) {
  for (pinocchio::JointIndex joint = 1; joint < static_cast<pinocchio::JointIndex>(model.njoints);
       ++joint)
    if (model.nqs[joint] == 1 && model.nvs[joint] == 1)
      visit(joint, model.idx_qs[joint], model.idx_vs[joint]);
}

void compute_joint_box(const SolveState &state, const Eigen::VectorXd &acceleration_limits,
                       const AccelerationSolveOptions &options, JointBox &box);

// The constraint families, in the order a solve appends their rows; an
// infeasible solve names its rows by them.
enum class RowFamily : std::uint8_t {
  AFFINE,
  TASK_BOUNDS,
  CONTACTS,
  POSE,
  COLLISION,
  VELOCITY_COLLISION,
  BALANCE,
  EFFORT
};

// General hard rows lower <= matrix ddq <= upper (infinite sides unused).
// Rows are appended into the pending buffers, which keep their capacity from
// solve to solve; finish_rows makes them the matrix the cascade reads.
struct ConstraintRows {
  Eigen::MatrixXd matrix;
  Eigen::VectorXd lower;
  Eigen::VectorXd upper;
  Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor> pending;
  Eigen::VectorXd pending_lower;
  Eigen::VectorXd pending_upper;
  Eigen::Index count = 0;
  // Each family's first row, in the order the families began.
  std::vector<std::pair<RowFamily, Eigen::Index>> families;
};

// Drops every row; rows to come have nv entries.
void clear_rows(ConstraintRows &rows, Eigen::Index nv);
// The rows appended from now on are the family's.
inline void begin_family(ConstraintRows &rows, RowFamily family) {
  rows.families.emplace_back(family, rows.count);
}
// Appends rows lower <= a ddq <= upper (a: one row of nv entries).
void append_row(ConstraintRows &rows, const Eigen::Ref<const Eigen::RowVectorXd> &a, double lower,
                double upper);
// Copies the appended rows into matrix, lower and upper.
void finish_rows(ConstraintRows &rows);

// Bounds of n rows with their per-row flags resolved into lo and hi (an
// inactive or infinite side becomes -inf / +inf). A bound vector has n
// entries, or none when its side is unused; empty flags mean every row of
// a given side applies. Sizes that disagree, NaN on an applying side and
// lower > upper throw std::invalid_argument naming `what`.
void resolve_bounds(const Eigen::VectorXd &lower, const Eigen::VectorXd &upper,
                    const std::vector<bool> &lower_active, const std::vector<bool> &upper_active,
                    Eigen::Index n, const std::string &what, Eigen::VectorXd &lo,
                    Eigen::VectorXd &hi);

struct CascadeTask {
  const TaskRows *rows = nullptr;
  int priority = 0;
  TaskSolveMode mode = TaskSolveMode::SCALE;
  bool allow_min_error_fallback = true;
};

struct CascadeOutcome {
  double scale = 1.0;
  TaskSolveMode mode = TaskSolveMode::SCALE;
  bool used_fallback = false;
};

// The QP library's state and buffers, kept by the result from solve to solve
// so that a repeated problem of the same sizes allocates nothing there.
struct CascadeWork;

struct CascadeResult {
  SolverStatus status = SolverStatus::SUCCESS;
  std::string message;
  // When the box and the general rows admit no point: rows that cannot be
  // met together within the box, none of which can be left out (a rows'
  // index each, in order; empty otherwise).
  std::vector<Eigen::Index> conflicting_rows;
  Eigen::VectorXd ddq;
  std::vector<CascadeOutcome> outcomes;  // one per cascade task
  bool state_box_fallback = false;
  std::uint32_t iterations = 0;
  std::shared_ptr<CascadeWork> work;
};

// Solves the levels in priority order, then the allocation level.
void solve_cascade(const std::vector<CascadeTask> &tasks, const JointBox &box,
                   const ConstraintRows &rows,
                   const std::optional<GeneralizedAccelerationAllocation> &allocation,
                   bool allow_state_box_fallback, CascadeResult &result);

// A state outside a constraint whose outside policy is REJECT.
struct OutsideRefusal : std::invalid_argument {
  using std::invalid_argument::invalid_argument;
};

// What the constraint families of one solve share. Families throw
// std::invalid_argument (bad input, a REJECT policy meeting a state outside)
// with a message naming the constraint; the solve turns it into a status.
struct FamilyContext {
  SolveState &state;
  const AccelerationSolveOptions &options;
  ConstraintRows &rows;
  // Solver tasks by name and their references, for task acceleration bounds.
  const std::vector<std::shared_ptr<Task>> &tasks;
  const std::function<const AccelerationTaskReference &(const std::string &)> &reference_of;
};

// Centroidal quantities at (q, dq), computed once per solve on demand:
// hdot = Ag ddq + dAg dq, h = Ag dq, [linear; angular] about the CoM.
struct Centroidal {
  Eigen::MatrixXd Ag;
  Eigen::VectorXd bias;  // dAg dq
  Eigen::VectorXd h;
  Eigen::Vector3d com = Eigen::Vector3d::Zero();
  Eigen::MatrixXd com_jacobian;       // 3 x nv
  Eigen::MatrixXd com_jacobian_rate;  // 3 x nv, its time derivative at dq
  double mass = 0.0;
};

// Rows of the families that need only kinematics (run first, while the
// solver's data still hold the task kinematics): affine and next-velocity
// rows, task acceleration bounds, contacts, the pose-like constraints.
void append_affine_rows(FamilyContext &context);
void append_task_bound_rows(FamilyContext &context);
void append_contact_rows(FamilyContext &context);
void append_pose_constraint_rows(FamilyContext &context);
// Rows of the balance families (CoM polygon, capture point, ZMP) and the
// momentum rate bounds; objectives become cascade tasks. Diagnostics of the
// capture point and ZMP are written after the solve by report_balance.
struct BalanceWork {
  std::vector<TaskRows> objective_rows;  // one per momentum rate objective
  struct PolygonRows {
    Eigen::MatrixXd normals;  // edges x 2 (support frame xy)
    Eigen::VectorXd offsets;
    Eigen::MatrixXd point_jacobian;  // 2 x nv: d(point)/d(ddq)
    Eigen::Vector2d point_offset;    // the point at ddq = 0
    Eigen::MatrixXd force_row;       // ZMP: 1 x nv of Fz, with its offset
    double force_offset = 0.0;
    // Capture point: omega, the support frame (world placement) and the
    // bound of each edge (the offset, or the point now when it is outside).
    double omega = 0.0;
    Eigen::Matrix3d rotation_t = Eigen::Matrix3d::Identity();
    Eigen::Vector3d origin = Eigen::Vector3d::Zero();
    Eigen::VectorXd allowed;
    Eigen::Index first_row = 0;  // of its edges' rows in the constraint rows
  };
  std::vector<PolygonRows> capture_points;
  std::vector<PolygonRows> zmps;
  // The solve's state, for the capture point at the next state, and data of
  // its own for the states after the step.
  const pinocchio::Model *model = nullptr;
  Eigen::VectorXd q;
  Eigen::VectorXd dq;
  double dt = 0.0;
  std::unique_ptr<pinocchio::Data> step_data;
  Eigen::VectorXd step_q, step_v, step_delta;  // the state after a step, reused
};
void centroidal_at(SolveState &state, Centroidal &out);
void append_balance_rows(FamilyContext &context, Centroidal &centroidal, BalanceWork &work);
// After a solve: where the capture point at the solution's next state
// breaks a bound, moves its rows' prediction onto it (the prediction is
// exact at ddq = 0 only). Returns whether a row changed, so that the
// problem is to be solved again.
bool correct_capture_point_rows(BalanceWork &work, const Eigen::VectorXd &ddq,
                                ConstraintRows &rows);
// Solves after the first that correct_capture_point_rows may ask for.
constexpr int kCapturePointPasses = 6;
// Diagnostics of the balance families; a solve that succeeded but leaves a
// capture point past its bound becomes INFEASIBLE.
void report_balance(const AccelerationSolveOptions &options, const Centroidal &centroidal,
                    BalanceWork &work, const Eigen::VectorXd &ddq,
                    const std::vector<CascadeOutcome> &objective_outcomes,
                    AccelerationSolverResult &result);
// Effort rows on tau = M ddq + h; returns the limits in force (empty when
// none) for the saturation report.
Eigen::VectorXd append_effort_rows(FamilyContext &context);
// Names the general rows `indices` for a message: an effort row by its joint
// and limit (effort_limits as append_effort_rows returned them), another
// row by its family.
std::string name_rows(const ConstraintRows &rows, const std::vector<Eigen::Index> &indices,
                      const pinocchio::Model &model, const Eigen::VectorXd &effort_limits);

// The shaping of every one-sided barrier of the solver, on a slack s (>= 0
// inside) whose rate is r = g dq. The row bounds the slack rate after the
// step, r+ = g (dq + dt ddq), from below; semi-implicit integration then
// moves the slack by dt r+ (to first order).
//   inside (s >= 0; -epsilon <= s < 0 counts as s = 0):
//     r+ >= max(-min(rate_limit, v(s)), min(r, 0) - dt acceleration_limit)
//     with v(s) the largest approach speed from which braking at `braking`
//     still stops at the boundary after one more step at that speed: the
//     approach slows down in time, never faster than rate_limit, and gains
//     approach speed by at most acceleration_limit (moving away is free);
//   outside (s < -epsilon):
//     REJECT refuses the solve;
//     RECOVER_NON_WORSENING: r+ >= min(target, max(r, 0) + dt braking) >= 0,
//     target = min(max(recovery_scale e / dt, min_recovery_speed),
//                  max_recovery_speed, e / dt), e = -s: the slack never
//     shrinks, and grows back towards the boundary (without crossing past
//     it in one step), the recovery speed built up at the braking rate.
struct BarrierPolicy {
  double rate_limit = 1.0;
  double acceleration_limit = 1.0;
  double braking = 1.0;
  double epsilon = 0.0;
  bool reject_outside = false;
  double recovery_scale = 1.0;
  double min_recovery_speed = 0.0;
  double max_recovery_speed = 1.0;
};
enum class BarrierRegime { INTERIOR, BOUNDARY, OUTSIDE };
BarrierRegime barrier_regime(double slack, const BarrierPolicy &policy);
// The lower bound on r+; throws OutsideRefusal for a state outside under
// REJECT.
double barrier_rate_floor(double slack, double rate, const BarrierPolicy &policy, double dt,
                          const std::string &what);
// Appends dt g ddq >= floor - g dq; g has nv entries.
void append_barrier_row(FamilyContext &context, const Eigen::Ref<const Eigen::RowVectorXd> &g,
                        double slack, const BarrierPolicy &policy, const std::string &what);

// A state inside a collision pair's minimum distance under REJECT.
struct CollisionRefusal : OutsideRefusal {
  using OutsideRefusal::OutsideRefusal;
};

// The solver's own collision constraint (acceleration_collision.cpp): its
// objects, pairs and what one solve found, kept from solve to solve.
struct NativeCollisionWork;
struct NativeCollisionWorkDeleter {
  void operator()(NativeCollisionWork *work) const;
};
using NativeCollisionHandle = std::unique_ptr<NativeCollisionWork, NativeCollisionWorkDeleter>;
// Builds what the constraint's solves read and do not change: the objects'
// query shapes (a mesh's convex hull, the costly part), the selected pairs
// and the step check's data. Configuring the constraint calls it, so that
// the first solve of a control loop does not stall on it.
void prepare_collision_work(const RobotModel &robot,
                            const CollisionConstraintDefinition &definition,
                            NativeCollisionHandle &handle);
// Barrier rows of the pairs near enough to matter; throws CollisionRefusal
// for a pair inside its minimum distance under REJECT.
void append_collision_rows(FamilyContext &context, const CollisionConstraintDefinition &definition,
                           const CollisionConstraintAccelerationPolicy &policy,
                           NativeCollisionHandle &work);
// After the solve: the step's end point and path checked pair by pair,
// per-pair diagnostics and counters.
void report_collision(const SolveState &state, const Eigen::VectorXd &next_velocity,
                      NativeCollisionHandle &work, AccelerationSolverResult &result);

}  // namespace acceleration
}  // namespace kivarno
