#pragma once

// Python properties of the value types, one helper per access kind.
//
// Numbers, flags, text, enumerations and lists go through nanobind's own
// casters (def_rw / def_ro). Array fields need more care: dynamic vectors are
// handed out as writable views that must stay valid when a setter later gives
// the member storage of another size; optional arrays are copied both ways and
// nested records are returned by reference to their owner.

#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>
#include <Eigen/Core>

#include "core_interface/position_ik_options.hpp"
#include "module/registration.hpp"
#include "module/fresh_arrays.hpp"

namespace kivarno::bindings {

using VectorView =
    nanobind::ndarray<nanobind::numpy, double, nanobind::shape<-1>, nanobind::c_contig>;

// A writable view of `member`, which lives inside the Python object `holder`.
// The view keeps `holder` alive.
VectorView view_of_vector(Eigen::VectorXd &member, nanobind::handle holder);

// Gives `member` the value `value`. When the size changes while views of the
// member are alive, those views keep the old storage (they stop following the
// member); otherwise the elements are copied in place and views see them.
void assign_vector(Eigen::VectorXd &member, const Eigen::VectorXd &value);

// Whole-record assignment into a nested member; records holding dynamic
// vectors keep earlier views valid the same way as assign_vector.
void assign_record(VelocityBoxHeadroomPolicy &member, const VelocityBoxHeadroomPolicy &value);
void assign_record(TorsoPoseConstraintOptions &member, const TorsoPoseConstraintOptions &value);

namespace detail {
template <typename M>
struct is_std_vector : std::false_type {};
template <typename E, typename A>
struct is_std_vector<std::vector<E, A>> : std::true_type {};
template <typename M>
struct is_eigen_fixed : std::bool_constant<M::SizeAtCompileTime != Eigen::Dynamic> {};
}  // namespace detail

// Registers the fields of one value type in the order of the calls. Option,
// target and configuration types get read-write properties; result types
// (Writable = false) read-only ones. Extra arguments (a docstring) apply to
// the getter and the setter alike.
template <typename Class, bool Writable>
class FieldBinder {
  using T = typename Class::Type;

 public:
  explicit FieldBinder(Class &cls) : cls_(cls) {}

  template <typename C, typename M, typename... Extra>
  FieldBinder &number(const char *name, M C::*member, const Extra &...extra) {
    static_assert(std::is_arithmetic_v<M> && !std::is_same_v<M, bool>);
    return plain(name, member, extra...);
  }

  template <typename C, typename... Extra>
  FieldBinder &flag(const char *name, bool C::*member, const Extra &...extra) {
    return plain(name, member, extra...);
  }

  template <typename C, typename... Extra>
  FieldBinder &text(const char *name, std::string C::*member, const Extra &...extra) {
    return plain(name, member, extra...);
  }

  template <typename C, typename M, typename... Extra>
  FieldBinder &enumeration(const char *name, M C::*member, const Extra &...extra) {
    static_assert(std::is_enum_v<M>);
    return plain(name, member, extra...);
  }

  // A new list on every read; a write converts every element before it
  // replaces the field.
  template <typename C, typename M, typename... Extra>
  FieldBinder &list(const char *name, M C::*member, const Extra &...extra) {
    static_assert(detail::is_std_vector<M>::value);
    return plain(name, member, extra...);
  }

  // A writable 1-D view of a dynamic vector; a write takes an array of any
  // length.
  template <typename C, typename... Extra>
  FieldBinder &vector_view(const char *name, Eigen::VectorXd C::*member, const Extra &...extra) {
    auto get = [member](nanobind::pointer_and_handle<T> self) {
      return view_of_vector(self.p->*member, self.h);
    };
    // The view carries its own owner, so the getter must not add one.
    const auto policy = nanobind::for_getter(nanobind::rv_policy::reference);
    if constexpr (Writable) {
      cls_.def_prop_rw(
          name, get,
          [member](T &self, const Eigen::VectorXd &value) { assign_vector(self.*member, value); },
          policy, extra...);
    } else {
      cls_.def_prop_ro(name, get, policy, extra...);
    }
    return *this;
  }

  // A writable view of a fixed-size vector or matrix, which never moves
  // inside its owner; a write needs the exact shape and copies in place.
  template <typename C, typename M, typename... Extra>
  FieldBinder &fixed_view(const char *name, M C::*member, const Extra &...extra) {
    static_assert(detail::is_eigen_fixed<M>::value);
    auto get = [member](T &self) -> M & { return self.*member; };
    if constexpr (Writable)
      cls_.def_prop_rw(
          name, get, [member](T &self, const M &value) { self.*member = value; }, extra...);
    else
      cls_.def_prop_ro(name, get, extra...);
    return *this;
  }

  // None when absent, else a new array holding a copy. A write of None clears
  // the field; any other value is converted to the member type, and a value
  // that does not convert is rejected like any other setter's (a TypeError
  // that names the accepted type) and leaves the field as it was.
  template <typename C, typename M, typename... Extra>
  FieldBinder &optional_array(const char *name, std::optional<M> C::*member,
                              const Extra &...extra) {
    static_assert(Writable, "optional arrays are fields of option types");
    cls_.def_prop_rw(
        name, [member](const T &self) { return self.*member; },
        [member](T &self, std::optional<M> value) { self.*member = std::move(value); }, extra...);
    return *this;
  }

  // An object referring to the record inside its owner (and keeping the
  // owner alive); a write copies a whole record of the same type.
  template <typename C, typename R, typename... Extra>
  FieldBinder &nested_record(const char *name, R C::*member, const Extra &...extra) {
    static_assert(Writable, "nested records are fields of option types");
    cls_.def_prop_rw(
        name, [member](T &self) -> R & { return self.*member; },
        [member](T &self, const R &value) { assign_record(self.*member, value); }, extra...);
    return *this;
  }

  // A new array holding a copy on every read.
  template <typename C, typename M, typename... Extra>
  FieldBinder &array_copy(const char *name, M C::*member, const Extra &...extra) {
    static_assert(!Writable, "array copies are fields of result types");
    if constexpr (std::is_same_v<M, Eigen::VectorXd>)
      cls_.def_prop_ro(
          name, [member](const T &self) { return fresh_copy(self.*member); }, extra...);
    else
      cls_.def_prop_ro(name, [member](const T &self) -> M { return self.*member; }, extra...);
    return *this;
  }

 private:
  template <typename C, typename M, typename... Extra>
  FieldBinder &plain(const char *name, M C::*member, const Extra &...extra) {
    if constexpr (Writable)
      cls_.def_rw(name, member, extra...);
    else
      cls_.def_ro(name, member, extra...);
    return *this;
  }

  Class &cls_;
};

template <typename Class>
FieldBinder<Class, true> option_fields(Class &cls) {
  return FieldBinder<Class, true>(cls);
}

template <typename Class>
FieldBinder<Class, false> result_fields(Class &cls) {
  return FieldBinder<Class, false>(cls);
}

}  // namespace kivarno::bindings
