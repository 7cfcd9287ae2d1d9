#include "transfer/data_plan.h"

#include <functional>
#include <iterator>
#include <memory>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>

#include "domain/row.h"
#include "platform/text/format.h"
#include "platform/text/unicode.h"
#include "transfer/catalog_references.h"
#include "transfer/compatibility.h"
#include "transfer/data_statements.h"
#include "transfer/ddl.h"
#include "transfer/helpers.h"
#include "transfer/json_members.h"
#include "transfer/kingbase_types.h"
#include "transfer/kingbase_values.h"
#include "transfer/local_fields.h"
#include "transfer/manual_columns.h"
#include "transfer/opengauss_native.h"
#include "transfer/pg_array.h"
#include "transfer/rule_matching.h"

namespace vorn::transfer {

using platform::Errorf;
using platform::Fail;
using platform::Sprintf;
using platform::json::Value;

namespace {

constexpr std::string_view kOcean = domain::EngineOceanBase;

const std::set<std::string>& noColumns() {
  static const std::set<std::string> none;
  return none;
}

// The plain write values as row values; the typed write arguments have no row form.
bool rowValue(const writeValue& w, Value& out) {
  switch (w.index()) {
    case 0: out = Value(); return true;
    case 1: out = Value(std::get<int64_t>(w)); return true;
    case 2: out = Value(std::get<double>(w)); return true;
    case 3: out = Value(std::get<bool>(w)); return true;
    case 4: out = Value(std::get<int32_t>(w)); return true;
    case 5: out = Value(std::get<uint64_t>(w)); return true;
    case 6: out = Value(std::get<std::string>(w)); return true;
    default: return false;
  }
}

bool isKind(const fieldType& f, FieldKind k) { return f.kind == k; }

// One single-quoted SQL literal whose only quotes inside are doubled ones, and no backslash.
bool singleQuotedLiteral(std::string_view s) {
  if (s.size() < 2 || s.front() != '\'' || s.back() != '\'') return false;
  for (size_t i = 1; i + 1 < s.size(); ++i) {
    if (s[i] == '\\') return false;
    if (s[i] == '\'') {
      if (i + 2 >= s.size() || s[i + 1] != '\'') return false;
      ++i;
    }
  }
  return true;
}

std::string unquoteLiteral(std::string_view s) {
  std::string out;
  out.reserve(s.size() - 2);
  for (size_t i = 1; i + 1 < s.size(); ++i) {
    out.push_back(s[i]);
    if (s[i] == '\'') ++i;
  }
  return out;
}

// The conversion of one value, with the compatibility of the two fields decided beforehand.
// Answers the value to keep: `value` itself when it passes unchanged, else `scratch` holding the
// converted value; nullptr when it cannot be converted.
class valueConverter {
 public:
  valueConverter(const PlanConfig& config, const dataPlanSuppliers& suppliers)
      : config_(config), suppliers_(suppliers) {}

  // Whether the user's rule for the column maps its source type onto the target's. It depends
  // only on the column, so callers decide it once per column, never per value.
  bool ruleMapsTo(const fieldType& s, const fieldType& t, std::string_view table,
                  std::string_view column) const {
    if (!config_.Rule || config_.Rule->BuiltIn || suppliers_.matchedRuleMapping == nullptr)
      return false;
    auto mapping =
        suppliers_.matchedRuleMapping(formatTypeParts(s.parts), table, column, *config_.Rule);
    return mapping && *mapping &&
           effectiveParts((*mapping)->TargetType, config_.TargetEngine) == t.parts;
  }

