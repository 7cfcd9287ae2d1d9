#pragma once
// The records of a synchronization plan, as the workbench server stores and shows them: the
// settings of one plan (PlanConfig), the plan of each table (PlanTable) with its labelled DDL
// actions (StructureAction) and row changes (DataChange), and the two issue records of type
// conversion. A plan document holds one PlanConfig and the list of PlanTable.
//
// JSON form (declared below each record):
// - members in declaration order; keys exactly as declared;
// - OmitEmpty members are left out when empty, false, 0, absent, or an empty list or map;
// - every other member is always written; a list or map that may be absent is a
//   std::optional and is written as null when absent, so a stored plan keeps "absent" (null)
//   apart from "empty" ([] or {}) when it is read and written again.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "domain/records.h"
#include "platform/json/record.h"

namespace vorn::transfer {

// The settings of one plan. The untagged members keep their upper-camel field names as JSON
// keys; the four lower-camel keys are the ones noted. The three source fields are not stored:
// MakePlan fills them on its own copy, and the workbench server refills them when it loads a
// stored plan.
struct PlanConfig {
  std::string Kind{};           // "structure" or "data"
  std::string SourceEngine{};   // not stored
  std::string SourceMode{};     // not stored
  std::string SourceVersion{};  // not stored
  std::string TargetEngine{};   // "OceanBase", "KingbaseES" or "openGauss"
  std::string TargetMode{};     // compatibility mode of the target ("A", "mysql", ...)
  std::string TargetVersion{};  // omitted when empty
  std::string TargetSchema{};   // qualifies every target object (on OceanBase the database)
  std::optional<domain::RuleSet> Rule{};     // rule set chosen for type conversion
  std::optional<domain::RuleSet> BuiltIn{};  // built-in rule set of the direction
  // Per table: "upsert" (also when missing), "insert" or "truncate-insert".
  std::optional<std::map<std::string, std::string>> WriteModes{};
  // Target tables referenced by foreign keys of other target tables.
  std::optional<std::map<std::string, bool>> ReferencedTargetTables{};
  std::map<std::string, std::string> PGReferenceOIDs{};  // "pgReferenceOids", omitted when empty
  std::map<std::string, bool> PreserveLocalFields{};  // "preserveLocalFields", omitted when empty
  std::map<std::string, bool>
      AllowPreservingFields{};  // "allowPreservingFields", omitted when empty
  // Per table: the columns whose structure actions the user selected ("structureColumns",
  // omitted when empty); set when a plan is applied.
  std::map<std::string, std::vector<std::string>> StructureColumns{};
  // Not stored: how the caller lets planning work side by side. It runs job(0) .. job(jobs - 1),
  // each once and in any order or at once, and returns when all have ended. Planning itself
  // opens no thread; without it every job runs in turn on the calling thread. The plan is the
  // same either way.
  std::function<void(std::size_t jobs, const std::function<void(std::size_t)>& job)> RunJobs{};
};

// One labelled DDL statement of a plan.
struct StructureAction {
  std::string Label{};           // what the action does, for the user
  std::string SQL{};             // the statement, ending with ";"
  std::string Column{};          // the column added, changed or dropped; the unit of selection
  std::string SequenceColumn{};  // the column an owned sequence belongs to
  std::string Change{};          // "add", "modify" or "drop"
  bool Optional = false;         // runs only when its column is selected
  std::string Index{};           // the index the action creates
  std::vector<std::string> RequiresColumns{};  // columns other actions must add first
  int32_t CharacterLimit = 0;                  // new length of a shortened column
  bool ByteLimit = false;                      // the new length counts bytes rather than characters

  bool operator==(const StructureAction&) const = default;
};

// One planned row change.
struct DataChange {
  // "#" + the 1-based source row position in the insert modes, else the compound key text.
  std::string Key{};
  std::string Status{};                // "insert" or "update"
  domain::Row Before{};                // the target row before an update; omitted when empty
  std::optional<domain::Row> After{};  // the row expected after the change
  std::optional<domain::Row> Write{};  // the columns and values to write

  bool operator==(const DataChange&) const = default;
};

// A column whose type the conversion refused, listed so that the user can add a rule.
struct TypeConversionIssue {
  std::string Table{};
  std::string Column{};
  std::string SourceType{};  // the source declaration
  std::string TargetEngine{};
  std::string Reason{};  // the conversion's message

  bool operator==(const TypeConversionIssue&) const = default;
};

// A decimal column whose precision or scale the target type cannot hold. The conversion
// returns it as its failure; Error() is its message.
struct DecimalPrecisionIssue {
  std::string Table{};
  std::string Column{};
  std::string SourceType{};
  std::string TargetType{};  // may be empty
  std::string TargetEngine{};
  std::string Reason{};

  bool operator==(const DecimalPrecisionIssue&) const = default;

