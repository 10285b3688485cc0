// An optional value kept on the heap.
#pragma once

#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

namespace korvanth::util {

// Reads and writes like std::optional<T> (has_value, *, ->, reset, emplace,
// comparison with values and std::nullopt), copies deeply, but takes one
// pointer in its owner instead of the whole T. For large members that are
// mostly absent in records kept by the hundred thousand, where the inline
// form would make each record several times larger than its data.
template <class T>
class Boxed {
 public:
  using value_type = T;

  Boxed() noexcept = default;
  Boxed(std::nullopt_t) noexcept {}                          // NOLINT(google-explicit-constructor)
  Boxed(const T& value) : p_(std::make_unique<T>(value)) {}  // NOLINT
  Boxed(T&& value) : p_(std::make_unique<T>(std::move(value))) {}  // NOLINT
  Boxed(const std::optional<T>& value)                             // NOLINT
      : p_(value ? std::make_unique<T>(*value) : nullptr) {}
  Boxed(std::optional<T>&& value)  // NOLINT
      : p_(value ? std::make_unique<T>(std::move(*value)) : nullptr) {}

  Boxed(const Boxed& other) : p_(other.p_ ? std::make_unique<T>(*other.p_) : nullptr) {}
  Boxed(Boxed&& other) noexcept = default;
  Boxed& operator=(const Boxed& other) {
    if (this != &other) {
      if (!other.p_) {
        p_.reset();
      } else if (p_) {
        *p_ = *other.p_;
      } else {
        p_ = std::make_unique<T>(*other.p_);
      }
    }
    return *this;
  }
  Boxed& operator=(Boxed&& other) noexcept = default;
  Boxed& operator=(std::nullopt_t) noexcept {
    p_.reset();
    return *this;
  }
  Boxed& operator=(const T& value) {
    if (p_) {
      *p_ = value;
    } else {
      p_ = std::make_unique<T>(value);
    }
    return *this;
  }
  Boxed& operator=(T&& value) {
    if (p_) {
      *p_ = std::move(value);
    } else {
      p_ = std::make_unique<T>(std::move(value));
    }
    return *this;
  }
  ~Boxed() = default;

  template <class... Args>
  T& emplace(Args&&... args) {
    p_ = std::make_unique<T>(std::forward<Args>(args)...);
    return *p_;
  }
  void reset() noexcept { p_.reset(); }

  bool has_value() const noexcept { return p_ != nullptr; }
  explicit operator bool() const noexcept { return p_ != nullptr; }

  T& operator*() & { return *p_; }
  const T& operator*() const& { return *p_; }
  T&& operator*() && { return std::move(*p_); }
  T* operator->() { return p_.get(); }
  const T* operator->() const { return p_.get(); }

  T& value() & {
    if (!p_) throw std::bad_optional_access();
    return *p_;
  }
  const T& value() const& {
    if (!p_) throw std::bad_optional_access();
    return *p_;
  }
  template <class U>
  T value_or(U&& fallback) const& {
    return p_ ? *p_ : static_cast<T>(std::forward<U>(fallback));
  }

  // The optional a caller outside the owner may want to keep.
  std::optional<T> ToOptional() const { return p_ ? std::optional<T>(*p_) : std::nullopt; }

  friend bool operator==(const Boxed& a, const Boxed& b) {
    if (!a.p_ || !b.p_) return !a.p_ && !b.p_;
    return *a.p_ == *b.p_;
  }
  friend bool operator==(const Boxed& a, std::nullopt_t) noexcept { return !a.p_; }
  friend bool operator==(const Boxed& a, const T& b) { return a.p_ && *a.p_ == b; }

 private:
  std::unique_ptr<T> p_;
};

}  // namespace korvanth::util
