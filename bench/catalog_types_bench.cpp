// The checks of catalog-reference columns and of kept target-local fields over whole tables of
// 100,000 rows, which run once per compare and once per statement build:
//  - PGCatalogReferences of a table with 2 reference columns (a regclass naming a table of its own
//    in every row, and a regtype[] of two elements), as the workbench lists them for verification;
//  - the row check of those columns through MakePlan (every value checked against the verified
//    references; every row an update of both columns), and validatePGCatalogReference alone;
//  - validatePreservedChanges of 100,000 updates of a keyed table that keeps its tid column,
//    alone and through BuildChanges, as the apply builds the statements.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "domain/catalog_reference.h"
#include "platform/json/value.h"
#include "transfer/catalog_references.h"
#include "transfer/local_fields.h"
#include "transfer/plan.h"
#include "transfer/statements.h"

namespace {

using namespace vorn::transfer;
using vorn::domain::Column;
using vorn::domain::PGCatalogReference;
using vorn::domain::Row;
using vorn::platform::json::Value;

constexpr int kRows = 100000;
constexpr const char* kBaseline = "KingbaseES V008R030C011";

// ---- catalog references ----

struct referenceInputs {
  vorn::domain::Snapshot snapshot;
  vorn::domain::DbTable target;
  // Its PGReferenceOIDs maps a reference's wire text to an object id, so the row check can be run
  // without a server.
  PlanConfig config;
};

// Builds both sides of one table in memory. Ids match row by row, while "c" is a reference against
// null and "p" is {int4, text} against {int8, null}, so each pair of rows differs in both
// reference columns.
referenceInputs makeReferenceInputs() {
  const std::vector<Column> columns = {
      {.Name = "id", .Type = "bigint", .Nullable = false, .PrimaryKey = true},
      {.Name = "c", .Type = "regclass", .Nullable = true},
      {.Name = "p", .Type = "regtype[]", .Nullable = true}};
  // Makes a regtype reference with a filler digest of fixed length, so that the references differ
  // by name alone.
  auto type = [](std::string name) {
    return PGCatalogReference{.Kind = "regtype", .Schema = "pg_catalog", .Name = std::move(name),
                              .Digest = std::string(64, 'b')};
  };
  const vorn::domain::PGCatalogReferenceArray types{.Dimensions = {{{1, 2}}},
                                                    .Elements = {{type("int4"), type("text")}}};
  // The target's array has the same shape as the source's but other elements; nullopt is its null
  // element.
  const vorn::domain::PGCatalogReferenceArray otherTypes{
      .Dimensions = {{{1, 2}}}, .Elements = {{type("int8"), std::nullopt}}};
  referenceInputs in;
  in.config = PlanConfig{.Kind = "data", .TargetEngine = "KingbaseES", .TargetMode = "mysql",
                         .TargetSchema = "app"};
  std::vector<Row> source, target;
  source.reserve(kRows);
  target.reserve(kRows);
  for (int i = 0; i < kRows; ++i) {
    const PGCatalogReference table{.Kind = "regclass", .Schema = "app",
                                   .Name = "t" + std::to_string(i), .Digest = std::string(64, 'a')};
    const std::string wire = table.Wire();
    // The key has to be the very text stored in the row's "c" value. Ids are distinct: row 0 gets
    // 16384 and the last row 116383, which gives the map as many entries as there are rows.
    in.config.PGReferenceOIDs[wire] = std::to_string(16384 + i);
    source.push_back(Row{{"id", Value::Number(std::to_string(i))}, {"c", Value(wire)},
                         {"p", Value(types.Wire())}});
    target.push_back(Row{{"id", Value::Number(std::to_string(i))}, {"c", Value()},
                         {"p", Value(otherTypes.Wire())}});
  }
  // The element types of the source arrays need entries as well, which makes 100,002 in all. They
  // may share one id here, and int8 gets none because it stands in the target rows alone.
  for (const auto& t : {type("int4"), type("text")}) in.config.PGReferenceOIDs[t.Wire()] = "23";

  vorn::domain::SnapshotTable s;
  s.Name = "refs";
  s.Kind = "table";
  s.Columns = columns;
  s.IncludeStructure = true;
  s.IncludeData = true;
  s.RowCount = kRows;
  // The rows are moved, not copied, so `source` must not be used below this line.
  s.Rows = std::move(source);
  in.snapshot = vorn::domain::Snapshot{.ID = "bench", .PackageKind = "data", .Engine = "KingbaseES",
                                       .SourceMode = "mysql", .Schema = "app", .Tables = {}};
  in.snapshot.Tables.push_back(std::move(s));
  in.target = vorn::domain::DbTable{.Name = "refs", .Kind = "table", .Columns = columns};
  in.target.Rows = std::move(target);
  return in;
}

void BM_PGCatalogReferences(benchmark::State& state) {
  const referenceInputs in = makeReferenceInputs();
  // Declared outside the loop so that the count of the last iteration can be reported once timing
  // is over.
  size_t found = 0;
  for (auto _ : state) {
    auto refs = PGCatalogReferences(in.snapshot.Tables.front());
    found = refs.size();
    benchmark::DoNotOptimize(refs);
  }
  state.counters["references"] = static_cast<double>(found);
  state.SetItemsProcessed(state.iterations() * kRows);
}

void BM_ValidatePGCatalogReference(benchmark::State& state) {
  const referenceInputs in = makeReferenceInputs();
  // The column types are classified once, before the loop, so that the timing covers the value
  // checks and not the parsing of type names.
  const fieldType scalar = classify("regclass", "KingbaseES");
  const fieldType array = classify("regtype[]", "KingbaseES");
  for (auto _ : state) {
    for (const Row& row : *in.snapshot.Tables.front().Rows) {
      // The same type is passed for both sides, as both tables are built from one column list.
      // Each row costs one scalar and one array check, so an iteration makes 200,000 calls while
      // the rate below counts 100,000 rows.
      auto a = validatePGCatalogReference("c", row.at("c"), scalar, scalar, in.config);
      auto b = validatePGCatalogReference("p", row.at("p"), array, array, in.config);
      if (!a || !b) {
        state.SkipWithError("a reference was refused");
        return;
      }
    }
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}

void BM_MakePlanCatalogReferences(benchmark::State& state) {
  size_t changes = 0;
  for (auto _ : state) {
    // MakePlan takes over the snapshot and the target, so the inputs cannot serve twice. They are
    // made again for each iteration with the clock stopped, since building them is heavy work of
    // its own.
    state.PauseTiming();
    referenceInputs in = makeReferenceInputs();
    state.ResumeTiming();
    auto plans = MakePlan(std::move(in.snapshot), {std::move(in.target)}, in.config);
    state.PauseTiming();
    // The failed result is tested first because the plan may be read only on success. The one
    // input table gives the one plan at front(); an issue listed there means that rows were
    // refused, and the timing would not stand for a full plan.
    if (!plans || !plans->front().DataIssues->empty()) {
      static std::string why;
      why = !plans ? plans.error().message() : plans->front().DataIssues->front();
      state.SkipWithError(why.c_str());
      // Leaves with the clock stopped and `changes` as the last good iteration set it, or 0 when
      // the first one failed.
      break;
    }
    changes = plans->front().Data->size();
    // Frees the plan while the clock is still stopped, so that tearing down its 100,000 changes is
    // not counted as planning.
    plans->clear();
    state.ResumeTiming();
  }
  state.counters["changes"] = static_cast<double>(changes);
  state.SetItemsProcessed(state.iterations() * kRows);
}

// ---- kept target-local fields ----

struct keptPlan {
  PlanTable plan;
  // The settings the plan was made with, completed with the source's engine, mode and version for
  // BuildChanges.
  PlanConfig config;
};

// Every row an update of its name and count, the tid column kept.
keptPlan makeKeptPlan() {
  std::vector<Column> columns = {
      {.Name = "id", .Type = "bigint", .Nullable = false, .PrimaryKey = true},
      {.Name = "loc", .Type = "tid", .Nullable = true},
      {.Name = "name", .Type = "text", .Nullable = true},
      {.Name = "n", .Type = "integer", .Nullable = true}};
  // Marks the column as local to its database. It must be set before `columns` is copied into the
  // source and the target table below, or neither would carry the mark.
  columns[1].PGLocalType = "pg_catalog.tid";
  std::vector<Row> source, target;
  source.reserve(kRows);
  target.reserve(kRows);
  for (int i = 0; i < kRows; ++i) {
    // One id serves both sides, so the rows pair up by key. For i = 5 the source has loc (0,5),
    // "new name 5" and n = 6, the target loc (9,5), "name 5" and n = 5: the tid differs too, and
    // it is the plan that must keep the target's.
    const Value id = Value::Number(std::to_string(i));
    source.push_back(Row{{"id", id}, {"loc", Value("(0," + std::to_string(i) + ")")},
                         {"name", Value("new name " + std::to_string(i))},
                         {"n", Value::Number(std::to_string(i + 1))}});
    target.push_back(Row{{"id", id}, {"loc", Value("(9," + std::to_string(i) + ")")},
                         {"name", Value("name " + std::to_string(i))},
                         {"n", Value::Number(std::to_string(i))}});
  }
  vorn::domain::SnapshotTable s;
  s.Name = "kept";
  s.Kind = "table";
  s.Columns = columns;
  s.IncludeStructure = true;
  s.IncludeData = true;
  s.RowCount = kRows;
  s.Rows = std::move(source);
  vorn::domain::Snapshot snapshot{.ID = "bench", .PackageKind = "data", .Engine = "KingbaseES",
                                  .SourceVersion = kBaseline, .SourceMode = "mysql",
                                  .Schema = "app", .Tables = {}};
  snapshot.Tables.push_back(std::move(s));
  vorn::domain::DbTable t{.Name = "kept", .Kind = "table", .Columns = columns};
  t.Rows = std::move(target);

  keptPlan out;
  // Both maps are keyed by table name, so "kept" has to equal the name given to the two tables
  // above.
  out.config = PlanConfig{.Kind = "data", .TargetEngine = "KingbaseES", .TargetMode = "mysql",
                          .TargetVersion = kBaseline, .TargetSchema = "app",
                          .PreserveLocalFields = {{"kept", true}},
                          .AllowPreservingFields = {{"kept", true}}};
  auto plans = MakePlan(std::move(snapshot), {std::move(t)}, out.config);
  // On a failure or a data issue the plan stays as default-constructed. Nothing is reported here;
  // keptPlanReady has to be asked before the plan is used.
  if (plans && plans->front().DataIssues->empty()) out.plan = std::move(plans->front());
  // The source's side is filled in after planning: MakePlan was given a snapshot that carries
  // these values itself, whereas BuildChanges gets just the plan and this config.
  out.config.SourceEngine = "KingbaseES";
  out.config.SourceMode = "mysql";
  out.config.SourceVersion = kBaseline;
  return out;
}

// Marks the benchmark as skipped when it returns false, so the caller has to return at once
// without entering the timing loop.
bool keptPlanReady(benchmark::State& state, const keptPlan& kept) {
  // Data is tested before its size is read. Requiring 100,000 changes and exactly "loc" among the
  // preserved fields makes sure that the timed work covers every row and does involve a kept
  // column.
  if (kept.plan.Data && kept.plan.Data->size() == static_cast<size_t>(kRows) &&
      kept.plan.PreservedFields == std::vector<std::string>{"loc"})
    return true;
  state.SkipWithError("the plan does not keep the tid column");
  return false;
}

void BM_ValidatePreservedChanges(benchmark::State& state) {
  const keptPlan kept = makeKeptPlan();
  if (!keptPlanReady(state, kept)) return;
  // Worked out once, as the check takes it ready-made; its cost stays out of the measurement.
  const fieldMap fields = dataColumns(kept.plan.Target->Columns, "KingbaseES", "mysql");
  for (auto _ : state) {
    auto ordered = validatePreservedChanges(kept.plan, fields);
    if (!ordered) {
      static std::string why;
      why = ordered.error().message();
      state.SkipWithError(why.c_str());
      return;
    }
    benchmark::DoNotOptimize(ordered);
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}

void BM_BuildChangesKeepingFields(benchmark::State& state) {
  const keptPlan kept = makeKeptPlan();
  if (!keptPlanReady(state, kept)) return;
  for (auto _ : state) {
    // The plan is const and BuildChanges leaves it intact, so one plan serves all iterations and
    // the clock need not be stopped as it is for MakePlan.
    auto statements = BuildChanges(kept.plan, kept.config);
    if (!statements) {
      static std::string why;
      why = statements.error().message();
      state.SkipWithError(why.c_str());
      return;
    }
    benchmark::DoNotOptimize(statements);
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}

// With three fixed iterations each benchmark handles 300,000 rows in its measured loop, and its
// costly setup is not repeated while the library searches for a count.
BENCHMARK(BM_PGCatalogReferences)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_ValidatePGCatalogReference)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_MakePlanCatalogReferences)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_ValidatePreservedChanges)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_BuildChangesKeepingFields)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
