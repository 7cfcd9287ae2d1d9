#pragma once
// How one written or compared value reaches the SQL text of a data statement: a placeholder (or,
// in preview, a literal), wrapped in the cast or constructor the target column needs so that the
// server reads back exactly the planned value; and the comparison forms that wrap both sides of
// an UPDATE's WHERE equality for column types whose plain "=" is missing, inexact or blind to
// bytes that matter.
//
// A valueSQL lives for one statement build. Its per-column decisions (field types, remembered
// column issues) are computed once by the caller; per value it only appends to the text and to
// the argument list of the statement being built.
//
// Pure; no state beyond the build it serves.
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/error/error.h"
#include "platform/sql/value.h"
#include "platform/text/string_map.h"
#include "transfer/plan_records.h"
#include "transfer/suppliers.h"
#include "transfer/type_sql.h"
#include "transfer/types.h"
#include "transfer/value.h"

namespace vorn::transfer {

// The openGauss client's binary parameter (the SQL layer's own type).
using binaryParameter = platform::sql::BinaryParameter;

// The SQL literal of one bind value on the engine: NULL, TRUE/FALSE, X'..' (OceanBase) or
// decode('..', 'hex') for bytes, a quoted literal for text, the decimal text of integers and the
// shortest float text ("f:" layout: 1e+06, 100000, 2.5).
std::string previewValue(const platform::sql::Value& value, std::string_view engine);
// The same, appended to `out`.
void appendPreviewValue(std::string& out, const platform::sql::Value& value,
                        std::string_view engine);

// The preview literal of a plain write value (write_args.h), appended to `out`: the text
// appendPreviewValue gives for the argument bound for it. False, with nothing appended, for a
// typed write argument.
bool appendPreviewWrite(std::string& out, const writeValue& write, std::string_view engine);

// The preview literals of one planned change, rendered from the write forms decided while it
// was planned so that its preview does not convert those values again: two entries per column
// of the change's Write, in order, the written value's and then the current target value's
// (which an update compares). An entry may be absent; the preview renders that value itself.
class previewLiterals {
 public:
  // The text the next entry is appended to.
  std::string& text() { return text_; }
  // Ends the entry begun at the previous end; an absent one must have appended nothing.
  void end(bool present) {
    const auto at = static_cast<std::uint32_t>(text_.size());
    ends_.push_back(present ? at : at | kAbsent);
  }
  std::size_t size() const { return ends_.size(); }
  // Entry i, nullopt when absent.
  std::optional<std::string_view> at(std::size_t i) const {
    const std::uint32_t begin = i == 0 ? 0 : ends_[i - 1] & ~kAbsent;
    if (ends_[i] & kAbsent) return std::nullopt;
    return std::string_view(text_).substr(begin, ends_[i] - begin);
  }
  void clear() {
    text_.clear();
    ends_.clear();
  }

 private:
  friend class plannedLiterals;
  static constexpr std::uint32_t kAbsent = 0x80000000u;
  std::string text_;
  std::vector<std::uint32_t> ends_;
};

// The preview literals of the planned changes of one table, one previewLiterals per change. They
// are kept in large blocks, each freed once the statements of all its changes are built, so the
// literals give way to the statement texts that hold them.
class plannedLiterals {
 public:
  plannedLiterals() = default;
  plannedLiterals(plannedLiterals&&) = default;
  plannedLiterals& operator=(plannedLiterals&&) = default;

  // The literals of the next change.
  void add(const previewLiterals& change);
  // The changes of `more` after these, in their order; `more` is left empty.
  void append(plannedLiterals&& more);
  std::size_t size() const { return changes_.size(); }
  // The changes in another order: change i becomes the one that was at order[i].
  void reorder(const std::vector<std::size_t>& order);

  // The entry count of change c (0 once released), and its entry i (nullopt when absent).
  std::size_t count(std::size_t c) const;
  std::optional<std::string_view> at(std::size_t c, std::size_t i) const;
  // Frees what change c holds; its block goes when no change uses it any more. Changes may be
  // read and released from several threads at once, each change by one.
  void release(std::size_t c);

 private:
  struct block {
    std::unique_ptr<char[]> bytes;
    std::size_t used = 0, capacity = 0;
    // Statements of different changes may be built at once: the last to release frees it.
    std::atomic<std::size_t> users{0};

