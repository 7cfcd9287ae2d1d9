// Reading connection settings: one table over the connection string, the environment and the
// two settings files, which live in a temporary folder with HOME and APPDATA; and the masking
// of secrets in every error text.
#include "drovik/config.h"
#include "platform/process/env_testing.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "drovik/connect.h"
#include "drovik/pgpassfile/pgpass.h"
#include "drovik/pgservicefile/pgservice.h"
#include "platform/fs/temp_dir_testing.h"

namespace drovik {
namespace {

using vorn::platform::fs::testing::TempDir;

// Runs connection strings through ParseConfig and compares the endpoints, passwords, settings and
// error texts that come out with the expected ones. The fixture saves and clears the environment
// variables below and points the home and APPDATA folders at a temporary folder. The main table
// then writes its settings files there, sets its variables and parses, one case after another. The
// remaining tests call the lower-level readers, the masking and the file parsers directly. A table
// case may set a variable only if it is listed here, since the fixture restores nothing else but
// the three folder variables.
constexpr const char* kPGVariables[] = {"PGHOST",      "PGPORT",       "PGDATABASE",     "PGUSER",
                                        "PGPASSWORD",  "PGPASSFILE",   "PGAPPNAME",      "PGCONNECT_TIMEOUT",
                                        "PGSSLMODE",   "PGSSLKEY",     "PGSSLCERT",      "PGSSLROOTCERT",
                                        "PGTARGETSESSIONATTRS", "PGSERVICE", "PGSERVICEFILE", "PGLOGGERLEVEL"};

// A clean environment: no PG variables, the home folder and APPDATA in a fresh folder; restored
// after. The home folder is HOME on POSIX and USERPROFILE on Windows.
class ConnSettings : public ::testing::Test {
 protected:
  void SetUp() override {
    // The comma operator keeps the order: the old value must be recorded before the variable is
    // removed, or TearDown would restore nothing.
    for (const char* v : kPGVariables) save(v), vorn::platform::process::testing::UnsetEnv(v);
    for (const char* v : {"HOME", "USERPROFILE", "APPDATA"}) {
      save(v);
      // All three variables name the same folder, so on either system the service file is found
      // directly in it and the password file under its postgresql subfolder.
      vorn::platform::process::testing::SetEnv(v, dir.path().c_str());
    }
    // The file stream in write creates files but no folders, so the subfolder must exist before a
    // case writes its password file.
    std::filesystem::create_directories(dir.path() + "/postgresql");
  }
  void TearDown() override {
    // A variable that had no value is removed again instead of being set to an empty text. The
    // casts give both branches the type void and drop the results of the calls.
    for (const auto& [k, v] : saved_) v ? (void)vorn::platform::process::testing::SetEnv(k.c_str(), v->c_str()) : (void)vorn::platform::process::testing::UnsetEnv(k.c_str());
  }
  void save(const char* name) {
    const char* v = std::getenv(name);
    // The text is copied at once because the pointer from getenv may become invalid when the
    // environment changes. An empty value and a missing variable stay distinct: the first is an
    // empty string, the second nullopt.
    saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
  }
  void write(const std::string& rel, const std::string& content) {
    // The stream is a temporary, so it is flushed and closed at the end of this statement and the
    // parser then sees the whole content. An existing file is replaced, not extended.
    std::ofstream(dir.path() + "/" + rel) << content;
  }
  std::string passfile() const { return dir.path() + "/postgresql/pgpass.conf"; }
  // A file in the home folder as the driver names it, with the system's separator.
  std::string homeFile(const std::string& name) const {
#ifdef _WIN32
    // This path is compared as text with what the driver reports, so the separator has to match
    // exactly, unlike in passfile, which is only used to reach the file.
    return dir.path() + "\\" + name;
#else
    return dir.path() + "/" + name;
#endif
  }

