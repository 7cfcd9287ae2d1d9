/*
 * Flags are registered with a default and usage text, and the caller gets a pointer to each
 * value's storage. Parse then walks the arguments and writes through to that same storage, so
 * registration comes first and the values are read after it succeeds. Parsing stops at the first
 * error; flags already handled keep their new values.
 */
#include "host/flags.h"

#include <cstdio>

#include "platform/text/format.h"

namespace vorn::host {

using platform::Error;
using platform::Fail;
using platform::Status;

const Error ErrHelp = Error::Sentinel("flag: help requested");

namespace {

// strconv.ParseBool
bool parseBool(std::string_view s, bool& out) {
  static constexpr std::string_view yes[] = {"1", "t", "T", "TRUE", "true", "True"};
  static constexpr std::string_view no[] = {"0", "f", "F", "FALSE", "false", "False"};
  for (auto v : yes)
    if (s == v) return out = true, true;
  for (auto v : no)
    if (s == v) return out = false, true;
  // The output is left as it was, so a rejected value doesn't change the flag.
  return false;
}

}  // namespace

FlagSet::FlagSet(std::string name) : name_(std::move(name)) {
  out_ = [](std::string_view s) { std::fwrite(s.data(), 1, s.size(), stderr); };
}

// The pointer aims into the flags_ entry, so it relies on that entry staying in place.
std::string* FlagSet::String(const std::string& name, std::string value, std::string usage) {
  Flag& f = flags_[name];
  f.usage = std::move(usage);
  f.defValue = value;
  f.text = std::move(value);
  return &f.text;
}

bool* FlagSet::Bool(const std::string& name, bool value, std::string usage) {
  Flag& f = flags_[name];
  f.usage = std::move(usage);
  f.isBool = true;
  f.defValue = value ? "true" : "false";
  f.on = value;
  return &f.on;
}

std::string FlagSet::Usage() const {
  std::string b = name_.empty() ? "Usage:\n" : "Usage of " + name_ + ":\n";
  for (const auto& [name, f] : flags_) {
    std::string line = "  -" + name;
    if (!f.isBool) line += " string";
    // A one-letter switch keeps its text on the same line.
    line += line.size() <= 4 ? "\t" : "\n    \t";
    for (char c : f.usage) line += c == '\n' ? std::string("\n    \t") : std::string(1, c);
    // A default of false or an empty string is left out of the text.
    if (f.isBool ? f.defValue != "false" : !f.defValue.empty())
      line += f.isBool ? " (default " + f.defValue + ")" : platform::text::Sprintf(" (default %q)", f.defValue);
    b += line + "\n";
  }
  return b;
}

Error FlagSet::fail(std::string message) {
  out_(message + "\n");
  out_(Usage());
  return Error(std::move(message));
}

Status FlagSet::Parse(const std::vector<std::string>& args) {
  size_t i = 0;
  while (i < args.size()) {
    const std::string& s = args[i];
    // A lone "-" counts as an ordinary argument and ends the flags.
    if (s.size() < 2 || s[0] != '-') break;
    size_t minuses = 1;
    if (s[1] == '-') {
      minuses = 2;
      if (s.size() == 2) {  // "--" ends the flags
        ++i;
        break;
      }
    }
    std::string name = s.substr(minuses);
    if (name.empty() || name[0] == '-' || name[0] == '=') return Fail(fail("bad flag syntax: " + s));
    ++i;
    bool hasValue = false;
    std::string value;
    // Only the first '=' splits: "-dsn=a=b" gives the name "dsn" and the value "a=b".
    if (auto eq = name.find('=', 1); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
      hasValue = true;
    }
    auto it = flags_.find(name);
    if (it == flags_.end()) {
      // Reached only after the lookup fails, so a registered "h" or "help" takes precedence.
      if (name == "help" || name == "h") {
        out_(Usage());
        return Fail(ErrHelp);
      }
      return Fail(fail("flag provided but not defined: -" + name));
    }
    Flag& f = it->second;
    if (f.isBool) {
      // A switch never consumes the next argument: "-v false" turns v on and leaves "false" as the
      // first remaining argument.
      if (!hasValue) {
        f.on = true;
      } else if (!parseBool(value, f.on)) {
        return Fail(fail(platform::text::Sprintf("invalid boolean value %q for -%s: parse error", value, name)));
      }
    } else {
      // The next argument is taken even if it starts with '-': "-o -v" stores "-v" in o.
      if (!hasValue && i < args.size()) {
        value = args[i++];
        hasValue = true;
      }
      if (!hasValue) return Fail(fail("flag needs an argument: -" + name));
      f.text = value;
    }
  }
  rest_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return {};
}

}  // namespace vorn::host
