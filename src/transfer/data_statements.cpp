#include "transfer/data_statements.h"

#include <memory>
#include <optional>

#include "domain/records.h"
#include "domain/row.h"
#include "platform/text/format.h"
#include "transfer/helpers.h"
#include "transfer/local_fields.h"
#include "transfer/suppliers.h"
#include "transfer/value.h"

namespace vorn::transfer {

using platform::Errorf;
using platform::Fail;
using platform::Result;
using platform::Status;

namespace {

constexpr std::string_view kNotReady = "目标表未就绪或来源没有采集数据";
constexpr std::string_view kPreservationUnsupported = "保留目标本地字段当前版本暂不支持";

// The first source column outside the exceptions whose type only means something in its own
// instance.
Status manualDataSourceIssueExcept(const std::vector<domain::Column>& columns,
                                   std::string_view engine, const std::set<std::string>& except,
                                   const structureSuppliers& suppliers) {
  if (suppliers.pgManualColumnIssue == nullptr) return {};
  for (const auto& column : columns) {
    if (except.contains(column.Name)) continue;
    if (auto st = suppliers.pgManualColumnIssue(column, engine, "来源"); !st) return st;
  }
  return {};
}

Result<std::set<std::string>> preservedFields(const PlanTable& plan, const PlanConfig& config,
                                              const dataStatementSuppliers& suppliers) {
  if (suppliers.preservedLocalFieldsForExecution != nullptr)
    return suppliers.preservedLocalFieldsForExecution(plan, config);
  // Without the topic nothing may be kept; a plan that expects otherwise must not be written
  // as if it did not.
  const auto asked = config.PreserveLocalFields.find(plan.Name);
  if ((asked != config.PreserveLocalFields.end() && asked->second) ||
      !plan.PreservedFields.empty() || plan.UnmatchedSourceRows != 0)
    return Fail(std::string(kPreservationUnsupported));
  return std::set<std::string>{};
}

const domain::Row& emptyRow() {
  static const domain::Row row;
  return row;
}

}  // namespace

const dataStatementSuppliers& engineDataStatementSuppliers() {
  static const dataStatementSuppliers s{.structure = &engineStructureSuppliers(),
                                        .values = engineValueSQLSuppliers(),
                                        .preservedLocalFieldsForExecution = preservedLocalFieldsForExecution,
                                        .validatePreservedChanges = validatePreservedChanges};
  return s;
}

namespace {
Result<std::vector<Statement>> buildStatements(const PlanTable& plan, const PlanConfig& config,
                                               bool preview,
                                               const dataStatementSuppliers& suppliers,
                                               plannedLiterals* literals);
}  // namespace

Result<std::vector<Statement>> buildDataStatements(const PlanTable& plan,
                                                   const PlanConfig& config, bool preview) {
  return buildDataStatements(plan, config, preview, engineDataStatementSuppliers());
}

Result<std::vector<Statement>> buildDataStatements(const PlanTable& plan,
                                                   const PlanConfig& config, bool preview,
                                                   const dataStatementSuppliers& suppliers) {
  return buildStatements(plan, config, preview, suppliers, nullptr);
}

Result<std::vector<Statement>> buildDataStatements(const PlanTable& plan,
                                                   const PlanConfig& config,
                                                   const dataStatementSuppliers& suppliers,
                                                   plannedLiterals& literals) {
  return buildStatements(plan, config, true, suppliers, &literals);
}

namespace {

// Changes are built into statements in stretches of about this many when the caller lets
// them work side by side.
constexpr size_t kStretchChanges = 4096;

// The statements of changes one at a time, each text built in one reused buffer and then copied
// at its exact size, so a long statement neither grows step by step nor keeps spare capacity in
// the plan. One per stretch of changes: it keeps the state of its own renderer.
class changeStatements {
 public:
  changeStatements(const PlanTable& plan, const PlanConfig& config, bool preview,
                   const fieldMap& fields, const std::map<std::string, platform::Error>& issues,
                   const dataStatementSuppliers& suppliers, const std::vector<std::string>& keys,
                   const std::string& qualified, plannedLiterals* literals)
      : plan_(plan),
        suppliers_(suppliers),
        preview_(preview),
        ocean_(config.TargetEngine == domain::EngineOceanBase),
        keys_(keys),
        qualified_(qualified),
        literals_(literals),
        values_(config, preview, fields, issues, suppliers.values) {
    keyColumns_.reserve(keys.size());
    for (const std::string& key : keys)
      keyColumns_.push_back(&values_.column(domain::InternName(key)));
  }

