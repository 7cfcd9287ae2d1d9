/*
 * Converts log levels to and from their names and turns log entries into single text lines. Log
 * drops what is above the logger's level, builds the whole line in memory and hands it to the sink
 * in one call. It takes no lock itself, so a sink shared between threads has to do its own
 * locking, as the default one does.
 */
#include "drovik/log.h"

#include <cstdio>
#include <ctime>
#include <mutex>

#include <fmt/format.h>

namespace drovik {

std::string String(LogLevel level) {
  switch (level) {
    case LogLevel::None: return "none";
    case LogLevel::Error: return "error";
    case LogLevel::Warn: return "warn";
    case LogLevel::Info: return "info";
    case LogLevel::Debug: return "debug";
    case LogLevel::Trace: return "trace";
  }
  return fmt::format("invalid level {}", static_cast<std::int32_t>(level));
}

vorn::platform::Result<LogLevel> LogLevelFromString(std::string_view s) {
  static constexpr std::pair<std::string_view, LogLevel> names[] = {
      {"none", LogLevel::None},   {"error", LogLevel::Error}, {"warn", LogLevel::Warn},
      {"info", LogLevel::Info},   {"debug", LogLevel::Debug}, {"trace", LogLevel::Trace},
  };
  for (const auto& [name, level] : names)
    if (s == name) return level;
  return vorn::platform::Fail("invalid log level");
}

printfLogger::printfLogger(LogLevel level, Sink out) : level_(level), out_(std::move(out)) {
  if (!out_)
    out_ = [](std::string_view line) {
      // Static, so all loggers that use the default sink share one lock and their lines do not
      // mix.
      static std::mutex mu;
      std::lock_guard lock(mu);
      std::fwrite(line.data(), 1, line.size(), stdout);
      std::fflush(stdout);
    };
}

void printfLogger::Log(const vorn::platform::Context&, LogLevel level, std::string_view msg, const LogData& data) {
  // Higher numbers are more detailed: a Debug (5) logger drops Trace (6) and keeps Info (4).
  if (level_ < level) return;
  constexpr int sourceLine = __LINE__;
  auto now = std::chrono::system_clock::now();
  std::time_t secs = std::chrono::system_clock::to_time_t(now);
  auto micros = std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count() % 1000000;
  // The remainder is negative for times before 1970; -250000 becomes 750000, which keeps the field
  // at six digits.
  if (micros < 0) micros += 1000000;
  std::tm local{};
#ifdef _WIN32
  localtime_s(&local, &secs);
#else
  localtime_r(&secs, &local);
#endif
  std::string_view file = __FILE__;
  if (auto slash = file.find_last_of("/\\"); slash != std::string_view::npos) file.remove_prefix(slash + 1);
  std::string line = fmt::format("{:04}/{:02}/{:02} {:02}:{:02}:{:02}.{:06} {}:{}: {:>5} {} ", local.tm_year + 1900,
                                 local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec, micros,
                                 file, sourceLine, String(level), msg);
  // The map iterates in key order, so fields come out sorted, each followed by a blank.
  for (const auto& [k, v] : data) {
    line += k;
    line += ' ';
    line += v;
    line += ' ';
  }
  line += '\n';
  out_(line);
}

}  // namespace drovik
