#pragma once

// The collision component's working state and the steps that share it. A
// velocity solve's collision work runs in this order, a file per step:
//   collision_avoidance.cpp   settings, the candidate pairs, the workspace;
//   collision_distances.cpp   placements, lower bounds, certificates and the
//                             exact queries a pass cannot rule out;
//   collision_rows.cpp        the rows from the pass's distances;
//   collision_step_end.cpp    the check at the step's end;
//   collision_evaluations.cpp the evaluations and the post-step check.
// Words: a pair's *bound* is a lower bound on its distance (bounding spheres,
// or its certificate: the last exact distance less the motion since); a
// *pass* is one evaluation of every candidate pair at one configuration; a
// pair is *culled* when its bound shows that it needs neither query nor row.

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include <Eigen/Core>
#include <pinocchio/algorithm/jacobian.hpp>
#include <pinocchio/multibody/data.hpp>
#include <pinocchio/multibody/geometry.hpp>
#include <pinocchio/multibody/model.hpp>

#include "core/kinematics/velocity_step.hpp"
#include "core/shared/collision_queries.hpp"
#include "core_interface/collision_avoidance.hpp"

namespace kivarno {

namespace collision {

using Clock = std::chrono::steady_clock;
using NamePairs = std::vector<std::pair<std::string, std::string>>;

constexpr double kInfinity = std::numeric_limits<double>::infinity();
// A pair this close to its minimum distance (beyond the deadband) counts as
// resting against it for the stall handler.
constexpr double kContactBand = 1e-3;
// How far a pair may end short of its row's promise after a velocity step
// (metres). A pair resting against its minimum that a step takes 0.1 mm
// short is pushed back out by the next step's row, and with two pairs
// taking turns (two fingers against one face) the arm vibrates.
constexpr double kStepSlack = 1e-5;
// Halvings of a step whose rows stay short after their tightenings.
constexpr int kStepHalvings = 6;

// A pair's index with the key it is ranked by; ties go to the lower index,
// so that a ranking is the same whatever sorts it.
struct RankedPair {
  double key = 0.0;
  std::size_t index = 0;
};

inline bool ranks_before(const RankedPair &x, const RankedPair &y) {
  return x.key < y.key || (x.key == y.key && x.index < y.index);
}

// Ranked pairs handed out first to last as asked, for a pass that often
// stops reading them in order after the first few: the first kScannedPops
// pops each scan the rest for its first, later ones take it from the rest
// sorted once. A Panda step with a row budget of one reads two or three of
// its 83 pairs in order, for which a full sort cost 8k instructions; one
// with a row for every pair reads them all, and popping a heap cost 21k.
class RankQueue {
 public:
  explicit RankQueue(std::vector<RankedPair> &items) : items_(items), left_(items.size()) {}
  bool empty() const { return left_ == 0; }
  RankedPair pop() {
    const auto first = items_.begin();
    const auto last = first + static_cast<std::ptrdiff_t>(left_);
    if (scans_ < kScannedPops) {
      ++scans_;
      std::iter_swap(std::min_element(first, last, ranks_before), last - 1);
    } else if (!sorted_) {
      std::sort(first, last, after);  // last first, so that pops take the back
      sorted_ = true;
    }
    return items_[--left_];
  }
  // The pairs not handed out yet, in no particular order.
  std::vector<RankedPair>::const_iterator rest_begin() const { return items_.begin(); }
  std::vector<RankedPair>::const_iterator rest_end() const {
    return items_.begin() + static_cast<std::ptrdiff_t>(left_);
  }

 private:
  static constexpr int kScannedPops = 4;
  static bool after(const RankedPair &x, const RankedPair &y) { return ranks_before(y, x); }
  std::vector<RankedPair> &items_;
  std::size_t left_;
  int scans_ = 0;
  bool sorted_ = false;
};

}  // namespace collision

// The last exact query of a pair: its distance holds, lowered by the motion
// of both objects since, as a lower bound at any later configuration.
struct PairCertificate {
  bool valid = false;
  bool has_points = false;
  double distance = 0.0;
  // The placements of the objects' joints (an object moves as its joint).
  pinocchio::SE3 joint_a = pinocchio::SE3::Identity();
  pinocchio::SE3 joint_b = pinocchio::SE3::Identity();
  // Witness points in their joints' frames, the normal in a's joint frame.
  Eigen::Vector3d witness_a = Eigen::Vector3d::Zero();
  Eigen::Vector3d witness_b = Eigen::Vector3d::Zero();
  Eigen::Vector3d normal_a = Eigen::Vector3d::UnitX();
};

struct CollisionPairState {
  std::size_t a = 0;
  std::size_t b = 0;
  int override_index = -1;
  bool override_latched = false;
  PairCertificate certificate;
  bool retained = true;  // may keep its certificate between full scans
  // Non-worsening ratchet: the best distance since the pair came inside.
  bool floor_active = false;
  double floor = 0.0;
  // The check at a step's end gave it a row of its own (it was taken short
  // without one); it keeps one while it rests against its minimum.
  bool step_row = false;
  // Where the pair's last exact query ended, to start its next one there.
  GjkStart start;
  // Its column of CollisionWorkspace::levers holds a bound (see there).
  bool levered = false;

