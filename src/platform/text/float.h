#pragma once
// Float texts as Go's strconv and encoding/json write them.
#include <string>

namespace vorn::platform::text {

// strconv.FormatFloat(f, fmt, prec, bitSize) for fmt 'e', 'E', 'f', 'g', 'G'; prec -1 is the
// shortest text that reads back the same at bitSize (32 or 64).
std::string FormatFloat(double f, char fmt, int prec, int bitSize);
// The same text appended to `out`, for callers that build one text of many numbers.
void AppendFloat(std::string& out, double f, char fmt, int prec, int bitSize);

// encoding/json's layout: shortest; exponent form below 1e-6 or from 1e21, where a negative
// exponent loses its leading zero ("1e-7", but "1e+21"). Non-finite values have no JSON form:
// the caller refuses them.
std::string FormatFloatJSON(double f, int bitSize);

}  // namespace vorn::platform::text
