#pragma once
// Log levels, the Logger interface and the logger that writes lines to standard output.
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "platform/context/context.h"
#include "platform/error/error.h"

namespace drovik {

enum class LogLevel : std::int32_t { None = 1, Error = 2, Warn = 3, Info = 4, Debug = 5, Trace = 6 };

// "none" ... "trace"; any other value reads "invalid level %d".
std::string String(LogLevel level);
// The level of an exact lower-case name, else the error "invalid log level".
vorn::platform::Result<LogLevel> LogLevelFromString(std::string_view s);

// Log data: keys and values in their default text form.
using LogData = std::map<std::string, std::string>;

class Logger {
 public:
  virtual ~Logger() = default;
  virtual void Log(const vorn::platform::Context& ctx, LogLevel level, std::string_view msg, const LogData& data) = 0;
};

// One line per entry at or below its level, on standard output unless another sink is given:
// "2006/01/02 15:04:05.000000 log.cpp:NN: debug find instance host 10.0.0.7 port 5432 ".
class printfLogger : public Logger {
 public:
  using Sink = std::function<void(std::string_view line)>;
  explicit printfLogger(LogLevel level, Sink out = {});
  void Log(const vorn::platform::Context& ctx, LogLevel level, std::string_view msg, const LogData& data) override;

 private:
  LogLevel level_;
  Sink out_;
};

}  // namespace drovik
