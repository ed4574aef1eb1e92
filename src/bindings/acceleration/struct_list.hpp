#pragma once

// Lists of records held by value types (the constraint lists of the solve
// options, the pair lists of a collision definition, the diagnostics lists
// of a result).
//
// A read gives a new Python list whose items are views of the stored
// elements: setting a field on an item changes the stored element. Items
// never reach freed memory: they hold an anchor that keeps the owner alive,
// and when the member is rewritten while items exist, the anchor takes over
// the old elements, so those items keep working on the retired storage (they
// no longer follow the member). The retired storage goes with the last item.

#include <memory>
#include <utility>
#include <vector>

#include <nanobind/nanobind.h>

namespace kivarno::bindings {

namespace detail {

struct ListAnchorBase {
  virtual ~ListAnchorBase() = default;
  const void *member = nullptr;  // null once the member has new storage
  nanobind::object owner;
  PyObject *capsule = nullptr;  // borrowed: the capsule owns the anchor
};

template <typename E>
struct ListAnchor : ListAnchorBase {
  std::vector<E> retired;
};

// The anchor of the live items of `member`, if any.
ListAnchorBase *find_list_anchor(const void *member);
// The capsule holding the anchor of `member`, made on first use.
nanobind::object list_anchor(const void *member, nanobind::handle owner,
                             std::unique_ptr<ListAnchorBase> (*make)());
// Forgets the anchor of `member` (its items keep it).
void detach_list_anchor(ListAnchorBase *anchor);

}  // namespace detail

template <typename E>
nanobind::list record_list_views(std::vector<E> &member, nanobind::handle owner) {
  nanobind::object anchor =
      detail::list_anchor(&member, owner, []() -> std::unique_ptr<detail::ListAnchorBase> {
        return std::make_unique<detail::ListAnchor<E>>();
      });
  nanobind::list items;
  for (E &element : member) {
    nanobind::object item = nanobind::cast(&element, nanobind::rv_policy::reference);
    nanobind::keep_alive_obj(item, anchor);
    items.append(item);
  }
  return items;
}

// Replaces `member` by `copied`, the items nanobind's list caster has
// already converted, so a refused value never reaches the member.
template <typename E>
void assign_record_list(std::vector<E> &member, std::vector<E> &&copied) {
  if (detail::ListAnchorBase *anchor = detail::find_list_anchor(&member)) {
    static_cast<detail::ListAnchor<E> *>(anchor)->retired.swap(member);
    detail::detach_list_anchor(anchor);
  }
  member = std::move(copied);
}

}  // namespace kivarno::bindings
