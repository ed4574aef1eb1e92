// Loading a robot description and holding its current state.

#include "core_interface/robot_model.hpp"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <unordered_set>

#include <urdf_parser/urdf_parser.h>
#include <pinocchio/algorithm/center-of-mass.hpp>
#include <pinocchio/algorithm/frames.hpp>
#include <pinocchio/algorithm/geometry.hpp>
#include <pinocchio/algorithm/jacobian.hpp>
#include <pinocchio/algorithm/joint-configuration.hpp>
#include <pinocchio/algorithm/kinematics.hpp>
#include <pinocchio/algorithm/model.hpp>
#include <pinocchio/geometry.hpp>
#include <pinocchio/multibody.hpp>
#include <pinocchio/parsers/urdf.hpp>
#include <pinocchio/parsers/utils.hpp>

#include "core/robot_model/robot_model_checks.hpp"
#include "core/robot_model/xacro_expansion.hpp"

namespace kivarno {

namespace fs = std::filesystem;

// Builds a RobotModel from a URDF description (file or text). A friend, so
// that the header names no loading helpers.
class RobotModelLoader {
 public:
  struct Source {
    std::string path;  // the description file, or the file the text came from
    std::string text;  // URDF text; empty when read from path
    bool from_text = false;
  };

  static void load(RobotModel &self, const Source &source, bool floating_base,
                   const std::vector<std::string> *actuated_joint_names) {
    pinocchio::Model full_model = build_kinematic_model(source, floating_base);
    require_sound_joints(full_model);
    std::vector<pinocchio::GeometryModel> geometry;
    std::vector<pinocchio::GeometryType> geometry_types;
    std::string collision_loss;
    for (const auto type : {pinocchio::COLLISION, pinocchio::VISUAL}) {
      auto loaded = build_geometry_model(full_model, source, type,
                                         type == pinocchio::COLLISION ? &collision_loss : nullptr);
      if (loaded) {
        // Pairs are chosen on the full model, where adjacency is between real
        // links: a reduction merges links into one body, and two merged bodies
        // joined by a joint can still hold links that are not neighbours.
        if (type == pinocchio::COLLISION) add_default_collision_pairs(full_model, *loaded);
        geometry.push_back(std::move(*loaded));
        geometry_types.push_back(type);
      }
    }

    auto model = std::make_unique<pinocchio::Model>();
    if (actuated_joint_names) {
      const auto locked = joints_to_lock(full_model, *actuated_joint_names, floating_base);
      const Eigen::VectorXd reference = pinocchio::neutral(full_model);
      std::vector<pinocchio::GeometryModel> reduced_geometry;
      pinocchio::buildReducedModel(full_model, geometry, locked, reference, *model,
                                   reduced_geometry);
      geometry = std::move(reduced_geometry);
    } else {
      *model = std::move(full_model);
    }

    self.model_ = std::move(model);
    self.data_ = std::make_unique<pinocchio::Data>(*self.model_);
    self.scratch_data_ = std::make_unique<pinocchio::Data>(*self.model_);
    self.floating_base_ = floating_base;
    self.urdf_path_ = source.path;
    self.collision_geometry_loss_ = std::move(collision_loss);
    self.nq_ = self.model_->nq;
    self.nv_ = self.model_->nv;

    for (std::size_t i = 0; i < geometry.size(); ++i) {
      // Geometry data keep pointers into their model's objects: the model
      // must sit at its final address before the data are built.
      auto geometry_model = std::make_unique<pinocchio::GeometryModel>(std::move(geometry[i]));
      if (geometry_types[i] == pinocchio::COLLISION) {
        remove_pairs_on_one_body(*geometry_model);
        self.collision_data_ = std::make_unique<pinocchio::GeometryData>(*geometry_model);
        self.scratch_collision_data_ = std::make_unique<pinocchio::GeometryData>(*geometry_model);
        self.collision_model_ = std::move(geometry_model);
      } else {
        self.visual_data_ = std::make_unique<pinocchio::GeometryData>(*geometry_model);
        self.visual_model_ = std::move(geometry_model);
      }
    }

    index_frames(self);
    set_controlled_joints(self);
    self.q_ = pinocchio::neutral(*self.model_);
    self.v_ = Eigen::VectorXd::Zero(self.nv_);
    self.update_kinematics(self.q_, self.v_);
  }

