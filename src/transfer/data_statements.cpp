#include "transfer/data_statements.h"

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

  valueSQL values(config, preview, fields, issues, suppliers.values);
  valueResult check;
  using columnState = valueSQL::columnState;
  std::vector<const columnState*> keyColumns;
  keyColumns.reserve(keys.size());
  for (const std::string& key : keys) keyColumns.push_back(&values.column(domain::InternName(key)));

  std::string rendered;  // one value of a condition, reused
  // One condition of the optimistic test; `before` is the column's entry in the change's Before,
  // or null when it has none.
  auto condition = [&](const columnState& column, const domain::Row::value_type* before,
                       std::string& where,
                       std::optional<std::string_view> literal = std::nullopt) -> Status {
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
      if (!valueInto(inputValue(before->second), *field, *suppliers.values.values, check))
        return Fail(Errorf("字段 %s 的目标密态原值无法核验", column.name));
      where += "pg_catalog.pg_column_size(" + c + ") = 1";
      return {};
    }
    // The value comes first: its error wins over one of the comparison forms.
    rendered.clear();
    if (auto st = literal && column.plainForm
                      ? values.appendLiteral(column, *literal, rendered)
                      : values.appendValue(column, inputValue(before->second), rendered);
        !st)
      return st;
    const auto& forms = values.comparisonOf(column);
    if (!forms) return Fail(forms.error());
    where += forms->columnPrefix;
    where += c;
    where += forms->columnSuffix;
    where += " = ";
    where += forms->valuePrefix;
    where += rendered;
    where += forms->valueSuffix;
    return {};
  };

  // 8. Each text is built in one reused buffer and then copied at its exact size, so a long
  // statement neither grows step by step nor keeps spare capacity in the plan.
  std::string buffer;
  std::vector<const columnState*> written;  // the columns of the change's Write, in order
  // Value i of the change: its planned literal when there is one, else rendered here.
  bool planned = false;
  size_t c = 0;
  auto appendWritten = [&](const columnState& column, size_t i,
                           const platform::json::Value& value, std::string& out) -> Status {
    if (planned && column.plainForm) {
      if (auto literal = literals->at(c, 2 * i))
        return values.appendLiteral(column, *literal, out);
    }
    return values.appendValue(column, inputValue(value), out);
  };
  auto currentLiteral = [&](size_t i) -> std::optional<std::string_view> {
    return planned ? literals->at(c, 2 * i + 1) : std::nullopt;
  };
  for (; c < changes->size(); ++c) {
    const DataChange& change = (*changes)[c];
    Statement statement{.SQL = {}, .Args = {}, .ExpectAffected = 1, .NonTransactional = false};
    values.startStatement(statement.Args);
    // Row keys iterate in ascending byte order: the written columns in the order of the text.
    const domain::Row& write = change.Write ? *change.Write : emptyRow();
    // A preview binds nothing: its values stand in the text.
    if (!preview)
      statement.Args.reserve(change.Status == "update" ? 2 * write.size() + keys.size()
                                                       : write.size());
    planned = literals != nullptr && literals->count(c) == 2 * write.size();
    std::string& text = buffer;
    text.clear();
    written.clear();
    for (const auto& entry : write) written.push_back(&values.column(entry.first));

    if (change.Status == "insert") {
      // 9.
      if (write.empty()) {
        text = "INSERT INTO " + qualified + (ocean ? " () VALUES ()" : " DEFAULT VALUES");
      } else {
        std::string columns, list;
        size_t i = 0;
        for (const auto& [name, value] : write) {
          const columnState& column = *written[i++];
          if (!columns.empty()) {
            columns += ", ";
            list += ", ";
          }
          if (auto st = appendWritten(column, i - 1, value, list); !st) return Fail(st.error());
          columns += column.quoted;
        }
        text.reserve(qualified.size() + columns.size() + list.size() + 28);
        text += "INSERT INTO ";
        text += qualified;
        text += " (";
        text += columns;
        text += ") VALUES (";
        text += list;
        text += ')';
      }
    } else if (change.Status == "update") {
      // 10.
      if (plan.WriteMode != "upsert" || keys.empty() || write.empty() || change.Before.empty())
        return Fail("更新计划缺少主键、原值或写入字段");
      text.reserve(qualified.size() + 32 * write.size() + 16 * keys.size() + 16);
      text += "UPDATE ";
      text += qualified;
      text += " SET ";
      size_t i = 0;
      for (const auto& [name, value] : write) {
        const columnState& column = *written[i];
        if (i > 0) text += ", ";
        text += column.quoted;
        text += " = ";
        if (auto st = appendWritten(column, i++, value, text); !st) return Fail(st.error());
      }
      text += " WHERE ";
      const domain::Row& before = change.Before;
      for (size_t k = 0; k < keys.size(); ++k) {
        if (k > 0) text += " AND ";
        const auto found = before.find(keyColumns[k]->name);
        if (auto st = condition(*keyColumns[k], found == before.end() ? nullptr : &*found, text);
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
        if (auto st = condition(*written[i], has ? &*at : nullptr, text, currentLiteral(i)); !st)
          return Fail(st.error());
        ++i;
      }
    } else {
      return Fail("未知数据变更操作");
    }
    // A preview statement gets one byte to spare: the planner ends it with ";", which would
    // otherwise double the text's room.
    statement.SQL.reserve(text.size() + (preview ? 1 : 0));
    statement.SQL.assign(text);
    statements.push_back(std::move(statement));
    // Its literals are of no further use: the statement's text now holds them.
    if (literals != nullptr) literals->release(c);
  }
  return statements;
}

}  // namespace

}  // namespace vorn::transfer
