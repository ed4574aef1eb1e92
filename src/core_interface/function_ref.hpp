#pragma once

// kivarno::FunctionRef<R(Args...)>: a borrowed callable. It calls whatever it
// was made from without owning or copying it (no allocation), so it may
// only be used while that callable lives: as a parameter, like a reference.

#include <memory>
#include <type_traits>
#include <utility>

namespace kivarno {

template <typename Signature>
class FunctionRef;

template <typename Result, typename... Args>
class FunctionRef<Result(Args...)> {
 public:
  template <typename Callable,
            typename = std::enable_if_t<!std::is_same_v<std::decay_t<Callable>, FunctionRef>>>
  FunctionRef(Callable &&callable)  // NOLINT(google-explicit-constructor): binds like a reference
      : object_(const_cast<void *>(static_cast<const void *>(std::addressof(callable)))),
        call_([](void *object, Args... args) -> Result {
          return (*static_cast<std::remove_reference_t<Callable> *>(object))(
              std::forward<Args>(args)...);
        }) {}

  Result operator()(Args... args) const { return call_(object_, std::forward<Args>(args)...); }

 private:
  void *object_;
  Result (*call_)(void *, Args...);
};

}  // namespace kivarno
