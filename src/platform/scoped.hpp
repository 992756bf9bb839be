// One owner for every kind of operating-system resource: a value, and the knowledge of how
// to give it back. Each kind supplies a small traits type; moving, resetting, releasing and
// closing on destruction are written here once.
//
//   struct Traits {
//     using Value = ...;                  // what is owned: a descriptor, a HANDLE, a pointer
//     static Value invalid();             // the value that owns nothing
//     static void free(Value value);      // gives back a valid value
//     static bool is_valid(Value value);  // optional: when more than one value means "none"
//   };
#pragma once

#include <utility>

namespace tamber::platform {

template <typename Traits>
class Scoped {
 public:
  using Value = typename Traits::Value;

  Scoped() = default;
  explicit Scoped(Value value) : value_(value) {}
  Scoped(Scoped&& o) noexcept : value_(o.release()) {}
  Scoped& operator=(Scoped&& o) noexcept {
    if (this != &o) {
      reset(o.release());
    }
    return *this;
  }
  Scoped(const Scoped&) = delete;
  Scoped& operator=(const Scoped&) = delete;
  ~Scoped() { reset(); }

  Value get() const { return value_; }
  explicit operator bool() const { return valid(value_); }

  // Hands the value over to the caller, who closes it from now on.
  [[nodiscard]] Value release() { return std::exchange(value_, Traits::invalid()); }

  // Closes what is held (if anything) and takes ownership of `value`. Handed what it holds
  // already, it keeps holding it open.
  void reset(Value value = Traits::invalid()) {
    if (value == value_) {
      return;
    }
    const Value old = std::exchange(value_, value);
    if (valid(old)) {
      Traits::free(old);
    }
  }

 private:
  static bool valid(const Value& value) {
    if constexpr (requires { Traits::is_valid(value); }) {
      return Traits::is_valid(value);
    } else {
      return value != Traits::invalid();
    }
  }

  Value value_ = Traits::invalid();
};

}  // namespace tamber::platform
