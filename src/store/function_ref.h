// FunctionRef<R(Args...)>: a non-owning reference to a callable, for
// callbacks that are called before the call that receives them returns (a
// transaction body, a row visitor). Two pointers, no allocation.
//
// The referenced callable must outlive every call through the reference;
// pass lambdas directly as arguments, never store a FunctionRef.
//
// Thread-safety: as the referenced callable.
#ifndef MARNIVOLE_STORE_FUNCTION_REF_H_
#define MARNIVOLE_STORE_FUNCTION_REF_H_

#include <functional>
#include <memory>
#include <type_traits>
#include <utility>

namespace marnivole {

template <class Signature>
class FunctionRef;

template <class R, class... Args>
class FunctionRef<R(Args...)> {
 public:
  template <class F>
    requires(!std::is_same_v<std::remove_cvref_t<F>, FunctionRef> && std::is_invocable_r_v<R, F&, Args...>)
  FunctionRef(F&& f) noexcept  // NOLINT: implicit by design
      : object_(const_cast<void*>(static_cast<const void*>(std::addressof(f)))),
        call_([](void* object, Args... args) -> R {
          return std::invoke(*static_cast<std::remove_reference_t<F>*>(object), std::forward<Args>(args)...);
        }) {}

  R operator()(Args... args) const { return call_(object_, std::forward<Args>(args)...); }

 private:
  void* object_;
  R (*call_)(void*, Args...);
};

}  // namespace marnivole

#endif  // MARNIVOLE_STORE_FUNCTION_REF_H_
