/*
 * Turns planned row values into the SQL text and bind arguments of a statement, or into readable
 * literals for a preview, and gives the forms in which a column and a value are compared. A value
 * passes from the column's cached state through valueInto to a write value, which is then bound
 * bare or wrapped in casts by writeExpression. startStatement comes before the first bind of a
 * statement, because placeholder numbers are read off the size of the current argument list.
 * Rendered literals of many changes are packed into shared memory blocks, and a block is freed
 * once the last change in it is released.
 */
#include "transfer/value_sql.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <type_traits>
#include <variant>

#include "domain/records.h"
#include "domain/row.h"
#include "platform/text/encoding.h"
#include "platform/text/float.h"
#include "platform/text/format.h"
#include "transfer/builtin_mapping.h"
#include "transfer/helpers.h"

namespace vorn::transfer {

namespace sql = platform::sql;
using platform::Errorf;
using platform::Fail;
using platform::Result;
using platform::Status;

namespace {

// Closes a "(CAST(" opened by a prefix, so x becomes (CAST(x AS text) COLLATE "C"). The C
// collation compares bytes, so no locale rule can make two different texts equal.
constexpr std::string_view kTextC = " AS text) COLLATE \"C\")";

bool kingbase(const fieldType& f) { return f.engine == domain::EngineKingbaseES; }
bool opengauss(const fieldType& f) { return f.engine == domain::EngineOpenGauss; }

// SYS.BIT arrays on KingbaseES.
bool kingbaseCompatibilityBitArray(const fieldType& f) {
  // A scalar SYS.BIT has zero dimensions and does not match; the byte-image comparison is for
  // arrays.
  return kingbase(f) && f.parts.name == "SYS.BIT" && f.parts.dimensions > 0;
}

bool kingbaseCollectionArray(std::string_view name) {
  return name == "PG_CATALOG.VARRAY" || name == "PG_CATALOG.NESTEDTABLE" ||
         name == "PG_CATALOG.ASSOCIATIVE_ARRAY";
}

// Catalog types whose array elements the server gives as NULL, so their text is what compares.
bool pgNullElementCatalogArray(const fieldType& f) {
  const std::string& n = f.parts.name;
  if (n == "BYTEAWITHOUTORDERCOL" || n == "BYTEAWITHOUTORDERWITHEQUALCOL")
    return kingbase(f) || opengauss(f);
  if (kingbaseCollectionArray(n)) return kingbase(f);
  // The name carries its double quotes as part of the text, so an unquoted TDIGESTDATA does not
  // match.
  if (n == "\"TDIGESTDATA\"") return opengauss(f);
  return false;
}

bool ocean(const fieldType& f) { return f.engine == domain::EngineOceanBase; }

// PostgreSQL-family types whose "=" cannot guard an update, each compared by its printed text
// (on both sides, the value side read as the column's type first; arrays of them too):
//
//   type             plain "="                               comparison form
//   POINT, POLYGON   none ("operator does not exist")        text of both sides
//   XML              none                                    text of both sides
//   BOX, CIRCLE      compares areas                          text of both sides
//   PATH             compares point counts                   text of both sides
//   LSEG, LINE       equal within 1e-10                      text of both sides
//   INTERVAL (and    '1 mon' = '30 days', '1 day' = '24      text of both sides
//   its field forms) hours'
//
// Printed text tells every stored value apart: the server prints these types exactly (floats
// with the shortest text that reads back the same), and both sides print in the same session.
bool textFormType(std::string_view name) {
  return name == "POINT" || name == "POLYGON" || name == "XML" || name == "BOX" ||
         name == "CIRCLE" || name == "PATH" || name == "LSEG" || name == "LINE" ||
         pgIntervalName(name);
}

// The protected byte types as SQL: a fixed spelling, never the catalog's text.
std::string_view protectedTypeSQL(std::string_view name) {
  if (name == "PG_CATALOG.BYTEAWITHOUTORDERCOL") return "pg_catalog.byteawithoutordercol";
  if (name == "PG_CATALOG.BYTEAWITHOUTORDERWITHEQUALCOL")
    return "pg_catalog.byteawithoutorderwithequalcol";
  // An empty answer means "not a protected type"; writeExpression turns it into a refusal of the
  // column.
  return {};
}

bool digitsOnly(std::string_view s, bool allowComma) {
  // An empty text is refused here, so callers for whom an absent modifier is fine test for empty
  // first, as the dense vector step does.
  if (s.empty()) return false;
  for (char ch : s)
    if (!(ch >= '0' && ch <= '9') && !(allowComma && ch == ',')) return false;
  return true;
}

// An empty text passes, which lets an empty bit string be written as B''.
bool bitDigits(std::string_view s) {
  for (char ch : s)
    if (ch != '0' && ch != '1') return false;
  return true;
}

std::string timeLiteral(const sql::Time& t) {
  std::string s = fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", t.Year, t.Month, t.Day,
                              t.Hour, t.Minute, t.Second);
  if (t.Nanosecond != 0) {
    // Padding to nine digits comes before trimming, so that leading zeros keep their place: 5000
    // ns becomes "000005000" and then ".000005", while 120000000 ns becomes ".12".
    std::string frac = fmt::format("{:09}", t.Nanosecond);
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    s += '.';
    s += frac;
  }
  if (t.HasZone) {
    // The sign is taken off first, because dividing a negative offset would put a minus into each
    // part. An offset of -12600 gives 12600, then 3 hours and 210 % 60 = 30 minutes, written
    // "-03:30". Seconds are written only when they are not zero.
    const int32_t off = t.Offset < 0 ? -t.Offset : t.Offset;
    s += fmt::format("{}{:02}:{:02}", t.Offset < 0 ? '-' : '+', off / 3600, off / 60 % 60);
    if (off % 60 != 0) s += fmt::format(":{:02}", off % 60);
  }
  return s;
}

std::string bytesLiteral(std::string_view bytes, std::string_view engine) {
  // Hex digits hold no quote or backslash, so the text needs no escaping in either form. The bytes
  // 1 and 16 become X'0110' on OceanBase and decode('0110', 'hex') elsewhere.
  const std::string hex = platform::text::HexEncode(bytes);
  if (engine == domain::EngineOceanBase) return "X'" + hex + "'";
  return "decode('" + hex + "', 'hex')";
}

// A plain write value as a bind argument.
sql::Value plainArgument(writeValue&& w) {
  // Must handle the same alternatives that plainWrite accepts. One accepted there but not handled
  // here would still compile and be bound as an empty value instead of being refused.
  return std::visit(
      [](auto&& x) -> sql::Value {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          return sql::Value();
        } else if constexpr (std::is_same_v<T, int64_t> || std::is_same_v<T, int32_t> ||
                             std::is_same_v<T, uint64_t> || std::is_same_v<T, double> ||
                             std::is_same_v<T, bool>) {
          return sql::Value(x);
        } else if constexpr (std::is_same_v<T, std::string>) {
          return sql::Value(std::move(x));
        } else if constexpr (std::is_same_v<T, byteString>) {
          return sql::Value::FromBytes(std::move(x.data));
        } else {
          // The typed write arguments are rendered before this point (plainWrite).
          return sql::Value();
        }
      },
      std::move(w));
}

