// Linked into a KingbaseES suite a second time: every adapter that suite opens runs its pool on
// the openGauss client, announcing protocol 3.0 as PostgreSQL expects.
#include <gtest/gtest.h>

#include "database/connection.h"
#include "database/testing.h"
#include "drovik/testing.h"

namespace {

class KingbaseESOnOpenGaussClient final : public ::testing::Environment {
 public:
  void SetUp() override {
    vorn::database::testing::SetKingbaseESOnOpenGaussClient(true);
    drovik::testing::SetStartupProtocol(drovik::testing::kProtocol30);
    // Were the choice lost, the suite would pass again on libpq and prove nothing.
    auto dsn = vorn::database::connectionDSN(
        vorn::domain::Connection{.Engine = "KingbaseES", .Host = "h", .Port = 1, .Username = "u", .Databases = {"d"}},
        "", "d");
    ASSERT_TRUE(dsn) << dsn.error().message();
    ASSERT_EQ(dsn->Driver, "opengauss");
  }
  void TearDown() override {
    drovik::testing::ResetStartupProtocol();
    vorn::database::testing::SetKingbaseESOnOpenGaussClient(false);
  }
};

[[maybe_unused]] ::testing::Environment* const environment =
    ::testing::AddGlobalTestEnvironment(new KingbaseESOnOpenGaussClient);

}  // namespace
