#pragma once
// Go-style formatting of the system's messages: %s, %d, %v, %q, %x, %w and %%.
// Messages are fixed texts written with Go verbs, so they read here exactly as they are specified.
#include <concepts>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

#include "platform/error/error.h"

namespace vorn::platform::text {

// One formatting argument. It only refers to the value, so build it within the call.
class FormatArg {
 public:
  enum class Kind { Str, Int, Uint, Double, Bool, Err };
  FormatArg(std::string_view s) : kind_(Kind::Str), s_(s) {}
  FormatArg(const std::string& s) : kind_(Kind::Str), s_(s) {}
  FormatArg(const char* s) : kind_(Kind::Str), s_(s) {}
  FormatArg(bool b) : kind_(Kind::Bool), b_(b) {}
  template <std::signed_integral T>
    requires(!std::same_as<T, bool>)
  FormatArg(T v) : kind_(Kind::Int), i_(static_cast<long long>(v)) {}
  template <std::unsigned_integral T>
    requires(!std::same_as<T, bool>)
  FormatArg(T v) : kind_(Kind::Uint), u_(static_cast<unsigned long long>(v)) {}
  FormatArg(double d) : kind_(Kind::Double), d_(d) {}
  FormatArg(float f) : kind_(Kind::Double), d_(static_cast<double>(f)), float32_(true) {}
  FormatArg(const Error& e) : kind_(Kind::Err), e_(&e) {}

  Kind kind() const { return kind_; }
  std::string_view str() const { return s_; }
  long long i() const { return i_; }
  unsigned long long u() const { return u_; }
  double d() const { return d_; }
  bool float32() const { return float32_; }
  bool b() const { return b_; }
  const Error& err() const { return *e_; }

 private:
  Kind kind_;
  std::string_view s_;
  long long i_ = 0;
  unsigned long long u_ = 0;
  double d_ = 0;
  bool float32_ = false;
  bool b_ = false;
  const Error* e_ = nullptr;
};

std::string vsprintf(std::string_view format, std::span<const FormatArg> args);

template <class... A>
std::string Sprintf(std::string_view format, const A&... args) {
  const FormatArg list[] = {FormatArg(args)..., FormatArg("")};
  return vsprintf(format, std::span<const FormatArg>(list, sizeof...(A)));
}

// fmt.Errorf: the text is the formatted message; a %w argument becomes the cause.
Error vErrorf(std::string_view format, std::span<const FormatArg> args);

template <class... A>
Error Errorf(std::string_view format, const A&... args) {
  const FormatArg list[] = {FormatArg(args)..., FormatArg("")};
  return vErrorf(format, std::span<const FormatArg>(list, sizeof...(A)));
}

// An errno value as Go's syscall errors read: the C library's text, starting in lower case
// ("no such file or directory"); a leading acronym keeps its case.
std::string ErrnoText(int err);

}  // namespace vorn::platform::text

namespace vorn::platform {
using text::Errorf;
using text::Sprintf;
}  // namespace vorn::platform