    block() = default;
    // Only while the literals are added, by one thread.
    block(block&& other) noexcept
        : bytes(std::move(other.bytes)),
          used(other.used),
          capacity(other.capacity),
          users(other.users.load(std::memory_order_relaxed)) {}
  };
  struct change {
    std::uint32_t block = 0, count = 0;
    std::size_t offset = 0;  // of its ends, followed by its text
    bool released = false;
  };
  // Below the allocator's threshold for a mapping of its own, so a freed block is reused by the
  // statement texts that follow.
  static constexpr std::size_t kBlock = std::size_t{64} << 10;
  std::vector<block> blocks_;
  std::vector<change> changes_;
};

// The topics the renderer consults; all required.
struct valueSQLSuppliers {
  const valueSuppliers* values = nullptr;
  const typeSuppliers* types = nullptr;
  const typeSQLSuppliers* typeSQL = nullptr;
};
const valueSQLSuppliers& engineValueSQLSuppliers();

// The renderer of one statement build. The maps and the config must outlive it.
class valueSQL {
 public:
  valueSQL(const PlanConfig& config, bool preview, const fieldMap& fields,
           const std::map<std::string, platform::Error>& columnIssues,
           const valueSQLSuppliers& suppliers = engineValueSQLSuppliers());

  // Starts the text of a new statement: later binds append to `args`, which is cleared.
  void startStatement(std::vector<platform::sql::Value>& args);

  // The bind step: in preview the literal, else the placeholder of the newly appended argument
  // ("?" on OceanBase, "$n" elsewhere, n the argument's position from 1).
  std::string bind(platform::sql::Value value);
  void appendBind(std::string& out, platform::sql::Value value);

  // What the renderer decided of one column, once per build: its field type, remembered issue,
  // quoted name and comparison forms. Valid for the life of the renderer.
  struct columnState;
  // The state of a column. A name that is a row's (an interned view) is found by its address,
  // without hashing its text.
  const columnState& column(std::string_view name) const;

  // The SQL expression of a value written to, or compared with, the column.
  platform::Result<std::string> value(std::string_view column, const inputValue& value);
  platform::Result<std::string> value(const columnState& column, const inputValue& value);
  // The same, appended to `out` (which holds anything on error).
  platform::Status appendValue(const columnState& column, const inputValue& value,
                               std::string& out);

  // A preview literal rendered beforehand (appendPreviewWrite) of a value the column's plain
  // form takes, with the column's own checks of appendValue; only for a preview renderer.
  platform::Status appendLiteral(const columnState& column, std::string_view literal,
                                 std::string& out);

  // The comparison forms of a column: "c = v" is written as
  // columnPrefix + c + columnSuffix + " = " + valuePrefix + v + valueSuffix, every form wrapping
  // both sides whole. Decided from the column's field type alone.
  struct comparison {
    std::string columnPrefix, columnSuffix, valuePrefix, valueSuffix;
  };
  platform::Result<comparison> comparisonFor(std::string_view column,
                                             const fieldType& field) const;
  // The same, decided once per column of the build; an error is the column's answer each time.
  const platform::Result<comparison>& comparisonOf(std::string_view column) const;

  // The comparison forms applied: wraps the column side c and the value side v of "c = v" as
  // the column's type needs.
  platform::Status compareForms(std::string_view column, const fieldType& field, std::string& c,
                                std::string& v) const;

  // The column's field type, or null.
  const fieldType* field(std::string_view column) const;
  // The column's name quoted for the target engine.
  const std::string& quotedName(std::string_view column) const;

  struct columnState {
    std::string_view name;  // the renderer's own copy
    const fieldType* field = nullptr;
    const platform::Error* issue = nullptr;
    bool validName = false;
    std::string quoted;
    bool plainForm = false;  // its plain write values are bound as they are, without a cast
    mutable std::optional<platform::Result<comparison>> compare;  // decided at its first use
  };
  // The comparison forms of the column, decided at the first call.
  const platform::Result<comparison>& comparisonOf(const columnState& column) const;

 private:
  platform::Result<std::string> writeExpression(std::string_view column, const fieldType& field,
                                                writeValue&& write);
  platform::Result<std::string> nativeImage(std::string_view column, const fieldType& field,
                                            std::string image, bool sparse);

  columnState makeState(std::string_view column) const;

  const PlanConfig& config_;
  const bool preview_;
  const bool ocean_;
  const fieldMap& fields_;
  const std::map<std::string, platform::Error>& issues_;
  valueSQLSuppliers suppliers_;
  std::vector<platform::sql::Value>* args_ = nullptr;
  std::vector<platform::sql::Value> spare_;  // until startStatement is called
  valueResult scratch_;                      // reused from value to value
  // Statements name the same few columns over and over: every column of the target is decided
  // when the renderer is made, and found by the address of its interned name; any other name
  // (one without a field, say) is decided at its first use and found by its text.
  std::vector<std::unique_ptr<columnState>> byPosition_;
  std::unordered_map<const char*, const columnState*> byAddress_;
  mutable platform::text::StringMap<columnState> others_;
};

}  // namespace vorn::transfer