 private:
  // A description can parse and still be no robot: Pinocchio keeps a zero
  // joint axis (its motion is then nothing, and the placement at q is
  // cos(q) I, not a rotation) and keeps inverted limits as they are, which
  // set_joint_limits() refuses.
  static void require_sound_joints(const pinocchio::Model &model) {
    pinocchio::Data data(model);
    pinocchio::forwardKinematics(model, data, pinocchio::neutral(model));
    for (pinocchio::JointIndex id = 1; id < static_cast<pinocchio::JointIndex>(model.njoints);
         ++id) {
      const std::string joint = "joint '" + model.names[id] + "'";
      const Eigen::MatrixXd motion = data.joints[id].S().matrix();
      for (Eigen::Index column = 0; column < motion.cols(); ++column) {
        if (!(motion.col(column).norm() > 0.0))
          throw std::invalid_argument(joint + " has a zero axis, which moves nothing");
      }
      for (int k = model.idx_qs[id]; k < model.idx_qs[id] + model.nqs[id]; ++k) {
        const double lower = model.lowerPositionLimit[k];
        const double upper = model.upperPositionLimit[k];
        if (!(lower <= upper)) {
          std::ostringstream message;
          message << joint << ": lower limit " << lower << " exceeds upper limit " << upper;
          throw std::invalid_argument(message.str());
        }
      }
    }
  }

  static pinocchio::Model build_kinematic_model(const Source &source, bool floating_base) {
    pinocchio::Model model;
    try {
      if (source.from_text) {
        if (floating_base) {
          pinocchio::urdf::buildModelFromXML(source.text, pinocchio::JointModelFreeFlyer(),
                                             "root_joint", model);
        } else {
          pinocchio::urdf::buildModelFromXML(source.text, model);
        }
      } else if (floating_base) {
        pinocchio::urdf::buildModel(source.path, pinocchio::JointModelFreeFlyer(), "root_joint",
                                    model);
      } else {
        pinocchio::urdf::buildModel(source.path, model);
      }
    } catch (const std::exception &error) {
      throw std::invalid_argument("failed to parse URDF '" + source.path + "': " + error.what());
    }
    return model;
  }

  // package:// URIs name a package directory; look for it in every directory
  // above the description file, nearest first, so both in-tree layouts
  // (robots/<pkg>/urdf/x.urdf) and installed share/ trees resolve.
  static std::vector<std::string> package_directories(const std::string &description_path) {
    std::vector<std::string> directories;
    std::error_code error;
    fs::path directory = fs::absolute(fs::path(description_path), error).parent_path();
    while (!directory.empty()) {
      directories.push_back(directory.string());
      if (directory == directory.root_path()) break;
      directory = directory.parent_path();
    }
    return directories;
  }

  // Geometry is optional: a description without geometry of this kind, or
  // whose meshes cannot be found, still gives a usable kinematic model.
  // `loss`, if given, receives what could not be loaded.
  static std::optional<pinocchio::GeometryModel> build_geometry_model(const pinocchio::Model &model,
                                                                      const Source &source,
                                                                      pinocchio::GeometryType type,
                                                                      std::string *loss) {
    pinocchio::GeometryModel geometry_model;
    const auto directories = package_directories(source.path);
    try {
      if (source.from_text) {
        std::istringstream stream(source.text);
        pinocchio::urdf::buildGeom(model, stream, type, geometry_model, directories);
      } else {
        pinocchio::urdf::buildGeom(model, source.path, type, geometry_model, directories);
      }
    } catch (const std::exception &error) {
      if (loss) *loss = describe_collision_loss(source, directories, error.what());
      return std::nullopt;
    }
    if (geometry_model.ngeoms == 0) return std::nullopt;
    return geometry_model;
  }