  // `ruled` is ruleMapsTo for the column.
  const Value* convert(const Value& value, const fieldType& s, const fieldType& t,
                       bool compatible, bool ruled, Value& scratch) {
    const bool isText = value.isString();
    const bool null = value.isNull();
    // 1. Collection text with escapes the reader did not mark as such is ambiguous.
    if (isText && isKind(s, FieldKind::OceanCollection) && !s.oceanTextEscapes &&
        value.asString().find('\\') != std::string_view::npos)
      return nullptr;
    // 2. A narrower float must hold the value exactly.
    if (!null && isKind(s, FieldKind::Float) && isKind(t, FieldKind::Float) && t.size < s.size) {
      if (!valueInto(inputValue(value), s, a_) || !valueInto(inputValue(value), t, b_) ||
          a_.write != b_.write)
        return nullptr;
      return &value;
    }
    // 3. A fixed-length target would pad the value or lose its trailing blanks.
    if (isText && isKind(s, FieldKind::Text) && isKind(t, FieldKind::Text) && t.fixed &&
        !s.fixed && !value.asString().empty() && value.asString().back() == ' ')
      return nullptr;
    // 4.
    if (!null && isKind(s, FieldKind::Bit) && isKind(t, FieldKind::Bit)) {
      if (!valueInto(inputValue(value), s, a_)) return nullptr;
      scratch = Value(a_.key);
      return &scratch;
    }
    // 5.
    if (isText && s.engine == domain::EngineKingbaseES && s.parts.name == "SYS.TIMESTAMP" &&
        isKind(s, FieldKind::TimestampZone) && isKind(t, FieldKind::TimestampZone))
      return fromResult(timeValue(value.asString(), s), scratch);
    // 6.
    if (isText && isKind(s, FieldKind::NativeText) && s.parts.name == t.parts.name &&
        (s.parts.name == "NUMRANGE" || s.parts.name == "TSTZRANGE") && compatible)
      return fromResult(portableRangeValue(value.asString(), s), scratch);
    // 7.
    if (isText && isKind(s, FieldKind::Array) && isKind(t, FieldKind::Array) && compatible) {
      if (suppliers_.pgArrayValueFor == nullptr) return nullptr;
      return fromResult(suppliers_.pgArrayValueFor(value.asString(), s, t), scratch);
    }
    // 8. and 9.
    if (!null && isKind(s, FieldKind::Binary) && isKind(t, FieldKind::Binary)) {
      if (kingbaseBinaryField(s) != kingbaseBinaryField(t)) {
        if (suppliers_.convertKingbaseBinaryWire == nullptr) return nullptr;
        return fromConverted(suppliers_.convertKingbaseBinaryWire(value, s, t), scratch);
      }
      if (openGaussRawField(s) != openGaussRawField(t)) {
        if (suppliers_.convertOpenGaussRawWire == nullptr) return nullptr;
        return fromConverted(suppliers_.convertOpenGaussRawWire(value, s), scratch);
      }
    }
    // 10. and 11.
    if (null || compatible) return &value;
    // 12.
    if (isKind(s, FieldKind::Boolean) && isKind(t, FieldKind::Integer) && t.engine == kOcean &&
        t.parts.name == "TINYINT")
      return booleanAsInteger(value, s, scratch);
    // 13.
    if (isKind(s, FieldKind::Integer) && s.engine == kOcean && s.parts.name == "TINYINT" &&
        isKind(t, FieldKind::Boolean))
      return writeValueOf(value, t, scratch);
    // 14.
    if (isKind(s, FieldKind::UUID) && isKind(t, FieldKind::Text) &&
        config_.TargetEngine == kOcean)
      return valueInto(inputValue(value), s, a_) ? &value : nullptr;
    // 15.
    if (ruled) {
      if (isKind(s, FieldKind::Boolean) && isKind(t, FieldKind::Integer))
        return booleanAsInteger(value, s, scratch);
      if (isKind(s, FieldKind::Integer) && isKind(t, FieldKind::Boolean))
        return writeValueOf(value, s, scratch);
      if ((isKind(s, FieldKind::UUID) || isKind(s, FieldKind::JSON)) &&
          isKind(t, FieldKind::Text))
        return valueInto(inputValue(value), s, a_) ? &value : nullptr;
      return nullptr;
    }
    // 16.
    return nullptr;
  }

 private:
  const Value* fromResult(const valueResult& r, Value& scratch) {
    if (!r.ok || !rowValue(r.write, scratch)) return nullptr;
    return &scratch;
  }
  const Value* fromConverted(convertedValue c, Value& scratch) {
    if (!c.ok) return nullptr;
    scratch = std::move(c.value);
    return &scratch;
  }
  const Value* booleanAsInteger(const Value& value, const fieldType& s, Value& scratch) {
    if (!valueInto(inputValue(value), s, a_)) return nullptr;
    const bool truth = std::holds_alternative<bool>(a_.write) && std::get<bool>(a_.write);
    scratch = Value(int64_t{truth ? 1 : 0});
    return &scratch;
  }
  const Value* writeValueOf(const Value& value, const fieldType& f, Value& scratch) {
    if (!valueInto(inputValue(value), f, a_) || !rowValue(a_.write, scratch)) return nullptr;
    return &scratch;
  }

  const PlanConfig& config_;
  const dataPlanSuppliers& suppliers_;
  valueResult a_;
  valueResult b_;
};

// What prepareRow needs of one column, looked up once per table.
struct columnFacts {
  const fieldType* source = nullptr;
  const fieldType* target = nullptr;
  const domain::Column* column = nullptr;  // the target column
  bool preserved = false;
  bool compatible = false;  // compatibleFields(source, target)
  bool ruled = false;       // the user's rule maps the source type onto the target's
  bool exactFloatNeeded = false;
  bool previewPlain = false;  // its preview literals can be planned with the row
};

class rowPreparer {
 public:
  rowPreparer(const PlanTable& plan, const domain::Row& defaults, const fieldMap& sourceFields,
              const fieldMap& targetFields, const PlanConfig& config,
              const std::set<std::string>& preserved, const dataPlanSuppliers& suppliers,
              const valueSQL* preview = nullptr)
      : plan_(plan),
        defaults_(defaults),
        config_(config),
        suppliers_(suppliers),
        converter_(config, suppliers),
        emptyTextIsNull_(openGaussACompatibility(config)),
        planLiterals_(preview != nullptr) {
    static const std::vector<domain::Column> none;
    const auto& targetColumns = plan.Target ? plan.Target->Columns : none;
    targetColumns_ = &targetColumns;
    std::unordered_map<std::string_view, const domain::Column*> byName;
    for (const auto& c : targetColumns) {
      byName.insert_or_assign(c.Name, &c);
      if (c.Generated && !c.PrimaryKey) generated_.insert(c.Name);
    }
    for (const auto& [name, sf] : sourceFields) {
      columnFacts f;
      f.source = &sf;
      f.preserved = preserved.contains(name);
      if (const auto t = targetFields.find(name); t != targetFields.end()) f.target = &t->second;
      if (const auto c = byName.find(name); c != byName.end()) f.column = c->second;
      if (f.target != nullptr) {
        f.compatible = compatibleFields(sf, *f.target);
        f.ruled = converter_.ruleMapsTo(sf, *f.target, plan.Name, name);
      }
      if (sf.kind == FieldKind::OceanCollection && sf.oceanCollection) {
        const auto& values = engineValueSuppliers();
        // Without the collection rules every collection counts as needing exact floats.
        f.exactFloatNeeded = values.needsExactFloat == nullptr ||
                             values.needsExactFloat(*sf.oceanCollection);
      }
      // Rows name their columns with interned views: a row's name is found by its address.
      const std::string_view interned = domain::InternName(name);
      // A boolean target stores the written value's own form, which the preview converts anew.
      if (preview != nullptr && f.target != nullptr && f.target->kind != FieldKind::Boolean)
        f.previewPlain = preview->column(interned).plainForm;
      const auto at = facts_.emplace(name, f).first;
      byAddress_.emplace(interned.data(), internedFacts{interned.size(), &at->second});
    }
  }

