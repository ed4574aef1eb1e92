#pragma once

// kivarno::RobotModel: a robot loaded from a URDF (or XACRO) description, its
// current joint state and the kinematic, dynamic, configuration-space and
// collision queries that tasks and solvers build on.
//
// Conventions
// - Units are SI: metres, radians, seconds, kilograms, newtons.
// - q has nq entries, v (and a, tau) nv entries. A floating base (optional
//   free-flyer root joint named "root_joint") takes q[0:7] = [x y z qx qy qz qw]
//   and v[0:6] = [linear; angular] expressed in the base frame; continuous
//   joints take two q entries (cos, sin) and one v entry.
// - Spatial 6-vectors and the rows of 6xN matrices are ordered [linear; angular].
// - Frame Jacobians follow Pinocchio's reference frames:
//     WORLD               twist of the frame about the world origin, world axes;
//     LOCAL               twist about the frame origin, in the frame's own axes;
//     LOCAL_WORLD_ALIGNED twist about the frame origin, in world axes; its
//                         linear rows are d(frame position)/dq in world axes.
//   A frame Jacobian has nv columns.
// - difference(q0, q1) is the tangent v with integrate(q0, v) == q1 (q1 minus
//   q0); task errors built on it read as desired minus current.
// - get_joint_id() is 0-based and leaves out Pinocchio's universe joint:
//   get_joint_names()[get_joint_id(n)] == n. Pinocchio joint ids are that + 1.
// - The controlled joints are the joints with velocity variables other than
//   the floating-base root, in model order; controlled_joint_indices() maps
//   each name to the joint's first velocity index (idx_v).
// - Mass, centre of mass and momentum count the moving bodies only: the links
//   welded to a fixed base do not count (Pinocchio's convention). A model
//   without moving mass has a NaN centre of mass.
// - Gravity starts as [0, 0, -9.81] m/s^2.
// - Acceleration limits are not part of URDF: until set_acceleration_limits()
//   is called every velocity variable reads kDefaultAccelerationLimit.
//
// State
// The current state is (q, v): update_configuration()/update_kinematics()
// replace it and recompute joint placements, joint Jacobians and the centre of
// mass; frame and geometry placements follow on the first read that needs
// them, from that same update. q and v start as the neutral configuration and
// zero velocity. Every const member leaves the state untouched: queries that
// need more than the update computed, and every compute_* /
// configuration-space operation, work on scratch data. q and v keep their
// length for the life of the model, so views of
// get_current_configuration()/get_current_velocity() stay valid.
//
// Const queries share mutable scratch data: do not call them on one model
// from several threads at once.
//
// Errors
// Sizes, names and indices are checked at entry: a vector of the wrong length,
// a non-finite q, v, a, dt, gravity or acceleration limit, or a NaN position
// limit throws std::invalid_argument (no NaN or infinity reaches Pinocchio),
// an unknown frame name std::invalid_argument, an unknown joint name in the
// joint lookups std::runtime_error, a missing or malformed description file
// std::invalid_argument (so does a path holding a NUL character), a failed
// XACRO expansion std::runtime_error. A description with a zero joint axis or
// a joint whose lower limit exceeds its upper one throws
// std::invalid_argument naming the joint. Every member that takes a
// configuration refuses a zero quaternion or cos/sin pair with
// std::invalid_argument and normalises a non-unit one (as normalize() does;
// update_configuration() stores it normalised); unit ones pass unchanged.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <Eigen/Core>
#include <pinocchio/multibody/fwd.hpp>
#include <pinocchio/spatial.hpp>

namespace kivarno {

class RobotModel {
 public:
  using Matrix6X = Eigen::Matrix<double, 6, Eigen::Dynamic>;
  using Matrix3X = Eigen::Matrix<double, 3, Eigen::Dynamic>;
  using Vector6 = Eigen::Matrix<double, 6, 1>;
  using NamePair = std::pair<std::string, std::string>;

  static constexpr double kDefaultAccelerationLimit = 10.0;
  // Longest a XACRO expansion may run before it is killed.
  static constexpr int kXacroTimeoutSeconds = 60;

