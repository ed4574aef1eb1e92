// Collision pairs and distances at the current configuration.

#include "core_interface/robot_model.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <unordered_set>

#include <pinocchio/algorithm/geometry.hpp>
#include <pinocchio/collision/distance.hpp>
#include <pinocchio/geometry.hpp>
#include <pinocchio/multibody.hpp>

namespace kivarno {

namespace {

// A geometry object answers to its own name and to its link's (frame's) name.
bool matches(const pinocchio::Model &model, const pinocchio::GeometryObject &object,
             const std::string &name) {
  // A pair entry that names a link matches every geometry whose parent frame has that name, as
  // well as a geometry with that name.
  return object.name == name || model.frames[object.parentFrame].name == name;
}

}  // namespace

// The result is empty when no collision model is loaded. Otherwise it lists names in
// geometryObjects order, which is the order of the indices stored in the collision pairs.
std::vector<std::string> RobotModel::get_collision_geometry_names() const {
  std::vector<std::string> names;
  if (!collision_model_) return names;
  for (const auto &object : collision_model_->geometryObjects) names.push_back(object.name);
  return names;
}

// Names come in collisionPairs order, which is also the order of compute_collision_distances, so
// entry k of each result refers to the same pair.
std::vector<RobotModel::NamePair> RobotModel::get_collision_pair_names() const {
  std::vector<NamePair> names;
  if (!collision_model_) return names;
  const auto &objects = collision_model_->geometryObjects;
  for (const auto &pair : collision_model_->collisionPairs) {
    names.emplace_back(objects[pair.first].name, objects[pair.second].name);
  }
  return names;
}

// The loss text is appended only when it holds something, so the message explains why a name may
// be missing from the collision geometry.
std::string RobotModel::collision_geometry_error(const std::string &message) const {
  if (collision_geometry_loss_.empty()) return message;
  return message + ": " + collision_geometry_loss_;
}

// Validation runs even without a collision model. In that case a name passes only if it is a
// frame, and a bad name throws before any pair is touched.
void RobotModel::apply_collision_exclusions(const std::vector<NamePair> &collision_pairs) {
  // Check every name first, so that a typo removes nothing.
  for (const auto &[first, second] : collision_pairs) {
    for (const std::string *name : {&first, &second}) {
      const bool is_geometry = collision_model_ && collision_model_->existGeometryName(*name);
      if (!is_geometry && !has_frame(*name)) {
        throw std::invalid_argument(collision_geometry_error(
            "collision exclusion names neither a link nor a collision geometry: '" + *name + "'"));
      }
    }
  }
  // Once every name is valid, there is nothing to remove when no collision model is loaded or when
  // no exclusions are given.
  if (!collision_model_ || collision_pairs.empty()) return;

  const auto &objects = collision_model_->geometryObjects;
  auto &pairs = collision_model_->collisionPairs;
  // Matching ignores order: the exclusion ("base", "arm") removes a pair whose first geometry sits
  // on "arm" and whose second sits on "base". Every pair is tested against every exclusion.
  const auto excluded = [&](const pinocchio::CollisionPair &pair) {
    const auto &a = objects[pair.first];
    const auto &b = objects[pair.second];
    for (const auto &[first, second] : collision_pairs) {
      if ((matches(*model_, a, first) && matches(*model_, b, second)) ||
          (matches(*model_, a, second) && matches(*model_, b, first))) {
        return true;
      }
    }
    return false;
  };
  const auto old_size = pairs.size();
  // Erase-remove keeps the surviving pairs in their earlier relative order.
  pairs.erase(std::remove_if(pairs.begin(), pairs.end(), excluded), pairs.end());
  // If no pair was removed, the geometry data keep their sizes and placements, so neither is
  // rebuilt nor marked stale.
  if (pairs.size() == old_size) return;

  // Geometry data are sized by the pair list; rebuild them in place so that
  // their addresses stay the same.
  *collision_data_ = pinocchio::GeometryData(*collision_model_);
  *scratch_collision_data_ = pinocchio::GeometryData(*collision_model_);
  // Freshly built GeometryData hold no placements. Setting the flag makes the next
  // collision_data() or visual_data() call compute them before handing the data out.
  geometry_placements_stale_ = true;
}

// The accessor is const but lazy: it recomputes geometry placements from data_ whenever a change
// has marked them stale.
const pinocchio::GeometryData *RobotModel::collision_data() const {
  if (geometry_placements_stale_) refresh_geometry_placements();
  return collision_data_.get();
}

const pinocchio::GeometryData *RobotModel::visual_data() const {
  if (geometry_placements_stale_) refresh_geometry_placements();
  return visual_data_.get();
}

// Only data_'s joint placements from the last update are used; no forward kinematics runs here.
// The flag is cleared even when one of the two models is absent.
void RobotModel::refresh_geometry_placements() const {
  if (collision_model_) {
    pinocchio::updateGeometryPlacements(*model_, *data_, *collision_model_, *collision_data_);
  }
  if (visual_model_) {
    pinocchio::updateGeometryPlacements(*model_, *data_, *visual_model_, *visual_data_);
  }
  geometry_placements_stale_ = false;
}

// Placements go into scratch_collision_data_ on every call, whatever the stale flag says, so the
// collision_data_ handed out by collision_data() is never changed here. The result has one
// distance per pair, or none when has_collision_geometry() is false.
std::vector<double> RobotModel::compute_collision_distances() const {
  std::vector<double> distances;
  if (!has_collision_geometry()) return distances;
  auto &scratch = *scratch_collision_data_;
  pinocchio::updateGeometryPlacements(*model_, *data_, *collision_model_, scratch);
  const auto pair_count = collision_model_->collisionPairs.size();
  distances.reserve(pair_count);
  for (std::size_t pair = 0; pair < pair_count; ++pair) {
    distances.push_back(pinocchio::computeDistance(*collision_model_, scratch, pair).min_distance);
  }
  return distances;
}

double RobotModel::compute_min_collision_distance() const {
  const auto distances = compute_collision_distances();
  // With no pairs the minimum is infinity, so any threshold comparison reports clearance.
  if (distances.empty()) return std::numeric_limits<double>::infinity();
  return *std::min_element(distances.begin(), distances.end());
}

bool RobotModel::check_collision(double min_distance) const {
  // Every comparison with NaN is false: the answer would be "no collision".
  if (std::isnan(min_distance)) throw std::invalid_argument("min_distance must not be NaN");
  const auto distances = compute_collision_distances();
  // The test is inclusive. With min_distance 0.01, a pair at exactly 0.01 counts as a collision
  // and one at 0.0101 does not. With no pairs the answer is false.
  return std::any_of(distances.begin(), distances.end(),
                     [&](double distance) { return distance <= min_distance; });
}

}  // namespace kivarno
