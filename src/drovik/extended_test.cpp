// The extended query exchange on a scripted server: the bytes of Bind, the answers that break a
// connection, and a statement closed twice.
#include <gtest/gtest.h>

#include "drovik/connect.h"
#include "drovik/fake_server_test.h"
#include "drovik/stmt.h"

namespace drovik {
namespace {

using namespace fake;
using vorn::platform::Context;
using vorn::platform::sql::Value;

// Points a Config at the scripted server's port and connects. A failure is recorded with EXPECT,
// since ASSERT cannot be used in a function that returns a value, and null comes back, so each
// caller asserts the pointer before using it.
std::unique_ptr<conn> connectTo(const FakeServer& s) {
  auto cfg = std::make_shared<Config>();
  cfg->Host = "127.0.0.1";
  cfg->Port = s.port();
  cfg->User = "u";
  cfg->Database = "d";
  auto c = connectFallbackConfig(Context::Background(), cfg, FallbackConfig{cfg->Host, cfg->Port});
  EXPECT_TRUE(c) << c.error().message();
  return c ? std::move(*c) : nullptr;
}

// The server plays its script from the first step on each connection, so the startup exchange has
// to come before the steps under test.
std::vector<Step> withStartup(std::vector<Step> rest) {
  auto steps = startupSteps();
  steps.insert(steps.end(), rest.begin(), rest.end());
  return steps;
}

// The body is a 16-bit count followed by one 32-bit type OID per parameter: {23} gives 00 01 00 00
// 00 17.
std::string paramDescription(std::vector<std::uint32_t> oids) {
  std::string body = be16(static_cast<std::uint16_t>(oids.size()));
  for (auto o : oids) body += be32(o);
  return message('t', body);
}

// Parse, Describe and Sync answered with these parameter and column types.
std::vector<Step> prepared(std::vector<std::uint32_t> params, const std::vector<Column>& cols) {
  // All three requests are read before anything is sent, and the answers then go out in a single
  // write. No columns means a 'n' message in place of a row description.
  return {expect('P'), expect('D'), expect('S'),
          sendBytes(message('1', "") + paramDescription(std::move(params)) +
                    (cols.empty() ? message('n', "") : rowDescription(cols)) + readyForQuery())};
}

// Wraps the bytes in a BinaryParameter, which sets them apart from a plain string argument: the
// cases below expect format code 1 for these and 0 for text.
Value binary(std::string b) {
  return Value(vorn::platform::sql::DriverArgPtr(std::make_shared<const vorn::platform::sql::BinaryParameter>(b)));
}

TEST(ExtendedQuery, BindCarriesFormatsValuesAndResultFormats) {
  struct Case {
    const char* name;
    std::vector<Column> cols;
    std::vector<Value> args;
    // Laid out as a format count and codes, a value count, then each value behind a 32-bit length,
    // with ff ff ff ff for NULL. When no argument is binary the format count is 0, meaning all
    // text. The literals carry explicit lengths because they contain NUL bytes.
    std::string params;  // parameter formats, count and values
    // One code per column when they differ: int4 and text give 2, 1, 0. Two int8 columns share one
    // code, giving 1, 1, and no columns give a count of 0.
    std::string results;
  } cases[] = {
      {"binary among text, int4 and text columns", {{"a", 23}, {"b", 25}}, {5, binary("\x01\x02"), nullptr},
       std::string("\x00\x03\x00\x00\x00\x01\x00\x00", 8) + std::string("\x00\x03", 2) +
           std::string("\x00\x00\x00\x01\x35", 5) + std::string("\x00\x00\x00\x02\x01\x02", 6) +
           std::string("\xff\xff\xff\xff", 4),
       std::string("\x00\x02\x00\x01\x00\x00", 6)},
      {"text only, int8 columns", {{"a", 20}, {"b", 20}}, {5, "x", nullptr},
       std::string("\x00\x00", 2) + std::string("\x00\x03", 2) + std::string("\x00\x00\x00\x01\x35", 5) +
           be32(4) + "\\x78" /* text into a bytea parameter */ + std::string("\xff\xff\xff\xff", 4),
       std::string("\x00\x01\x00\x01", 4)},
      {"empty binary, no columns", {}, {binary(""), 1, 2},
       std::string("\x00\x03\x00\x01\x00\x00\x00\x00", 8) + std::string("\x00\x03", 2) + be32(0) +
           std::string("\x00\x00\x00\x01\x31", 5) + std::string("\x00\x00\x00\x01\x32", 5),
       std::string("\x00\x00", 2)},
  };
  for (auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // The parameter types stay int4, bytea and text in every case. The bytea in second place is
    // why the string "x" is expected as the hex text \x78.
    auto script = withStartup(prepared({23, 17, 25}, tc.cols));
    for (auto s : {expect('B'), expect('E'), expect('S'),
                   sendBytes(message('2', "") + commandComplete("SELECT 0") + readyForQuery())})
      script.push_back(s);
    // A new server per case, so received() holds this case's messages only.
    FakeServer s(script);
    auto c = connectTo(s);
    ASSERT_TRUE(c);
    auto r = c->Exec("SELECT", tc.args);
    ASSERT_TRUE(r) << r.error().message();
    std::string bind;
    // The server records a message before it moves on to the next step, so the Bind is already in
    // the list once Exec has its answer.
    for (const auto& m : s.received())
      if (m.type == 'B') bind = m.body;
    // The two leading NULs are the empty portal name and the empty statement name.
    EXPECT_EQ(bind, std::string("\0\0", 2) + tc.params + tc.results);
  }
}

// Each script goes wrong one stage later than the one before: Parse, Describe, Bind, then a 'Z'
// that follows Bind's answer with no command completion in between.
TEST(ExtendedQuery, UnexpectedAnswersMarkTheConnectionBad) {
  struct Case {
    const char* name;
    std::vector<Step> script;
    std::string want;
  } cases[] = {
      {"parse", {expect('P'), expect('D'), expect('S'), sendBytes(message('2', ""))},
       "drovik: unexpected Parse response '2'"},
      {"describe", {expect('P'), expect('D'), expect('S'), sendBytes(message('1', "") + message('2', ""))},
       "drovik: unexpected Describe statement response '2'"},
      {"bind", {expect('P'), expect('D'), expect('S'),
                sendBytes(message('1', "") + paramDescription({23}) + message('n', "") + readyForQuery()),
                expect('B'), expect('E'), expect('S'), sendBytes(message('1', ""))},
       "drovik: unexpected Bind response '1'"},
      {"after execute", {expect('P'), expect('D'), expect('S'),
                         sendBytes(message('1', "") + paramDescription({23}) + message('n', "") + readyForQuery()),
                         expect('B'), expect('E'), expect('S'), sendBytes(message('2', "") + message('Z', "I"))},
       "drovik: unexpected message during extended query execution: 'Z'"},
  };
  for (auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    FakeServer s(withStartup(tc.script));
    auto c = connectTo(s);
    ASSERT_TRUE(c);
    // One argument, to match the single int4 parameter described in the scripts that get as far as
    // Bind.
    std::vector<Value> args{1};
    auto r = c->Exec("SELECT $1", args);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), tc.want);
    // The error alone is not enough: the connection must also report itself bad after an answer it
    // did not expect.
    EXPECT_TRUE(c->isBad());
  }
}

