#pragma once

// What solve_position and the position steps share: input checks, pose
// errors, the filling of a result, the backtracking line search with its
// post-step collision check, and counts of progress.
//
// Collision: each candidate configuration of a step (and of solve_position's
// line search) passes the post-step collision check (post_step_threshold
// below) or is halved and checked again, each refusal counted in
// collision_rejection_count; a step whose every candidate is refused holds
// with COLLISION_VIOLATED. The post-step counters of the solver report the
// latest call of solve_position_step (all its inner runs); solve_position
// leaves them. A step that ends held (self-motion or collision) next to an
// obstacle counts as a stall for the stall handler; stall_escape_count is
// the number of times the handler relaxed the minimum distance in the call.

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

#include <Eigen/Core>
#include <pinocchio/spatial/se3.hpp>

#include "core/kinematics/velocity_step.hpp"
#include "core/shared/elapsed.hpp"
#include "core_interface/frame_task.hpp"
#include "core_interface/kinematics_solver.hpp"

namespace kivarno {

struct KinematicsSolver::StepTarget {
  std::shared_ptr<FrameTask> task;
  pinocchio::SE3 pose;
  std::optional<pinocchio::SE3> secondary;
  bool active_secondary = false;
  double position_gain = 1.0;
  double orientation_gain = 1.0;
  double priority_position_tolerance = -1.0;
  double priority_orientation_tolerance = -1.0;
};

namespace position_ik {

using Clock = std::chrono::steady_clock;
using Vector6 = Eigen::Matrix<double, 6, 1>;

// Halvings of the line search before an iteration counts as stalled.
constexpr int kLineSearchHalvings = 6;

struct BadInput : std::invalid_argument {
  SolverStatus status;
  BadInput(SolverStatus s, const std::string &message)
      : std::invalid_argument(message), status(s) {}
};

[[noreturn]] void bad(const std::string &message,
                      SolverStatus status = SolverStatus::INVALID_INPUT);

void require_indices(const std::vector<int> &indices, int nv, const char *what);

void require_finite_number(double value, const char *what);

pinocchio::SE3 checked_pose(const Eigen::Matrix4d &matrix, const char *what);

void check_configuration(const RobotModel &robot, const Eigen::VectorXd &q, const char *what);

// Pose error [position; rotation vector] from current to target, world axes.
Vector6 pose_error(const pinocchio::SE3 &current, const pinocchio::SE3 &target);

Eigen::Vector3d capped(const Eigen::Vector3d &v, double cap);

void require_frame(const RobotModel &robot, const std::string &name, const char *unknown);

// The target of a solve, its seed and frame checked first.
pinocchio::SE3 checked_frame_target(const RobotModel &robot, const Eigen::VectorXd &seed_q,
                                    const Eigen::Matrix4d &pose, const char *what,
                                    const std::string &frame_name);

// A call's result starts at the entry configuration (empty when unusable).
PositionIKResult entry_result(const RobotModel &robot, const Eigen::VectorXd &q);

void report_error(PositionIKResult &result, const std::exception &error);

// The last velocity solve's result, under the call's own status.
void adopt_velocity_result(PositionIKResult &result, VelocitySolverResult &&last);

// The counts of a call cover all its runs.
void add_counts(PositionIKResult &result, const PositionIKResult &earlier);

void finish(PositionIKResult &result);

// Position and orientation parts of a pose error, or of several (root sums
// of squares).
struct ErrorNorms {
  double position = 0.0, orientation = 0.0;
};

ErrorNorms norms_of(const Vector6 &error);

ErrorNorms norms_of(const std::vector<Vector6> &errors);

double total_norm(const std::vector<Vector6> &errors);

void trace(PositionIKResult &result, const ErrorNorms &errors);

// limit_change_from_seed: q stays within seed_q +- velocity_limit * dt, per
// velocity index the limit the solver's settings give (reach < 0: none).
void anchor_to_seed(PoseConstraints::Transient &transient, const RobotModel &robot,
                    const std::unordered_map<int, double> &overrides, const Eigen::VectorXd &seed_q,
                    double dt);

// A solver setting a call changes, set back when the call ends.
template <typename T>
struct Kept {
  T &setting;
  const T saved = setting;
  ~Kept() { setting = saved; }
};

// Post-step collision check: a candidate configuration passes when its
// smallest pair distance keeps the minimum distance the collision rows held
// it to, less kPostStepTolerance (a step that slides along an obstacle at
// that distance curves into it at second order, which the rows, linear in
// dq, cannot see), or, coming from inside that, does not shrink by more than
// rounding (so the tolerance cannot add up from step to step). The
// threshold is the smallest minimum distance in force for any pair (the
// stall handler's current distance or the configured one, and the pair
// overrides scaled with it): the check works on the smallest distance
// alone, so it never refuses a step that the rows allowed.
constexpr double kPostStepTolerance = 5e-4;
constexpr double kPostStepRounding = 1e-9;

double post_step_threshold(const CollisionSettings &settings, const StallHandlerState &stall);

// The check of the candidates of moves from q, refusals counted. The
// distance at q is asked only when a candidate comes inside the threshold
// (clearance); the candidate's (reached) becomes it once the move is taken.
struct PostStepCheck {
  const CollisionSettings &settings;
  std::function<std::optional<double>(const Eigen::VectorXd &)> distance_at;
  int &rejections;
  double threshold = 0.0;
  std::optional<double> clearance{}, reached{};

  void arm(const StallHandlerState &stall) { threshold = post_step_threshold(settings, stall); }
  void moved() { clearance = reached; }
  bool passes(const Eigen::VectorXd &q, const Eigen::VectorXd &candidate) {
    if (!settings.configured) return true;
    reached = distance_at(candidate);
    if (!reached || *reached >= threshold - kPostStepTolerance) return true;
    if (!clearance) clearance = distance_at(q);
    if (clearance && *reached >= *clearance - kPostStepRounding) return true;
    ++rejections;
    return false;
  }
};

enum class Backtrack { ACCEPTED, REFUSED, COLLIDING };

// Line search of a move from q: halves alpha until the candidate move_to
// gives passes the post-step check and accept, over kLineSearchHalvings + 1
// candidates; failing, whether the check (COLLIDING) or accept refused the
// last one.
template <typename MoveTo, typename Accept>
Backtrack backtrack(double &alpha, const Eigen::VectorXd &q, PostStepCheck &check, MoveTo &&move_to,
                    Accept &&accept) {
  bool colliding = false;
  for (int halving = 0; halving <= kLineSearchHalvings; ++halving, alpha *= 0.5) {
    const Eigen::VectorXd &candidate = move_to(alpha);
    colliding = !check.passes(q, candidate);
    if (!colliding && accept(candidate)) return Backtrack::ACCEPTED;
  }
  return colliding ? Backtrack::COLLIDING : Backtrack::REFUSED;
}

// Escapes: the times the stall handler turns relaxed during a call.
struct EscapeCount {
  bool relaxed = false;
  void note(bool now_relaxed, int &escapes) {
    if (now_relaxed && !relaxed) ++escapes;
    relaxed = now_relaxed;
  }
};

// Consecutive iterations of too little progress.
struct LowProgress {
  int count = 0;
  bool reached(bool low, int limit) {
    count = low ? count + 1 : 0;
    return count >= limit;
  }
};

}  // namespace position_ik
}  // namespace kivarno
