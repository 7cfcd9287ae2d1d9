#pragma once
// Two databases of the MariaDB test server used as OceanBase: made afresh for a test, each with an
// adapter, and dropped after it.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>

#include "database/adapter.h"
#include "domain/records.h"
#include "support/databases.h"

namespace vorn::testsupport {

class MySQLPair : public ::testing::Test {
 protected:
  // Makes the databases `src` and `dst` anew and opens an adapter on each.
  void openPair(const MySQLServer& my) {
    auto opened = openMySQL(my);
    ASSERT_TRUE(opened) << opened.error().message();
    raw = std::move(*opened);
    for (const auto& db : {src, dst}) {
      exec("DROP DATABASE IF EXISTS " + db);
      exec("CREATE DATABASE " + db + " CHARACTER SET utf8mb4");
    }
    for (auto [db, adapter] : {std::pair{src, &source}, std::pair{dst, &target}}) {
      domain::Connection conn{.Engine = "OceanBase",
                              .Host = my.host,
                              .Port = my.port,
                              .Username = my.user,
                              .Databases = {db},
                              .Mode = "MySQL"};
      auto a = database::Open(bg, conn, my.password, db);
      ASSERT_TRUE(a) << a.error().message();
      *adapter = std::move(*a);
    }
  }

  void TearDown() override {
    (void)source.Close();
    (void)target.Close();
    if (raw) {
      for (const auto& db : {src, dst}) (void)raw->ExecContext(bg, "DROP DATABASE IF EXISTS " + db);
      (void)raw->Close();
    }
  }

  void exec(const std::string& q) {
    auto r = raw->ExecContext(bg, q);
    ASSERT_TRUE(r) << q << ": " << r.error().message();
  }
  // The same statement in both databases, "$S" standing for each one's name.
  void both(const std::string& q) {
    for (const auto& db : {src, dst}) {
      std::string text = q;
      for (size_t at; (at = text.find("$S")) != std::string::npos;) text.replace(at, 2, db);
      exec(text);
    }
  }

  platform::Context bg = platform::Context::Background();
  std::string src, dst;
  std::optional<platform::sql::DB> raw;
  database::Adapter source, target;
};

}  // namespace vorn::testsupport