TEST(ExtendedQuery, StatementNamesAndASecondCloseSendsNothing) {
  // Two rounds of Prepare answers, then the answer to one Close. A second Close message would find
  // no scripted reply.
  auto script = withStartup(prepared({}, {}));
  for (auto s : prepared({}, {})) script.push_back(s);
  for (auto s : {expect('C'), expect('S'), sendBytes(message('3', "") + readyForQuery())}) script.push_back(s);
  FakeServer s(script);
  auto c = connectTo(s);
  ASSERT_TRUE(c);
  auto first = c->Prepare("SELECT 1");
  auto second = c->Prepare("SELECT 2");
  ASSERT_TRUE(first && second);
  // Names count up from 1 per prepared statement. The cast reaches the concrete stmt, where the
  // name is visible.
  EXPECT_EQ(static_cast<stmt&>(**first).name, "1");
  EXPECT_EQ(static_cast<stmt&>(**second).name, "2");
  ASSERT_TRUE((*second)->Close());
  // Closing again must succeed without any traffic.
  ASSERT_TRUE((*second)->Close());
  int closes = 0;
  for (const auto& m : s.received()) closes += m.type == 'C';
  EXPECT_EQ(closes, 1);
  // "copy" in any case starts a COPY; a blank before it does not.
  auto copy = c->Prepare("copy t FROM STDIN");
  // The script has no replies left at this point, so the refusal cannot depend on an answer from
  // the server, and it leaves the connection usable.
  ASSERT_FALSE(copy);
  EXPECT_EQ(copy.error().message(), "drovik: COPY is only allowed inside a transaction");
  EXPECT_FALSE(c->isBad());
}

}  // namespace
}  // namespace drovik
