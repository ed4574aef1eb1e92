#include "module/field_accessors.hpp"

#include <memory>
#include <unordered_map>

namespace nb = nanobind;

namespace kivarno::bindings {

namespace {

// Owner of every live view of one dynamic vector member. It keeps the Python
// object holding the member alive, and when a setter gives the member storage
// of another size it takes over the old storage, so that views taken earlier
// never touch freed memory.
struct ViewAnchor {
  const Eigen::VectorXd *member;  // null once the member has new storage
  nb::object holder;
  Eigen::VectorXd retired_storage;
  PyObject *capsule;  // borrowed: the capsule owns the anchor
};

// Anchors by member address. Accessed with the interpreter lock held;
// allocated once and never freed so that no capsule outlives it.
std::unordered_map<const Eigen::VectorXd *, ViewAnchor *> &anchors() {
  static auto *map = new std::unordered_map<const Eigen::VectorXd *, ViewAnchor *>();
  return *map;
}

void release_anchor(void *ptr) noexcept {
  auto *anchor = static_cast<ViewAnchor *>(ptr);
  if (anchor->member != nullptr) anchors().erase(anchor->member);
  delete anchor;
}

nb::object anchor_for(const Eigen::VectorXd &member, nb::handle holder) {
  auto found = anchors().find(&member);
  if (found != anchors().end()) return nb::borrow(found->second->capsule);

  auto anchor = std::make_unique<ViewAnchor>();
  anchor->member = &member;
  anchor->holder = nb::borrow(holder);
  nb::capsule capsule(anchor.get(), release_anchor);
  anchor->capsule = capsule.ptr();
  anchors().emplace(&member, anchor.release());
  return std::move(capsule);
}

// Called before `member` is given `new_size` elements: if that reallocates
// while views exist, the views' anchor keeps the current storage.
void retire_viewed_storage(Eigen::VectorXd &member, Eigen::Index new_size) {
  if (member.size() == new_size) return;
  auto found = anchors().find(&member);
  if (found == anchors().end()) return;
  ViewAnchor *anchor = found->second;
  anchor->retired_storage.swap(member);
  anchor->member = nullptr;
  anchors().erase(found);
}

}  // namespace

VectorView view_of_vector(Eigen::VectorXd &member, nb::handle holder) {
  nb::object anchor = anchor_for(member, holder);
  // NumPy wants a valid pointer even for an empty array.
  static double empty_storage = 0.0;
  double *data = member.size() == 0 ? &empty_storage : member.data();
  const size_t shape[1] = {static_cast<size_t>(member.size())};
  return VectorView(data, 1, shape, anchor);
}

void assign_vector(Eigen::VectorXd &member, const Eigen::VectorXd &value) {
  retire_viewed_storage(member, value.size());
  member = value;
}

void assign_record(VelocityBoxHeadroomPolicy &member, const VelocityBoxHeadroomPolicy &value) {
  member = value;
}

void assign_record(TorsoPoseConstraintOptions &member, const TorsoPoseConstraintOptions &value) {
  retire_viewed_storage(member.pose_axis_mask, value.pose_axis_mask.size());
  retire_viewed_storage(member.velocity_limits, value.velocity_limits.size());
  retire_viewed_storage(member.acceleration_limits, value.acceleration_limits.size());
  member = value;
}

}  // namespace kivarno::bindings