  // Loads a URDF file; with floating_base a free-flyer root joint is added.
  // Collision and visual geometry are loaded when the file has some and its
  // meshes resolve (package:// URIs are looked up in every directory above the
  // file, then in ROS_PACKAGE_PATH and AMENT_PREFIX_PATH's share/ directories);
  // otherwise the model has no geometry of that kind.
  explicit RobotModel(const std::string &urdf_path, bool floating_base = false);
  // Reduced model: every joint not named in actuated_joint_names is locked at
  // its neutral position (the floating-base root, if any, is always kept).
  RobotModel(const std::string &urdf_path, const std::vector<std::string> &actuated_joint_names,
             bool floating_base = false);
  // Expands a XACRO file with the xacro package in a child process of the
  // given interpreter (no shell; killed after kXacroTimeoutSeconds), then
  // parses the resulting URDF. urdf_path() reports the XACRO file.
  static std::unique_ptr<RobotModel> from_xacro(const std::string &xacro_path, bool floating_base,
                                                const std::string &python_executable);
  // As above, with the interpreter of the running process (/proc/self/exe).
  static std::unique_ptr<RobotModel> from_xacro(const std::string &xacro_path,
                                                bool floating_base = false);

  ~RobotModel();
  RobotModel(RobotModel &&other) noexcept;
  RobotModel &operator=(RobotModel &&other) noexcept;
  RobotModel(const RobotModel &) = delete;
  RobotModel &operator=(const RobotModel &) = delete;

  // --- State -----------------------------------------------------------------
  void update_configuration(const Eigen::VectorXd &q);
  // An empty v keeps the stored velocity.
  void update_kinematics(const Eigen::VectorXd &q, const Eigen::VectorXd &v);
  const Eigen::VectorXd &get_current_configuration() const { return q_; }
  const Eigen::VectorXd &get_current_velocity() const { return v_; }

  // --- Properties ------------------------------------------------------------
  int nq() const { return nq_; }
  int nv() const { return nv_; }
  // Every joint a vector space (each other joint has more coordinates than
  // velocities): a configuration needs no normalising and integrates as
  // q + v dt, and differences subtract.
  bool vector_space_joints() const { return nq_ == nv_; }
  bool is_floating_base() const { return floating_base_; }
  const std::string &urdf_path() const { return urdf_path_; }
  bool has_collision_geometry() const { return collision_model_ && collision_data_; }
  // The text of an error that needs collision geometry: `message`, followed
  // by what loading could not load of it, if anything (a description whose
  // meshes cannot be found loads without collision geometry).
  std::string collision_geometry_error(const std::string &message) const;

  const std::vector<std::string> &controlled_joint_names() const { return controlled_joint_names_; }
  void set_controlled_joint_names(std::vector<std::string> names) {
    controlled_joint_names_ = std::move(names);
  }
  const std::unordered_map<std::string, int> &controlled_joint_indices() const {
    return controlled_joint_indices_;
  }
  void set_controlled_joint_indices(std::unordered_map<std::string, int> indices) {
    controlled_joint_indices_ = std::move(indices);
  }

  // Pinocchio objects, for core code and visualisation. The geometry
  // pointers are null when the model has no geometry of that kind.
  const pinocchio::Model &pinocchio_model() const { return *model_; }
  // The data of the current state. Frame placements are brought up to date
  // here, on the first read after an update: a solve reads only its tasks'
  // frames, through get_frame_pose().
  const pinocchio::Data &pinocchio_data() const;
  // The data as the last update left it: joint placements and joint
  // Jacobians are current, frame placements and the centre of mass may not
  // be. For readers of the joints alone (a solve's collision rows), which
  // need not pay for bringing every frame and the CoM up to date.
  const pinocchio::Data &joint_data() const { return *data_; }
  const pinocchio::GeometryModel *visual_model() const { return visual_model_.get(); }
  const pinocchio::GeometryModel *collision_model() const { return collision_model_.get(); }
  // Geometry placements follow the current configuration; they are brought
  // up to date here, on the first read after an update, since most solves
  // never look at them.
  const pinocchio::GeometryData *visual_data() const;
  const pinocchio::GeometryData *collision_data() const;