  // The statement of change c into `statement`.
  Status build(const DataChange& change, size_t c, Statement& statement) {
    statement = Statement{.SQL = {}, .Args = {}, .ExpectAffected = 1, .NonTransactional = false};
    c_ = c;
    values_.startStatement(statement.Args);
    // Row keys iterate in ascending byte order: the written columns in the order of the text.
    const domain::Row& write = change.Write ? *change.Write : emptyRow();
    // A preview binds nothing: its values stand in the text.
    if (!preview_)
      statement.Args.reserve(change.Status == "update" ? 2 * write.size() + keys_.size()
                                                       : write.size());
    planned_ = literals_ != nullptr && literals_->count(c) == 2 * write.size();
    std::string& text = buffer_;
    text.clear();
    written_.clear();
    for (const auto& entry : write) written_.push_back(&values_.column(entry.first));

    if (change.Status == "insert") {
      // 9.
      if (write.empty()) {
        text = "INSERT INTO " + qualified_ + (ocean_ ? " () VALUES ()" : " DEFAULT VALUES");
      } else {
        std::string columns, list;
        size_t i = 0;
        for (const auto& [name, value] : write) {
          const columnState& column = *written_[i++];
          if (!columns.empty()) {
            columns += ", ";
            list += ", ";
          }
          if (auto st = appendWritten(column, i - 1, value, list); !st) return Fail(st.error());
          columns += column.quoted;
        }
        text.reserve(qualified_.size() + columns.size() + list.size() + 28);
        text += "INSERT INTO ";
        text += qualified_;
        text += " (";
        text += columns;
        text += ") VALUES (";
        text += list;
        text += ')';
      }
    } else if (change.Status == "update") {
      // 10.
      if (plan_.WriteMode != "upsert" || keys_.empty() || write.empty() || change.Before.empty())
        return Fail("更新计划缺少主键、原值或写入字段");
      text.reserve(qualified_.size() + 32 * write.size() + 16 * keys_.size() + 16);
      text += "UPDATE ";
      text += qualified_;
      text += " SET ";
      size_t i = 0;
      for (const auto& [name, value] : write) {
        const columnState& column = *written_[i];
        if (i > 0) text += ", ";
        text += column.quoted;
        text += " = ";
        if (auto st = appendWritten(column, i++, value, text); !st) return Fail(st.error());
      }
      text += " WHERE ";
      const domain::Row& before = change.Before;
      for (size_t k = 0; k < keys_.size(); ++k) {
        if (k > 0) text += " AND ";
        const auto found = before.find(keyColumns_[k]->name);
        if (auto st = condition(*keyColumns_[k], found == before.end() ? nullptr : &*found, text);
            !st)
          return Fail(st.error());
      }
      // Both rows are in name order: their entries are walked side by side.
      auto at = before.begin();
      i = 0;
      for (const auto& entry : write) {
        text += " AND ";
        while (at != before.end() && at->first < entry.first) ++at;
        const bool has = at != before.end() && at->first == entry.first;
        if (auto st = condition(*written_[i], has ? &*at : nullptr, text, currentLiteral(i)); !st)
          return Fail(st.error());
        ++i;
      }
    } else {
      return Fail("未知数据变更操作");
    }
    // A preview statement gets one byte to spare: the planner ends it with ";", which would
    // otherwise double the text's room.
    statement.SQL.reserve(text.size() + (preview_ ? 1 : 0));
    statement.SQL.assign(text);
    // Its literals are of no further use: the statement's text now holds them.
    if (literals_ != nullptr) literals_->release(c);
    return {};
  }

 private:
  using columnState = valueSQL::columnState;

  // One condition of the optimistic test; `before` is the column's entry in the change's Before,
  // or null when it has none.
  Status condition(const columnState& column, const domain::Row::value_type* before,
                   std::string& where, std::optional<std::string_view> literal = std::nullopt) {
    if (before == nullptr) return Fail(Errorf("缺少字段 %s 的目标原值", column.name));
    const std::string& c = column.quoted;
    if (before->second.isNull()) {
      where += c;
      where += " IS NULL";
      return {};
    }
    const fieldType* field = column.field;
    if (field != nullptr && field->kind == FieldKind::PGProtectedEmpty) {
      // The stored bytes cannot be compared; an empty protected value has size 1.
      if (!valueInto(inputValue(before->second), *field, *suppliers_.values.values, check_))
        return Fail(Errorf("字段 %s 的目标密态原值无法核验", column.name));
      where += "pg_catalog.pg_column_size(" + c + ") = 1";
      return {};
    }
    // The value comes first: its error wins over one of the comparison forms.
    rendered_.clear();
    if (auto st = literal && column.plainForm
                      ? values_.appendLiteral(column, *literal, rendered_)
                      : values_.appendValue(column, inputValue(before->second), rendered_);
        !st)
      return st;
    const auto& forms = values_.comparisonOf(column);
    if (!forms) return Fail(forms.error());
    where += forms->columnPrefix;
    where += c;
    where += forms->columnSuffix;
    where += " = ";
    where += forms->valuePrefix;
    where += rendered_;
    where += forms->valueSuffix;
    return {};
  }

  // Value i of the change: its planned literal when there is one, else rendered here.
  Status appendWritten(const columnState& column, size_t i, const platform::json::Value& value,
                       std::string& out) {
    if (planned_ && column.plainForm) {
      if (auto literal = literals_->at(c_, 2 * i)) return values_.appendLiteral(column, *literal, out);
    }
    return values_.appendValue(column, inputValue(value), out);
  }
  std::optional<std::string_view> currentLiteral(size_t i) const {
    return planned_ ? literals_->at(c_, 2 * i + 1) : std::nullopt;
  }

