/*
 * Checks the level names, the exact shape of a printed line and the filtering done by conn::log.
 * Output is captured in local vectors, through a sink or a small Logger subclass, so standard
 * output is never involved.
 */
#include "drovik/log.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>

#include "drovik/conn.h"

namespace drovik {
namespace {

using vorn::platform::Context;

TEST(LogLevels, NamesBothWays) {
  for (auto [level, name] : {std::pair{LogLevel::None, "none"}, {LogLevel::Error, "error"}, {LogLevel::Warn, "warn"},
                             {LogLevel::Info, "info"}, {LogLevel::Debug, "debug"}, {LogLevel::Trace, "trace"}}) {
    EXPECT_EQ(String(level), name);
    EXPECT_EQ(LogLevelFromString(name).value(), level);
  }
  // The enum has a fixed underlying type, so holding 9 is valid and must still give readable text.
  EXPECT_EQ(String(static_cast<LogLevel>(9)), "invalid level 9");
  for (auto bad : {"DEBUG", "", "verbose"}) {
    auto r = LogLevelFromString(bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "invalid log level");
  }
}

TEST(PrintfLogger, TheLineAndItsLevel) {
  std::vector<std::string> lines;
  printfLogger l(LogLevel::Debug, [&](std::string_view line) { lines.emplace_back(line); });
  l.Log(Context::Background(), LogLevel::Debug, "find instance", {{"host", "10.0.0.7"}, {"port", "5432"}});
  // Trace is above the logger's Debug level, so three calls leave two lines.
  l.Log(Context::Background(), LogLevel::Trace, "too detailed", {});
  l.Log(Context::Background(), LogLevel::Info, "dialing server", {});
  ASSERT_EQ(lines.size(), 2u);
  // std::regex: GoogleTest's own on Windows knows neither classes nor counts.
  static const std::regex line("[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{6} "
                               "log\\.cpp:[0-9]+: debug find instance host 10\\.0\\.0\\.7 port 5432 \n");
  EXPECT_TRUE(std::regex_match(lines[0], line)) << lines[0];
  // Two blanks before "info": one separates the fields, the other pads the level to five
  // characters.
  EXPECT_THAT(lines[1], ::testing::EndsWith(":  info dialing server \n"));
}

TEST(ConnLog, AddsThePidOnlyWithASocketAndLevel) {
  struct capture : Logger {
    std::vector<LogData> seen;
    void Log(const Context&, LogLevel, std::string_view, const LogData& d) override { seen.push_back(d); }
  };
  auto cap = std::make_shared<capture>();
  auto cfg = std::make_shared<Config>();
  cfg->Logger = cap;
  cfg->LogLevel = LogLevel::Info;
  conn c(cfg, {});
  // A nonzero id, so its absence from the data below comes from the missing socket and not from an
  // unset value.
  c.processID = 99;
  c.log(Context::Background(), LogLevel::Info, "m", {{"k", "v"}});
  // The capture logger stores whatever reaches it, so a single entry shows that conn::log applies
  // the configured level before calling the logger.
  c.log(Context::Background(), LogLevel::Debug, "below the level");
  ASSERT_EQ(cap->seen.size(), 1u);
  EXPECT_EQ(cap->seen[0], (LogData{{"k", "v"}}));  // no socket: no pid
}

}  // namespace
}  // namespace drovik