  // "字段 %s 的目标类型 %s 超出 %s 支持的范围（%s）" with a target type, else
  // "字段 %s（%s）%s" (full-width parentheses).
  std::string Error() const;
};

// The plan of one table.
struct PlanTable {
  std::string Name{};              // equal to the source table's name
  domain::SnapshotTable Source{};  // the source table as captured, rows included
  std::optional<domain::DbTable>
      Target{};               // the target table when the plan was made; omitted when absent
  domain::DbTable Desired{};  // the table the target should have
  std::optional<std::vector<StructureAction>> Structure{};    // ordered DDL actions
  std::optional<std::vector<DataChange>> Data{};              // row changes
  std::optional<std::vector<std::string>> StructureIssues{};  // block the table's structure
  std::map<std::string, std::string> StructureFieldIssues{};  // column -> why it is left alone
  std::vector<DecimalPrecisionIssue> PrecisionIssues{};       // "decimalPrecisionIssues"
  std::vector<TypeConversionIssue> TypeConversionIssues{};
  std::optional<std::vector<std::string>> DataIssues{};  // block the table's data
  bool RequiredStructure = false;  // the data plan needs the table's structure first
  std::optional<std::vector<std::string>> DataSQL{};  // preview statements of the data changes
  std::string WriteMode{};                            // effective write mode; omitted when empty
  bool NonTransactional = false;                 // the data write cannot run in one transaction
  std::vector<std::string> PreservableFields{};  // target-local fields that could be preserved
  std::vector<std::string> PreservedFields{};    // target-local fields that are preserved
  int32_t UnmatchedSourceRows = 0;  // source rows without a target row when fields are kept

  // Records why a column is left alone (a later reason for the same column replaces it).
  void addStructureFieldIssue(const std::string& column, std::string text);
};

}  // namespace vorn::transfer

template <>
struct vorn::platform::json::Record<vorn::transfer::PlanConfig> {
  using T = vorn::transfer::PlanConfig;
  static constexpr std::string_view name = "PlanConfig";
  static constexpr auto fields = std::make_tuple(
      Field("Kind", &T::Kind), Field("TargetEngine", &T::TargetEngine),
      Field("TargetMode", &T::TargetMode), Field("TargetVersion", &T::TargetVersion, OmitEmpty),
      Field("TargetSchema", &T::TargetSchema), Field("Rule", &T::Rule),
      Field("BuiltIn", &T::BuiltIn), Field("WriteModes", &T::WriteModes),
      Field("ReferencedTargetTables", &T::ReferencedTargetTables),
      Field("pgReferenceOids", &T::PGReferenceOIDs, OmitEmpty),
      Field("preserveLocalFields", &T::PreserveLocalFields, OmitEmpty),
      Field("allowPreservingFields", &T::AllowPreservingFields, OmitEmpty),
      Field("structureColumns", &T::StructureColumns, OmitEmpty));
};

template <>
struct vorn::platform::json::Record<vorn::transfer::StructureAction> {
  using T = vorn::transfer::StructureAction;
  static constexpr std::string_view name = "StructureAction";
  static constexpr auto fields = std::make_tuple(
      Field("label", &T::Label), Field("sql", &T::SQL), Field("column", &T::Column, OmitEmpty),
      Field("sequenceColumn", &T::SequenceColumn, OmitEmpty),
      Field("change", &T::Change, OmitEmpty), Field("optional", &T::Optional, OmitEmpty),
      Field("index", &T::Index, OmitEmpty),
      Field("requiresColumns", &T::RequiresColumns, OmitEmpty),
      Field("characterLimit", &T::CharacterLimit, OmitEmpty),
      Field("byteLimit", &T::ByteLimit, OmitEmpty));
};

template <>
struct vorn::platform::json::Record<vorn::transfer::DataChange> {
  using T = vorn::transfer::DataChange;
  static constexpr std::string_view name = "DataChange";
  static constexpr auto fields = std::make_tuple(
      Field("key", &T::Key), Field("status", &T::Status), Field("before", &T::Before, OmitEmpty),
      Field("after", &T::After), Field("write", &T::Write));
};

template <>
struct vorn::platform::json::Record<vorn::transfer::TypeConversionIssue> {
  using T = vorn::transfer::TypeConversionIssue;
  static constexpr std::string_view name = "TypeConversionIssue";
  static constexpr auto fields = std::make_tuple(
      Field("table", &T::Table), Field("column", &T::Column), Field("sourceType", &T::SourceType),
      Field("targetEngine", &T::TargetEngine), Field("reason", &T::Reason));
};

template <>
struct vorn::platform::json::Record<vorn::transfer::DecimalPrecisionIssue> {
  using T = vorn::transfer::DecimalPrecisionIssue;
  static constexpr std::string_view name = "DecimalPrecisionIssue";
  static constexpr auto fields =
      std::make_tuple(Field("table", &T::Table), Field("column", &T::Column),
                      Field("sourceType", &T::SourceType), Field("targetType", &T::TargetType),
                      Field("targetEngine", &T::TargetEngine), Field("reason", &T::Reason));
};

template <>
struct vorn::platform::json::Record<vorn::transfer::PlanTable> {
  using T = vorn::transfer::PlanTable;
  static constexpr std::string_view name = "PlanTable";
  static constexpr auto fields = std::make_tuple(
      Field("name", &T::Name), Field("source", &T::Source), Field("target", &T::Target, OmitEmpty),
      Field("desired", &T::Desired), Field("structure", &T::Structure), Field("data", &T::Data),
      Field("structureIssues", &T::StructureIssues),
      Field("structureFieldIssues", &T::StructureFieldIssues, OmitEmpty),
      Field("decimalPrecisionIssues", &T::PrecisionIssues, OmitEmpty),
      Field("typeConversionIssues", &T::TypeConversionIssues, OmitEmpty),
      Field("dataIssues", &T::DataIssues), Field("requiredStructure", &T::RequiredStructure),
      Field("dataSql", &T::DataSQL), Field("writeMode", &T::WriteMode, OmitEmpty),
      Field("nonTransactional", &T::NonTransactional, OmitEmpty),
      Field("preservableFields", &T::PreservableFields, OmitEmpty),
      Field("preservedFields", &T::PreservedFields, OmitEmpty),
      Field("unmatchedSourceRows", &T::UnmatchedSourceRows, OmitEmpty));
};