  const PlanTable& plan_;
  const dataStatementSuppliers& suppliers_;
  const bool preview_;
  const bool ocean_;
  const std::vector<std::string>& keys_;
  const std::string& qualified_;
  plannedLiterals* literals_;
  valueSQL values_;
  std::vector<const columnState*> keyColumns_;
  valueResult check_;
  std::string rendered_;  // one value of a condition, reused
  std::string buffer_;
  std::vector<const columnState*> written_;  // the columns of the change's Write, in order
  bool planned_ = false;
  size_t c_ = 0;
};

Result<std::vector<Statement>> buildStatements(const PlanTable& plan, const PlanConfig& config,
                                               bool preview,
                                               const dataStatementSuppliers& suppliers,
                                               plannedLiterals* literals) {
  // 1.
  if (!plan.Target || plan.Target->Kind != "table" || plan.Target->Name != plan.Name ||
      !plan.Source.IncludeData)
    return Fail(std::string(kNotReady));
  const domain::DbTable& target = *plan.Target;
  const std::string& engine = config.TargetEngine;
  const bool ocean = engine == domain::EngineOceanBase;
  const bool truncate = plan.WriteMode == "truncate-insert";

  // 2.
  if (auto st = protectedColumnsCheck(plan, config, *suppliers.structure); !st)
    return Fail(st.error());
  auto preserved = preservedFields(plan, config, suppliers);
  if (!preserved) return Fail(preserved.error());
  if (auto st = manualDataSourceIssueExcept(plan.Source.Columns, config.SourceEngine, *preserved,
                                            *suppliers.structure);
      !st)
    return Fail(st.error());

  // 3. A column the target cannot take values for fails only when one of its values is written,
  // unless the whole table is to be emptied first.
  std::map<std::string, platform::Error> issues;
  if (suppliers.structure->pgManualColumnIssue != nullptr) {
    for (const auto& column : target.Columns) {
      auto st = suppliers.structure->pgManualColumnIssue(column, engine, "目标");
      if (st) continue;
      if (truncate) return Fail(Errorf("%w，不能清空目标表", st.error()));
      issues.emplace(column.Name, std::move(st.error()));
    }
  }

  // 4.
  const fieldMap fields =
      dataColumns(target.Columns, engine, config.TargetMode, *suppliers.values.types);

  // 5.
  std::vector<DataChange> validated;
  const std::vector<DataChange>* changes = &validated;
  if (!preserved->empty()) {
    if (suppliers.validatePreservedChanges == nullptr)
      return Fail(std::string(kPreservationUnsupported));
    auto checked = suppliers.validatePreservedChanges(plan, fields);
    if (!checked) return Fail(checked.error());
    validated = std::move(*checked);
  } else if (plan.Data) {
    changes = &*plan.Data;
  }
  // Literals planned with the changes stand for the ones they would render.
  if (!preview || !plan.Data || changes != &*plan.Data || literals == nullptr ||
      literals->size() != changes->size())
    literals = nullptr;

  // 6.
  const std::vector<std::string> keys = primaryColumnNames(target);
  const std::string qualified = qualify(plan.Name, config);

  std::vector<Statement> statements;
  statements.reserve(changes->size() + (truncate ? 1 : 0));
  // 7.
  // On the MySQL protocol TRUNCATE commits on its own, so a failing insert after it would leave
  // the table emptied: there the rows go by a DELETE inside the write transaction instead. Its
  // count is the writer's to set, from the rows it re-reads.
  if (truncate) {
    statements.push_back(Statement{
        .SQL = ocean ? "DELETE FROM " + qualified
                     : "TRUNCATE TABLE " + qualified + " CONTINUE IDENTITY RESTRICT",
        .Args = {},
        .ExpectAffected = std::nullopt,
        .NonTransactional = false});
  }

  // 8. The statements of a large plan are built in stretches, side by side when the caller lets
  // them, each with a renderer of its own; the first failing change in order decides the error.
  const size_t n = changes->size();
  const size_t stretches = config.RunJobs && n >= 2 * kStretchChanges
                               ? (n + kStretchChanges - 1) / kStretchChanges
                               : 1;
  std::vector<std::unique_ptr<changeStatements>> builders;
  builders.reserve(stretches);
  for (size_t s = 0; s < stretches; ++s)
    builders.push_back(std::make_unique<changeStatements>(
        plan, config, preview, fields, issues, suppliers, keys, qualified, literals));
  const size_t first = statements.size();
  statements.resize(first + n);
  std::vector<std::optional<platform::Error>> failures(stretches);
  auto buildStretch = [&](size_t s) {
    for (size_t c = n * s / stretches, end = n * (s + 1) / stretches; c < end; ++c) {
      if (auto st = builders[s]->build((*changes)[c], c, statements[first + c]); !st) {
        failures[s] = std::move(st.error());
        return;
      }
    }
  };
  if (stretches > 1) {
    config.RunJobs(stretches, buildStretch);
  } else {
    buildStretch(0);
  }
  for (auto& failure : failures) {
    if (failure) return Fail(std::move(*failure));
  }
  return statements;
}

}  // namespace

}  // namespace vorn::transfer
