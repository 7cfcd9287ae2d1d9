// The settings texts built from saved connections, checked exactly and read back by the
// drivers' own parsers.
#include "database/connection.h"

#include <gtest/gtest.h>

#include <map>

#include "database/adapter.h"
#include "database/mysql/config.h"
#include "database/postgres/driver.h"

namespace vorn::database {
namespace {

domain::Connection conn(std::string engine, std::string host = "db.example", int port = 5432,
                        std::string user = "app") {
  domain::Connection c;
  c.Engine = std::move(engine);
  c.Host = std::move(host);
  c.Port = port;
  c.Username = std::move(user);
  return c;
}

std::map<std::string, std::string> libpqParams(const std::string& settings) {
  auto s = postgres::ParseSettings(settings);
  EXPECT_TRUE(s) << settings << ": " << (s ? "" : s.error().message());
  std::map<std::string, std::string> m;
  if (s) {
    for (const auto& [k, v] : s->Params) m[k] = v;
  }
  return m;
}

TEST(ConnectionDSN, RefusesWhatTheChecksRefuse) {
  const std::string host = "请填写有效的数据库主机地址。";
  const std::string bracket = "IPv6 地址的方括号必须配对。";
  const std::string port = "端口必须是 1 至 65535 的整数。";
  const std::string names = "请检查用户名和数据库名称。";
  struct Case {
    std::string name;
    domain::Connection c;
    std::string database;
    std::string want;
  };
  auto with = [](domain::Connection c, auto edit) {
    edit(c);
    return c;
  };
  const domain::Connection kb = conn("KingbaseES");
  std::vector<Case> cases = {
      {"opening bracket only", conn("KingbaseES", "[fe80::1"), "d", bracket},
      {"closing bracket only", conn("KingbaseES", "fe80::1]"), "d", bracket},
      {"brackets without a colon", conn("KingbaseES", "[db.example]"), "d", bracket},
      {"empty brackets", conn("KingbaseES", "[]"), "d", bracket},
      {"blank host", conn("KingbaseES", " \t "), "d", host},
      {"colon but not an address", conn("KingbaseES", "db:5432"), "d", host},
      {"bad IPv6 before the zone", conn("KingbaseES", "[fe80::zz%eth0]"), "d", host},
      {"host is checked before the port", conn("KingbaseES", "a b", 0), "d", host},
      {"port 0", conn("KingbaseES", "db", 0), "d", port},
      {"port 65536", conn("KingbaseES", "db", 65536), "d", port},
      {"negative port", conn("KingbaseES", "db", -1), "d", port},
      {"blank user", conn("KingbaseES", "db", 5432, "  "), "d", names},
      {"NUL in the user", conn("KingbaseES", "db", 5432, std::string("a\0b", 3)), "d", names},
      {"NUL in the database", kb, std::string("d\0b", 3), names},
      {"NUL in the database, OceanBase too", conn("OceanBase"), std::string("\0", 1), names},
      {"unknown engine", conn("MySQL"), "d", "不支持的数据库引擎 \"MySQL\"。"},
      {"engine names are exact", conn("kingbasees"), "d", "不支持的数据库引擎 \"kingbasees\"。"},
      {"PostgreSQL family needs a database", conn("openGauss"), "", "请选择要连接的数据库。"},
      {"unknown sslmode", with(kb, [](auto& c) { c.ConnectionString = "sslmode=bogus"; }), "d",
       "连接字符串中的 sslmode 无效。"},
      {"KingbaseES refuses allow", with(kb, [](auto& c) { c.ConnectionString = "sslmode=allow"; }), "d",
       "KingbaseES 连接请使用明确的 SSL 模式。"},
      {"sslmode checked before the engine's own rule",
       with(kb, [](auto& c) { c.ConnectionString = "sslmode=Allowed"; }), "d", "连接字符串中的 sslmode 无效。"},
  };
  for (std::string mode : {"Oracle", "ORACLE", "oracle", "OrAcLe 4.x"}) {
    cases.push_back({"Oracle mode " + mode, with(conn("OceanBase"), [&](auto& c) { c.Mode = mode; }), "d",
                     "当前 OceanBase 适配器支持 MySQL 兼容模式。"});
  }
  const std::string forbidden(" \t\r\n\0/\\?#@[](),;=", 17);
  for (char ch : forbidden) {
    // Brackets at the ends are the IPv6 rule; inside a name they are a bad host.
    cases.push_back({"host character " + std::to_string(static_cast<int>(ch)),
                     conn("KingbaseES", std::string("db") + ch + "x"), "d", host});
  }
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto got = connectionDSN(tc.c, "pw", tc.database);
    ASSERT_FALSE(got) << got->Settings;
    EXPECT_EQ(got.error().message(), tc.want);
  }
}

TEST(ConnectionDSN, AcceptsTheEdgesOfEachCheck) {
  struct Case {
    std::string name;
    domain::Connection c;
    std::string wantHost;  // as libpq reads it back
    std::string wantPort;
  };
  std::vector<Case> cases = {
      {"port 1", conn("KingbaseES", "db", 1), "db", "1"},
      {"port 65535", conn("KingbaseES", "db", 65535), "db", "65535"},
      {"host trimmed", conn("KingbaseES", "  db.example\t", 5432), "db.example", "5432"},
      {"bracketed zoned IPv6", conn("KingbaseES", "[fe80::1%eth0]", 5432), "fe80::1%eth0", "5432"},
      {"bare IPv6", conn("KingbaseES", "::1", 5432), "::1", "5432"},
      {"IPv4-mapped IPv6", conn("KingbaseES", "::ffff:10.0.0.1", 5432), "::ffff:10.0.0.1", "5432"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto got = connectionDSN(tc.c, "pw", "d");
    ASSERT_TRUE(got) << got.error().message();
    auto m = libpqParams(got->Settings);
    EXPECT_EQ(m["host"], tc.wantHost);
    EXPECT_EQ(m["port"], tc.wantPort);
  }
}

TEST(ConnectionDSN, WritesThePostgresFamilyURLExactly) {
  struct Case {
    std::string name;
    domain::Connection c;
    std::string password, database;
    std::string driver, settings;
  };
  auto with = [](domain::Connection c, std::string cs) {
    c.ConnectionString = std::move(cs);
    return c;
  };
  std::vector<Case> cases = {
      {"KingbaseES: prefer becomes require, every part escaped", conn("KingbaseES", "db.example", 54321, "a:b@c"),
       "p@ss:w/rd?#% &=", "sales/2024 q1", "postgres",
       "postgresql://a%3Ab%40c:p%40ss%3Aw%2Frd%3F%23%25%20&=@db.example:54321/sales%2F2024%20q1"
       "?binary_parameters=yes&connect_timeout=8&extra_float_digits=3&sslmode=require&timezone=UTC"},
      {"openGauss without a connection string uses prefer, zone kept", conn("openGauss", "[fe80::1%eth0]", 5432, "u"),
       "", "db", "opengauss",
       "postgresql://u:@[fe80::1%25eth0]:5432/db?connect_timeout=8&extra_float_digits=3&sslmode=prefer&timezone=UTC"},
      {"KingbaseES, Prefer in single quotes", with(conn("KingbaseES"), "host=x sslmode='Prefer'"), "pw", "d",
       "postgres",
       "postgresql://app:pw@db.example:5432/d"
       "?binary_parameters=yes&connect_timeout=8&extra_float_digits=3&sslmode=require&timezone=UTC"},
      {"KingbaseES, verify-full from a URL", with(conn("KingbaseES"), "postgresql://h/d?sslmode=Verify-Full"), "pw",
       "d", "postgres",
       "postgresql://app:pw@db.example:5432/d"
       "?binary_parameters=yes&connect_timeout=8&extra_float_digits=3&sslmode=verify-full&timezone=UTC"},
      {"openGauss keeps allow", with(conn("openGauss"), "sslmode=allow"), "pw", "d", "opengauss",
       "postgresql://app:pw@db.example:5432/d?connect_timeout=8&extra_float_digits=3&sslmode=allow&timezone=UTC"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto got = connectionDSN(tc.c, tc.password, tc.database);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->Driver, tc.driver);
    EXPECT_EQ(got->Settings, tc.settings);
  }
  // libpq reads back exactly what was given.
  auto got = connectionDSN(cases[0].c, cases[0].password, cases[0].database);
  ASSERT_TRUE(got);
  auto m = libpqParams(got->Settings);
  EXPECT_EQ(m["user"], "a:b@c");
  EXPECT_EQ(m["password"], "p@ss:w/rd?#% &=");
  EXPECT_EQ(m["dbname"], "sales/2024 q1");
  EXPECT_EQ(m["sslmode"], "require");
}

TEST(ConnectionDSN, SSLModesPerEngine) {
  const std::string refusedAllow = "KingbaseES 连接请使用明确的 SSL 模式。";
  const std::string invalid = "连接字符串中的 sslmode 无效。";
  struct Case {
    std::string configured;
    std::string kingbase;  // the mode sent, or the error
    std::string openGauss;
  };
  const Case cases[] = {
      {"", "require", "prefer"},
      {"sslmode=prefer", "require", "prefer"},
      {"sslmode=allow", refusedAllow, "allow"},
      {"sslmode=disable", "disable", "disable"},
      {"sslmode=require", "require", "require"},
      {"sslmode=verify-ca", "verify-ca", "verify-ca"},
      {"sslmode=VERIFY-FULL", "verify-full", "verify-full"},
      {"sslmode=verify_full", invalid, invalid},
      {"sslmode=", "require", "prefer"},  // an empty value names no mode
  };
  for (const auto& tc : cases) {
    for (auto [engine, want] : {std::pair{"KingbaseES", tc.kingbase}, std::pair{"openGauss", tc.openGauss}}) {
      SCOPED_TRACE(std::string(engine) + " " + tc.configured);
      domain::Connection c = conn(engine);
      c.ConnectionString = tc.configured;
      auto got = connectionDSN(c, "pw", "d");
      if (want.find("。") != std::string::npos) {
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().message(), want);
        continue;
      }
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(libpqParams(got->Settings)["sslmode"], want);
    }
  }
}

// The SSL retry changes the mode and nothing else, however much of the other parts looks like it.
TEST(ConnectionDSN, RetryModeLeavesUserPasswordAndDatabaseAlone) {
  domain::Connection c = conn("KingbaseES", "db", 5432, "sslmode=require");
  auto got = connectionDSNWithSSLMode(c, "sslmode=require", "sslmode=require", "disable");
  ASSERT_TRUE(got) << got.error().message();
  auto m = libpqParams(got->Settings);
  EXPECT_EQ(m["user"], "sslmode=require");
  EXPECT_EQ(m["password"], "sslmode=require");
  EXPECT_EQ(m["dbname"], "sslmode=require");
  EXPECT_EQ(m["sslmode"], "disable");
  // The checks still hold.
  c.Port = 0;
  EXPECT_FALSE(connectionDSNWithSSLMode(c, "pw", "d", "disable"));
}

TEST(ConnectionDSN, OceanBaseSettingsCarryTheFixedOptionsAndOnlyTheTLSOfTheConnectionString) {
  domain::Connection c = conn("OceanBase", "[fe80::1%eth0]", 2881, " root@tenant#cluster ");
  c.Mode = "MySQL";
  c.ConnectionString = "other:secret@tcp(elsewhere:1)/otherdb?tls=skip-verify&collation=latin1_swedish_ci&timeout=1s";
  auto got = connectionDSN(c, "p@ss:/w)rd", "");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->Driver, "mysql");
  const std::optional<mysql::Config>& cfg = got->MySQL;
  ASSERT_TRUE(cfg);
  EXPECT_EQ(cfg->Net, "tcp");
  EXPECT_EQ(cfg->Addr, "[fe80::1%eth0]:2881");
  EXPECT_EQ(cfg->User, " root@tenant#cluster ");  // untrimmed
  EXPECT_EQ(cfg->Passwd, "p@ss:/w)rd");
  EXPECT_EQ(cfg->DBName, "");
  EXPECT_EQ(cfg->TLSConfig, "skip-verify");
  EXPECT_EQ(cfg->Collation, "utf8mb4_general_ci");
  EXPECT_EQ(cfg->Loc, "UTC");
  EXPECT_EQ(cfg->MaxAllowedPacket, 67108864u);
  EXPECT_TRUE(cfg->AllowNativePasswords);
  EXPECT_TRUE(cfg->CheckConnLiveness);
  EXPECT_EQ(cfg->Params, (std::map<std::string, std::string>{{"time_zone", "'+00:00'"}}));
  EXPECT_EQ(cfg->Timeout, std::chrono::seconds(8));
  EXPECT_EQ(cfg->ReadTimeout, std::chrono::seconds(120));
  EXPECT_EQ(cfg->WriteTimeout, std::chrono::seconds(120));