  // With unchangedAfter false, a target row that needs no write gets no after row: the caller
  // drops it anyway, and copying every unchanged row would double the work of a quiet compare.
  platform::Result<preparedRow> prepare(const domain::Row& source, const domain::Row* target,
                                        bool unchangedAfter = true) {
    preparedRow out;
    out.write.reserve(source.size());  // trimmed below: plans keep many of these
    literals_.clear();
    // 3. Rows are ordered maps: their columns come in ascending byte order of the names, so the
    // target row is walked alongside rather than searched.
    auto targetAt = target != nullptr ? target->begin() : defaults_.end();
    size_t position = 0;
    for (const auto& [name, v] : source) {
      // Rows of one table hold their columns alike: the facts of a position are mostly the
      // ones of the same position in the row before.
      const columnFacts* known = nullptr;
      if (position < atPosition_.size() && atPosition_[position].name == name.data() &&
          atPosition_[position].size == name.size()) {
        known = atPosition_[position].facts;
      } else {
        if (const auto found = byAddress_.find(name.data());
            found != byAddress_.end() && found->second.size == name.size())
          known = found->second.facts;
        if (known == nullptr) {
          const auto found = facts_.find(name);
          if (found == facts_.end()) return Fail(Sprintf("来源数据包含未声明的字段 %s", name));
          known = &found->second;
        }
        if (position >= atPosition_.size()) atPosition_.resize(position + 1);
        atPosition_[position] = positionFacts{name.data(), name.size(), known};
      }
      ++position;
      const columnFacts& f = *known;
      // 3.1
      if (f.preserved) continue;
      // 3.2
      if (f.target == nullptr || f.column == nullptr)
        return Fail(Sprintf("目标缺少字段 %s，请先同步表结构", name));
      const fieldType& sf = *f.source;
      const fieldType& tf = *f.target;
      const domain::Column& col = *f.column;
      // 3.3
      if (col.Generated) return Fail(Sprintf("目标字段 %s 的值由数据库生成，需要先核对生成逻辑", name));
      // 3.4
      const bool null = v.isNull();
      if (null && !(col.Nullable && !col.PrimaryKey))
        return Fail(Sprintf("目标字段 %s 需要非空值", name));
      // 3.5
      if (isKind(sf, FieldKind::PGProtectedEmpty) || isKind(tf, FieldKind::PGProtectedEmpty)) {
        if (!f.compatible)
          return Fail(Sprintf("字段 %s 的空密态值需保留完全相同的原生类型", name));
        if (!null && !(v.isString() && v.asString() == "空密态值"))
          return Fail(Sprintf(
              "字段 %s 只支持原生空密态值和 SQL NULL，请核对非空值或重新采集来源数据", name));
      }
      // 3.6
      if ((sf.pgType || tf.pgType) && !compatiblePGDependency(sf, tf))
        return Fail(Sprintf("字段 %s 的自定义类型依赖需要核对。枚举须有相同成员及顺序，域须为相同的无约束基础类型",
                            name));
      // 3.7
      if (!null && f.exactFloatNeeded && !sf.oceanExactFloat) {
        if (sf.oceanCollection->name == "SPARSEVECTOR")
          return Fail(Sprintf(
              "字段 %s 的稀疏向量精度无法核验。请确认来源表有主键，再重新采集数据包", name));
        return Fail(
            Sprintf("字段 %s 的浮点集合精度无法核验，请重新从来源数据库采集数据包", name));
      }
      // 3.8
      if (v.isString() && isKind(sf, FieldKind::JSON) && isKind(tf, FieldKind::JSON) &&
          exactPGTextJSON(sf) && !exactPGTextJSON(tf) && duplicateJSONMember(v.asString()))
        return Fail(Sprintf("字段 %s 的原生 JSON 含重名键，目标类型 %s 无法保留这些成员", name,
                            col.Type));
      // 3.9
      if (!null && sf.engine == domain::EngineKingbaseES && sf.parts.name == "SYS.BIT" &&
          sf.parts.dimensions >= 1 &&
          !(v.isString() && v.asString().starts_with("kb-bit-array:")))
        return Fail(Sprintf("字段 %s 的位串数组缺少原生数据，请重新采集来源数据或生成离线数据包",
                            name));
      // 3.10
      if (!null && isKind(sf, FieldKind::PGSparseVector) &&
          !(v.isString() && v.asString().starts_with("og-sparse:")))
        return Fail(Sprintf("字段 %s 的稀疏向量缺少原生二进制数据，请重新采集来源数据", name));
      // 3.11
      if (suppliers_.validatePGCatalogReference != nullptr) {
        if (auto st = suppliers_.validatePGCatalogReference(name, v, sf, tf, config_); !st)
          return Fail(st.error());
      } else if (isKind(sf, FieldKind::PGCatalogReference) ||
                 isKind(tf, FieldKind::PGCatalogReference)) {
        return Fail(referencesUnsupported(name));
      }
      // 3.12
      const Value* c = converter_.convert(v, sf, tf, f.compatible, f.ruled, scratch_);
      if (c == nullptr)
        return Fail(Sprintf("字段 %s 的来源类型 %s 与目标类型 %s 不兼容", name,
                            formatTypeParts(sf.parts), col.Type));
      // 3.13
      if (!valueInto(inputValue(*c), tf, value_))
        return Fail(Sprintf("字段 %s 的值超出目标类型 %s 的允许范围", name, col.Type));
      // 3.14
      if (emptyTextIsNull_ && isKind(tf, FieldKind::Text) && c->isString() &&
          c->asString().empty())
        return Fail(Sprintf("目标兼容模式会将字段 %s 的空字符串写成 NULL", name));
      // 3.15
      const Value* stored = c;
      if (isKind(tf, FieldKind::Boolean)) {
        if (!rowValue(value_.write, boolean_))
          return Fail(Sprintf("字段 %s 的值超出目标类型 %s 的允许范围", name, col.Type));
        stored = &boolean_;
      }
      // 3.16 An update writes only what differs, and never the key.
      if (target != nullptr) {
        if (col.PrimaryKey) continue;
        while (targetAt != target->end() && targetAt->first < name) ++targetAt;
        const auto t = targetAt;
        if (t == target->end() || t->first != name)
          return Fail(Sprintf("无法核验字段 %s 当前在目标表中的值", name));
        // The same input under the same target type has the key just computed.
        if (t->second == *c) continue;
        if (!valueInto(inputValue(t->second), tf, current_))
          return Fail(Sprintf("无法核验字段 %s 当前在目标表中的值", name));
        if (current_.key == value_.key) continue;
      }
      // 3.17 The after row is the base row with the written values (below).
      out.write.emplace_hint(out.write.end(), name, *stored);
      if (planLiterals_) {
        // The preview's literals of the written and the current value, from the forms just
        // decided; an update's current value was converted above.
        std::string& text = literals_.text();
        const std::string& engine = config_.TargetEngine;
        literals_.end(f.previewPlain && appendPreviewWrite(text, value_.write, engine));
        literals_.end(f.previewPlain && target != nullptr &&
                      appendPreviewWrite(text, current_.write, engine));
      }
    }
    out.write.shrink_to_fit();
    // 1. and 2.
    if (target != nullptr && out.write.empty() && !unchangedAfter) return out;
    mergeAfter(target != nullptr ? *target : defaults_, out);
    // 4. An insert must give every NOT NULL column a value, or leave it to a real default.
    if (target == nullptr) {
      for (const auto& c : *targetColumns_) {
        if (c.Generated || (c.Nullable && !c.PrimaryKey)) continue;
        const auto v = out.after.find(c.Name);
        if (v != out.after.end() && !v->second.isNull()) continue;
        if (!c.DefaultValue || c.PrimaryKey ||
            platform::text::EqualFold(platform::text::TrimSpace(*c.DefaultValue), "NULL"))
          return Fail(Sprintf("目标字段 %s 需要非空值", c.Name));
      }
    }
    return out;
  }

