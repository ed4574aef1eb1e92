// Python class RobotModel over kivarno::RobotModel. Each method forwards to
// the core member of the same name; the core checks sizes and names.

#include "bindings/robot_model/robot_model_bindings.hpp"

#include <nanobind/ndarray.h>
#include <nanobind/stl/pair.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/unique_ptr.h>
#include <nanobind/stl/unordered_map.h>
#include <nanobind/stl/vector.h>

#include <pinocchio/geometry.hpp>
#include <pinocchio/multibody.hpp>

#include "bindings/robot_model/collision_geometry_description.hpp"
#include "bindings/robot_model/robot_model_repr.hpp"
#include "core_interface/robot_model.hpp"
#include "module/registration.hpp"
#include "module/fresh_arrays.hpp"

namespace nb = nanobind;
using namespace nb::literals;

namespace kivarno::bindings {

namespace {

using kivarno::RobotModel;
using StateView = nb::ndarray<nb::numpy, double, nb::ndim<1>, nb::c_contig>;

// Writable view of a stored state vector, keeping the model object alive.
// The core never reallocates these vectors, so the view stays valid.
StateView state_view(const RobotModel &model, const Eigen::VectorXd &state) {
  // The array wraps the stored vector's memory directly, with the vector's current size as its
  // length and nothing copied. A write through it therefore changes the model's stored state
  // without calling update_configuration or any other core method. nb::find looks up the Python
  // object that already wraps model and makes it the array's owner.
  return StateView(const_cast<double *>(state.data()), {static_cast<std::size_t>(state.size())},
                   nb::find(&model));
}

// The interpreter running this module, so that xacro runs in the same
// environment (a virtual environment's own site-packages, for one).
std::string running_python_executable() {
  // sys.executable is read at each call, so the path is that of the interpreter that loaded this
  // module. Python leaves it as None or an empty string when it cannot tell.
  nb::object executable = nb::module_::import_("sys").attr("executable");
  // A None executable becomes an empty string, which from_xacro receives like any other
  // interpreter path.
  if (executable.is_none()) return {};
  return nb::cast<std::string>(executable);
}

// Wraps from_xacro so that Python callers pass only the file and the floating_base flag, while the
// interpreter path is filled in here. The unique_ptr result hands ownership of the new model to
// the Python object that nanobind creates.
std::unique_ptr<RobotModel> load_from_xacro(const std::string &xacro_path, bool floating_base) {
  return RobotModel::from_xacro(xacro_path, floating_base, running_python_executable());
}

// Loading from URDF (whole or reduced) and from XACRO.
void bind_loading(nb::class_<RobotModel> &cls) {
  // Two constructors share __init__: (urdf_path, floating_base) and (urdf_path,
  // actuated_joint_names, floating_base). nanobind tries them in registration order, so
  // RobotModel("arm.urdf", True) binds to the first, while a list of names as the second argument
  // can only match the second. from_xacro is static: it is called on the class and returns a new
  // model rather than initialising one.
  cls.def(nb::init<const std::string &, bool>(), "urdf_path"_a, "floating_base"_a = false,
          "Load robot model from URDF file")
      .def(nb::init<const std::string &, const std::vector<std::string> &, bool>(), "urdf_path"_a,
           "actuated_joint_names"_a, "floating_base"_a = false,
           "Load reduced robot model with only actuated joints.\n"
           "\n"
           "Builds a reduced model by locking all joints not in actuated_joint_names\n"
           "at their neutral configuration. model.nq/nv match the actuated joint\n"
           "count, eliminating index mapping when integrating with external systems.")
      .def_static("from_xacro", &load_from_xacro, "xacro_path"_a, "floating_base"_a = false,
                  "Create robot model from XACRO file");
}

// The state update, frame poses and Jacobians.
void bind_kinematics(nb::class_<RobotModel> &cls) {
  // A size-0 VectorXd is the default for v. nanobind converts the default to a Python value when
  // the method is registered, so this local may end with the function. The core receives a size-0
  // vector and decides what it means.
  const Eigen::VectorXd no_velocity;
  // get_frame_pose and get_frame_jacobian take no q, so they depend on the state left by the last
  // update_configuration or update_kinematics, and that call has to come first for them to reflect
  // a new q. overload_cast picks the const overloads that take a frame name from among the core's
  // several signatures. The LOCAL_WORLD_ALIGNED default is converted at registration, which needs
  // ReferenceFrame already bound; bind_robot_model runs bind_reference_frame_and_se3 first for
  // this.
  cls.def("update_configuration", &RobotModel::update_configuration, "q"_a,
          "Update robot configuration and compute forward kinematics")
      .def("update_kinematics", &RobotModel::update_kinematics, "q"_a, "v"_a = no_velocity,
           "Update robot configuration and optionally velocity")
      .def("get_frame_pose",
           nb::overload_cast<const std::string &>(&RobotModel::get_frame_pose, nb::const_),
           "frame_name"_a, "Get pose of specified frame as SE3 transformation")
      .def("get_frame_jacobian",
           nb::overload_cast<const std::string &, pinocchio::ReferenceFrame>(
               &RobotModel::get_frame_jacobian, nb::const_),
           "frame_name"_a, "reference_frame"_a = pinocchio::LOCAL_WORLD_ALIGNED,
           "Get 6xN Jacobian of specified frame");
}

// Centre of mass and centroidal momentum.
void bind_com_and_centroidal(nb::class_<RobotModel> &cls) {
  // Same size-0 default for v as in bind_kinematics; the compute_centroidal_momentum_matrix
  // docstring describes an omitted v as zero velocity.
  const Eigen::VectorXd no_velocity;
  // Two families follow. The get_* methods take no arguments and so read whatever state the last
  // update left, while the compute_* methods take q and v explicitly. All share the [linear;
  // angular] row order, so rows 0-2 are linear momentum and rows 3-5 angular.
  cls.def("get_com_position", &RobotModel::get_com_position, "Get center of mass position")
      .def("get_com_velocity", &RobotModel::get_com_velocity, "Get center of mass velocity")
      .def("get_com_jacobian", &RobotModel::get_com_jacobian, "Get 3xN center of mass Jacobian")
      .def("get_total_mass", &RobotModel::get_total_mass, "Get total model mass in kilograms (kg)")
      .def("get_centroidal_momentum_matrix", &RobotModel::get_centroidal_momentum_matrix,
           "Get current centroidal momentum matrix Ag(q), row-ordered [linear; angular]. "
           "Multiplying by generalized velocity returns [kg*m/s; kg*m^2/s].")
      .def("get_centroidal_momentum", &RobotModel::get_centroidal_momentum,
           "Get current centroidal momentum h = Ag(q) @ v, row-ordered [linear; angular] with "
           "units [kg*m/s; kg*m^2/s].")
      .def("get_centroidal_momentum_matrix_time_variation",
           &RobotModel::get_centroidal_momentum_matrix_time_variation,
           "Get current dAg(q, v), row-ordered [linear; angular], used in hdot = Ag(q) @ a + "
           "dAg(q, v) @ v.")
      .def("get_centroidal_momentum_matrix_bias", &RobotModel::get_centroidal_momentum_matrix_bias,
           "Get current centroidal bias dAg(q, v) @ v, row-ordered [linear; angular] with units "
           "[N; N*m].")
      .def("compute_centroidal_momentum_matrix", &RobotModel::compute_centroidal_momentum_matrix,
           "q"_a, "v"_a = no_velocity,
           "Compute centroidal momentum matrix Ag(q), row-ordered [linear; angular]. If v is "
           "omitted, zero velocity is used.")
      .def("compute_centroidal_momentum", &RobotModel::compute_centroidal_momentum, "q"_a, "v"_a,
           "Compute centroidal momentum h = Ag(q) @ v, row-ordered [linear; angular] with units "
           "[kg*m/s; kg*m^2/s].")
      .def("compute_centroidal_momentum_matrix_time_variation",
           &RobotModel::compute_centroidal_momentum_matrix_time_variation, "q"_a, "v"_a,
           "Compute dAg(q, v), row-ordered [linear; angular], used in hdot = Ag(q) @ a + dAg(q, v) "
           "@ v.")
      .def("compute_centroidal_momentum_matrix_bias",
           &RobotModel::compute_centroidal_momentum_matrix_bias, "q"_a, "v"_a,
           "Compute centroidal bias dAg(q, v) @ v, row-ordered [linear; angular] with units [N; "
           "N*m].");
}

// Frame and joint names, limits and indices.
void bind_joints_and_limits(nb::class_<RobotModel> &cls) {
  // All of these forward to the core. The name lookups raise RuntimeError from the core when a
  // joint is unknown, while has_frame and has_joint give a check that does not raise. Index and
  // size queries differ for joints with more than one q variable: a continuous joint has config
  // size 2 and velocity size 1, so its idx_q and idx_v need not match.
  cls.def("get_frame_names", &RobotModel::get_frame_names, "Get list of all frame names")
      .def("get_joint_names", &RobotModel::get_joint_names, "Get list of all joint names")
      .def("get_joint_limits", &RobotModel::get_joint_limits,
           "Get joint position limits as (lower, upper) pair")
      .def("set_joint_limits", &RobotModel::set_joint_limits, "lower"_a, "upper"_a,
           "Set joint position limits")
      .def("get_velocity_limits", &RobotModel::get_velocity_limits, "Get joint velocity limits")
      .def("get_acceleration_limits", &RobotModel::get_acceleration_limits,
           "Get joint acceleration limits (returns defaults if not specified in URDF)")
      .def("set_acceleration_limits", &RobotModel::set_acceleration_limits, "accel_limits"_a,
           "Set custom joint acceleration limits")
      .def("get_effort_limits", &RobotModel::get_effort_limits, "Get joint effort/torque limits")
      .def("has_frame", &RobotModel::has_frame, "frame_name"_a, "Check if frame exists")
      .def("has_joint", &RobotModel::has_joint, "joint_name"_a, "Check if joint exists")
      .def("get_joint_id", &RobotModel::get_joint_id, "joint_name"_a,
           "Get joint index by name\n"
           "\n"
           "Returns:\n"
           "    Joint index (0-based, excluding universe joint)\n"
           "\n"
           "Raises:\n"
           "    RuntimeError: If joint not found")
      .def("get_joint_config_index", &RobotModel::get_joint_config_index, "joint_name"_a,
           "Get configuration-space index for a joint\n"
           "\n"
           "Returns the starting index in the configuration vector q where\n"
           "this joint's configuration variables begin.\n"
           "\n"
           "Args:\n"
           "    joint_name: Name of the joint\n"
           "\n"
           "Returns:\n"
           "    Starting index in q (idx_q)\n"
           "\n"
           "Raises:\n"
           "    RuntimeError: If joint not found")
      .def("get_joint_config_size", &RobotModel::get_joint_config_size, "joint_name"_a,
           "Get number of configuration variables for a joint\n"
           "\n"
           "For revolute joints this is typically 1, for continuous joints\n"
           "it is 2 (cos θ, sin θ representation).\n"
           "\n"
           "Args:\n"
           "    joint_name: Name of the joint\n"
           "\n"
           "Returns:\n"
           "    Number of configuration variables (nq)\n"
           "\n"
           "Raises:\n"
           "    RuntimeError: If joint not found")
      .def("get_joint_velocity_index", &RobotModel::get_joint_velocity_index, "joint_name"_a,
           "Get velocity-space index for a joint\n"
           "\n"
           "Returns the starting index in the velocity vector v where\n"
           "this joint's velocity variables begin.\n"
           "\n"
           "Args:\n"
           "    joint_name: Name of the joint\n"
           "\n"
           "Returns:\n"
           "    Starting index in v (idx_v)\n"
           "\n"
           "Raises:\n"
           "    RuntimeError: If joint not found")
      .def("get_joint_velocity_size", &RobotModel::get_joint_velocity_size, "joint_name"_a,
           "Get number of velocity variables for a joint\n"
           "\n"
           "For most joints this is 1 (single velocity DOF).\n"
           "\n"
           "Args:\n"
           "    joint_name: Name of the joint\n"
           "\n"
           "Returns:\n"
           "    Number of velocity variables (nv)\n"
           "\n"
           "Raises:\n"
           "    RuntimeError: If joint not found");
}

// Configuration space: integrate, difference, neutral, random, normalise.
void bind_configuration_space(nb::class_<RobotModel> &cls) {
  // integrate and difference are wrapped so that their results go through fresh_array, as
  // solve_velocity_dq does, instead of converting the core's return type directly. With the
  // default dt=1.0, v is applied unscaled. For a revolute joint, q=0.5, v=0.2 and dt=0.1 give 0.5
  // + 0.2*0.1 = 0.52. v has size nv and q size nq, and these differ for floating-base and
  // quaternion joints.
  cls.def(
          "integrate",
          [](const RobotModel &model, const Eigen::VectorXd &q, const Eigen::VectorXd &v,
            double dt) { return fresh_array(model.integrate(q, v, dt)); },
          "q"_a, "v"_a, "dt"_a = 1.0,
          "Integrate velocity into configuration using Lie group operations.\n"
          "\n"
          "For standard revolute/prismatic joints this is equivalent to q + v*dt,\n"
          "but for floating-base (SE3), spherical (quaternion), and other\n"
          "non-Euclidean joint types it performs the correct manifold\n"
          "integration (e.g. quaternion exponential map).\n"
          "\n"
          "Args:\n"
          "    q: Current configuration vector (size nq)\n"
          "    v: Velocity / tangent vector (size nv)\n"
          "    dt: Time step (default 1.0, i.e. v is already scaled)\n"
          "\n"
          "Returns:\n"
          "    Integrated configuration vector (size nq)")
      .def(
          "difference",
          [](const RobotModel &model, const Eigen::VectorXd &q0, const Eigen::VectorXd &q1) {
            // In the revolute example, difference(0.5, 0.52) returns 0.02, so integrate(q0,
            // difference(q0, q1)) comes back to q1.
            return fresh_array(model.difference(q0, q1));
          },
          "q0"_a, "q1"_a,
          "Compute the tangent-vector difference between two configurations.\n"
          "\n"
          "Returns the velocity v such that q1 = integrate(q0, v).\n"
          "For Euclidean joints this is simply q1 - q0, but for quaternion /\n"
          "floating-base joints the result lives in the tangent space (size nv).\n"
          "\n"
          "Args:\n"
          "    q0: Start configuration (size nq)\n"
          "    q1: End configuration (size nq)\n"
          "\n"
          "Returns:\n"
          "    Tangent vector v (size nv)")
      .def("neutral_configuration", &RobotModel::neutral_configuration,
           "Return the neutral (zero / home) configuration.\n"
           "\n"
           "For floating-base robots this includes a valid unit quaternion\n"
           "for the base orientation rather than all-zeros.\n"
           "\n"
           "Returns:\n"
           "    Neutral configuration vector (size nq)")
      .def("random_configuration", &RobotModel::random_configuration,
           "Generate a random valid configuration within joint limits.\n"
           "\n"
           "Uses Pinocchio's randomConfiguration which respects the joint\n"
           "topology (e.g. generates valid quaternions for floating-base).\n"
           "\n"
           "Returns:\n"
           "    Random configuration vector (size nq)")
      .def("normalize", &RobotModel::normalize, "q"_a,
           "Normalize a configuration vector.\n"
           "\n"
           "For joints on a manifold (quaternion components of floating-base\n"
           "or spherical joints) this re-normalizes the quaternion part.\n"
           "For standard revolute/prismatic joints this is a no-op.\n"
           "\n"
           "Args:\n"
           "    q: Configuration vector (size nq)\n"
           "\n"
           "Returns:\n"
           "    Normalized configuration vector (size nq)");
}

// Dynamics and gravity.
void bind_dynamics(nb::class_<RobotModel> &cls) {
  // These methods take the configuration, and v and a where needed, as arguments instead of
  // reading the stored state. set_gravity changes what compute_generalized_gravity and rnea return
  // afterwards, so it must be called before them. With the default [0, 0, -9.81], rnea(q, zeros,
  // zeros) equals compute_generalized_gravity(q).
  cls.def("compute_generalized_gravity", &RobotModel::compute_generalized_gravity, "q"_a,
          "Compute the generalized gravity torque vector g(q).\n"
          "\n"
          "Returns the joint torques required to compensate gravity at the\n"
          "given configuration (equivalent to RNEA with zero velocity and\n"
          "acceleration).\n"
          "\n"
          "Args:\n"
          "    q: Joint configuration vector (size nq)\n"
          "\n"
          "Returns:\n"
          "    Gravity torque vector (size nv)")
      .def("rnea", &RobotModel::rnea, "q"_a, "v"_a, "a"_a,
           "Compute inverse dynamics using the Recursive Newton-Euler Algorithm.\n"
           "\n"
           "Returns tau = M(q)*a + C(q,v)*v + g(q).\n"
           "\n"
           "Common usage patterns:\n"
           "  - Gravity only:   rnea(q, zeros, zeros)\n"
           "  - Coriolis+grav:  rnea(q, v, zeros)\n"
           "  - Full dynamics:  rnea(q, v, a)\n"
           "\n"
           "Args:\n"
           "    q: Joint configuration vector (size nq)\n"
           "    v: Joint velocity vector (size nv)\n"
           "    a: Joint acceleration vector (size nv)\n"
           "\n"
           "Returns:\n"
           "    Joint torque vector tau (size nv)")
      .def("compute_mass_matrix", &RobotModel::compute_mass_matrix, "q"_a,
           "Compute the joint-space mass/inertia matrix M(q).\n"
           "\n"
           "Uses the Composite Rigid Body Algorithm (CRBA). The returned\n"
           "matrix is symmetric positive-definite.\n"
           "\n"
           "Args:\n"
           "    q: Joint configuration vector (size nq)\n"
           "\n"
           "Returns:\n"
           "    Mass matrix M(q) (size nv x nv)")
      .def("compute_coriolis", &RobotModel::compute_coriolis, "q"_a, "v"_a,
           "Compute the Coriolis + centrifugal torque vector C(q,v)*v.\n"
           "\n"
           "Args:\n"
           "    q: Joint configuration vector (size nq)\n"
           "    v: Joint velocity vector (size nv)\n"
           "\n"
           "Returns:\n"
           "    Coriolis torque vector (size nv)")
      .def("set_gravity", &RobotModel::set_gravity, "gravity"_a,
           "Set the gravity vector for the model.\n"
           "\n"
           "Default is [0, 0, -9.81]. Affects gravity torque computations.\n"
           "\n"
           "Args:\n"
           "    gravity: 3D gravity vector (e.g. [0, 0, -9.81])")
      .def("get_gravity", &RobotModel::get_gravity,
           "Get the current gravity vector.\n"
           "\n"
           "Returns:\n"
           "    3D gravity vector");
}

// The collision check, views of the current state and the sizes.
void bind_collision_check_and_state(nb::class_<RobotModel> &cls) {
  // check_collision compares with <=, so a pair exactly at min_distance counts: with
  // min_distance=0.01, a pair 0.01 apart returns True. The two state getters return views from
  // state_view rather than copies. An array kept in Python shows the new values after the next
  // update_configuration, and writing into it edits the model's state, so .copy() it to keep a
  // snapshot. nq and nv are read-only properties.
  cls.def("check_collision", &RobotModel::check_collision, "min_distance"_a = 0.0,
          "Check whether any collision pair has distance below a threshold.\n"
          "\n"
          "Returns True if any pair has distance <= min_distance.\n"
          "With default min_distance=0.0, checks for actual contact/overlap.\n"
          "\n"
          "Args:\n"
          "    min_distance: Distance threshold (default 0.0)\n"
          "\n"
          "Returns:\n"
          "    True if collision detected, False otherwise")
      .def(
          "get_current_configuration",
          [](const RobotModel &self) { return state_view(self, self.get_current_configuration()); },
          "Get current joint configuration")
      .def(
          "get_current_velocity",
          [](const RobotModel &self) { return state_view(self, self.get_current_velocity()); },
          "Get current joint velocities")
      .def_prop_ro("nq", &RobotModel::nq, "Number of configuration variables")
      .def_prop_ro("nv", &RobotModel::nv, "Number of velocity variables")
      .def_prop_ro("is_floating_base", &RobotModel::is_floating_base,
                   "Whether robot has floating base");
}

// Pinocchio's objects and the collision geometry.
void bind_geometry(nb::class_<RobotModel> &cls) {
  // reference_internal returns the Pinocchio and geometry objects by reference into the model
  // rather than as copies. It also ties their lifetime to the RobotModel, so the model stays alive
  // while any of them is held. The geometry accessors return pointers that can be null, and a null
  // pointer reaches Python as None.
  cls.def_prop_ro("_pinocchio_model", &RobotModel::pinocchio_model,
                  nb::rv_policy::reference_internal,
                  "Internal Pinocchio model (for visualization)")
      .def_prop_ro("_pinocchio_data", &RobotModel::pinocchio_data,
                   nb::rv_policy::reference_internal, "Internal Pinocchio data (for visualization)")
      .def_prop_ro("visual_model", &RobotModel::visual_model, nb::rv_policy::reference_internal,
                   "Visual geometry model (may be None)")
      .def_prop_ro("collision_model", &RobotModel::collision_model,
                   nb::rv_policy::reference_internal, "Collision geometry model (may be None)")
      .def_prop_ro("collision_data", &RobotModel::collision_data, nb::rv_policy::reference_internal,
                   "Collision geometry data (may be None)")
      .def_prop_ro("visual_data", &RobotModel::visual_data, nb::rv_policy::reference_internal,
                   "Visual geometry data (may be None)")
      .def("get_collision_geometry_names", &RobotModel::get_collision_geometry_names,
           "Return the list of collision geometry object names")
      .def("get_collision_pair_names", &RobotModel::get_collision_pair_names,
           "Return the list of collision pairs as name tuples")
      .def("has_collision_geometry", &RobotModel::has_collision_geometry,
           "Check if collision geometry is available")
      .def("get_collision_geometries", &collision_geometry_descriptions,
           "Get collision geometries as list of dicts with name, parent_frame, placement, "
           "geometry_type, and params")
      .def("apply_collision_exclusions", &RobotModel::apply_collision_exclusions,
           "collision_pairs"_a,
           "Disable the provided collision pairs using an SRDF-style specification")
      .def("compute_min_collision_distance", &RobotModel::compute_min_collision_distance,
           "Compute minimum collision distance at current configuration.\n"
           "\n"
           "Returns:\n"
           "    Minimum distance across all collision pairs, or inf if no collision geometry")
      .def("compute_collision_distances", &RobotModel::compute_collision_distances,
           "Compute collision distances for all pairs at current configuration.\n"
           "\n"
           "Returns:\n"
           "    List of distances for each collision pair");
}

// The description's path, the controlled joints and the repr.
void bind_description(nb::class_<RobotModel> &cls) {
  // The controlled-joint properties are writable through the core setters. The getters' results
  // are converted into a new Python list or dict, though, so appending to or editing the returned
  // value changes nothing in the model. Only assigning a whole new value calls
  // set_controlled_joint_names or set_controlled_joint_indices.
  cls.def_prop_ro("urdf_path", &RobotModel::urdf_path, "Path to URDF file")
      .def_prop_rw("controlled_joint_names", &RobotModel::controlled_joint_names,
                   &RobotModel::set_controlled_joint_names, "List of controlled joint names")
      .def_prop_rw("controlled_joint_indices", &RobotModel::controlled_joint_indices,
                   &RobotModel::set_controlled_joint_indices,
                   "Dictionary mapping joint names to indices")
      .def("__repr__", &robot_model_repr);
}

}  // namespace

// Creates the one Python type and passes it by reference to each group, so every def lands on the
// same class object. The groups register disjoint names, so reordering them does not change
// overload resolution. Only the two __init__ overloads inside bind_loading depend on their order.
void bind_robot_model_class(nb::module_ &m) {
  nb::class_<RobotModel> cls(m, "RobotModel");
  // Members by concern, in the interface's order.
  bind_loading(cls);
  bind_kinematics(cls);
  bind_com_and_centroidal(cls);
  bind_joints_and_limits(cls);
  bind_configuration_space(cls);
  bind_dynamics(cls);
  bind_collision_check_and_state(cls);
  bind_geometry(cls);
  bind_description(cls);
}

}  // namespace kivarno::bindings
