#pragma once
// A live table through a version package: the snapshot read back must fingerprint and plan
// exactly as the live capture does.
#include <gtest/gtest.h>

#include <string>

#include "closed_loop/loop.h"
#include "platform/zip/zip.h"
#include "transfer/package.h"

namespace vorn::packagetest {

// Reads the source table and the target table, captures the source, writes it as a package and
// reads that back; returns the live capture's data plan, after checking the package's against it.
inline void roundTrip(database::Adapter& source, database::Adapter& target,
                      const platform::Context& ctx, std::string_view engine,
                      const std::string& sourceSchema, const std::string& targetSchema,
                      const std::string& table, transfer::PlanTable& plan) {
  auto live = closedloop::readTable(source, ctx, sourceSchema, table);
  ASSERT_TRUE(live) << live.error().message();
  auto targetTable = closedloop::readTable(target, ctx, targetSchema, table);
  ASSERT_TRUE(targetTable) << targetTable.error().message();

  domain::Snapshot captured = closedloop::snapshotOf(engine, sourceSchema, *live, true);
  captured.Name = "nightly";
  captured.ConnectionName = "live";
  captured.Database = sourceSchema;
  captured.CreatedAt = "2026-01-02T03:04:05.123456789+08:00";
  platform::zip::StringSink sink;
  platform::Status written = transfer::WritePackage(sink, captured);
  ASSERT_TRUE(written) << written.error().message();
  platform::zip::BytesReaderAt bytes(sink.out);
  auto back = transfer::ReadPackage(bytes, static_cast<std::int64_t>(sink.out.size()));
  ASSERT_TRUE(back) << back.error().message();
  ASSERT_EQ(back->Tables.size(), 1u);

  auto liveFingerprint = transfer::Fingerprint(*live);
  auto packageFingerprint = transfer::Fingerprint(back->Tables[0]);
  ASSERT_TRUE(liveFingerprint && packageFingerprint);
  EXPECT_EQ(*packageFingerprint, *liveFingerprint);

  auto config = closedloop::dataConfig(engine, targetSchema, table, "upsert");
  auto fromLive = transfer::MakePlan(captured, {*targetTable}, config);
  ASSERT_TRUE(fromLive) << fromLive.error().message();
  auto fromPackage = transfer::MakePlan(*back, {*targetTable}, config);
  ASSERT_TRUE(fromPackage) << fromPackage.error().message();
  EXPECT_EQ(*platform::json::Marshal(*fromPackage), *platform::json::Marshal(*fromLive));
  ASSERT_EQ(fromLive->size(), 1u);
  plan = std::move(fromLive->front());
}

}  // namespace vorn::packagetest