  // after := the base row without generated columns, with the written values over it. Both
  // rows are ordered by name, so one merge builds it without searching.
  void mergeAfter(const domain::Row& base, preparedRow& out) const {
    domain::Row& after = out.after;
    after.reserve(base.size());  // the written columns are mostly in the base row already
    auto w = out.write.begin();
    const auto end = out.write.end();
    for (const auto& [name, value] : base) {
      while (w != end && w->first < name) {
        after.emplace_hint(after.end(), w->first, w->second);
        ++w;
      }
      if (w != end && w->first == name) {
        after.emplace_hint(after.end(), name, w->second);
        ++w;
      } else if (generated_.empty() || !generated_.contains(name)) {
        after.emplace_hint(after.end(), name, value);
      }
    }
    for (; w != end; ++w) after.emplace_hint(after.end(), w->first, w->second);
    after.shrink_to_fit();
  }

  // The preview literals of the row last prepared, when asked for.
  const previewLiterals& literals() const { return literals_; }

  static platform::Error referencesUnsupported(std::string_view column) {
    return platform::Error(
        Sprintf("字段 %s 的目录引用当前版本暂不支持同步，需要手工处理", column));
  }

 private:
  const PlanTable& plan_;
  const domain::Row& defaults_;
  const PlanConfig& config_;
  const dataPlanSuppliers& suppliers_;
  const std::vector<domain::Column>* targetColumns_ = nullptr;
  platform::text::StringMap<columnFacts> facts_;
  struct internedFacts {
    size_t size;  // of the name
    const columnFacts* facts;
  };
  std::unordered_map<const char*, internedFacts> byAddress_;  // by the interned name's bytes
  struct positionFacts {
    const char* name = nullptr;  // the interned name's bytes
    size_t size = 0;
    const columnFacts* facts = nullptr;
  };
  std::vector<positionFacts> atPosition_;  // as the last row prepared held its columns
  std::set<std::string, std::less<>> generated_;  // target columns kept out of every after row
  valueConverter converter_;
  bool emptyTextIsNull_;
  // The preview literals of the row being prepared, when asked for; reused from row to row.
  bool planLiterals_;
  previewLiterals literals_;
  Value scratch_;
  Value boolean_;
  valueResult value_;
  valueResult current_;
};

// Source rows are planned in stretches of about this many, side by side when the caller lets
// them; alone, a table is one stretch.
constexpr size_t kStretchRows = 4096;

size_t stretchCount(const PlanConfig& config, size_t rows) {
  if (!config.RunJobs || rows < 2 * kStretchRows) return 1;
  return (rows + kStretchRows - 1) / kStretchRows;
}

// job(0) .. job(n - 1) through the caller's runner, or in turn.
void runJobs(const PlanConfig& config, size_t n, const std::function<void(size_t)>& job) {
  if (n > 1 && config.RunJobs) {
    config.RunJobs(n, job);
    return;
  }
  for (size_t i = 0; i < n; ++i) job(i);
}

// What one stretch of source rows planned, up to its first failing row.
struct insertStretch {
  size_t begin = 0, end = 0;  // of the source rows
  std::optional<platform::Error> failure;
  std::vector<DataChange> changes;
  plannedLiterals literals;
};
struct upsertStretch : insertStretch {
  // Of each row planned, the failing one too unless its key failed: the position of its
  // target row, or kNoRow; and the keys of the rows without one, in row order.
  std::vector<size_t> targets;
  std::vector<std::string> otherKeys;
  std::vector<size_t> rowOfChange;
  int32_t unmatched = 0;
};

// The changes of the stretches in row order; a single stretch hands its own over.
template <class Stretch>
void joinStretches(std::vector<Stretch>& parts, std::vector<DataChange>& changes,
                   plannedLiterals& literals, std::vector<size_t>* rowOfChange = nullptr) {
  if (parts.size() == 1) {
    changes = std::move(parts.front().changes);
    literals = std::move(parts.front().literals);
    if constexpr (std::is_same_v<Stretch, upsertStretch>) {
      if (rowOfChange != nullptr) *rowOfChange = std::move(parts.front().rowOfChange);
    }
    return;
  }
  size_t total = 0;
  for (const auto& part : parts) total += part.changes.size();
  changes.reserve(total);
  if constexpr (std::is_same_v<Stretch, upsertStretch>) {
    if (rowOfChange != nullptr) rowOfChange->reserve(total);
  }
  for (auto& part : parts) {
    std::move(part.changes.begin(), part.changes.end(), std::back_inserter(changes));
    std::vector<DataChange>().swap(part.changes);
    literals.append(std::move(part.literals));
    if constexpr (std::is_same_v<Stretch, upsertStretch>) {
      if (rowOfChange != nullptr)
        rowOfChange->insert(rowOfChange->end(), part.rowOfChange.begin(), part.rowOfChange.end());
    }
  }
}

}  // namespace

namespace {
platform::Result<std::optional<domain::RuleMapping>> matchedMapping(std::string_view sourceType,
                                                                    std::string_view table,
                                                                    std::string_view column,
                                                                    const domain::RuleSet& rules) {
  auto match = matchedRuleMapping(sourceType, table, column, &rules);
  if (!match) return std::unexpected(std::move(match.error()));
  if (match->mapping == nullptr) return std::nullopt;
  return *match->mapping;
}
}  // namespace

const dataPlanSuppliers& engineDataPlanSuppliers() {
  // Each topic sets its entry here when it becomes part of the engine.
  static const dataPlanSuppliers suppliers{
      .structure = &engineStructureSuppliers(),
      .localPreservationCandidates = localPreservationCandidates,
      .preservedLocalFieldsForExecution = preservedLocalFieldsForExecution,
      .manualDataSourceIssueExcept = manualDataSourceIssueExcept,
      .pgCatalogReferenceModesMatch = pgCatalogReferenceModesMatch,
      .validatePGCatalogReference = validatePGCatalogReference,
      .pgArrayValueFor = pgArrayValueFor,
      .convertKingbaseBinaryWire = convertKingbaseBinaryWire,
      .convertOpenGaussRawWire = convertOpenGaussRawWire,
      .matchedRuleMapping = matchedMapping,
      .buildDataStatements = &buildDataStatements,
  };
  return suppliers;
}

// ---- projectedDefaults ----

domain::Row projectedDefaults(const std::vector<domain::Column>& columns, const fieldMap& fields,
                              std::string_view engine) {
  domain::Row defaults;
  static const fieldType none;
  for (const auto& column : columns) {
    if (column.Generated) continue;
    // 1.
    const defaultSQL d = safeDefault(column.DefaultValue, column, engine);
    if (!d.accepted) continue;
    const std::string& expr = d.sql;
    // 2.
    if (expr == "NULL" || (!column.DefaultValue && column.Nullable)) {
      defaults.insert_or_assign(column.Name, Value());
      continue;
    }
    // 3.
    if (expr.empty()) continue;
    // 4.
    std::string v = singleQuotedLiteral(expr) ? unquoteLiteral(expr) : expr;
    // 5. Functions, sequences and the clock give a value only the database knows.
    if (expr.find('(') != std::string::npos || expr.starts_with("CURRENT_")) continue;
    // 6.
    const auto field = fields.find(column.Name);
    if (valueFor(inputValue(v), field == fields.end() ? none : field->second).ok)
      defaults.insert_or_assign(column.Name, Value(v));
  }
  return defaults;
}

// ---- prepareRow and convertDataValue ----

platform::Result<preparedRow> prepareRow(const PlanTable& plan, const domain::Row& source,
                                         const domain::Row* target, const domain::Row& defaults,
                                         const fieldMap& sourceFields, const fieldMap& targetFields,
                                         const PlanConfig& config,
                                         const std::set<std::string>& preserved,
                                         const dataPlanSuppliers& suppliers) {
  rowPreparer preparer(plan, defaults, sourceFields, targetFields, config, preserved, suppliers);
  return preparer.prepare(source, target);
}

platform::Result<preparedRow> prepareRow(const PlanTable& plan, const domain::Row& source,
                                         const domain::Row* target, const domain::Row& defaults,
                                         const fieldMap& sourceFields, const fieldMap& targetFields,
                                         const PlanConfig& config,
                                         const std::set<std::string>& preserved) {
  return prepareRow(plan, source, target, defaults, sourceFields, targetFields, config, preserved,
                    engineDataPlanSuppliers());
}

convertedValue convertDataValue(const Value& value, const fieldType& source,
                                const fieldType& target, std::string_view table,
                                std::string_view column, const PlanConfig& config,
                                const dataPlanSuppliers& suppliers) {
  valueConverter converter(config, suppliers);
  Value scratch;
  const Value* c = converter.convert(value, source, target, compatibleFields(source, target),
                                     converter.ruleMapsTo(source, target, table, column), scratch);
  if (c == nullptr) return {};
  return convertedValue{.value = *c, .ok = true};
}

convertedValue convertDataValue(const Value& value, const fieldType& source,
                                const fieldType& target, std::string_view table,
                                std::string_view column, const PlanConfig& config) {
  return convertDataValue(value, source, target, table, column, config,
                          engineDataPlanSuppliers());
}

// ---- planData ----

platform::Status planData(PlanTable& plan, std::string_view sourceEngine,
                          std::string_view sourceMode, const PlanConfig& config) {
  return planData(plan, sourceEngine, sourceMode, config, engineDataPlanSuppliers());
}

platform::Status planData(PlanTable& plan, std::string_view sourceEngine,
                          std::string_view sourceMode, const PlanConfig& config,
                          const dataPlanSuppliers& suppliers) {
  // 1.
  std::string mode;
  if (config.WriteModes) {
    if (const auto found = config.WriteModes->find(plan.Name); found != config.WriteModes->end())
      mode = found->second;
  }
  if (mode.empty()) mode = "upsert";
  plan.WriteMode = mode;
  const bool truncate = mode == "truncate-insert";
  if (mode != "upsert" && mode != "insert" && !truncate) return Fail("写入方式无效");

  // 2.
  if (!plan.Target || plan.Target->Kind != "table") {
    plan.RequiredStructure = true;
    return Fail("目标表尚不存在或同名对象不是表，请先同步表结构");
  }
  const domain::DbTable& target = *plan.Target;

  // 3.
  if (auto st = protectedColumnsCheck(plan, config, *suppliers.structure); !st) return st;
  if (auto st = sparseVectorCheck(plan, config, *suppliers.structure); !st) return st;

  // 4.
  plan.PreservableFields = suppliers.localPreservationCandidates != nullptr
                               ? suppliers.localPreservationCandidates(plan, config)
                               : std::vector<std::string>{};
  if (const auto asked = config.PreserveLocalFields.find(plan.Name);
      asked != config.PreserveLocalFields.end() && asked->second) {
    if (plan.PreservableFields.empty())
      return Fail(
          "保留目标本地字段需要同库且已验证的同名原生字段、匹配的主键和按主键更新");
    plan.PreservedFields = plan.PreservableFields;
  }
  std::set<std::string> preserved;
  if (suppliers.preservedLocalFieldsForExecution != nullptr) {
    auto kept = suppliers.preservedLocalFieldsForExecution(plan, config);
    if (!kept) return Fail(kept.error());
    preserved = std::move(*kept);
  }

  // 5. Every data write runs in one transaction: on OceanBase the table is emptied by a DELETE
  // inside it rather than by a TRUNCATE, which would commit on its own.
  plan.NonTransactional = false;

  // 6. Emptying a table that foreign keys tie to others is for the user to scope.
  if (truncate) {
    bool referenced = false;
    if (config.ReferencedTargetTables) {
      const auto found = config.ReferencedTargetTables->find(plan.Name);
      referenced = found != config.ReferencedTargetTables->end() && found->second;
    }
    if (!target.ForeignKeys.empty() || referenced)
      return Fail("目标表涉及外键，需要先核对清空范围和依赖关系");
  }

  // 7.
  const fieldMap targetFields = dataColumns(target.Columns, config.TargetEngine, config.TargetMode);
  const fieldMap sourceFields = dataColumns(plan.Source.Columns, sourceEngine, sourceMode);

  // 8.
  if (suppliers.structure->pgManualColumnIssue != nullptr) {
    for (const auto& column : target.Columns) {
      if (preserved.contains(column.Name) ||
          !(truncate || sourceFields.contains(column.Name)))
        continue;
      if (auto st = suppliers.structure->pgManualColumnIssue(column, config.TargetEngine, "目标");
          !st) {
        if (truncate) return Fail(Errorf("%w，不能清空目标表", st.error()));
        return st;
      }
    }
  }
  for (const auto& column : target.Columns) {
    const auto field = targetFields.find(column.Name);
    if (field != targetFields.end() && field->second.pgType &&
        field->second.kind == FieldKind::Unsupported)
      return Fail(Sprintf("目标字段 %s 的自定义类型约束或组合定义仍需核对", column.Name));
  }

  // 9.
  if (suppliers.manualDataSourceIssueExcept != nullptr) {
    if (auto st = suppliers.manualDataSourceIssueExcept(plan.Source.Columns, sourceEngine,
                                                        preserved);
        !st)
      return st;
  }

  // 10.
  static const std::vector<domain::Row> noRows;
  if (!truncate && !target.Rows) return Fail("尚未读取目标数据，请重新比对");
  if (!plan.Source.Rows) return Fail("尚未读取完整来源数据，请重新比对");
  const std::vector<domain::Row>& targetRows = target.Rows ? *target.Rows : noRows;
  const std::vector<domain::Row>& sourceRows = *plan.Source.Rows;

  // 11.
  for (const auto& [name, field] : sourceFields) {
    if (field.kind != FieldKind::PGCatalogReference) continue;
    if (suppliers.pgCatalogReferenceModesMatch == nullptr)
      return Fail(rowPreparer::referencesUnsupported(name));
    if (!suppliers.pgCatalogReferenceModesMatch(sourceMode, config.TargetMode))
      return Fail(Sprintf("字段 %s 的目录引用需要相同且已知的数据库兼容模式", name));
  }

  // 12.
  const std::vector<std::string> keys = primaryColumnNames(target);
  const domain::Row defaults = projectedDefaults(target.Columns, targetFields, config.TargetEngine);
  auto constraints = constraintsFor(target, targetFields);
  if (!constraints) return Fail(constraints.error());

  // The engine's own preview takes the literals of the values as each row is planned, so that
  // no value is converted twice; kept changes are re-checked there, so none are planned for them.
  decltype(suppliers.buildDataStatements) engineStatements = &buildDataStatements;
  const bool planLiterals = suppliers.buildDataStatements == engineStatements && preserved.empty();
  static const std::map<std::string, platform::Error> noIssues;
  std::optional<valueSQL> preview;
  if (planLiterals) preview.emplace(config, true, targetFields, noIssues);
  const valueSQL* literalForms = preview ? &*preview : nullptr;
  plannedLiterals literals;

  std::vector<DataChange> changes;
  int32_t unmatched = 0;
  // Each stretch of source rows is planned by a preparer of its own, made here: making one
  // reads the shared preview renderer, which planning rows only looks at.
  const size_t stretches = stretchCount(config, sourceRows.size());
  auto preparers = [&](const std::set<std::string>& kept) {
    std::vector<std::unique_ptr<rowPreparer>> made;
    made.reserve(stretches);
    for (size_t s = 0; s < stretches; ++s)
      made.push_back(std::make_unique<rowPreparer>(plan, defaults, sourceFields, targetFields,
                                                   config, kept, suppliers, literalForms));
    return made;
  };
  if (mode != "upsert") {
    // 13.
    auto preparer = preparers(noColumns());
    std::vector<insertStretch> parts(stretches);
    runJobs(config, stretches, [&](size_t s) {
      insertStretch& part = parts[s];
      part.begin = sourceRows.size() * s / stretches;
      part.end = sourceRows.size() * (s + 1) / stretches;
      part.changes.reserve(part.end - part.begin);
      for (size_t i = part.begin; i < part.end; ++i) {
        auto prepared = preparer[s]->prepare(sourceRows[i], nullptr);
        if (!prepared) {
          part.failure = std::move(prepared.error());
          return;
        }
        if (planLiterals) part.literals.add(preparer[s]->literals());
        part.changes.push_back(DataChange{.Key = "#" + std::to_string(i + 1),
                                          .Status = "insert",
                                          .Before = {},
                                          .After = std::move(prepared->after),
                                          .Write = std::move(prepared->write)});
      }
    });
    for (auto& part : parts) {
      if (part.failure) return Fail(std::move(*part.failure));
    }
    joinStretches(parts, changes, literals);
    if (auto st = validateInserts(changes, targetRows, *constraints, targetFields, !truncate); !st)
      return st;
  } else {
    // 14.1 Rows are matched by key, so both sides must agree on what the key is.
    const std::vector<std::string> sourceKeys = primaryColumnNames(plan.Source);
    bool keysMatch = !keys.empty() && keys.size() == sourceKeys.size();
    for (size_t i = 0; keysMatch && i < keys.size(); ++i) {
      const std::string& c = keys[i];
      const auto sf = sourceFields.find(c);
      const auto tf = targetFields.find(c);
      keysMatch = std::find(sourceKeys.begin(), sourceKeys.end(), c) != sourceKeys.end() &&
                  sf != sourceFields.end() && tf != targetFields.end() &&
                  compatibleFields(sf->second, tf->second);
    }
    if (!keysMatch) return Fail("来源与目标的主键定义不兼容");
    // 14.2
    auto index = lookupRows(targetRows, keys, targetFields, &config.RunJobs);
    if (!index) return Fail(Errorf("目标数据%s", index.error().message()));
    // 14.3 Source values are keyed under the target's key types. Each stretch plans its rows
    // up to its first failing one; the keys seen twice are told below, in row order, so the
    // error is the one a walk over the rows in turn meets first.
    constexpr std::string_view kBadKey = "来源数据存在空主键、重复主键或主键值不适合目标字段";
    auto preparer = preparers(preserved);
    std::vector<upsertStretch> parts(stretches);
    runJobs(config, stretches, [&](size_t s) {
      upsertStretch& part = parts[s];
      part.begin = sourceRows.size() * s / stretches;
      part.end = sourceRows.size() * (s + 1) / stretches;
      compoundKeyer keyer(keys, targetFields);
      part.targets.reserve(part.end - part.begin);
      part.changes.reserve(part.end - part.begin);
      part.rowOfChange.reserve(part.end - part.begin);
      for (size_t i = part.begin; i < part.end; ++i) {
        const domain::Row& row = sourceRows[i];
        const compoundKeyResult& k = keyer(row);
        if (!k.ok || k.hasNull) {
          part.failure = platform::Error(std::string(kBadKey));
          return;
        }
        const domain::Row* match = index->find(k.key);
        part.targets.push_back(match != nullptr ? index->positionOf(match) : kNoRow);
        if (match == nullptr) part.otherKeys.push_back(k.key);
        if (match == nullptr && !preserved.empty()) {
          ++part.unmatched;
          continue;
        }
        auto prepared = preparer[s]->prepare(row, match, false);
        if (!prepared) {
          part.failure = std::move(prepared.error());
          return;
        }
        if (match != nullptr && prepared->write.empty()) continue;
        if (planLiterals) part.literals.add(preparer[s]->literals());
        part.rowOfChange.push_back(part.targets.back());
        part.changes.push_back(DataChange{.Key = k.key,
                                          .Status = match != nullptr ? "update" : "insert",
                                          .Before = match != nullptr ? *match : domain::Row{},
                                          .After = std::move(prepared->after),
                                          .Write = std::move(prepared->write)});
      }
    });
    // A key seen before: for keys of target rows a mark by the row's position, for the others
    // a set of their texts. A row whose own key failed has no entry; one that failed later
    // has, and a repeated key is the first thing wrong with it.
    {
      std::vector<bool> matched(index->size(), false);
      platform::text::StringSet seen;
      for (auto& part : parts) {
        size_t other = 0;
        for (const size_t at : part.targets) {
          bool repeated = false;
          if (at != kNoRow) {
            repeated = matched[at];
            matched[at] = true;
          } else {
            repeated = !seen.insert(std::move(part.otherKeys[other++])).second;
          }
          if (repeated) return Fail(std::string(kBadKey));
        }
        if (part.failure) return Fail(std::move(*part.failure));
        unmatched += part.unmatched;
      }
    }
    std::vector<size_t> rowOfChange;  // the target row each change updates, for the ordering
    joinStretches(parts, changes, literals, &rowOfChange);
    // 14.4
    std::vector<size_t> order;
    auto ordered = validateAndOrderUpsert(std::move(changes), *index, *constraints, targetFields,
                                          &order, &rowOfChange, &config.RunJobs);
    if (!ordered) return Fail(ordered.error());
    changes = std::move(*ordered);
    if (!order.empty() && literals.size() == order.size()) literals.reorder(order);
  }

  // 15.
  plan.Data = std::move(changes);
  plan.UnmatchedSourceRows = unmatched;

  // 16. A table never keeps changes without their preview.
  if (suppliers.buildDataStatements == nullptr) {
    plan.Data.emplace();
    return Fail("数据同步语句当前版本暂不支持");
  }
  auto statements =
      planLiterals ? buildDataStatements(plan, config, engineDataStatementSuppliers(), literals)
                   : suppliers.buildDataStatements(plan, config, true);
  if (!statements) {
    plan.Data.emplace();
    return Fail(statements.error());
  }
  if (!plan.DataSQL) plan.DataSQL.emplace();
  plan.DataSQL->reserve(plan.DataSQL->size() + statements->size());
  for (auto& statement : *statements) {
    statement.SQL.push_back(';');
    plan.DataSQL->push_back(std::move(statement.SQL));
  }
  return {};
}

}  // namespace vorn::transfer