  struct Bad {
    std::string connectionString;
    std::string want;
  };
  for (const auto& tc : std::vector<Bad>{
           {"no slash at all", "无法解析 OceanBase MySQL 连接字符串。"},
           {"u@tcp(h:1)/d?tls=unregistered-name", "无法使用当前 OceanBase TLS 或连接配置。"},
       }) {
    SCOPED_TRACE(tc.connectionString);
    c.ConnectionString = tc.connectionString;
    auto bad = connectionDSN(c, "pw", "d");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message(), tc.want);
  }
}

TEST(ConfiguredTLSMode, ReadsKeyValueTextAndURLs) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"host=a port=5432", ""},
      {"sslmode=require", "require"},
      {"host=a sslmode=disable  SSLMode='Verify-Full'", "verify-full"},  // the last one wins
      {"sslmode=''prefer''", "prefer"},
      {"sslmode", ""},
      {"xsslmode=require", ""},
      {"postgresql://u:p@h:5432/d?sslmode=%20Require%20&sslmode=disable", "require"},  // the first one
      {"  postgresql://h/d?a=%zz&sslmode=verify-ca  ", "verify-ca"},
      {"postgresql://h/d?sslmode=a+b", "a b"},
      {"postgresql://h/d", ""},
      {"postgresql://h:port/d?sslmode=disable", ""},        // does not parse: bad port
      {"postgresql://[::1/d?sslmode=disable", ""},           // does not parse: no closing bracket
      {"postgresql://h/d%zz?sslmode=disable", ""},           // does not parse: bad escape in the path
      {"postgresql://h/d?sslmode=disable\x01", ""},          // does not parse: control character
      {"postgresql://[fe80::1%25eth0]:5432/d?sslmode=Allow", "allow"},
      {"://h/d?sslmode=disable", ""},                        // does not parse: no scheme
  };
  for (const auto& [input, want] : cases) {
    EXPECT_EQ(configuredTLSMode(input), want) << input;
  }
}

