// Acceleration rows of the four task kinds the acceleration solver creates,
// evaluated on the solver's own Pinocchio data: the same errors, masks and
// excluded joints as the tasks' velocity rows, with the drift dJ dq of frame
// and centre-of-mass tasks.

#include <stdexcept>
#include <string>
#include <type_traits>
#include <typeinfo>

#include <pinocchio/algorithm/center-of-mass.hpp>
#include <pinocchio/algorithm/frames.hpp>
#include <pinocchio/algorithm/joint-configuration.hpp>

#include "core/acceleration/acceleration_internal.hpp"
#include "core/shared/task_math.hpp"
#include "core_interface/com_task.hpp"
#include "core_interface/frame_task.hpp"
#include "core_interface/joint_task.hpp"
#include "core_interface/posture_task.hpp"
#include "core_interface/robot_model.hpp"

namespace kivarno::acceleration {

namespace {

// Zeroes the Jacobian column of each excluded joint, so that joint's acceleration neither helps
// nor counts against the rows. An index outside [0, cols) throws instead of being ignored.
void zero_excluded(const Task &task, Eigen::MatrixXd &jacobian) {
  for (int index : task.get_excluded_joint_indices()) {
    if (index < 0 || index >= jacobian.cols())
      throw std::out_of_range(task.name() + ": excluded joint index " + std::to_string(index) +
                              " outside [0, " + std::to_string(jacobian.cols()) + ")");
    jacobian.col(index).setZero();
  }
}

// A frame task's rows: at most six.
using SmallVector = Eigen::Matrix<double, Eigen::Dynamic, 1, 0, 6, 1>;

// 1 for the axes a mask keeps, 0 for the ones it drops.
Eigen::Vector3d kept_axes(const Eigen::Vector3d &mask) {
  // Any nonzero mask entry keeps its axis, whatever its size: a mask of (0.5, 0, 1) gives (1, 0,
  // 1).
  return (mask.array() != 0.0).cast<double>();
}

// a_ref = a_des + kp e + kd (v_des - v); empty desired vectors count as 0.
void form_reference(const AccelerationTaskReference &reference,
                    const Eigen::Ref<const Eigen::VectorXd> &error,
                    const Eigen::Ref<const Eigen::VectorXd> &velocity, const std::string &task,
                    Eigen::VectorXd &out) {
  // The error's length sets the size that both optional reference vectors must match.
  const Eigen::Index dim = error.size();
  for (const Eigen::VectorXd *given :
       {&reference.desired_velocity, &reference.desired_acceleration})
    if (given->size() != 0 && given->size() != dim)
      throw std::invalid_argument(task + ": reference vectors must be empty or have " +
                                  std::to_string(dim) + " entries, got " +
                                  std::to_string(given->size()));
  // The derivative term starts as -kd v and gains +kd v_des only when a desired velocity is given.
  // For example, kp = 10, e = 0.1, kd = 2, v = 0.5 and no desired vectors gives 1 - 1 = 0. Adding
  // v_des = 0.5 gives 1 + 2 * 0 = 1.
  out = reference.proportional_gain * error - reference.derivative_gain * velocity;
  if (reference.desired_velocity.size() != 0)
    out += reference.derivative_gain * reference.desired_velocity;
  if (reference.desired_acceleration.size() != 0) out += reference.desired_acceleration;
}

void kind_rows(const FrameTask &task, const AccelerationTaskReference &reference,
                SolveState &state, TaskRows &rows) {
  const pinocchio::Model &model = state.model;
  pinocchio::Data &data = state.data;
  const auto frame_id =
      static_cast<pinocchio::FrameIndex>(state.robot.get_frame_id(task.frame_name()));
  // The frame id is kept in the rows so record_state can read this frame's placement later without
  // looking it up again.
  rows.frame = frame_id;
  // Position rows are included unless the task is orientation-only, and orientation rows unless it
  // is position-only. A full frame task has both, giving six rows.
  const bool position = task.get_type() != TaskType::FRAME_ORIENTATION;
  const bool orientation = task.get_type() != TaskType::FRAME_POSITION;
  const int dim = task.get_dimension();

  Eigen::Matrix<double, 6, Eigen::Dynamic> &frame_jacobian = rows.frame_jacobian;
  frame_jacobian.setZero(6, model.nv);
  // LOCAL_WORLD_ALIGNED gives velocities at the frame origin in world axes. The Jacobian, drift,
  // velocity and position error therefore all share one set of axes.
  pinocchio::getFrameJacobian(model, data, frame_id, pinocchio::LOCAL_WORLD_ALIGNED,
                              frame_jacobian);
  // The classical acceleration read here is the drift dJ dq only if the data holds kinematics
  // taken at zero joint acceleration, as the centre-of-mass rows state.
  const pinocchio::Motion drift = pinocchio::getFrameClassicalAcceleration(
      model, data, frame_id, pinocchio::LOCAL_WORLD_ALIGNED);
  const pinocchio::Motion velocity =
      pinocchio::getFrameVelocity(model, data, frame_id, pinocchio::LOCAL_WORLD_ALIGNED);
  // updateFramePlacement also refreshes data.oMf for this frame. record_state reads that entry
  // afterwards.
  const pinocchio::SE3 &pose = pinocchio::updateFramePlacement(model, data, frame_id);

  rows.jacobian.resize(dim, model.nv);
  rows.bias.resize(dim);
  rows.selected.resize(dim);
  // The error starts at zero, so a part with no target only damps velocity toward the desired one.
  SmallVector error = SmallVector::Zero(dim);
  SmallVector task_velocity(dim);
  Eigen::Index row = 0;
  // Position rows always come before orientation rows. When both are present, the orientation
  // block starts at row 3.
  if (position) {
    rows.jacobian.middleRows<3>(row) = frame_jacobian.topRows<3>();
    rows.bias.segment<3>(row) = drift.linear();
    task_velocity.segment<3>(row) = velocity.linear();
    if (task.target_position())
      error.segment<3>(row) = *task.target_position() - pose.translation();
    rows.selected.segment<3>(row) = kept_axes(task.position_mask());
    row += 3;
  }
  if (orientation) {
    rows.jacobian.middleRows<3>(row) = frame_jacobian.bottomRows<3>();
    rows.bias.segment<3>(row) = drift.angular();
    task_velocity.segment<3>(row) = velocity.angular();
    if (task.target_orientation())
      error.segment<3>(row) =
          task_math::orientation_error(*task.target_orientation(), pose.rotation());
    rows.selected.segment<3>(row) = kept_axes(task.orientation_mask());
  }
  // Only the velocity is recorded in task_velocity. The full reference is built here from the
  // stacked error and velocity.
  form_reference(reference, error, task_velocity, task.name(), rows.reference);
  rows.row_weight = Eigen::VectorXd::Constant(dim, task.weight());
}

void kind_rows(const COMTask &task, const AccelerationTaskReference &reference, SolveState &state,
              TaskRows &rows) {
  const pinocchio::Model &model = state.model;
  pinocchio::Data &data = state.data;
  // com_computed caches the centre-of-mass pass on the shared state. Several centre-of-mass tasks
  // in one solve then run it once.
  if (!state.com_computed) {
    // Forward kinematics already ran at (q, dq, 0): acom is the drift.
    pinocchio::centerOfMass(model, data, pinocchio::ACCELERATION, true);
    pinocchio::jacobianCenterOfMass(model, data, false);
    state.com_computed = true;
  }
  // With the acceleration pass done, data.acom[0] is the drift of the centre of mass and
  // data.vcom[0] its velocity.
  rows.jacobian = data.Jcom;
  rows.bias = data.acom[0];
  // The target is read without a presence check, unlike the frame targets.
  const Eigen::Vector3d error = task.target_position() - data.com[0];
  form_reference(reference, error, data.vcom[0], task.name(), rows.reference);
  rows.selected = kept_axes(task.position_mask());
  rows.row_weight = Eigen::VectorXd::Constant(3, task.weight());
}

// Posture rows are one per velocity index, nv in all. Joints that are not controlled, or are
// masked out, keep weight 0 and are dropped in check_and_trim.
void kind_rows(const PostureTask &task, const AccelerationTaskReference &reference,
                  SolveState &state, TaskRows &rows) {
  const pinocchio::Model &model = state.model;
  const int nv = model.nv;
  const Eigen::VectorXd &mask = task.joint_mask();
  const Eigen::VectorXd &weights = task.joint_weights();
  if (mask.size() != 0 && mask.size() != nv)
    throw std::invalid_argument(task.name() + ": the joint mask must be empty or have nv entries");
  if (weights.size() != 0 && weights.size() != nv)
    throw std::invalid_argument(task.name() +
                                ": the joint weights must be empty or have nv entries");
  // An empty controlled list means every non-root velocity index.
  const std::vector<int> &controlled = task.controlled_joint_indices().empty()
                                           ? state.non_root_velocity_indices
                                           : task.controlled_joint_indices();

  rows.row_weight = Eigen::VectorXd::Zero(nv);
  // Worked example: nv = 3, controlled {1, 2}, mask (1, 1, 0), task weight 2 and no joint weights.
  // This gives row weights (0, 2, 0).
  for (int index : controlled) {
    if (index < 0 || index >= nv)
      throw std::out_of_range(task.name() + ": controlled joint index " + std::to_string(index) +
                              " outside [0, " + std::to_string(nv) + ")");
    if (mask.size() != 0 && mask[index] == 0.0) continue;
    rows.row_weight[index] = task.weight() * (weights.size() != 0 ? weights[index] : 1.0);
  }
  // A joint weight of 0 drops the row, as it does in the task's own rows.
  const Eigen::VectorXd &selection = rows.selected;
  // selection is a reference to rows.selected, so after this line it holds the new 0/1 pattern,
  // (0, 1, 0) in the example.
  rows.selected = (rows.row_weight.array() != 0.0).cast<double>();
  // The Jacobian is the 0/1 selection on the diagonal, so each kept row reads exactly one velocity
  // index.
  rows.jacobian = selection.asDiagonal();
  rows.bias.setZero(nv);
  const Eigen::VectorXd &target = task.reference_configuration();
  if (target.size() != model.nq)
    throw std::invalid_argument(task.name() + ": the reference configuration must have nq entries");
  rows.error.resize(nv);
  // pinocchio::difference gives an nv-sized tangent step from q to the target, even for joints
  // whose nq and nv differ.
  pinocchio::difference(model, state.q, target, rows.error);
  rows.error.array() *= selection.array();
  rows.velocity = selection.cwiseProduct(state.dq);
  form_reference(reference, rows.error, rows.velocity, task.name(), rows.reference);
  // Masking the reference again zeroes the feedforward terms that form_reference added on dropped
  // rows.
  rows.reference.array() *= selection.array();
}

// A joint task is one row that picks its joint's velocity entry, with no drift.
void kind_rows(const JointTask &task, const AccelerationTaskReference &reference,
                SolveState &state, TaskRows &rows) {
  const task_math::ScalarJoint joint =
      task_math::scalar_joint_at(state.model, task.joint_index(), task.name());
  rows.jacobian = Eigen::MatrixXd::Zero(1, state.model.nv);
  rows.jacobian(0, joint.velocity_index) = 1.0;
  rows.bias = Eigen::VectorXd::Zero(1);
  const Eigen::Matrix<double, 1, 1> error(
      task_math::joint_error(joint, task.target_value(), task_math::joint_value(joint, state.q)));
  const Eigen::Matrix<double, 1, 1> velocity(state.dq[joint.velocity_index]);
  form_reference(reference, error, velocity, task.name(), rows.reference);
  rows.selected = Eigen::VectorXd::Ones(1);
  rows.row_weight = Eigen::VectorXd::Constant(1, task.weight());
}

// Calls visit with the task as its own kind, one of the four the solver
// creates; throws for any other.
template <class T, class Visit>
void visit_kind(T &task, Visit &&visit) {
  // Each Task-typed name resolves to the matching const or non-const kind. The same dispatch then
  // serves evaluate_task and evaluate_and_record_task.
  constexpr bool read_only = std::is_const_v<T>;
  using Frame = std::conditional_t<read_only, const FrameTask, FrameTask>;
  using Com = std::conditional_t<read_only, const COMTask, COMTask>;
  using Posture = std::conditional_t<read_only, const PostureTask, PostureTask>;
  using Joint = std::conditional_t<read_only, const JointTask, JointTask>;
  // The exact kinds first: comparing type_info costs a fraction of a
  // dynamic_cast, which walks the class hierarchy (four casts a solve for a
  // frame task and a posture task); subclasses go the long way.
  const std::type_info &type = typeid(task);
  // The exact-type tests match only the classes themselves. The dynamic_casts below catch
  // subclasses, tried in the order frame, centre of mass, posture, joint.
  if (type == typeid(FrameTask))
    visit(static_cast<Frame &>(task));
  else if (type == typeid(PostureTask))
    visit(static_cast<Posture &>(task));
  else if (type == typeid(COMTask))
    visit(static_cast<Com &>(task));
  else if (type == typeid(JointTask))
    visit(static_cast<Joint &>(task));
  else if (auto *frame = dynamic_cast<Frame *>(&task))
    visit(*frame);
  else if (auto *com = dynamic_cast<Com *>(&task))
    visit(*com);
  else if (auto *posture = dynamic_cast<Posture *>(&task))
    visit(*posture);
  else if (auto *joint = dynamic_cast<Joint *>(&task))
    visit(*joint);
  else
    throw std::invalid_argument(task.name() +
                                ": the acceleration solver has no rows for this task");
}

// The checks every kind's rows pass, then the rows and columns that drop out.
void check_and_trim(const Task &task, TaskRows &rows) {
  // Each check runs before trimming, so a non-finite value on a row that is later dropped still
  // throws.
  if (!all_finite(rows.reference) || !all_finite(rows.bias) || !all_finite(rows.jacobian))
    throw std::invalid_argument(task.name() + ": the task's rows are not finite");
  // Least squares needs weights >= 0; a negative one would make the level
  // unbounded rather than merely unusual.
  if (!all_finite(rows.row_weight) || (rows.row_weight.array() < 0.0).any())
    throw std::invalid_argument(task.name() + ": task and joint weights must be finite and >= 0");
  // Dropped rows neither ask for nor lock anything.
  rows.trimmed =
      !task.get_excluded_joint_indices().empty() || (rows.selected.array() == 0.0).any();
  // When nothing is dropped or excluded, full_jacobian is left as it was. Callers should rely on
  // it only when trimmed is true.
  if (!rows.trimmed) return;
  // The untrimmed Jacobian is saved before rows and columns are zeroed.
  rows.full_jacobian = rows.jacobian;
  // A dropped row keeps its bias. Only its Jacobian row and reference are zeroed, so it asks for
  // no acceleration.
  for (Eigen::Index r = 0; r < rows.row_weight.size(); ++r) {
    if (rows.selected[r] != 0.0) continue;
    rows.jacobian.row(r).setZero();
    rows.reference[r] = 0.0;
  }
  zero_excluded(task, rows.jacobian);
}

// The state the rows were taken at, on the task's handle.
void record_state(FrameTask &task, const SolveState &state, const TaskRows &rows) {
  // This reads the placement that updateFramePlacement refreshed in kind_rows, so it must follow
  // that call.
  const pinocchio::SE3 &pose = state.data.oMf[rows.frame];
  task.current_position() = pose.translation();
  task.current_orientation() = pose.rotation();
  task.frame_jacobian() = rows.frame_jacobian;
}

void record_state(COMTask &task, const SolveState &state, const TaskRows &) {
  // This reads the centre of mass left in data by the pass that com_computed guards. It may come
  // from an earlier task in the same solve.
  task.current_position() = state.data.com[0];
  task.com_jacobian() = state.data.Jcom;
}

void record_state(PostureTask &task, const SolveState &state, const TaskRows &) {
  task.record_configuration(state.q);
}

void record_state(JointTask &task, const SolveState &state, const TaskRows &) {
  task.record_configuration(state.q);
}

}  // namespace

// task_dimension forwards the task's own reported dimension.
int task_dimension(const Task &task) { return task.get_dimension(); }

void evaluate_task(const Task &task, const AccelerationTaskReference &reference, SolveState &state,
                   TaskRows &rows) {
  // The task is read-only here, so rows are built and trimmed but nothing is recorded on the task.
  visit_kind(task, [&](const auto &kind) { kind_rows(kind, reference, state, rows); });
  check_and_trim(task, rows);
}

void evaluate_and_record_task(Task &task, const AccelerationTaskReference &reference,
                              SolveState &state, TaskRows &rows) {
  // Within one visit the order is fixed: build rows, check and trim, then record. record_state
  // depends on data written by kind_rows.
  visit_kind(task, [&](auto &kind) {
    kind_rows(kind, reference, state, rows);
    check_and_trim(kind, rows);
    record_state(kind, state, rows);
  });
}

}  // namespace kivarno::acceleration
