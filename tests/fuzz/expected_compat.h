/*
 * Builds std::unexpected and std::expected on a std::variant in which index 0 holds the value and
 * index 1 the error, so success is simply a question of the index. An unexpected carries an error
 * into an expected by construction or assignment, and the accessors read the variant back by
 * index. The definitions exist only when the language mode is later than C++20 and <version> has
 * not announced std::expected; otherwise they would clash with the library's own.
 */
#pragma once
// Forced into every file of the fuzz build (clang 14 only). clang 14 lacks the concepts level
// that libstdc++'s <expected> needs, so this gives the small part of std::expected that the
// code uses. The main build (g++) never sees this file.
#include <version>
#if __cplusplus > 202002L && !defined(__cpp_lib_expected)
#include <expected>  // empty under clang 14, included now so it stays empty
#include <type_traits>
#include <utility>
#include <variant>

namespace std {

template <class E>
class unexpected {
 public:
  // Excluding unexpected itself leaves copies and moves to the implicit constructors instead of
  // wrapping one unexpected in another.
  template <class G = E>
    requires(!is_same_v<remove_cvref_t<G>, unexpected> && !is_same_v<remove_cvref_t<G>, in_place_t> &&
             is_constructible_v<E, G>)
  constexpr explicit unexpected(G&& e) : e_(std::forward<G>(e)) {}
  constexpr const E& error() const& noexcept { return e_; }
  constexpr E& error() & noexcept { return e_; }
  constexpr E&& error() && noexcept { return std::move(e_); }

 private:
  E e_;
};
// Needed because the constructor deduces G, not E. Taking E by value also decays arrays, so
// unexpected("x") becomes unexpected<const char*>.
template <class E>
unexpected(E) -> unexpected<E>;

template <class T>
struct __vorn_is_unexpected : false_type {};
template <class E>
struct __vorn_is_unexpected<unexpected<E>> : true_type {};

// A void T is stored as monostate, since a variant cannot hold void. Choosing alternatives by
// index keeps value and error apart even when T and E are the same type.
template <class T, class E>
class expected {
  using Stored = conditional_t<is_void_v<T>, monostate, T>;

 public:
  using value_type = T;
  using error_type = E;
  using unexpected_type = unexpected<E>;

  constexpr expected() : v_(in_place_index<0>) {}
  constexpr expected(const expected&) = default;
  constexpr expected(expected&&) = default;
  constexpr expected& operator=(const expected&) = default;
  constexpr expected& operator=(expected&&) = default;

  // An unexpected is kept out here, or a T constructible from anything could store an error as its
  // value.
  template <class U = Stored>
    requires(!is_void_v<T> && !is_same_v<remove_cvref_t<U>, expected> &&
             !is_same_v<remove_cvref_t<U>, in_place_t> &&
             !__vorn_is_unexpected<remove_cvref_t<U>>::value && is_constructible_v<Stored, U>)
  constexpr explicit(!is_convertible_v<U, Stored>) expected(U&& v)
      : v_(in_place_index<0>, std::forward<U>(v)) {}

  // Implicit, so a function can return an unexpected directly; G may differ from E, as with const
  // char* into std::string.
  template <class G>
  constexpr expected(const unexpected<G>& u) : v_(in_place_index<1>, u.error()) {}
  template <class G>
  constexpr expected(unexpected<G>&& u) : v_(in_place_index<1>, std::move(u.error())) {}

  template <class U = Stored>
    requires(!is_void_v<T> && !is_same_v<remove_cvref_t<U>, expected> &&
             !__vorn_is_unexpected<remove_cvref_t<U>>::value && is_constructible_v<Stored, U>)
  constexpr expected& operator=(U&& v) {
    // emplace destroys the held alternative before building the new one, so v must not refer into
    // this object.
    v_.template emplace<0>(std::forward<U>(v));
    return *this;
  }
  template <class G>
  constexpr expected& operator=(const unexpected<G>& u) {
    v_.template emplace<1>(u.error());
    return *this;
  }
  template <class G>
  constexpr expected& operator=(unexpected<G>&& u) {
    v_.template emplace<1>(std::move(u.error()));
    return *this;
  }

  constexpr bool has_value() const noexcept { return v_.index() == 0; }
  constexpr explicit operator bool() const noexcept { return has_value(); }

  // Self delays the forming of T&, which would be ill-formed for void. With an error held,
  // std::get throws inside noexcept, which ends in std::terminate.
  template <class Self = T>
    requires(!is_void_v<Self>)
  constexpr Self& operator*() & noexcept { return std::get<0>(v_); }
  template <class Self = T>
    requires(!is_void_v<Self>)
  constexpr const Self& operator*() const& noexcept { return std::get<0>(v_); }
  template <class Self = T>
    requires(!is_void_v<Self>)
  constexpr Self&& operator*() && noexcept { return std::move(std::get<0>(v_)); }
  template <class Self = T>
    requires(!is_void_v<Self>)
  constexpr Self* operator->() noexcept { return &std::get<0>(v_); }
  template <class Self = T>
    requires(!is_void_v<Self>)
  constexpr const Self* operator->() const noexcept { return &std::get<0>(v_); }
  // Not noexcept, unlike operator*: with an error held the caller gets std::bad_variant_access.
  template <class Self = T>
    requires(!is_void_v<Self>)
  constexpr Self& value() & { return std::get<0>(v_); }
  template <class Self = T>
    requires(!is_void_v<Self>)
  constexpr const Self& value() const& { return std::get<0>(v_); }
  template <class Self = T>
    requires(!is_void_v<Self>)
  constexpr Self&& value() && { return std::move(std::get<0>(v_)); }
  template <class U>
  constexpr Stored value_or(U&& d) const& {
    return has_value() ? std::get<0>(v_) : static_cast<Stored>(std::forward<U>(d));
  }

  // Check has_value() first: calling this on a success terminates the program.
  constexpr E& error() & noexcept { return std::get<1>(v_); }
  constexpr const E& error() const& noexcept { return std::get<1>(v_); }
  constexpr E&& error() && noexcept { return std::move(std::get<1>(v_)); }

 private:
  variant<Stored, E> v_;
};

}  // namespace std
#endif