TEST(SafeConnectionString, WritesThePasswordFreeForm) {
  struct Case {
    std::string name;
    domain::Connection c;
    std::string want;
  };
  auto make = [](std::string engine, std::string host, int port, std::string user, std::vector<std::string> dbs,
                 std::string cs) {
    domain::Connection c = conn(std::move(engine), std::move(host), port, std::move(user));
    c.Databases = std::move(dbs);
    c.ConnectionString = std::move(cs);
    return c;
  };
  std::vector<Case> cases = {
      {"no connection string", make("KingbaseES", "db", 5432, "u", {"d"}, "  "), ""},
      {"KingbaseES: quotes escaped, mode as configured",
       make("KingbaseES", " db ", 54321, "a'b", {"sales\\x", "other"}, "password=secret sslmode='Prefer'"),
       "host=' db ' port=54321 user='a\\'b' dbname='sales\\\\x' sslmode=prefer"},
      {"openGauss without a mode", make("openGauss", "10.0.0.5", 5432, "u", {"d"}, "host=x"),
       "host='10.0.0.5' port=5432 user='u' dbname='d' sslmode=prefer"},
      {"OceanBase with TLS", make("OceanBase", "10.0.0.5", 2881, "root@tenant", {"sales/2024"},
                                  "x:secret@tcp(h:1)/d?tls=preferred"),
       "root@tenant@tcp(10.0.0.5:2881)/sales%2F2024?tls=preferred"},
      {"OceanBase without a database or TLS", make("OceanBase", "::1", 2881, "root", {}, "x:secret@tcp(h:1)/"),
       "root@tcp([::1]:2881)/"},
      {"OceanBase user holding a colon", make("OceanBase", "h", 2881, "app:ro", {"d"}, "x:secret@tcp(h:1)/"),
       "app:ro@tcp(h:2881)/d"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto got = SafeConnectionString(tc.c);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, tc.want);
    EXPECT_EQ(got->find("secret"), std::string::npos);
  }
  auto noDatabase = SafeConnectionString(make("openGauss", "db", 5432, "u", {}, "sslmode=disable"));
  ASSERT_FALSE(noDatabase);
  EXPECT_EQ(noDatabase.error().message(), "请选择要连接的数据库。");
}

TEST(Quote, DoublesTheEnginesQuoteCharacter) {
  EXPECT_EQ(Quote("OceanBase", "a`b\"c"), "`a``b\"c`");
  EXPECT_EQ(Quote("openGauss", "a\"b`c"), "\"a\"\"b`c\"");
  EXPECT_EQ(Quote("KingbaseES", ""), "\"\"");
  EXPECT_EQ(quoteDSNField("a'b\\c"), "'a\\'b\\\\c'");
}

}  // namespace
}  // namespace vorn::database
