#pragma once
// Files compiled into the engine (the rule coverage evidence), so that it reads nothing from
// disk at run time.
#include <optional>
#include <string_view>
#include <vector>

namespace vorn::transfer {

// A compiled-in file by its name ("rule_coverage_evidence.json"), nullopt when absent.
std::optional<std::string_view> embeddedFile(std::string_view path);
// Every compiled-in name, in byte order.
std::vector<std::string_view> embeddedPaths();

}  // namespace vorn::transfer