  // GoogleTest builds a new fixture for each test, so files written by one test are not seen by
  // another. The folder outlives TearDown, as members are destroyed after it.
  TempDir dir;

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// The endpoints as "host:port/tls|plain", in order.
std::string endpoints(const Config& c) {
  // The host is written as stored, without brackets, so the IPv6 address ::1 with TLS on port 5432
  // reads "::1:5432/tls".
  auto one = [](const std::string& h, int p, bool tls) { return h + ":" + std::to_string(p) + (tls ? "/tls" : "/plain"); };
  std::string out = one(c.Host, c.Port, c.TLSConfig != nullptr);
  // One host can appear twice, because a TLS and a plain attempt are separate endpoints: "prefer"
  // for host h gives "h:5432/tls h:5432/plain", the second coming from Fallbacks.
  for (const auto& f : c.Fallbacks) out += " " + one(f.Host, f.Port, f.TLSConfig != nullptr);
  return out;
}

TEST_F(ConnSettings, OneTableOfConnectionStrings) {
  struct Case {
    std::string name;
    std::string conn;
    std::map<std::string, std::string> env = {};
    std::string pgpass = {};   // the default password file's content
    std::string service = {};  // ~/.pg_service.conf
    std::string endpoints = {};
    // Runs only for a case that parses; empty when the endpoints alone are enough.
    std::function<void(const Config&)> check = {};
    // The text "HOME)" in it stands for the path of the service file, filled in by the loop below,
    // followed by the closing bracket.
    std::string error = {};  // the whole error text; empty: parses
  };
  // Ports are matched to hosts by position after gaps are dropped, and a host past the end of the
  // list takes the first port. For "a:1,b,c:3" the ports are 1 and 3, so a gets 1, b gets 3 and c
  // gets 1. For sources, the connection string beats the service entry, which beats the
  // environment: with 3333, 2222 and 1111 the port is 3333, and without the string's port it is
  // 2222.
  const std::vector<Case> cases = {
      {"host and port lists", "postgresql://h1:5433,h2:5434/db?sslmode=disable", {}, "", "",
       "h1:5433/plain h2:5434/plain",
       [](const Config& c) {
         EXPECT_EQ(c.Database, "db");
         // Settings the driver uses itself must not reach RuntimeParams, since that map is sent to
         // the server in the startup packet.
         EXPECT_FALSE(c.RuntimeParams.contains("sslmode"));
       }},
      {"query keys replace the authority's, their first value counting",
       "postgresql://h1:1/db?host=h2&host=h3&sslmode=disable", {}, "", "", "h2:1/plain"},
      {"one port for every host", "postgresql://h1,h2:5434/db?sslmode=disable", {}, "", "", "h1:5434/plain h2:5434/plain"},
      {"fewer ports than hosts", "postgresql://a:1,b,c:3/x?sslmode=disable", {}, "", "", "a:1/plain b:3/plain c:1/plain"},
      {"prefer: TLS first, then plain", "postgresql://h/db", {}, "", "", "h:5432/tls h:5432/plain"},
      {"allow: plain first", "host=h sslmode=allow", {}, "", "", "h:5432/plain h:5432/tls"},
      {"IPv6", "postgresql://[::1]:5432/db?sslmode=require", {}, "", "", "::1:5432/tls",
       [](const Config& c) { EXPECT_EQ(NetworkAddress(c.Host, c.Port).second, "[::1]:5432"); }},
      {"IPv6 without a port takes the other sources'", "postgresql://[::1]/db?sslmode=disable", {{"PGPORT", "6000"}}, "",
       "", "::1:6000/plain"},
      {"a socket folder has one plain variant", "host=/tmp port=5433 sslmode=require", {}, "", "", "/tmp:5433/plain",
       [](const Config& c) {
         EXPECT_EQ(NetworkAddress(c.Host, c.Port), std::make_pair(std::string("unix"), std::string("/tmp/.s.PGSQL.5433")));
       }},
      {"key=value escapes", R"(dbname=x application_name='a b\'c' user=a\ b sslmode=disable)", {}, "", "", "localhost:5432/plain",
       [](const Config& c) {
         EXPECT_EQ(c.Database, "x");
         EXPECT_EQ(c.RuntimeParams.at("application_name"), "a b'c");
         // In an unquoted value the backslash keeps the space from ending the value but stays in
         // the result, while the quoted value above loses the backslash before its quote.
         EXPECT_EQ(c.User, R"(a\ b)");
       }},
      {"unterminated quote", "user='x", {}, "", "", "", {},
       "cannot parse `user='x`: failed to parse as DSN (unterminated quoted string in connection info string)"},
      {"unterminated quote after a backslash", R"(user='x\)", {}, "", "", "", {},
       R"(cannot parse `user='x\`: failed to parse as DSN (unterminated quoted string in connection info string))"},
      {"a last backslash", R"(user=x\)", {}, "", "", "", {}, R"(cannot parse `user=x\`: failed to parse as DSN (invalid backslash))"},
      {"an empty key", "=x", {}, "", "", "", {}, "cannot parse `=x`: failed to parse as DSN (invalid dsn)"},
      {"no equals sign", "x", {}, "", "", "", {}, "cannot parse `x`: failed to parse as DSN (invalid dsn)"},
      {"a URL host that does not split", "postgresql://a:1:2,b:3/x", {}, "", "", "", {},
       "cannot parse `postgresql://a:1:2,b:3/x`: failed to parse as URL (failed to split host:port in 'a:1:2', err: address "
       "a:1:2: too many colons in address)"},
      {"buffer sizes of 0 and the defaults", "min_read_buffer_size=0 sslmode=disable", {}, "", "", "localhost:5432/plain",
       [](const Config& c) {
         // An explicit 0 counts as not set and gives the default, whereas 4 is refused in a later
         // case.
         EXPECT_EQ(c.MinReadBufferSize, 8192u);
         EXPECT_EQ(c.cpBufferSize, 65536);
       }},
      {"a COPY buffer of 0", "cp_buffer_size=0 min_read_buffer_size=64 sslmode=disable", {}, "", "", "localhost:5432/plain",
       [](const Config& c) {
         // An explicit 0 gives 65535, one less than the 65536 of a string without the key.
         EXPECT_EQ(c.cpBufferSize, 65535);
         EXPECT_EQ(c.MinReadBufferSize, 64u);
       }},
      {"a read buffer below a message header", "min_read_buffer_size=4", {}, "", "", "", {},
       "cannot parse `min_read_buffer_size=4`: cannot parse min_read_buffer_size (outside range)"},
      {"a negative COPY buffer", "cp_buffer_size=-1", {}, "", "", "", {},
       "cannot parse `cp_buffer_size=-1`: cannot parse cp_buffer_size (outside range)"},
      {"a buffer size that is no number", "min_read_buffer_size=8k", {}, "", "", "", {},
       "cannot parse `min_read_buffer_size=8k`: cannot parse min_read_buffer_size (strconv.ParseInt: parsing \"8k\": "
       "invalid syntax)"},
      {"connect_timeout", "connect_timeout=8 sslmode=disable", {}, "", "", "localhost:5432/plain",
       [](const Config& c) { EXPECT_EQ(c.ConnectTimeout, std::chrono::seconds(8)); }},
      {"a negative connect_timeout", "connect_timeout=-1", {}, "", "", "", {},
       "cannot parse `connect_timeout=-1`: invalid connect_timeout (negative timeout)"},
      {"port 0", "port=0", {}, "", "", "", {}, "cannot parse `port=0`: invalid port (outside range)"},
      {"port 65536", "port=65536", {}, "", "", "", {},
       "cannot parse `port=65536`: invalid port (strconv.ParseUint: parsing \"65536\": value out of range)"},
      {"target_session_attrs read-write", "target_session_attrs=read-write sslmode=disable", {}, "", "",
       "localhost:5432/plain",
       [](const Config& c) {
         EXPECT_TRUE(c.ValidateConnect);
         EXPECT_EQ(c.targetSessionAttrs, "read-write");
       }},
      {"prefer-standby is any", "target_session_attrs=prefer-standby sslmode=disable", {}, "", "", "localhost:5432/plain",
       [](const Config& c) {
         // An empty std::function tests as false: no check is installed, and so no attribute value
         // is kept for the log either.
         EXPECT_FALSE(c.ValidateConnect);
         EXPECT_EQ(c.targetSessionAttrs, "");
       }},
      {"the match is case-sensitive", "target_session_attrs=Primary", {}, "", "", "", {},
       "cannot parse `target_session_attrs=Primary`: unknown target_session_attrs value: Primary"},
      {"loggerLevel DEBUG", "loggerLevel=DEBUG sslmode=disable", {}, "", "", "localhost:5432/plain",
       [](const Config& c) {
         EXPECT_EQ(c.LogLevel, LogLevel::Debug);
         EXPECT_TRUE(c.Logger);
       }},
      {"an invalid loggerLevel is a bare error", "loggerLevel=loud", {}, "", "", "", {}, "invalid log level"},
      {"runtime parameters", "application_name=a extra_float_digits=3 timezone=UTC disable_prepared_binary_result=yes "
                             "krbsrvname=k sslmode=disable", {}, "", "", "localhost:5432/plain",
       [](const Config& c) {
         // The whole map is compared, so this also shows that disable_prepared_binary_result,
         // krbsrvname and sslmode are held back from the server.
         EXPECT_EQ(c.RuntimeParams, (std::map<std::string, std::string>{
                                        {"application_name", "a"}, {"extra_float_digits", "3"}, {"timezone", "UTC"}}));
       }},
      {"the environment", "sslmode=disable", {{"PGHOST", "envhost"}, {"PGUSER", "envuser"}, {"PGAPPNAME", "app"}}, "", "",
       "envhost:5432/plain",
       [](const Config& c) {
         EXPECT_EQ(c.User, "envuser");
         EXPECT_EQ(c.RuntimeParams.at("application_name"), "app");
       }},
      {"the password file when no password is given", "host=db port=5433 user=u dbname=d sslmode=disable", {},
       "db:5433:d:u:filepw\n*:*:*:*:any\n", "", "db:5433/plain",
       [](const Config& c) { EXPECT_EQ(c.Password, "filepw"); }},
      {"\"*\" matches anything, \"**\" only itself", "host=db user=u dbname=d sslmode=disable", {},
       "**:**:**:**:literal\n*:*:*:*:star\n", "", "db:5432/plain", [](const Config& c) { EXPECT_EQ(c.Password, "star"); }},
      {"a password given anywhere wins over the file", "host=db user=u dbname=d sslmode=disable",
       {{"PGPASSWORD", "envpw"}}, "*:*:*:*:star\n", "", "db:5432/plain",
       [](const Config& c) { EXPECT_EQ(c.Password, "envpw"); }},
      {"an empty PGPASSWORD is ignored", "host=db user=u dbname=d sslmode=disable", {{"PGPASSWORD", ""}},
       "*:*:*:*:star\n", "", "db:5432/plain", [](const Config& c) { EXPECT_EQ(c.Password, "star"); }},
      {"an empty password given does not stop the lookup", "host=db user=u password='' sslmode=disable", {},
       "*:*:*:*:star\n", "", "db:5432/plain", [](const Config& c) { EXPECT_EQ(c.Password, "star"); }},
      {"a socket looks up localhost", "host=/run/pg port=5433 user=u", {}, "localhost:5433:*:u:sock\n*:*:*:*:other\n", "",
       "/run/pg:5433/plain", [](const Config& c) { EXPECT_EQ(c.Password, "sock"); }},
      {"each endpoint looks up its own host and port", "host=a,b port=1,2 user=u sslmode=disable", {},
       "b:2:*:u:pw-b\na:1:*:u:pw-a\n", "", "a:1/plain b:2/plain",
       [](const Config& c) {
         // Config.Password belongs to the first endpoint, a:1, although its line comes second in
         // the file; the line for b:2 does not match it.
         EXPECT_EQ(c.Password, "pw-a");
         // Must stop the test on failure, as the next line indexes the vector.
         ASSERT_EQ(c.Fallbacks.size(), 1u);
         EXPECT_EQ(c.Fallbacks[0].password, "pw-b");
       }},
      {"a service entry overrides PGPORT, not the string's port", "service=s sslmode=disable", {{"PGPORT", "1111"}}, "",
       "[s]\nport=2222\ndbname=sdb\n", "localhost:2222/plain", [](const Config& c) { EXPECT_EQ(c.Database, "sdb"); }},
      {"the string's port over the service's", "service=s port=3333 sslmode=disable", {{"PGPORT", "1111"}}, "",
       "[s]\nport=2222\n", "localhost:3333/plain"},
      {"a missing service", "service=none", {}, "", "[s]\nport=2222\n", "", {},
       "cannot parse `service=none`: failed to read service (unable to find service: none)"},
      {"a service file line that does not parse", "service=s", {}, "", "port=1\n[s]\n", "", {},
       "cannot parse `service=s`: failed to read service (failed to read service file: " + std::string("HOME") + ")"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    for (const auto& [k, v] : tc.env) vorn::platform::process::testing::SetEnv(k.c_str(), v.c_str());
    // Both files are removed first, so a case with empty content runs with no file at all, not
    // with the one its predecessor left.
    std::filesystem::remove(passfile());
    std::filesystem::remove(dir.path() + "/.pg_service.conf");
    if (!tc.pgpass.empty()) write("postgresql/pgpass.conf", tc.pgpass);
    if (!tc.service.empty()) write(".pg_service.conf", tc.service);
    auto cfg = ParseConfig(tc.conn);
    // Done before the assertions, because a failing ASSERT leaves the function at once, and so
    // that no variable carries over into the next case.
    for (const auto& [k, v] : tc.env) vorn::platform::process::testing::UnsetEnv(k.c_str());
    if (!tc.error.empty()) {
      ASSERT_FALSE(cfg);
      std::string want = tc.error;
      // Four characters are replaced, so the bracket found with them stays: "file: HOME)" becomes
      // "file: <folder>/.pg_service.conf)".
      if (auto at = want.find("HOME)"); at != std::string::npos) want.replace(at, 4, homeFile(".pg_service.conf"));
      EXPECT_EQ(cfg.error().message(), want);
      // A failed result holds no Config, so the checks below must not be reached.
      continue;
    }
    ASSERT_TRUE(cfg) << cfg.error().message();
    EXPECT_TRUE((*cfg)->createdByParseConfig);
    EXPECT_EQ(endpoints(**cfg), tc.endpoints);
    if (tc.check) tc.check(**cfg);
  }
}

TEST_F(ConnSettings, NoDefaultPasswordFileWithoutAPPDATA) {
  // A password file in the working directory's place must not be read.
  vorn::platform::process::testing::SetEnv("APPDATA", "");
  auto d = defaultSettings();
  // The key is missing altogether, not present with an empty path.
  EXPECT_FALSE(d.contains("passfile"));
  EXPECT_EQ(d.at("servicefile"), homeFile(".pg_service.conf"));
  // The cut is at the last backslash, so a name with two prefixes still gives "alice"; a name
  // without a backslash is returned whole.
  EXPECT_EQ(accountName("DOMAIN\\sub\\alice"), "alice");
  EXPECT_EQ(accountName("bob"), "bob");
}

TEST(Redaction, NoSecretInAnyErrorText) {
  // Each string fails to parse after its secret, so the error quotes the whole string.
  const std::string cases[] = {
      "postgres://u:S3cret@h:bad/d",
      "postgresql://u:S3cret@h/d?port=0",
      "opengauss://u:S3cret@h/d?port=0",
      "mogdb://u:S3cret@h/d?port=0",
      "postgresql://u@h/d?password=S3cret&port=0",
      "postgresql://u@h/d?sslpassword=S3cret&port=0",
      "postgresql://u:S3/cret@h/d?port=0",
      "postgresql://u:S3cret@h:1:2/d",
      "postgresql://u:S3%zzcret@h/d",
      "password=S3cret port=0",
      "password = S3cret port=0",
      "password= 'S3 cret' port=0",
      R"(password='S3\'cret' port=0)",
      "port=0 password='S3cret",
      R"(port=0 password=S3cret\)",
      "sslpassword=S3cret port=0",
      "port=0 sslpassword = 'S3cret",
      "x foo://u:S3cret@h",
  };
  for (const auto& s : cases) {
    SCOPED_TRACE(s);
    auto cfg = ParseConfig(s);
    ASSERT_FALSE(cfg);
    // Proves that the error does quote the connection string; a text without the quote would pass
    // the next check without showing anything about masking.
    EXPECT_THAT(cfg.error().message(), ::testing::HasSubstr("cannot parse `"));
    // Searches for "S3" because some secrets are split by a slash, a space, a quote or a percent
    // sign, and "S3cret" would never be found in those.
    EXPECT_THAT(cfg.error().message(), ::testing::Not(::testing::HasSubstr("S3")));
  }
  // The mask has a fixed length, five characters for a secret of six, so it does not show how long
  // the password is.
  EXPECT_EQ(redactPW("postgresql://u:S3cret@h/d?sslmode=disable"), "postgresql://u:xxxxx@h/d?sslmode=disable");
  // The quotes and the space inside them belong to the value and go with it, while the next key is
  // kept.
  EXPECT_EQ(redactPW("host=h password='a b' user=u"), "host=h password=xxxxx user=u");
}

TEST(SettingsFiles, PasswordAndServiceFiles) {
  // Once the C++ escapes are resolved, the second line is h\:x:5432:*:u:p\\w\:d between spaces.
  // The spaces are trimmed, and an escaped colon or backslash becomes the plain character instead
  // of a field separator, giving host h:x and password p\w:d.
  auto pf = pgpassfile::ParsePassfile("# comment\n  h\\:x:5432:*:u:p\\\\w\\:d  \nshort:line\nh:*:db:u:second\n");
  ASSERT_TRUE(pf);
  // Four lines give two entries: the comment and the line with too few fields are skipped without
  // an error.
  ASSERT_EQ(pf->Entries.size(), 2u);
  EXPECT_EQ(pf->FindPassword("h:x", "5432", "any", "u"), "p\\w:d");
  EXPECT_EQ(pf->FindPassword("h", "1", "db", "u"), "second");
  // No match is an empty string, not an error, so it looks the same as an entry with an empty
  // password.
  EXPECT_EQ(pf->FindPassword("h", "1", "other", "u"), "");
  // A single line of 71,680 characters fails the whole parse, unlike the short line above, which
  // is merely skipped.
  EXPECT_FALSE(pgpassfile::ParsePassfile(std::string(70 * 1024, 'x')));

  auto sf = pgservicefile::ParseServiceFile("# c\n[a]\nhost = h1\n\n[b]\nport=1\n[a]\nhost=h2\n");
  ASSERT_TRUE(sf);
  // The two sections named a are kept as separate entries and not merged, hence three.
  EXPECT_EQ(sf->Services.size(), 3u);
  EXPECT_EQ(sf->GetService("a")->Settings.at("host"), "h2");  // the later section of the name
  EXPECT_FALSE(sf->GetService("c"));
  auto bad = pgservicefile::ParseServiceFile("[a]\nhost=h\njunk\n");
  ASSERT_FALSE(bad);
  // Lines are counted from 1, and the section header counts too.
  EXPECT_EQ(bad.error().message(), "unable to parse line 3");
}

}  // namespace
}  // namespace drovik