// Decides between the two halves of writeExpression: true leads to the rules by column type, false
// to the rules by argument type.
bool plainWrite(const writeValue& w) {
  return std::holds_alternative<std::monostate>(w) || std::holds_alternative<int64_t>(w) ||
         std::holds_alternative<double>(w) || std::holds_alternative<bool>(w) ||
         std::holds_alternative<int32_t>(w) || std::holds_alternative<uint64_t>(w) ||
         std::holds_alternative<std::string>(w) || std::holds_alternative<byteString>(w);
}

}  // namespace

std::string previewValue(const sql::Value& value, std::string_view engine) {
  std::string out;
  appendPreviewValue(out, value, engine);
  return out;
}

void appendPreviewValue(std::string& out, const sql::Value& value, std::string_view engine) {
  // Kinds without a readable literal, such as a driver argument that is not a binaryParameter,
  // print as NULL instead of failing, since this function has no way to report an error.
  switch (value.kind()) {
    case sql::Value::Kind::Null:
      out += "NULL";
      return;
    case sql::Value::Kind::Bool:
      out += value.boolean() ? "TRUE" : "FALSE";
      return;
    case sql::Value::Kind::Bytes:
      out += bytesLiteral(value.bytes(), engine);
      return;
    case sql::Value::Kind::Text:
      appendQuotedLiteral(out, value.text(), engine);
      return;
    case sql::Value::Kind::Int64:
      out += std::to_string(value.int64());
      return;
    case sql::Value::Kind::Uint64:
      out += std::to_string(value.uint64());
      return;
    case sql::Value::Kind::Float:
      // The width matters: a 32-bit 0.1 prints as 0.1 here, but formatted as a 64-bit number it
      // would show the digits of its rounding error.
      out += platform::text::FormatFloat(value.float32(), 'g', -1, 32);
      return;
    case sql::Value::Kind::Double:
      out += platform::text::FormatFloat(value.float64(), 'g', -1, 64);
      return;
    case sql::Value::Kind::Time:
      appendQuotedLiteral(out, timeLiteral(value.time()), engine);
      return;
    case sql::Value::Kind::DriverArg:
      // The tag is compared before the static_cast because it is what identifies the concrete
      // type; the cast itself checks nothing.
      if (value.driverArg() && value.driverArg()->Tag() == binaryParameter::tag()) {
        out += bytesLiteral(static_cast<const binaryParameter&>(*value.driverArg()).bytes(),
                            engine);
        return;
      }
      out += "NULL";
      return;
  }
  out += "NULL";
}

