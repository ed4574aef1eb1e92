/*
 * Tracks at most one anchor per record-list member address in a map that is never freed. Readers
 * share that anchor's capsule, writers detach it, and the capsule's destructor erases and deletes
 * it.
 */
#include "bindings/acceleration/struct_list.hpp"
#include "module/registration.hpp"

#include <unordered_map>

namespace nb = nanobind;

namespace kivarno::bindings::detail {

namespace {

// Anchors by member address. Accessed with the interpreter lock held;
// allocated once and never freed so that no capsule outlives it.
std::unordered_map<const void *, ListAnchorBase *> &anchors() {
  static auto *map = new std::unordered_map<const void *, ListAnchorBase *>();
  return *map;
}

void release_anchor(void *pointer) noexcept {
  auto *anchor = static_cast<ListAnchorBase *>(pointer);
  // A null member means a write has already detached this anchor, and the map entry for that
  // address may now belong to a newer anchor.
  if (anchor->member != nullptr) anchors().erase(anchor->member);
  delete anchor;
}

}  // namespace

ListAnchorBase *find_list_anchor(const void *member) {
  auto found = anchors().find(member);
  return found == anchors().end() ? nullptr : found->second;
}

nb::object list_anchor(const void *member, nb::handle owner,
                       std::unique_ptr<ListAnchorBase> (*make)()) {
  // A repeat read returns the existing capsule, so all live items of one storage share one anchor.
  if (ListAnchorBase *anchor = find_list_anchor(member)) return nb::borrow(anchor->capsule);
  std::unique_ptr<ListAnchorBase> anchor = make();
  anchor->member = member;
  anchor->owner = nb::borrow(owner);
  nb::capsule capsule(anchor.get(), release_anchor);
  anchor->capsule = capsule.ptr();
  anchors().emplace(member, anchor.release());
  return std::move(capsule);
}

void detach_list_anchor(ListAnchorBase *anchor) {
  anchors().erase(anchor->member);
  anchor->member = nullptr;
}

}  // namespace kivarno::bindings::detail