  // --- This pass ---
  double min_distance = 0.0;
  double threshold = 0.0;
  double lower_bound = -collision::kInfinity;
  bool evaluated = false;  // distance and points known (exact or certified)
  bool exact = false;
  double distance = 0.0;
  bool has_points = false;
  Eigen::Vector3d point_a = Eigen::Vector3d::Zero();
  Eigen::Vector3d point_b = Eigen::Vector3d::Zero();
  Eigen::Vector3d normal = Eigen::Vector3d::UnitX();  // from a to b
  Eigen::Index row = -1;                              // its collision row after the solve, if any
};

// The step's bound on |dq_i| (from its joint box), when it has one, and from
// it per object and velocity index the bound on how fast dq_i can move a
// point of the object (object_speed), and how fast it can turn any segment,
// per metre (column_spin); those two once a pass first needs them (ready).
struct BoxSpeeds {
  bool known = false;
  bool ready = false;
  Eigen::VectorXd joint_speed;
  Eigen::MatrixXd object_speed;
  Eigen::VectorXd column_spin;
};

// The objects where a step ends: the configuration q (+) dq dt and its joint
// placements; each object's sphere centre there (world) and how far any of
// its points moved (+inf for an unbounded shape), which the bounds of every
// pair it takes part in share; and, once a pair needs them (placed), its
// placement there and its turn over the step, R_end R_start^T. Most pairs
// of a Panda step are cleared by the centres and travels alone, and
// placing every object fully cost 4.5k instructions a check.
struct StepEndPlacements {
  Eigen::VectorXd motion;
  Eigen::VectorXd q;
  std::vector<pinocchio::SE3> joints;
  std::vector<Eigen::Vector3d> centers;
  std::vector<double> travel;
  double max_travel = 0.0;  // the largest of them
  std::vector<char> placed;
  std::vector<pinocchio::SE3> placements;
  std::vector<Eigen::Matrix3d> turns;
};

struct CollisionWorkspace {
  const pinocchio::GeometryModel *geometry_model = nullptr;
  std::vector<CollisionObjectShape> objects;
  // Per object, which velocity indices move it (its joint's support).
  std::vector<std::vector<char>> moved_by;
  // The model's pair list the candidates were built from.
  std::vector<pinocchio::CollisionPair> model_pairs;
  bool candidates_dirty = true;
  std::vector<CollisionPairState> pairs;
  // Per levered pair (a column), per velocity index i: how fast dq_i can
  // move a point of one of its objects relative to the other, per unit of
  // dq_i, in any configuration. A step's joint motion dq dt then changes
  // the pair's distance by at most levers.col(p) . |dq dt|, with nothing
  // placed. lever_max is their largest per index, over the levered pairs.
  Eigen::MatrixXd levers;
  Eigen::VectorXd lever_max;

  bool scanned = false;
  int solves_since_full_scan = 0;

  // --- Work buffers of one pass ---
  // The joints' world placements, and per object its sphere's centre there.
  std::vector<pinocchio::SE3> joints;
  std::vector<Eigen::Vector3d> start_centers;
  // An object's world placement, placed on first use: most objects of a
  // pass only need their centres (placing all 17 of a Panda's cost 3k
  // instructions a pass).
  const pinocchio::SE3 &placement(std::size_t i) const {
    if (!placed[i]) {
      placements[i] = joints[objects[i].joint] * objects[i].placement;
      placed[i] = 1;
    }
    return placements[i];
  }
  mutable std::vector<pinocchio::SE3> placements;
  mutable std::vector<char> placed;
  // Per object, its sphere's centre in its joint's frame (fixed).
  std::vector<Eigen::Vector3d> joint_centers;
  std::vector<collision::RankedPair> ranked;
  std::vector<std::size_t> selected;
  Eigen::Matrix<double, 6, Eigen::Dynamic> jacobian_a;
  Eigen::Matrix<double, 6, Eigen::Dynamic> jacobian_b;
  Eigen::MatrixXd rows;
  Eigen::VectorXd lower;
  Eigen::VectorXd upper;
  Eigen::Index row_count = 0;
  BoxSpeeds box;
  std::vector<double> heap;  // distances to beat, for the row budget
  StepEndPlacements step_end;
  Eigen::VectorXd joint_travel;  // |dq dt| of the step being checked
  Eigen::VectorXd cut;           // a row taken at the step's end