// Renders a write value without building a sql::Value first. For a typed argument it returns false
// and leaves the buffer untouched, so the caller can go on appending to it by another route.
bool appendPreviewWrite(std::string& out, const writeValue& write, std::string_view engine) {
  return std::visit(
      [&](const auto& x) -> bool {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          out += "NULL";
        } else if constexpr (std::is_same_v<T, bool>) {
          out += x ? "TRUE" : "FALSE";
        } else if constexpr (std::is_same_v<T, int64_t> || std::is_same_v<T, int32_t> ||
                             std::is_same_v<T, uint64_t>) {
          // The longest 64-bit texts take 20 characters, either 20 digits or a sign and 19, so
          // to_chars cannot run out of room and its error code needs no check.
          char digits[24];
          const auto end = std::to_chars(digits, digits + sizeof digits, x).ptr;
          out.append(digits, end);
        } else if constexpr (std::is_same_v<T, double>) {
          out += platform::text::FormatFloat(x, 'g', -1, 64);
        } else if constexpr (std::is_same_v<T, std::string>) {
          appendQuotedLiteral(out, x, engine);
        } else if constexpr (std::is_same_v<T, byteString>) {
          out += bytesLiteral(x.data, engine);
        } else {
          return false;
        }
        return true;
      },
      write);
}

void plannedLiterals::add(const previewLiterals& row) {
  // A change's ends, then its text; both copied byte-wise, so nothing needs aligning.
  // Entries past 2 GiB cannot be told from absent ones: such a change keeps none.
  const std::size_t count = row.text_.size() < previewLiterals::kAbsent ? row.ends_.size() : 0;
  // For ends {3, 7} and the text "abcdefg" this gives 8 bytes of ends and a need of 15. A change
  // with count 0 needs no bytes, and its text is dropped as well.
  const std::size_t endsSize = count * sizeof(std::uint32_t);
  const std::size_t need = endsSize + (count != 0 ? row.text_.size() : 0);
  // A last block without bytes has already been freed by release, so it cannot take more even if
  // its numbers show room. The subtraction cannot wrap, because used stays within capacity.
  if (blocks_.empty() || !blocks_.back().bytes ||
      blocks_.back().capacity - blocks_.back().used < need) {
    block fresh;
    // A change larger than kBlock gets a block of its own size, so one change is never split over
    // two blocks.
    fresh.capacity = std::max(kBlock, need);
    fresh.bytes = std::make_unique_for_overwrite<char[]>(fresh.capacity);
    blocks_.push_back(std::move(fresh));
  }
  block& b = blocks_.back();
  char* into = b.bytes.get() + b.used;
  // The copies are skipped when empty, since an empty container may hand memcpy a null pointer.
  if (endsSize != 0) std::memcpy(into, row.ends_.data(), endsSize);
  if (need > endsSize) std::memcpy(into + endsSize, row.text_.data(), need - endsSize);
  changes_.push_back(change{.block = static_cast<std::uint32_t>(blocks_.size() - 1),
                            .count = static_cast<std::uint32_t>(count),
                            .offset = b.used,
                            .released = false});
  b.used += need;
  // Counts changes, not bytes, so a change with nothing stored is a user of its block too and
  // release can treat all changes alike. Relaxed order is enough because the increment publishes
  // no data.
  b.users.fetch_add(1, std::memory_order_relaxed);
}

void plannedLiterals::append(plannedLiterals&& more) {
  // The incoming changes number their blocks from zero. With three blocks already here, block 0 of
  // the other object becomes block 3. User counts travel with the blocks, so they need no
  // adjustment.
  const auto first = static_cast<std::uint32_t>(blocks_.size());
  for (auto& b : more.blocks_) blocks_.push_back(std::move(b));
  for (change c : more.changes_) {
    c.block += first;
    changes_.push_back(c);
  }
  more.blocks_.clear();
  more.changes_.clear();
}

// Gives for each new position the old one: {2, 0, 1} puts the old third change first. Only the
// descriptors move, not the bytes. The order must name each change exactly once: a dropped change
// would keep its block alive, and a repeated one would lower the block's user count twice.
void plannedLiterals::reorder(const std::vector<std::size_t>& order) {
  std::vector<change> reordered;
  reordered.reserve(order.size());
  for (const std::size_t p : order) reordered.push_back(changes_[p]);
  changes_ = std::move(reordered);
}