  // --- Frames (current state) --------------------------------------------------
  std::vector<std::string> get_frame_names() const;
  bool has_frame(const std::string &frame_name) const;
  // Index into Pinocchio's frame list; lets tasks resolve a name once.
  std::size_t get_frame_id(const std::string &frame_name) const;
  pinocchio::SE3 get_frame_pose(const std::string &frame_name) const;
  pinocchio::SE3 get_frame_pose(std::size_t frame_id) const;
  Matrix6X get_frame_jacobian(
      const std::string &frame_name,
      pinocchio::ReferenceFrame reference_frame = pinocchio::LOCAL_WORLD_ALIGNED) const;
  Matrix6X get_frame_jacobian(std::size_t frame_id, pinocchio::ReferenceFrame reference_frame =
                                                        pinocchio::LOCAL_WORLD_ALIGNED) const;
  // The same Jacobian written into the caller's 6 x nv storage, without
  // allocating (for tasks updated on every solve).
  void write_frame_jacobian(std::size_t frame_id, pinocchio::ReferenceFrame reference_frame,
                            Eigen::Ref<Eigen::MatrixXd> jacobian) const;
  // Spatial velocity [linear; angular] of the frame at the current (q, v).
  Vector6 get_frame_velocity(
      const std::string &frame_name,
      pinocchio::ReferenceFrame reference_frame = pinocchio::LOCAL_WORLD_ALIGNED) const;
  // dJ/dt at the current (q, v), in the same reference frame as the Jacobian.
  Matrix6X get_frame_jacobian_time_variation(
      const std::string &frame_name,
      pinocchio::ReferenceFrame reference_frame = pinocchio::LOCAL_WORLD_ALIGNED) const;

  // --- Centre of mass and centroidal quantities ------------------------------
  Eigen::Vector3d get_com_position() const;
  Eigen::Vector3d get_com_velocity() const;
  Matrix3X get_com_jacobian() const;
  // get_com_jacobian() written into the caller's 3 x nv storage.
  void write_com_jacobian(Eigen::Ref<Eigen::MatrixXd> jacobian) const;
  double get_total_mass() const;
  Matrix6X get_centroidal_momentum_matrix() const;
  Vector6 get_centroidal_momentum() const;
  Matrix6X get_centroidal_momentum_matrix_time_variation() const;
  Vector6 get_centroidal_momentum_matrix_bias() const;
  // An empty v means zero velocity.
  Matrix6X compute_centroidal_momentum_matrix(const Eigen::VectorXd &q,
                                              const Eigen::VectorXd &v) const;
  Vector6 compute_centroidal_momentum(const Eigen::VectorXd &q, const Eigen::VectorXd &v) const;
  Matrix6X compute_centroidal_momentum_matrix_time_variation(const Eigen::VectorXd &q,
                                                             const Eigen::VectorXd &v) const;
  Vector6 compute_centroidal_momentum_matrix_bias(const Eigen::VectorXd &q,
                                                  const Eigen::VectorXd &v) const;

  // --- Joints and limits -------------------------------------------------------
  // All joints but Pinocchio's universe joint, in model order.
  std::vector<std::string> get_joint_names() const;
  bool has_joint(const std::string &joint_name) const;
  std::size_t get_joint_id(const std::string &joint_name) const;
  int get_joint_config_index(const std::string &joint_name) const;
  int get_joint_config_size(const std::string &joint_name) const;
  int get_joint_velocity_index(const std::string &joint_name) const;
  int get_joint_velocity_size(const std::string &joint_name) const;
  // Position limits have nq entries, as the model holds them: an unbounded
  // joint reads +-1.797e308, the largest double, not infinity (a free-flyer's
  // entries), and a continuous joint's cos/sin entries read +-1.01. Callers
  // treat such entries as unbounded: (upper - q) / dt overflows on the former.
  std::pair<Eigen::VectorXd, Eigen::VectorXd> get_joint_limits() const;
  void set_joint_limits(const Eigen::VectorXd &lower, const Eigen::VectorXd &upper);
  Eigen::VectorXd get_velocity_limits() const;
  Eigen::VectorXd get_acceleration_limits() const;
  void set_acceleration_limits(const Eigen::VectorXd &accel_limits);
  Eigen::VectorXd get_effort_limits() const;

  // --- Configuration space -----------------------------------------------------
  Eigen::VectorXd integrate(const Eigen::VectorXd &q, const Eigen::VectorXd &v,
                            double dt = 1.0) const;
  Eigen::VectorXd difference(const Eigen::VectorXd &q0, const Eigen::VectorXd &q1) const;
  Eigen::VectorXd neutral_configuration() const;
  // Uniform within the position limits; a coordinate whose bound lies beyond
  // +-1e10 (the floating-base translation, for one, or a URDF's +-1e308 for
  // "unlimited") counts as open and is drawn from a 2-unit window: [-1, 1]
  // when both bounds are open, else next to the finite one.
  Eigen::VectorXd random_configuration() const;
  Eigen::VectorXd normalize(const Eigen::VectorXd &q) const;

