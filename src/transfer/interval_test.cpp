/*
 * Checks interval normalisation, the clock parser and type declarations against tables where
 * nullopt means refusal. Values go through pgIntervalValue, which relies on the clock parser; that
 * parser is also called directly to pin its exact microsecond limits. The limits are tested in
 * pairs, the last accepted value and the first refused one.
 */
#include "transfer/interval.h"

#include <gtest/gtest.h>

#include <string>

namespace vorn::transfer {
namespace {

TEST(IntervalValue, Normalised) {
  // The rows show that each part keeps its own sign: "-1 days +02:03:04" is not merged into one
  // negative time. "-2 years 1 mon" does merge, to -24 + 1 = -23 months. Units are matched in
  // lower case only, so "1 DAY" is refused.
  struct C {
    std::string text;
    std::optional<std::string> normal;
  } cases[] = {
      {"1 year 2 mons 3 days 04:05:06.5", "+14 mons +3 days +04:05:06.500000"},
      {"3 days", "+0 mons +3 days +00:00:00.000000"},
      {"-1 days +02:03:04", "+0 mons -1 days +02:03:04.000000"},
      {"-00:00:01", "+0 mons +0 days -00:00:01.000000"},
      {"100:00:00", "+0 mons +0 days +100:00:00.000000"},
      {"  -2 years\t1 mon  ", "-23 mons +0 days +00:00:00.000000"},
      {"178956970 years", "+2147483640 mons +0 days +00:00:00.000000"},
      {"-2147483648 days", "+0 mons -2147483648 days +00:00:00.000000"},
      {"2562047788:00:54.775807", "+0 mons +0 days +2562047788:00:54.775807"},
      {"-2562047788:00:54.775808", "+0 mons +0 days -2562047788:00:54.775808"},
      // Refused.
      {"178956971 years", std::nullopt},
      {"2147483647 years", std::nullopt},
      {"2147483648 days", std::nullopt},
      {"2562047788:00:54.775808", std::nullopt},
      {"2562047789:00:00", std::nullopt},
      {"1 day 2 days", std::nullopt},
      {"1 year 2 years", std::nullopt},
      {"1 week", std::nullopt},
      {"1 2 3 4 5 6 7 8", std::nullopt},
      {"", std::nullopt},
      {"1 year 2", std::nullopt},
      {"04:05:06 1 day", std::nullopt},
      {"1 DAY", std::nullopt},
      {"00:60:00", std::nullopt},
      {"00:00:00.1234567", std::nullopt},
      {"12345678901:00:00", std::nullopt},
  };
  for (const C& c : cases) {
    SCOPED_TRACE(c.text);
    valueResult r = pgIntervalValue(c.text);
    // ASSERT leaves the test on a mismatch, so the lines below read c.normal only when it holds a
    // value.
    ASSERT_EQ(r.ok, c.normal.has_value());
    if (!r.ok) continue;
    EXPECT_EQ(r.key, "interval:" + *c.normal);
    EXPECT_EQ(r.write, writeValue(*c.normal));
  }
}

TEST(IntervalValue, ClockLimits) {
  // 2562047788 hours are 9223372036800000000 microseconds, and 54.775807 seconds more reach
  // INT64_MAX exactly. The negative side reaches one microsecond further.
  EXPECT_EQ(intervalClockMicros("2562047788:00:54.775807"), INT64_MAX);
  EXPECT_EQ(intervalClockMicros("-2562047788:00:54.775808"), INT64_MIN);
  // 3600 + 120 + 3.4 seconds, with .4 read as 400000 microseconds.
  EXPECT_EQ(intervalClockMicros("+01:02:03.4"), 3723400000);
  EXPECT_EQ(intervalClockMicros("2562047788:00:54.775808"), std::nullopt);
  // Hours may have one digit, but minutes and seconds need two.
  EXPECT_EQ(intervalClockMicros("1:2:03"), std::nullopt);
}

// Builds the parts with everything optional left empty, so each row names only what it tests. The
// length unit is not set here.
typeParts parts(std::string name, std::string parameters = "", int32_t dimensions = 0,
                std::string suffix = "") {
  typeParts p;
  p.name = std::move(name);
  p.parameters = std::move(parameters);
  p.dimensions = dimensions;
  p.suffix = std::move(suffix);
  return p;
}

TEST(IntervalTypeSQL, Declarations) {
  // Precision 6 and six dimensions are the largest accepted; 7 of either is refused. Precision
  // "10" fails because only a single digit is allowed, and any suffix is refused, whatever the
  // name.
  struct C {
    typeParts parts;
    std::optional<std::string> sql;
  } cases[] = {
      {parts("INTERVAL", "6"), "INTERVAL(6)"},
      {parts("INTERVAL DAY TO SECOND", "3"), "INTERVAL DAY TO SECOND(3)"},
      {parts("INTERVAL YEAR TO MONTH", "", 6), "INTERVAL YEAR TO MONTH[][][][][][]"},
      {parts("INTERVAL DAY", "3"), std::nullopt},
      {parts("INTERVAL", "7"), std::nullopt},
      {parts("INTERVAL", "10"), std::nullopt},
      {parts("INTERVAL", "", 7), std::nullopt},
      {parts("INTERVAL", "", 0, "X"), std::nullopt},
  };
  for (const C& c : cases) {
    SCOPED_TRACE(c.parts.name + "(" + c.parts.parameters + ")");
    EXPECT_EQ(pgIntervalTypeSQL(c.parts), c.sql);
  }
}

}  // namespace
}  // namespace vorn::transfer