std::size_t plannedLiterals::count(std::size_t c) const {
  return changes_[c].released ? 0 : changes_[c].count;
}

// Gives no value alike for a released change, an index past the end and an absent entry. The view
// points into the block, so it lasts only until the last change of that block is released.
std::optional<std::string_view> plannedLiterals::at(std::size_t c, std::size_t i) const {
  const change& ch = changes_[c];
  if (ch.released || i >= ch.count) return std::nullopt;
  const char* base = blocks_[ch.block].bytes.get() + ch.offset;
  // The ends are read with memcpy because add places them at whatever offset the previous change
  // stopped, which need not be aligned for a 32-bit integer.
  auto end = [&](std::size_t k) {
    std::uint32_t e;
    std::memcpy(&e, base + k * sizeof e, sizeof e);
    return e;
  };
  const std::uint32_t last = end(i);
  if (last & previewLiterals::kAbsent) return std::nullopt;
  // An entry starts where its predecessor ends: with ends {3, 7} and "abcdefg", entry 0 is "abc"
  // and entry 1 is "defg". An absent predecessor still stores an offset under its flag, so the
  // flag is masked off.
  const std::uint32_t first = i == 0 ? 0 : end(i - 1) & ~previewLiterals::kAbsent;
  const char* text = base + ch.count * sizeof(std::uint32_t);
  return std::string_view(text + first, last - first);
}

void plannedLiterals::release(std::size_t c) {
  change& ch = changes_[c];
  // A repeated release does nothing, which keeps the user count from dropping twice. The flag is
  // not atomic, so two threads must not release the same change at once; different changes of one
  // block may be released concurrently.
  if (ch.released) return;
  ch.released = true;
  block& b = blocks_[ch.block];
  // fetch_sub returns the old count, so 1 means this was the last user. The acquire-release order
  // makes the other threads' finished reads of the block happen before its bytes are freed.
  if (b.users.fetch_sub(1, std::memory_order_acq_rel) == 1) b.bytes.reset();
}

const valueSQLSuppliers& engineValueSQLSuppliers() {
  static const valueSQLSuppliers s{.values = &engineValueSuppliers(),
                                   .types = &engineTypeSuppliers(),
                                   .typeSQL = &engineTypeSQLSuppliers()};
  return s;
}

valueSQL::valueSQL(const PlanConfig& config, bool preview,
                   const fieldMap& fields,
                   const std::map<std::string, platform::Error>& columnIssues,
                   const valueSQLSuppliers& suppliers)
    : config_(config),
      preview_(preview),
      ocean_(config.TargetEngine == domain::EngineOceanBase),
      fields_(fields),
      issues_(columnIssues),
      suppliers_(suppliers),
      args_(&spare_) {
  // args_ starts at the spare list, so a bind made before startStatement still has somewhere to
  // go.
  byPosition_.reserve(fields.size());
  byAddress_.reserve(fields.size());
  for (const auto& [name, field] : fields) {
    // Rows name their columns with interned views: the same bytes for the same text.
    const std::string_view interned = domain::InternName(name);
    // Each state is allocated on its own because byAddress_ keeps raw pointers to it, which must
    // survive the growth of byPosition_.
    auto s = std::make_unique<columnState>(makeState(interned));
    s->name = interned;
    byAddress_.emplace(interned.data(), s.get());
    byPosition_.push_back(std::move(s));
  }
}

// Restarts the numbering at $1. The list is kept by address, so it must outlive the binds that
// follow.
void valueSQL::startStatement(std::vector<sql::Value>& args) {
  args.clear();
  args_ = &args;
}

std::string valueSQL::bind(sql::Value value) {
  std::string out;
  appendBind(out, std::move(value));
  return out;
}

void valueSQL::appendBind(std::string& out, sql::Value value) {
  // A preview writes the literal in place and adds no argument, so it does not advance the
  // placeholder numbers.
  if (preview_) {
    appendPreviewValue(out, value, config_.TargetEngine);
    return;
  }
  // The push comes before the number is read, which makes the first argument $1 and not $0. The
  // "?" of OceanBase carries no number, so there the order of binds must match the order of
  // placeholders in the text.
  args_->push_back(std::move(value));
  if (ocean_) {
    out.push_back('?');
    return;
  }
  out.push_back('$');
  out += std::to_string(args_->size());
}

