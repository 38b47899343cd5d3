// std::expected and std::unexpected for a compiler whose standard library leaves them out: libstdc++ 12
// offers <expected> only to compilers with the full C++20 concepts, which clang 14 lacks. The fuzz build
// includes this header before every source; where the library has its own, this one adds nothing.
// It holds what the program uses, with the standard meaning.
#pragma once

#include <version>

#ifndef __cpp_lib_expected

#include <exception>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

namespace std {  // NOLINT(cert-dcl58-cpp): stands in for the library's own, which is missing

// An error value on its way into an expected.
template <class E>
class unexpected {
 public:
  template <class G = E>
  requires(!is_same_v<remove_cvref_t<G>, unexpected> && !is_same_v<remove_cvref_t<G>, in_place_t> &&
           is_constructible_v<E, G>) constexpr explicit unexpected(G&& error)
      : error_(std::forward<G>(error)) {}

  constexpr const E& error() const& noexcept { return error_; }
  constexpr E& error() & noexcept { return error_; }
  constexpr E&& error() && noexcept { return std::move(error_); }

 private:
  E error_;
};

template <class E>
unexpected(E) -> unexpected<E>;

// What value() throws when there is no value.
template <class E>
class bad_expected_access : public exception {
 public:
  explicit bad_expected_access(E error) : error_(std::move(error)) {}
  [[nodiscard]] const char* what() const noexcept override {
    return "bad access to std::expected without expected value";
  }
  const E& error() const& noexcept { return error_; }

 private:
  E error_;
};

template <class T>
inline constexpr bool is_unexpected_v = false;
template <class E>
inline constexpr bool is_unexpected_v<unexpected<E>> = true;

// A value of T or an error of E.
template <class T, class E>
class expected {
 public:
  using value_type = T;
  using error_type = E;
  using unexpected_type = unexpected<E>;

  constexpr expected() requires is_default_constructible_v<T> : state_(in_place_index<0>) {}
  template <class U = T>
  requires(!is_same_v<remove_cvref_t<U>, expected> && !is_same_v<remove_cvref_t<U>, in_place_t> &&
           !is_unexpected_v<remove_cvref_t<U>> && is_constructible_v<T, U>) constexpr explicit(!is_convertible_v<U, T>)
      expected(U&& value)
      : state_(in_place_index<0>, std::forward<U>(value)) {}
  template <class G>
  constexpr explicit(!is_convertible_v<const G&, E>) expected(const unexpected<G>& error)
      : state_(in_place_index<1>, error.error()) {}
  template <class G>
  constexpr explicit(!is_convertible_v<G, E>) expected(unexpected<G>&& error)
      : state_(in_place_index<1>, std::move(error).error()) {}
  template <class... Args>
  constexpr explicit expected(in_place_t /*tag*/, Args&&... args)
      : state_(in_place_index<0>, std::forward<Args>(args)...) {}

  [[nodiscard]] constexpr bool has_value() const noexcept { return state_.index() == 0; }
  constexpr explicit operator bool() const noexcept { return has_value(); }

  constexpr T& value() & { return checked(*this); }
  constexpr const T& value() const& { return checked(*this); }
  constexpr T&& value() && { return std::move(checked(*this)); }
  constexpr T& operator*() & noexcept { return *get_if<0>(&state_); }
  constexpr const T& operator*() const& noexcept { return *get_if<0>(&state_); }
  constexpr T&& operator*() && noexcept { return std::move(*get_if<0>(&state_)); }
  constexpr T* operator->() noexcept { return get_if<0>(&state_); }
  constexpr const T* operator->() const noexcept { return get_if<0>(&state_); }
  constexpr E& error() & noexcept { return *get_if<1>(&state_); }
  constexpr const E& error() const& noexcept { return *get_if<1>(&state_); }
  constexpr E&& error() && noexcept { return std::move(*get_if<1>(&state_)); }

  template <class U>
  constexpr T value_or(U&& fallback) const& {
    return has_value() ? **this : static_cast<T>(std::forward<U>(fallback));
  }
  template <class... Args>
  constexpr T& emplace(Args&&... args) {
    return state_.template emplace<0>(std::forward<Args>(args)...);
  }

  friend constexpr bool operator==(const expected& left, const expected& right) { return left.state_ == right.state_; }

 private:
  template <class Self>
  static constexpr auto& checked(Self& self) {
    if (!self.has_value()) throw bad_expected_access<E>(self.error());
    return *self;
  }

  variant<T, E> state_;
};

// Success without a value, or an error of E.
template <class E>
class expected<void, E> {
 public:
  using value_type = void;
  using error_type = E;
  using unexpected_type = unexpected<E>;

  constexpr expected() noexcept = default;
  template <class G>
  constexpr explicit(!is_convertible_v<const G&, E>) expected(const unexpected<G>& error) : error_(error.error()) {}
  template <class G>
  constexpr explicit(!is_convertible_v<G, E>) expected(unexpected<G>&& error) : error_(std::move(error).error()) {}

  [[nodiscard]] constexpr bool has_value() const noexcept { return !error_.has_value(); }
  constexpr explicit operator bool() const noexcept { return has_value(); }
  constexpr void operator*() const noexcept {}
  constexpr void value() const {
    if (error_) throw bad_expected_access<E>(*error_);
  }
  constexpr E& error() & noexcept { return *error_; }
  constexpr const E& error() const& noexcept { return *error_; }
  constexpr E&& error() && noexcept { return std::move(*error_); }

  friend constexpr bool operator==(const expected& left, const expected& right) { return left.error_ == right.error_; }

 private:
  optional<E> error_;
};

}  // namespace std

#endif
