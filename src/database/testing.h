#pragma once
// For tests only: KingbaseES connections opened on the openGauss client instead of libpq. The
// settings are then the openGauss text (the engine stays KingbaseES), so the KingbaseES suites
// can run a second time with their pool on that client. No setting, connection string or
// environment variable reaches this.
namespace vorn::database::testing {

void SetKingbaseESOnOpenGaussClient(bool on);
bool KingbaseESOnOpenGaussClient();

}  // namespace vorn::database::testing