// Works out once what would otherwise be repeated for each cell. The name is left unset: the
// caller must point it at text that lives as long as the state.
valueSQL::columnState valueSQL::makeState(std::string_view column) const {
  columnState s;
  if (auto f = fields_.find(column); f != fields_.end()) s.field = &f->second;
  if (auto i = issues_.find(std::string(column)); i != issues_.end()) s.issue = &i->second;
  s.validName = validIdentifier(column);
  s.quoted = quoteIdentifier(column, config_.TargetEngine);
  if (s.field != nullptr) {
    // None of the typed forms of writeExpression (steps 1 to 5) can apply to the column.
    const fieldType& f = *s.field;
    const typeParts& p = f.parts;
    const bool denseVector = opengauss(f) && p.dimensions == 0 &&
                             suppliers_.types->openGaussDenseVector != nullptr &&
                             suppliers_.types->openGaussDenseVector(p) != nullptr;
    // These conditions mirror steps 1 to 5 of writeExpression. A typed form added there must be
    // excluded here too, or appendValue would bind its values bare and skip the cast.
    s.plainForm = !(opengauss(f) && openGaussLiteralPlaceholder(p.name)) && !denseVector &&
                  f.kind != FieldKind::PGProtectedEmpty &&
                  !(opengauss(f) && openGaussDenseVectorArray(p, *suppliers_.types)) &&
                  f.kind != FieldKind::PGCatalogReference;
  }
  return s;
}

const valueSQL::columnState& valueSQL::column(std::string_view name) const {
  // The address finds an interned name without hashing its text. The length is compared as well,
  // because a view of the first characters of a longer interned name has the same address.
  if (const auto found = byAddress_.find(name.data());
      found != byAddress_.end() && found->second->name.size() == name.size())
    return *found->second;
  auto it = others_.find(name);
  if (it == others_.end()) {
    // Names that are not interned, or not in the field list, are cached by their text. The state's
    // name then views the map's own key, so it does not depend on the caller's buffer. This fills
    // a cache inside a const method, so concurrent calls on one object need outside locking.
    it = others_.emplace(std::string(name), makeState(name)).first;
    it->second.name = it->first;
  }
  return it->second;
}

const fieldType* valueSQL::field(std::string_view column) const {
  return this->column(column).field;
}

const std::string& valueSQL::quotedName(std::string_view column) const {
  return this->column(column).quoted;
}

Result<std::string> valueSQL::value(std::string_view column, const inputValue& value) {
  return this->value(this->column(column), value);
}

Result<std::string> valueSQL::value(const columnState& s, const inputValue& value) {
  std::string out;
  if (auto st = appendValue(s, value, out); !st) return Fail(std::move(st.error()));
  return out;
}

Status valueSQL::appendValue(const columnState& s, const inputValue& value, std::string& out) {
  // The recorded issue is reported before anything else, so a column that also lacks a definition
  // shows the more specific message. Refusals here and in writeExpression come before the first
  // bind, so a failed value leaves both the text and the arguments as they were.
  if (s.issue != nullptr) return Fail(*s.issue);
  const fieldType* f = s.field;
  if (f == nullptr || !s.validName) return Fail(Errorf("字段 %s 未在目标表中定义", s.name));
  // scratch_ is shared by all columns to reuse its buffers. Its content is valid only until the
  // next call, and the moves below may empty it.
  if (!valueInto(value, *f, *suppliers_.values, scratch_))
    return Fail(Errorf("字段 %s 的值不符合目标字段类型", s.name));
  // 6. of writeExpression, written in place.
  if (s.plainForm && preview_ && appendPreviewWrite(out, scratch_.write, config_.TargetEngine))
    return {};
  if (s.plainForm && plainWrite(scratch_.write)) {
    appendBind(out, plainArgument(std::move(scratch_.write)));
    return {};
  }
  // Reached when the column needs a cast or when the write value is a typed argument, which can
  // happen even in a column marked plainForm.
  auto expression = writeExpression(s.name, *f, std::move(scratch_.write));
  if (!expression) return Fail(std::move(expression.error()));
  out += *expression;
  return {};
}

// Inserts a literal that was rendered earlier, with the same column checks as appendValue but
// without looking at the value. The text goes in verbatim, so it must already be finished SQL for
// this column and engine.
Status valueSQL::appendLiteral(const columnState& s, std::string_view literal, std::string& out) {
  if (s.issue != nullptr) return Fail(*s.issue);
  if (s.field == nullptr || !s.validName) return Fail(Errorf("字段 %s 未在目标表中定义", s.name));
  out += literal;
  return {};
}

