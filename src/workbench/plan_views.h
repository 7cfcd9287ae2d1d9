#pragma once
// Light answers about a compare task, for a browser that cannot hold a large plan in one reply:
// the result without its row lists ("view=summary") and one slice of a plan table's changes or
// preview statements ("table=NAME&list=data|dataSql&offset=K&limit=N"). A plan of 100,000
// changed rows is hundreds of MB of JSON, so both read the plan file piece by piece and keep
// only what they answer.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/http/header.h"
#include "platform/json/record.h"
#include "workbench/store.h"

namespace vorn::workbench {

// One slice of a plan table's list.
struct planPage {
  std::string table;
  std::string list;     // "data" or "dataSql"
  int64_t offset = 0;   // from 0; a bad or negative one reads as 0
  int64_t limit = 100;  // 1 to 500; anything else reads as 100
};

// What the query of a task answer asks for. Without "view" and "table" or "list" it asks for
// nothing and the answer stays whole.
struct planView {
  bool summary = false;
  std::optional<planPage> page;
};
planView planViewOf(const platform::http::Values& query);

// A compare task's stored result with its plan tables in summary form: "data", "dataSql" and
// the rows of "source" and "target" emptied (JSON null stays null), and per table "dataCount",
// "insertCount", "updateCount" and "dataSqlCount". Any other result, or one whose plan file is
// not the owner's or cannot be read, is returned as stored.
platform::json::RawJSON planSummaryResult(repository& store, std::string_view owner,
                                          const platform::json::RawJSON& stored);

// The answer {"table","list","offset","total","items"} for a compare task's stored result;
// none when the result is no compare result, the plan is not the owner's, the list name is
// another, or the plan has no such table.
std::optional<std::string> planPageAnswer(repository& store, std::string_view owner,
                                          const platform::json::RawJSON& stored, const planPage& page);

}  // namespace vorn::workbench