  // Pinocchio stops at the first mesh it cannot find; every collision mesh
  // is looked up again here so that the report names how many are missing.
  static std::string describe_collision_loss(const Source &source,
                                             const std::vector<std::string> &directories,
                                             const std::string &error) {
    std::vector<std::string> meshes;
    try {
      meshes = collision_meshes(source);
    } catch (const std::exception &) {
      // The report then gives Pinocchio's reason alone.
    }
    // Pinocchio also searches the ROS package paths of the environment.
    std::vector<std::string> searched = directories;
    const std::vector<std::string> ros_directories = pinocchio::rosPaths();
    searched.insert(searched.end(), ros_directories.begin(), ros_directories.end());
    std::vector<std::string> missing;
    for (const std::string &mesh : meshes) {
      if (std::find(missing.begin(), missing.end(), mesh) == missing.end() &&
          !mesh_resolves(mesh, searched))
        missing.push_back(mesh);
    }
    if (missing.empty()) return "the collision geometry could not be loaded (" + error + ")";
    return std::to_string(missing.size()) +
           (missing.size() == 1 ? " collision mesh" : " collision meshes") +
           " could not be resolved, e.g. '" + missing.front() + "' (" +
           lookup_note(missing.front(), directories) + ")";
  }

  // Where an unresolved mesh was looked for, and what makes it resolve.
  static std::string lookup_note(const std::string &mesh,
                                 const std::vector<std::string> &directories) {
    const std::size_t scheme_end = mesh.find("://");
    const std::string scheme = scheme_end == std::string::npos ? "" : mesh.substr(0, scheme_end);
    const std::string rest = scheme_end == std::string::npos ? mesh : mesh.substr(scheme_end + 3);
    if (scheme == "package" || scheme == "model" ||
        (scheme.empty() && fs::path(mesh).is_relative())) {
      const std::string package = rest.substr(0, rest.find('/'));
      return "looked for '" + rest + "' in '" +
             (directories.empty() ? std::string(".") : directories.front()) +
             "' and every directory above it, then in the directories of ROS_PACKAGE_PATH and "
             "the share/ directories of AMENT_PREFIX_PATH; keep the description inside its "
             "package tree, or add the directory that holds '" +
             package + "' to ROS_PACKAGE_PATH";
    }
    if (scheme.empty() || scheme == "file") return "no file at '" + rest + "'";
    return "the scheme '" + scheme +
           "' is not handled; name meshes by package://, file:// or a file path";
  }

  // The mesh file names of the collision elements, link by link from the
  // root, as Pinocchio visits them.
  static std::vector<std::string> collision_meshes(const Source &source) {
    std::vector<std::string> meshes;
    std::string text = source.text;
    if (!source.from_text) {
      std::ifstream file(source.path, std::ios::binary);
      text.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    }
    const urdf::ModelInterfaceSharedPtr description = urdf::parseURDF(text);
    if (!description || !description->getRoot()) return meshes;
    std::vector<urdf::LinkConstSharedPtr> pending{description->getRoot()};
    while (!pending.empty()) {
      const urdf::LinkConstSharedPtr link = pending.back();
      pending.pop_back();
      for (const auto &collision : link->collision_array) {
        if (collision && collision->geometry && collision->geometry->type == urdf::Geometry::MESH)
          meshes.push_back(std::static_pointer_cast<urdf::Mesh>(collision->geometry)->filename);
      }
      for (auto child = link->child_links.rbegin(); child != link->child_links.rend(); ++child)
        pending.push_back(*child);
    }
    return meshes;
  }

  static bool mesh_resolves(const std::string &mesh, const std::vector<std::string> &directories) {
    try {
      const std::string path = pinocchio::retrieveResourcePath(mesh, directories);
      std::error_code error;
      return !path.empty() && fs::is_regular_file(fs::path(path), error);
    } catch (const std::exception &) {
      return false;  // a scheme Pinocchio does not handle
    }
  }

