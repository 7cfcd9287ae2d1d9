/*
 * Expands Go-style verbs over a list of tagged arguments. vsprintf walks the format and passes one
 * argument per verb to appendValue, which chooses by the argument's kind first and the verb
 * second, so a verb without special handling yields the plain form. vErrorf formats through
 * vsprintf and then walks the format again to find the cause; both walks must count verbs alike,
 * or the wrong argument would be wrapped.
 */
#include "platform/text/format.h"

#include <fmt/format.h>

#include <cstring>

#include "platform/text/float.h"
#include "platform/text/quote.h"

namespace vorn::platform::text {

namespace {

void appendValue(std::string& out, char verb, const FormatArg& a) {
  using K = FormatArg::Kind;
  switch (a.kind()) {
    case K::Str:
      if (verb == 'q')
        out += Quote(a.str());
      else if (verb == 'x') {
        static const char* hex = "0123456789abcdef";
        for (unsigned char c : a.str()) {
          out += hex[c >> 4];
          out += hex[c & 15];
        }
      } else
        out += a.str();
      return;
    case K::Int:
      // The negation is done on the unsigned value, so even the smallest long long has a defined
      // result; -255 prints "-ff".
      if (verb == 'x')
        out += a.i() < 0 ? fmt::format("-{:x}", -static_cast<unsigned long long>(a.i())) : fmt::format("{:x}", a.i());
      else if (verb == 'q')
        out += QuoteRune(static_cast<char32_t>(a.i()));
      else
        out += fmt::format("{}", a.i());
      return;
    case K::Uint:
      out += verb == 'x' ? fmt::format("{:x}", a.u()) : fmt::format("{}", a.u());
      return;
    case K::Double:
      // The verb plays no part for floating-point arguments. A float was widened when stored, so
      // its flag is needed to get the short 32-bit text back.
      out += FormatFloat(a.d(), 'g', -1, a.float32() ? 32 : 64);
      return;
    case K::Bool:
      out += a.b() ? "true" : "false";
      return;
    case K::Err:
      if (verb == 'q')
        out += Quote(a.err().message());
      else
        out += a.err().message();
      return;
  }
}

}  // namespace

std::string vsprintf(std::string_view format, std::span<const FormatArg> args) {
  std::string out;
  out.reserve(format.size() + 16 * args.size());
  size_t next = 0;
  for (size_t i = 0; i < format.size(); ++i) {
    char c = format[i];
    // A lone '%' at the end of the format is copied as it stands.
    if (c != '%' || i + 1 == format.size()) {
      out += c;
      continue;
    }
    // A verb is exactly one byte; flags, widths and precisions are not parsed.
    char verb = format[++i];
    if (verb == '%') {
      out += '%';
      continue;
    }
    // A verb without an argument leaves a mark such as "%!d(MISSING)" in the text instead of
    // failing.
    if (next >= args.size()) {
      out += "%!";
      out += verb;
      out += "(MISSING)";
      continue;
    }
    appendValue(out, verb, args[next++]);
  }
  // Unused arguments are appended in plain form, for example "%!(EXTRA 7, x)".
  if (next < args.size()) {
    out += "%!(EXTRA ";
    for (size_t i = next; i < args.size(); ++i) {
      if (i > next) out += ", ";
      appendValue(out, 'v', args[i]);
    }
    out += ")";
  }
  return out;
}

Error vErrorf(std::string_view format, std::span<const FormatArg> args) {
  std::string msg = vsprintf(format, args);
  // The cause is the argument that stands at a %w verb.
  size_t index = 0;
  // `index` moves once per verb other than "%%", as `next` does in vsprintf. The first %w that
  // stands at an Error wins; a %w at any other kind is passed over.
  for (size_t i = 0; i + 1 < format.size(); ++i) {
    if (format[i] != '%') continue;
    char verb = format[++i];
    if (verb == '%') continue;
    if (verb == 'w' && index < args.size() && args[index].kind() == FormatArg::Kind::Err)
      return Error::Wrap(std::move(msg), args[index].err());
    ++index;
  }
  return Error(std::move(msg));
}

std::string ErrnoText(int err) {
  // The text is copied at once because a later strerror call may overwrite the C library's buffer.
  std::string s = std::strerror(err);
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z' && !(s.size() > 1 && s[1] >= 'A' && s[1] <= 'Z'))
    s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

}  // namespace vorn::platform::text