  // --- Dynamics ----------------------------------------------------------------
  Eigen::VectorXd compute_generalized_gravity(const Eigen::VectorXd &q) const;
  Eigen::VectorXd rnea(const Eigen::VectorXd &q, const Eigen::VectorXd &v,
                       const Eigen::VectorXd &a) const;
  // Symmetric nv x nv joint-space inertia matrix.
  Eigen::MatrixXd compute_mass_matrix(const Eigen::VectorXd &q) const;
  // C(q, v) v, without gravity.
  Eigen::VectorXd compute_coriolis(const Eigen::VectorXd &q, const Eigen::VectorXd &v) const;
  void set_gravity(const Eigen::Vector3d &gravity);
  Eigen::Vector3d get_gravity() const;

  // --- Collision (current configuration) --------------------------------------
  // Pairs come from every two geometry objects except those on the same body
  // or on bodies joined by one joint, judged on the full URDF tree; a reduced
  // model then drops the pairs that its locked joints weld into one body.
  // apply_collision_exclusions() removes more. Without collision geometry
  // there are no pairs. A NaN min_distance throws std::invalid_argument.
  bool check_collision(double min_distance = 0.0) const;
  std::vector<std::string> get_collision_geometry_names() const;
  std::vector<NamePair> get_collision_pair_names() const;
  // Each name is a geometry object name or a link (frame) name standing for
  // all geometry on that link; pairs matching either way round are removed.
  // A name that is neither throws std::invalid_argument and removes nothing.
  void apply_collision_exclusions(const std::vector<NamePair> &collision_pairs);
  // Distances in metres: negative when primitives penetrate, 0 for meshes in
  // contact; +inf without pairs. Mesh distances hold to coal's tolerance and
  // may vary between calls by up to about 1e-4 relative (as measured), since
  // coal warm-starts from its previous query.
  double compute_min_collision_distance() const;
  // One distance per pair, in the order of get_collision_pair_names().
  std::vector<double> compute_collision_distances() const;

 private:
  struct FromUrdfText {};
  void refresh_geometry_placements() const;
  RobotModel(FromUrdfText, const std::string &urdf_text, const std::string &source_path,
             bool floating_base);

  std::vector<std::string> controlled_joint_names_;
  std::unordered_map<std::string, int> controlled_joint_indices_;
  std::unique_ptr<pinocchio::Model> model_;
  std::unique_ptr<pinocchio::Data> data_;
  Eigen::VectorXd q_;
  Eigen::VectorXd v_;
  std::unordered_map<std::string, std::size_t> frame_ids_;
  bool floating_base_ = false;
  std::string urdf_path_;
  std::optional<Eigen::VectorXd> acceleration_limits_;
  int nq_ = 0;
  int nv_ = 0;
  std::unique_ptr<pinocchio::GeometryModel> visual_model_;
  std::unique_ptr<pinocchio::GeometryModel> collision_model_;
  std::unique_ptr<pinocchio::GeometryData> visual_data_;
  std::unique_ptr<pinocchio::GeometryData> collision_data_;
  // What loading could not load of the collision geometry; empty if nothing.
  std::string collision_geometry_loss_;
  // Working storage of const queries; never describes the current state.
  mutable std::unique_ptr<pinocchio::Data> scratch_data_;
  mutable std::unique_ptr<pinocchio::GeometryData> scratch_collision_data_;
  // Set by every state update; cleared when collision_data()/visual_data()
  // recompute the geometry placements.
  mutable bool geometry_placements_stale_ = true;
  // Set by every state update; cleared when pinocchio_data() recomputes
  // every frame placement (get_frame_pose() computes only the one it reads).
  mutable bool frame_placements_stale_ = true;
  // Set by every state update; cleared when the centre of mass (every
  // subtree's mass and centre, and its velocity) is computed on first read.
  mutable bool com_stale_ = true;
  bool com_at_rest_ = true;  // the update's velocity was zero
  void refresh_com() const;

  friend class RobotModelLoader;
};

}  // namespace kivarno