  // --- Outcome of the last rows ---
  bool rows_built = false;
  bool at_contact = false;
  std::size_t pairs_considered = 0;
  std::size_t exact_queries = 0;
  std::size_t bound_culled = 0;
  std::size_t sphere_culled = 0;
  bool budget_exhausted = false;
  double check_time_ms = 0.0;  // the check at the step's end
};

namespace collision {

// What one pass reads of the solver's settings.
struct PassSettings {
  double global_min_distance = 0.0;
  double override_scale = 1.0;  // stall relaxation of the overrides
  double deadband = 0.0;
  double recovery_scale = 0.2;
  double separation_speed = 0.15;
  bool floor_enabled = false;
  double structural_floor = 0.005;
  bool broadphase = false;
  int budget_us = 0;
  double dt = 0.01;
};

// --- Set-up (collision_avoidance.cpp) ---
// The workspace of the robot model's collision geometry, made again when the
// geometry changes; marks the candidates dirty when the model's pair list
// changes.
CollisionWorkspace &workspace_of(CollisionSettings &settings, const RobotModel &robot);
void rebuild_candidates(CollisionWorkspace &ws, const RobotModel &robot,
                        const CollisionSettings &settings);

// --- Distances (collision_distances.cpp) ---
void place_objects(CollisionWorkspace &ws, const pinocchio::Data &data);
// Lower bound on a pair's distance from its spheres at the placements.
double start_sphere_bound(const CollisionWorkspace &ws, const CollisionPairState &pair);
// The certificate's bound, with its points carried along with the bodies.
double certificate_bound(const CollisionPairState &pair, const CollisionWorkspace &ws);
// The exact distance of a pair at placements ma, mb; between two hulls it
// starts where the pair's last query ended.
ExactDistance query_pair(const CollisionWorkspace &ws, CollisionPairState &pair,
                         const pinocchio::SE3 &ma, const pinocchio::SE3 &mb);
// query_pair at the pass's placements.
ExactDistance query_at_start(const CollisionWorkspace &ws, CollisionPairState &pair);
// An exact query into the pair's distance, points and certificate.
void take_exact(CollisionPairState &pair, const ExactDistance &exact, const CollisionWorkspace &ws,
                bool keep_points);
// What the pass knows of a pair's distance: exact (or certified) once
// evaluated, else a lower bound.
inline double start_distance(const CollisionPairState &pair) {
  return pair.evaluated ? pair.distance : pair.lower_bound;
}
bool gating_on(const CollisionSettings &settings);
bool owed_row(const CollisionPairState &pair, const PassSettings &pass);
bool row_eligible(const CollisionPairState &pair, const CollisionSettings &settings,
                  const PassSettings &pass);
// Exact queries where the bounds cannot rule a pair out, then the override
// latches and the floors; data holds the kinematic state of the pass (joint
// Jacobians for the box's speed bounds).
void query_pairs(CollisionWorkspace &ws, const CollisionSettings &settings,
                 const PassSettings &pass, const pinocchio::Data &data);

// --- Rows (collision_rows.cpp) ---
// The distance rate of a pair along `normal` (from a to b) at its witness
// points, all in the world at the configuration of `data`, into `row`.
template <typename Row>
void write_distance_rate(CollisionWorkspace &ws, const CollisionPairState &pair,
                         const Eigen::Vector3d &point_a, const Eigen::Vector3d &point_b,
                         const Eigen::Vector3d &normal, const pinocchio::Model &model,
                         const pinocchio::Data &data, Row &&row) {
  const pinocchio::JointIndex ja = ws.objects[pair.a].joint;
  const pinocchio::JointIndex jb = ws.objects[pair.b].joint;
  // Velocity of a witness point p on joint j: v_o + w x (p - o); along n
  // that is [n; (p - o) x n]^T [v_o; w].
  Eigen::Matrix<double, 6, 1> wa, wb;
  wa.head<3>() = normal;
  wa.tail<3>() = (point_a - data.oMi[ja].translation()).cross(normal);
  wb.head<3>() = normal;
  wb.tail<3>() = (point_b - data.oMi[jb].translation()).cross(normal);
  ws.jacobian_a.setZero();
  ws.jacobian_b.setZero();
  if (ja != 0)
    pinocchio::getJointJacobian(model, data, ja, pinocchio::LOCAL_WORLD_ALIGNED, ws.jacobian_a);
  if (jb != 0)
    pinocchio::getJointJacobian(model, data, jb, pinocchio::LOCAL_WORLD_ALIGNED, ws.jacobian_b);
  row.noalias() = wb.transpose() * ws.jacobian_b;
  row.noalias() -= wa.transpose() * ws.jacobian_a;
}
// Row r of ws.rows: the distance rate of the pair along its normal.
void write_pair_row(CollisionWorkspace &ws, const CollisionPairState &pair,
                    const pinocchio::Model &model, const pinocchio::Data &data, Eigen::Index r);
// Validated, normalised configuration; throws for a wrong length or NaN.
Eigen::VectorXd checked_configuration(const RobotModel &robot, const Eigen::VectorXd &q);
CollisionDebugInfo report_of(const CollisionWorkspace &ws, const CollisionPairState &pair);

}  // namespace collision

}  // namespace kivarno