Result<std::string> valueSQL::nativeImage(std::string_view column, const fieldType& f,
                                          std::string image, bool sparse) {
  // The type is spelled anew from its parts and has to be accepted before it is placed in the
  // statement, where it cannot be a bind argument.
  const typeSQLAnswer t = safeTypeSQL(formatTypeParts(f.parts), config_.TargetEngine,
                                      *suppliers_.types, *suppliers_.typeSQL);
  if (!t.accepted) {
    return Fail(sparse ? Errorf("字段 %s 的 openGauss 稀疏向量类型无效", column)
                       : Errorf("字段 %s 的金仓位串数组类型需要重新采集", column));
  }
  // The empty argument only reserves the number. Other values add no argument in a preview, so the
  // first image is $1 even after several literals.
  if (preview_) {
    // A byte image has no readable literal: the preview keeps a numbered slot for it.
    args_->emplace_back();
    return "CAST($" + std::to_string(args_->size()) + " AS " + t.sql + ") /* " +
           (sparse ? "openGauss 原生二进制参数" : "金仓原生二进制参数") + " */";
  }
  // The sparse image travels as a driver argument of its own type, the bit array image as ordinary
  // bytes; both are then cast to the column's type.
  std::string ph = sparse ? bind(sql::Value(sql::DriverArgPtr(
                                std::make_shared<const binaryParameter>(std::move(image)))))
                          : bind(sql::Value::FromBytes(std::move(image)));
  return "CAST(" + ph + " AS " + t.sql + ")";
}

Result<std::string> valueSQL::writeExpression(std::string_view column, const fieldType& f,
                                              writeValue&& write) {
  // Typed arguments are settled by their own type, plain values further down by the column's type,
  // where the first matching step wins.
  if (!plainWrite(write)) {
    if (auto* a = std::get_if<oceanSpatialArgument>(&write)) {
      // Two separate statements fix the order of the binds. Inside one expression C++ may evaluate
      // the operands in either order, and with "?" placeholders the SRID could then land in the
      // place of the geometry.
      std::string geometry = bind(sql::Value::FromBytes(std::move(a->wkb)));
      std::string srid = bind(sql::Value(static_cast<int64_t>(a->srid)));
      return "ST_GeomFromWKB(" + geometry + ", " + srid + ")";
    }
    if (auto* a = std::get_if<oceanBitmapArgument>(&write)) {
      // An empty bitmap binds nothing; the constructor call needs no argument.
      if (a->text.empty()) return std::string("rb_build_empty()");
      return "rb_from_string(" + bind(sql::Value(std::move(a->text))) + ")";
    }
    if (auto* a = std::get_if<kingbaseBitLiteral>(&write)) {
      // Written inline: only 0 and 1 digits may stand in the text.
      if (!bitDigits(a->digits)) return Fail(Errorf("字段 %s 的值不符合目标字段类型", column));
      return "B'" + a->digits + "'";
    }
    if (auto* a = std::get_if<kingbaseBitArrayArgument>(&write))
      return nativeImage(column, f, std::move(a->image), false);
    if (auto* a = std::get_if<openGaussSparseArgument>(&write))
      return nativeImage(column, f, std::move(a->image), true);
    if (auto* a = std::get_if<kingbaseBlobArgument>(&write))
      return "CAST(" + bind(sql::Value::FromBytes(std::move(a->bytes))) + " AS pg_catalog.bytea)";
    // The code goes through int4 so that it selects the character by number: 65 gives A. Read as
    // text, "65" would give its first character, 6.
    if (auto* a = std::get_if<pgCharArgument>(&write))
      return "CAST(CAST(" + bind(sql::Value(a->code)) +
             " AS pg_catalog.int4) AS pg_catalog.\"char\")";
    if (auto* a = std::get_if<pgCharArrayArgument>(&write))
      return "CAST(CAST(" + bind(sql::Value(std::move(a->text))) +
             " AS pg_catalog.int4[]) AS pg_catalog.\"char\"[])";
    // A typed argument without a branch above is refused, not bound as an empty value.
    return Fail(Errorf("字段 %s 的值不符合目标字段类型", column));
  }

  const typeParts& p = f.parts;
  // 1. The literal placeholder types read their value through their input function.
  if (opengauss(f) && openGaussLiteralPlaceholder(p.name)) {
    // The choice has two outcomes only, so a further name accepted by openGaussLiteralPlaceholder
    // would be read by undefinedin. Step 5 of comparisonFor makes the same split and has to change
    // together with this one.
    const std::string_view fn = p.name == "UNKNOWN" ? "unknownin" : "undefinedin";
    return fmt::format("pg_catalog.{}(CAST({} AS pg_catalog.cstring))", fn,
                       bind(plainArgument(std::move(write))));
  }
  // 2. Scalar dense vectors.
  if (opengauss(f) && p.dimensions == 0 && suppliers_.types->openGaussDenseVector != nullptr &&
      suppliers_.types->openGaussDenseVector(p) != nullptr) {
    // The modifier is spelled from the parts: only a digit list may stand there.
    if (!p.parameters.empty() &&
        (!digitsOnly(p.parameters, true) ||
         (!p.lengthUnit.empty() && p.lengthUnit != "CHAR" && p.lengthUnit != "BYTE")))
      return Fail(Errorf("字段 %s 的 openGauss 向量类型无效", column));
    return "CAST(" + bind(plainArgument(std::move(write))) + " AS pg_catalog.vector" +
           typeParametersSQL(p) + ")";
  }
  // 3. Protected byte types, from a fixed spelling.
  if (f.kind == FieldKind::PGProtectedEmpty) {
    const std::string_view t = protectedTypeSQL(p.name);
    if (t.empty()) return Fail(Errorf("字段 %s 的密态字段类型无效", column));
    return "CAST(" + bind(plainArgument(std::move(write))) + " AS " + std::string(t) + ")";
  }
  // 4. Dense-vector arrays.
  if (opengauss(f) && openGaussDenseVectorArray(p, *suppliers_.types)) {
    const typeSQLAnswer t =
        safeTypeSQL(formatTypeParts(p), f.engine, *suppliers_.types, *suppliers_.typeSQL);
    if (!t.accepted || t.sql.empty())
      return Fail(Errorf("字段 %s 的 openGauss 向量数组类型无效", column));
    return "CAST(" + bind(plainArgument(std::move(write))) + " AS " + t.sql + ")";
  }
  // 5. References travel as their target text, typed: an untyped parameter compared with a
  // reg* column would be read as an oid, which the text is not.
  if (f.kind == FieldKind::PGCatalogReference && suppliers_.typeSQL->pgCatalogReferenceType) {
    const std::string ref = suppliers_.typeSQL->pgCatalogReferenceType(
        p.name, p.parameters, p.suffix, p.lengthUnit, p.dimensions);
    // Without a type spelling the value falls through to step 6 and is bound without a cast.
    if (!ref.empty()) {
      std::string out = "CAST(" + bind(plainArgument(std::move(write))) + " AS pg_catalog." + ref;
      for (int32_t i = 0; i < p.dimensions; ++i) out += "[]";
      out += ')';
      return out;
    }
  }
  // 6.
  return bind(plainArgument(std::move(write)));
}

