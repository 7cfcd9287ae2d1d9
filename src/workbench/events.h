#pragma once
// The task-event stream's reading of where a reconnecting client left off.
#include <cstdint>
#include <string_view>

namespace vorn::workbench {

// The resume point of an event stream: unsigned decimal digits; anything else counts as 0,
// and a number beyond 64 bits as the largest one.
uint64_t parseResumePoint(std::string_view text);

}  // namespace vorn::workbench
