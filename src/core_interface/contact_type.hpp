#pragma once

#include <cstdint>

namespace kivarno {

// Kind of a contact: POINT_CONTACT holds the frame's origin (3 rows),
// RIGID_CONTACT its whole motion (6 rows).
enum class ContactType : std::int32_t {
  POINT_CONTACT = 0,
  RIGID_CONTACT = 1,
};

}  // namespace kivarno