// Builds the text to put around the column and around the value so that "=" compares what is
// stored. Except within step 1, the steps do not exclude each other: a later match wraps what an
// earlier one produced.
Result<valueSQL::comparison> valueSQL::comparisonFor(std::string_view column,
                                                    const fieldType& f) const {
  const typeParts& p = f.parts;
  const std::string& name = p.name;
  comparison out;
  // Each form wraps both sides whole: the new prefix goes before the old one, the new suffix
  // after the old one.
  auto wrap = [](std::string& prefix, std::string& suffix, std::string_view before,
                 std::string_view after) {
    // Wrapping with "A(" and ")" and then with "B(" and ")" gives the prefix "B(A(" and the suffix
    // "))", so the parentheses close in the right order.
    prefix.insert(0, before);
    suffix += after;
  };
  auto both = [&](std::string_view before, std::string_view after) {
    wrap(out.columnPrefix, out.columnSuffix, before, after);
    wrap(out.valuePrefix, out.valueSuffix, before, after);
  };
  // Column side as text; value side first read as the declaration, then as text.
  auto asTextOf = [&](std::string_view declaration) {
    // For a BOX column c and placeholder $1, the column side becomes (CAST(c AS text) COLLATE "C")
    // and the value side (CAST(CAST($1 AS box) AS text) COLLATE "C").
    wrap(out.columnPrefix, out.columnSuffix, "(CAST(", kTextC);
    wrap(out.valuePrefix, out.valueSuffix, "(CAST(CAST(",
         " AS " + std::string(declaration) + ")" + std::string(kTextC));
  };
  auto declaration = [&](std::string_view decl, std::string_view engine) {
    return safeTypeSQL(decl, engine, *suppliers_.types, *suppliers_.typeSQL);
  };

  // 1. At most one of a, b, c.
  if (kingbaseCompatibilityBitArray(f) ||
      (opengauss(f) && openGaussDenseVectorArray(p, *suppliers_.types)) ||
      (opengauss(f) && f.kind == FieldKind::PGSparseVector && p.dimensions > 0)) {
    // Byte 7 is the low byte of the has-null flag, which says nothing about the value.
    both("pg_catalog.set_byte(pg_catalog.array_send(", "), 7, 0)");
  } else if (f.kind == FieldKind::PGSparseVector) {
    both("pg_catalog.sparsevec_send(", ")");
  } else if (f.kingbaseNative && f.kind != FieldKind::Binary) {
    const typeSQLAnswer t = declaration(formatTypeParts(p), config_.TargetEngine);
    if (!t.accepted || t.sql.empty())
      return Fail(Errorf("字段 %s 的金仓原生目录类型需要重新采集", column));
    asTextOf(t.sql);
  }
  // 2.
  if (opengauss(f) && openGaussAnyType(name)) both("(CAST(", kTextC);
  // 3.
  if (opengauss(f) && name == "SMGR") {
    // The sides differ on purpose: the column has to pass through its output function to become
    // text, while the value already arrives as that text.
    wrap(out.columnPrefix, out.columnSuffix, "(CAST(pg_catalog.smgrout(", ")" + std::string(kTextC));
    wrap(out.valuePrefix, out.valueSuffix, "(CAST(", kTextC);
  }
  // 4.
  if ((opengauss(f) && (name == "HLL" || name == "DB4AI.SNAPSHOT_NAME")) ||
      pgNullElementCatalogArray(f)) {
    // If the type cannot be spelled, the column fails instead of falling back to a plain "=",
    // whose answer could not be relied on for these types.
    const typeSQLAnswer t = declaration(formatTypeParts(p), f.engine);
    if (!t.accepted || t.sql.empty())
      return Fail(Errorf("字段 %s 的原生目录类型需要重新采集", column));
    asTextOf(t.sql);
  }
  // Geometric, XML and interval types of the PostgreSQL family: "=" is missing or looser than
  // the value (see textFormType), so both sides compare as the text the server prints. The
  // value side is read as the column's type first: the planned text may be a normal form of
  // its own (intervals), and the server prints both sides alike.
  if (!ocean(f) && textFormType(name)) {
    const typeSQLAnswer t = declaration(formatTypeParts(p), config_.TargetEngine);
    if (!t.accepted || t.sql.empty())
      return Fail(Errorf("字段 %s 的原生目录类型需要重新采集", column));
    asTextOf(t.sql);
  }
  // 5.
  if (opengauss(f) && openGaussLiteralPlaceholder(name))
    both(name == "UNKNOWN" ? "pg_catalog.unknownsend(" : "pg_catalog.undefinedsend(", ")");
  // 6.
  if (plainJSONTypeName(name) && !ocean_) {
    // The declaration is the bare name plus one pair of brackets per dimension, so JSON with two
    // dimensions is declared JSON[][]. PostgreSQL's json type has no "=" operator, which is why
    // both sides are compared as text.
    std::string decl = name;
    for (int32_t i = 0; i < p.dimensions; ++i) decl += "[]";
    const typeSQLAnswer t = declaration(decl, config_.TargetEngine);
    if (!t.accepted || t.sql.empty())
      return Fail(Errorf("字段 %s 的 JSON 目录类型需要重新采集", column));
    wrap(out.columnPrefix, out.columnSuffix, "CAST(", " AS TEXT)");
    wrap(out.valuePrefix, out.valueSuffix, "CAST(CAST(", " AS " + t.sql + ") AS TEXT)");
  }
  // 7.
  if (f.kind == FieldKind::Spatial) both("HEX(", ")");
  // 8.
  if (f.kind == FieldKind::OceanBitmap) both("BINARY rb_to_string(", ")");
  // A type that matched no step returns four empty strings, which leaves the comparison a plain
  // "=".
  return out;
}

const Result<valueSQL::comparison>& valueSQL::comparisonOf(std::string_view column) const {
  return comparisonOf(this->column(column));
}

const Result<valueSQL::comparison>& valueSQL::comparisonOf(const columnState& s) const {
  // The result is kept with the column's state, failures included, so a column whose type is
  // refused gives the same error again without recomputing it.
  if (!s.compare) {
    // A column without a field is compared by the rules of a default fieldType; its missing
    // definition is reported by appendValue, not here.
    static const fieldType none;
    s.compare = comparisonFor(s.name, s.field != nullptr ? *s.field : none);
  }
  return *s.compare;
}

Status valueSQL::compareForms(std::string_view column, const fieldType& f, std::string& c,
                              std::string& v) const {
  // The field comes from the caller and may differ from the one the column's state holds, so the
  // cached form is not used. On failure c and v stay unchanged.
  auto forms = comparisonFor(column, f);
  if (!forms) return Fail(std::move(forms.error()));
  c = forms->columnPrefix + c + forms->columnSuffix;
  v = forms->valuePrefix + v + forms->valueSuffix;
  return {};
}

}  // namespace vorn::transfer
