/*
 * Checks the settings text in both directions: the defaults, the exact formatted output, round
 * trips of awkward values, TLS spellings and inputs that must be refused. No test needs a server,
 * since the one call into the driver is refused before any connection is tried. The TLS registry
 * is shared by the whole process, so the test that adds a name also removes it.
 */
#include "database/mysql/config.h"
#include "database/mysql/driver.h"

#include <gtest/gtest.h>

namespace vorn::database::mysql {
namespace {

using namespace std::chrono_literals;

// Compares field by field. A field added to Config must be added here too, or the round-trip test
// will not notice when it is lost.
bool same(const Config& a, const Config& b) {
  return a.User == b.User && a.Passwd == b.Passwd && a.Net == b.Net && a.Addr == b.Addr && a.DBName == b.DBName &&
         a.Collation == b.Collation && a.Loc == b.Loc && a.MaxAllowedPacket == b.MaxAllowedPacket &&
         a.AllowNativePasswords == b.AllowNativePasswords && a.AllowCleartextPasswords == b.AllowCleartextPasswords &&
         a.CheckConnLiveness == b.CheckConnLiveness && a.ClientFoundRows == b.ClientFoundRows &&
         a.Timeout == b.Timeout && a.ReadTimeout == b.ReadTimeout && a.WriteTimeout == b.WriteTimeout &&
         a.TLSConfig == b.TLSConfig && a.Params == b.Params;
}

TEST(MySQLConfig, DefaultsCarryTheConnectionSettings) {
  Config c = NewConfig();
  EXPECT_EQ(c.Collation, "utf8mb4_general_ci");
  // 64 MiB: 64 * 1024 * 1024.
  EXPECT_EQ(c.MaxAllowedPacket, 67108864u);
  EXPECT_EQ(c.Timeout, 8s);
  EXPECT_EQ(c.ReadTimeout, 120s);
  EXPECT_EQ(c.WriteTimeout, 120s);
  EXPECT_EQ(c.Params.at("time_zone"), "'+00:00'");
  EXPECT_TRUE(c.ClientFoundRows);
  c.User = "u";
  c.Passwd = "p";
  c.Addr = "db:3306";
  c.DBName = "d";
  // Pins the whole text. Keys are sorted by byte, so time_zone comes before timeout ('_' sorts
  // below 'o'), and tls is absent because TLSConfig is empty.
  EXPECT_EQ(c.FormatDSN(),
            "u:p@tcp(db:3306)/d?allowCleartextPasswords=false&allowNativePasswords=true&checkConnLiveness=true"
            "&clientFoundRows=true&collation=utf8mb4_general_ci&loc=UTC&maxAllowedPacket=67108864"
            "&readTimeout=120s&time_zone=%27%2B00%3A00%27&timeout=8s&writeTimeout=120s");
}

// Whatever the fields hold, the text reads back to the same settings.
TEST(MySQLConfig, FormatAndParseRoundTrip) {
  ASSERT_TRUE(RegisterTLSConfig("corp-ca", TLSOptions{"/etc/ca.pem", "", "", false}));
  struct Case {
    std::string name;
    Config cfg;
  };
  std::vector<Case> cases;
  Config a = NewConfig();
  a.User = "app";
  // Holds each separator of the syntax, so it survives only if the parser cuts at the last slash
  // and the last '@'.
  a.Passwd = "p@ss:w/rd?&=)(";
  // The address is not unescaped, so the '%' of the zone must come back unchanged.
  a.Addr = "[fe80::1%eth0]:2881";
  a.DBName = "sales/2024 q1";
  a.TLSConfig = "skip-verify";
  cases.push_back({"awkward password, IPv6 zone, slash in database", a});
  Config b = NewConfig();
  // An '@' inside the user name: only the last one ends the user part.
  b.User = "root@tenant#cluster";
  b.Addr = "127.0.0.1:2881";
  // Not a whole number of seconds, so it is written as "1500ms".
  b.Timeout = 1500ms;
  b.TLSConfig = "corp-ca";
  b.ClientFoundRows = false;
  cases.push_back({"no password, empty database, custom TLS", b});
  Config c = NewConfig();
  c.Net = "unix";
  // The slashes of the path stand before the one that separates the database.
  c.Addr = "/run/mysqld/mysqld.sock";
  c.DBName = "d";
  c.Params["sql_mode"] = "'ANSI_QUOTES'";
  cases.push_back({"unix socket and a second session variable", c});
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    std::string dsn = tc.cfg.FormatDSN();
    auto back = ParseDSN(dsn);
    ASSERT_TRUE(back) << dsn << ": " << back.error().message();
    // On failure both texts are printed, which shows the setting that changed.
    EXPECT_TRUE(same(*back, tc.cfg)) << dsn << " -> " << back->FormatDSN();
  }
  DeregisterTLSConfig("corp-ca");
}

TEST(MySQLConfig, TLSSpellingsAreNormalised) {
  const std::pair<const char*, const char*> cases[] = {
      {"1", "true"},         {"TRUE", "true"},       {"True", "true"},   {"0", "false"},
      {"False", "false"},    {"Skip-Verify", "skip-verify"},             {"PREFERRED", "preferred"},
  };
  for (const auto& [given, want] : cases) {
    // The spelling goes through the parser, where the normalising happens; setting the field
    // directly would skip it.
    auto c = ParseDSN(std::string("u@tcp(h:1)/d?tls=") + given);
    ASSERT_TRUE(c) << given << ": " << c.error().message();
    EXPECT_EQ(c->TLSConfig, want) << given;
  }
  // An unregistered name is read as written; the connector refuses it.
  auto unknown = ParseDSN("u@tcp(h:1)/d?tls=yes");
  ASSERT_TRUE(unknown) << unknown.error().message();
  EXPECT_EQ(unknown->TLSConfig, "yes");
  // The same Config parses but does not validate; NewConnector validates first and so fails
  // without dialling.
  EXPECT_FALSE(ValidateConfig(*unknown));
  EXPECT_FALSE(NewConnector(*unknown));
}

TEST(MySQLConfig, ParseReadsTheSyntax) {
  auto c = ParseDSN("user:pw@tcp(10.0.0.5:2881)/db?tls=preferred&readTimeout=1m30s&timeout=500ms");
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(c->User, "user");
  EXPECT_EQ(c->Passwd, "pw");
  EXPECT_EQ(c->Addr, "10.0.0.5:2881");
  EXPECT_EQ(c->DBName, "db");
  EXPECT_EQ(c->TLSConfig, "preferred");
  // 1m30s is 60000 + 30000 ms.
  EXPECT_EQ(c->ReadTimeout, 90s);
  EXPECT_EQ(c->Timeout, 500ms);
  EXPECT_EQ(c->Collation, "utf8mb4_general_ci") << "unset keys keep the defaults";

  // The shortest valid DSN: network, address and database are all left out.
  auto bare = ParseDSN("/");
  ASSERT_TRUE(bare) << bare.error().message();
  EXPECT_EQ(bare->Addr, "127.0.0.1:3306");
  EXPECT_EQ(bare->DBName, "");
}

TEST(MySQLConfig, ParseRefuses) {
  struct Case {
    std::string dsn;
    std::string why;
  };
  // The cases stop at different stages. "user@tcp(host:1/db" is cut at its slash, leaving an
  // address without its closing parenthesis; "timeout=8" has an empty unit; the time_zone value
  // decodes to a quoted literal followed by more SQL; "bogus" is caught only by the final check.
  for (const Case& c : std::vector<Case>{
           {"user@tcp(host:1)", "no slash before the database"},
           {"user@tcp(host:1/db", "unterminated address"},
           {"u@tcp(h:1)/db?timeout=8", "duration without unit"},
           {"u@tcp(h:1)/db?checkConnLiveness=maybe", "not a boolean"},
           {"u@tcp(h:1)/db?time_zone=%27x%27%3B%20DROP%20TABLE%20t", "SQL riding along in a session value"},
           {"u@tcp(h:1)/db?sql%20mode=1", "session variable name that is no identifier"},
           {"u@tcp(h:1)/db?parseTime=true", "parsed times are never delivered"},
           {"u@tcp(h:1)/d%zz", "bad escape in the database"},
           {"u@tcp(h:1)/db?loc=Local", "a time location other than UTC"},
           {"u@bogus(h:1)/db", "unknown network"},
       }) {
    auto r = ParseDSN(c.dsn);
    EXPECT_FALSE(r) << c.why << ": " << c.dsn;
  }
}

TEST(MySQLConfig, BuiltInTLSNamesAreReserved) {
  // The empty name is refused too, because an empty TLSConfig already means no TLS.
  for (const char* name : {"true", "false", "skip-verify", "preferred", ""}) {
    EXPECT_FALSE(RegisterTLSConfig(name, {})) << name;
  }
}

}  // namespace
}  // namespace vorn::database::mysql
