#pragma once

// Python properties of the acceleration solver's value types. Every getter
// returns a new object built from the field (arrays, nested records and
// optional values are copies); every setter converts the whole value before
// it replaces the field. Lists of records are the exception: they read as
// new lists of live views of the stored elements (see struct_list.hpp).

#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include <nanobind/nanobind.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>
#include <Eigen/Core>

#include "bindings/acceleration/struct_list.hpp"
#include "module/registration.hpp"
#include "module/fresh_arrays.hpp"

namespace kivarno::bindings {

template <typename Class, bool Writable>
class ValueFields {
  using T = typename Class::Type;

 public:
  explicit ValueFields(Class &cls) : cls_(cls) {}

  // Numbers, flags, text, enumerations, optional numbers and lists of
  // numbers or flags: nanobind's casters build a new object on every read.
  template <typename C, typename M, typename... Extra>
  ValueFields &plain(const char *name, M C::*member, const Extra &...extra) {
    if constexpr (Writable)
      cls_.def_rw(name, member, extra...);
    else
      cls_.def_ro(name, member, extra...);
    return *this;
  }

  // Arrays, nested records and optional ones: a copy on every read.
  template <typename C, typename M, typename... Extra>
  ValueFields &copy(const char *name, M C::*member, const Extra &...extra) {
    // A vector goes straight into a new array (no intermediate copy, no
    // Python-level numpy.copy): control loops read these on every tick.
    auto get = [member](const T &self) {
      if constexpr (std::is_same_v<M, Eigen::VectorXd>)
        return fresh_copy(self.*member);
      else
        return M(self.*member);
    };
    if constexpr (Writable)
      cls_.def_prop_rw(
          name, get, [member](T &self, const M &value) { self.*member = value; }, extra...);
    else
      cls_.def_prop_ro(name, get, extra...);
    return *this;
  }

  // A list of records: a new list of views on every read; a write takes
  // what nanobind's list caster accepts (a sequence of records, copied in).
  // The getter's signature names the element class (registered before any
  // class that holds a list of it).
  template <typename C, typename E, typename... Extra>
  ValueFields &records(const char *name, std::vector<E> C::*member, const Extra &...extra) {
    auto get = [member](nanobind::pointer_and_handle<T> self) {
      return record_list_views(self.p->*member, self.h);
    };
    const std::string element = nanobind::type_name(nanobind::type<E>()).c_str();
    const std::string getter = "def (self) -> list[" + element + "]";
    if constexpr (Writable) {
      cls_.def_prop_rw(
          name, get,
          [member](T &self, std::vector<E> value) {
            assign_record_list(self.*member, std::move(value));
          },
          nanobind::for_getter(nanobind::sig(getter.c_str())), extra...);
    } else {
      cls_.def_prop_ro(name, get, nanobind::for_getter(nanobind::sig(getter.c_str())), extra...);
    }
    return *this;
  }

 private:
  Class &cls_;
};

template <typename Class>
ValueFields<Class, true> value_fields(Class &cls) {
  return ValueFields<Class, true>(cls);
}

template <typename Class>
ValueFields<Class, false> read_only_fields(Class &cls) {
  return ValueFields<Class, false>(cls);
}

}  // namespace kivarno::bindings