  static std::vector<pinocchio::JointIndex> joints_to_lock(
      const pinocchio::Model &model, const std::vector<std::string> &actuated_joint_names,
      bool floating_base) {
    std::unordered_set<pinocchio::JointIndex> kept;
    for (const auto &name : actuated_joint_names) {
      const auto id = model.getJointId(name);
      if (id == 0 || id >= static_cast<pinocchio::JointIndex>(model.njoints)) {
        throw std::invalid_argument("actuated_joint_names: unknown joint '" + name + "'");
      }
      kept.insert(id);
    }
    if (floating_base) kept.insert(1);  // the free-flyer root is never locked
    std::vector<pinocchio::JointIndex> locked;
    for (pinocchio::JointIndex id = 1; id < static_cast<pinocchio::JointIndex>(model.njoints);
         ++id) {
      if (!kept.count(id)) locked.push_back(id);
    }
    return locked;
  }

  // Bodies on the same joint or on two bodies joined by one joint touch by
  // construction; checking them would report permanent collisions.
  static void add_default_collision_pairs(const pinocchio::Model &model,
                                          pinocchio::GeometryModel &geometry_model) {
    geometry_model.addAllCollisionPairs();
    auto &pairs = geometry_model.collisionPairs;
    pairs.erase(
        std::remove_if(pairs.begin(), pairs.end(),
                       [&](const pinocchio::CollisionPair &pair) {
                         const auto a = geometry_model.geometryObjects[pair.first].parentJoint;
                         const auto b = geometry_model.geometryObjects[pair.second].parentJoint;
                         return a == b || model.parents[a] == b || model.parents[b] == a;
                       }),
        pairs.end());
  }

  // Links welded together by locked joints keep a constant distance: a pair
  // of them would report a permanent collision if they touch.
  static void remove_pairs_on_one_body(pinocchio::GeometryModel &geometry_model) {
    const auto &objects = geometry_model.geometryObjects;
    auto &pairs = geometry_model.collisionPairs;
    pairs.erase(std::remove_if(pairs.begin(), pairs.end(),
                               [&](const pinocchio::CollisionPair &pair) {
                                 return objects[pair.first].parentJoint ==
                                        objects[pair.second].parentJoint;
                               }),
                pairs.end());
  }

  static void index_frames(RobotModel &self) {
    self.frame_ids_.clear();
    const auto &frames = self.model_->frames;
    for (std::size_t id = 0; id < frames.size(); ++id) {
      self.frame_ids_.emplace(frames[id].name, id);  // first frame of a name wins
    }
  }

