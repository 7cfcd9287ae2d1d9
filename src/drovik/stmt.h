#pragma once
// Prepared statements (the extended query protocol), the copy-in statement of COPY FROM STDIN,
// and the cancel watch that bounds a call by its context.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "drovik/conn.h"
#include "drovik/rows.h"
#include "platform/context/context.h"
#include "platform/sql/value.h"

namespace drovik {

// What the SQL layer runs a prepared statement through: a server-side statement or a copy-in.
class preparedStmt {
 public:
  virtual ~preparedStmt() = default;
  virtual int NumInput() const = 0;
  virtual vorn::platform::Result<driverResult> Exec(std::span<const sql::Value> args) = 0;
  virtual vorn::platform::Result<std::unique_ptr<rows>> Query(std::span<const sql::Value> args) = 0;
  virtual vorn::platform::Result<driverResult> ExecContext(const vorn::platform::Context& ctx,
                                                           std::span<const sql::Value> args) = 0;
  virtual vorn::platform::Result<std::unique_ptr<rows>> QueryContext(const vorn::platform::Context& ctx,
                                                                     std::span<const sql::Value> args) = 0;
  virtual vorn::platform::Status Close() = 0;
};

class stmt final : public preparedStmt {
 public:
  stmt(conn* c, std::string n) : cn(c), name(std::move(n)) {}

  int NumInput() const override { return static_cast<int>(paramTyps.size()); }
  vorn::platform::Result<driverResult> Exec(std::span<const sql::Value> args) override;
  vorn::platform::Result<std::unique_ptr<rows>> Query(std::span<const sql::Value> args) override;
  vorn::platform::Result<driverResult> ExecContext(const vorn::platform::Context& ctx,
                                                   std::span<const sql::Value> args) override;
  vorn::platform::Result<std::unique_ptr<rows>> QueryContext(const vorn::platform::Context& ctx,
                                                             std::span<const sql::Value> args) override;
  vorn::platform::Status Close() override;

  // Sends Bind, Execute and Sync and reads up to the first result message. Raises.
  void exec(std::span<const sql::Value> args);

  conn* cn;
  std::string name;
  rowsHeader header;
  std::string colFmtData;
  std::vector<std::uint32_t> paramTyps;
  bool closed = false;
};

// The per-column result formats and the result-format section of a Bind: binary for bytea,
// int8, int2, int4 and uuid, text for every other type.
std::pair<std::vector<std::int16_t>, std::string> decideColumnFormats(const std::vector<fieldDesc>& colTyps);
// The parameter-format section of a Bind for these arguments.
void writeParameterFormats(writeBuf& w, std::span<const sql::Value> args);
bool isBinaryParameter(const sql::Value& v);
// More than 65535 arguments: raised, before anything is sent.
void checkParameterCount(std::size_t n);

// COPY FROM STDIN: each Exec with values adds a row, Exec without values or Close ends it.
class copyin final : public preparedStmt {
 public:
  copyin(conn* c, std::int64_t bufferSize);
  ~copyin() override;

  int NumInput() const override { return -1; }
  vorn::platform::Result<driverResult> Exec(std::span<const sql::Value> args) override;
  vorn::platform::Result<std::unique_ptr<rows>> Query(std::span<const sql::Value> args) override;
  vorn::platform::Result<driverResult> ExecContext(const vorn::platform::Context&,
                                                   std::span<const sql::Value> args) override {
    return Exec(args);
  }
  vorn::platform::Result<std::unique_ptr<rows>> QueryContext(const vorn::platform::Context&,
                                                             std::span<const sql::Value> args) override {
    return Query(args);
  }
  vorn::platform::Status Close() override;

  void start();  // starts the reader task
  void flush();  // raises on a write failure

  conn* cn;
  std::string buffer;
  std::int64_t cpBufferSize;
  bool closed = false;

 private:
  void resploop();
  void setError(const vorn::platform::Error& e);
  std::optional<vorn::platform::Error> recorded();
  void joinReader();

  std::mutex mu;
  std::optional<vorn::platform::Error> err;
  driverResult result;
  std::thread reader;
};

// One call's watch on its context. When the context ends before the call, the watch wins: the
// cancel request goes out through the client's cancel sender, and the call's socket gets a
// deadline so that a server that never answers cannot hold it. Exactly one of the watch and the
// finisher wins.
class cancelWatch {
 public:
  enum class kind { connection, statement };
  static std::shared_ptr<cancelWatch> arm(conn& cn, const vorn::platform::Context& ctx, kind k);
  // Ends the watch when the call is over; true when the watch had won. The connection variant
  // then closes the connection; the statement variant waits for its cancel request.
  bool finish();
  // The error of a call that the watch won: it matches the context's error and keeps the
  // call's own reachable.
  vorn::platform::Error callError(const vorn::platform::Error& e) const;

  struct state;
  std::shared_ptr<state> s;
  vorn::platform::Context::Registration reg;
};

namespace testing {
// Shortens the limit of the cancel dial and of the wait for the server after a watch fired
// (10 s); zero restores it.
void SetCancelBound(std::chrono::milliseconds bound);
}  // namespace testing

}  // namespace drovik