  static void set_controlled_joints(RobotModel &self) {
    const auto &model = *self.model_;
    self.controlled_joint_names_.clear();
    self.controlled_joint_indices_.clear();
    const pinocchio::JointIndex first = self.floating_base_ ? 2 : 1;
    for (pinocchio::JointIndex id = first; id < static_cast<pinocchio::JointIndex>(model.njoints);
         ++id) {
      if (model.nvs[id] == 0) continue;
      self.controlled_joint_names_.push_back(model.names[id]);
      self.controlled_joint_indices_[model.names[id]] = model.idx_vs[id];
    }
  }
};

namespace {

RobotModelLoader::Source file_source(const std::string &path, const char *kind) {
  // The operating system would stop reading the name at the NUL and open
  // another file than the one named.
  if (path.find('\0') != std::string::npos) {
    throw std::invalid_argument(std::string(kind) + " path contains a NUL character");
  }
  std::error_code error;
  if (!fs::is_regular_file(fs::path(path), error)) {
    throw std::invalid_argument(std::string(kind) + " file not found: '" + path + "'");
  }
  return {path, {}, false};
}

}  // namespace

RobotModel::RobotModel(const std::string &urdf_path, bool floating_base) {
  RobotModelLoader::load(*this, file_source(urdf_path, "URDF"), floating_base, nullptr);
}

RobotModel::RobotModel(const std::string &urdf_path,
                       const std::vector<std::string> &actuated_joint_names, bool floating_base) {
  RobotModelLoader::load(*this, file_source(urdf_path, "URDF"), floating_base,
                         &actuated_joint_names);
}

RobotModel::RobotModel(FromUrdfText, const std::string &urdf_text, const std::string &source_path,
                       bool floating_base) {
  RobotModelLoader::load(*this, {source_path, urdf_text, true}, floating_base, nullptr);
}

std::unique_ptr<RobotModel> RobotModel::from_xacro(const std::string &xacro_path,
                                                   bool floating_base,
                                                   const std::string &python_executable) {
  file_source(xacro_path, "XACRO");
  const std::string urdf_text = detail::expand_xacro(
      python_executable.empty() ? detail::current_process_executable() : python_executable,
      xacro_path, kXacroTimeoutSeconds);
  return std::unique_ptr<RobotModel>(
      new RobotModel(FromUrdfText{}, urdf_text, xacro_path, floating_base));
}

std::unique_ptr<RobotModel> RobotModel::from_xacro(const std::string &xacro_path,
                                                   bool floating_base) {
  return from_xacro(xacro_path, floating_base, detail::current_process_executable());
}

RobotModel::~RobotModel() = default;
RobotModel::RobotModel(RobotModel &&other) noexcept = default;
RobotModel &RobotModel::operator=(RobotModel &&other) noexcept = default;

void RobotModel::update_configuration(const Eigen::VectorXd &q) {
  update_kinematics(q, Eigen::VectorXd());
}

void RobotModel::update_kinematics(const Eigen::VectorXd &q, const Eigen::VectorXd &v) {
  // Pinocchio reads a zero quaternion or cos/sin pair as the identity, while
  // every logarithm or difference taken of it later is NaN: it is refused,
  // and a non-unit one is stored normalised so frames stay rigid.
  // A unit configuration (the usual case, every solver step) is stored
  // without an intermediate copy.
  detail::require_state_vector(q, model_->nq, "q", "nq");
  const bool unit = vector_space_joints() || pinocchio::isNormalized(*model_, q);
  Eigen::VectorXd normalised;
  if (!unit) normalised = detail::normalised_configuration(*model_, q, "q");
  if (v.size() != 0) detail::require_state_vector(v, nv_, "v", "nv");
  // Assign in place: the stored vectors keep their storage (views of them
  // are handed to Python).
  q_ = unit ? q : normalised;
  if (v.size() != 0 && v.data() != v_.data()) v_ = v;

  const auto &model = *model_;
  auto &data = *data_;
  // At rest (the stored velocity of a kinematic controller stays zero) the
  // velocity passes would only compute zeros: they are written directly.
  const bool at_rest = (v_.array() == 0.0).all();
  if (at_rest) {
    pinocchio::forwardKinematics(model, data, q_);
    for (auto &velocity : data.v) velocity.setZero();
  } else {
    pinocchio::forwardKinematics(model, data, q_, v_);
  }
  pinocchio::computeJointJacobians(model, data);
  com_at_rest_ = at_rest;
  com_stale_ = true;
  geometry_placements_stale_ = true;
  frame_placements_stale_ = true;
}

// From the placements and velocities the last update left (nothing else
// runs an algorithm on data_).
void RobotModel::refresh_com() const {
  if (!com_stale_) return;
  auto &data = *data_;
  pinocchio::centerOfMass(*model_, data, com_at_rest_ ? pinocchio::POSITION : pinocchio::VELOCITY,
                          false);
  if (com_at_rest_) {
    for (auto &velocity : data.vcom) velocity.setZero();
    // As the velocity pass leaves it: 0 / 0 without moving mass.
    data.vcom[0] /= data.mass[0];
  }
  com_stale_ = false;
}

}  // namespace kivarno
