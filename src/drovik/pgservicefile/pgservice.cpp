/*
 * Parses sectioned text into a list of services and an index by name, then serves lookups from
 * that index. ParseServiceFile remembers the section being filled and stores each setting line
 * there; the first line it cannot place ends the parse with its number. GetService goes from name
 * to position to a copy of the service, so changing the copy leaves the file's data alone.
 */
#include "drovik/pgservicefile/pgservice.h"

#include "drovik/lines.h"
#include <optional>

#include "platform/fs/fs.h"
#include "platform/text/format.h"
#include "platform/text/unicode.h"

namespace drovik::pgservicefile {

using vorn::platform::Fail;
using vorn::platform::Result;
using vorn::platform::Status;
using vorn::platform::text::TrimSpace;

Result<Service> ServiceFile::GetService(std::string_view name) const {
  auto it = servicesByName.find(std::string(name));
  if (it == servicesByName.end()) return Fail("pgservicefile: service not found");
  return Services[it->second];
}

Result<ServiceFile> ParseServiceFile(std::string_view text) {
  ServiceFile sf;
  // A position rather than a pointer, because push_back may move the services in memory.
  std::optional<std::size_t> current;
  auto st = forEachLine(text, [&](std::size_t number, std::string_view raw) -> Status {
    std::string_view line = TrimSpace(raw);
    if (line.empty() || line.starts_with('#')) return {};
    if (line.starts_with('[') && line.ends_with(']') && line.size() >= 2) {
      sf.Services.push_back({std::string(line.substr(1, line.size() - 2)), {}});
      current = sf.Services.size() - 1;
      sf.servicesByName[sf.Services.back().Name] = *current;
      return {};
    }
    // The first '=' splits the line, so "options=a=b" sets options to "a=b". A key repeated within
    // a section keeps its later value.
    std::size_t eq = line.find('=');
    // A setting outside any section belongs to no service.
    if (eq == std::string_view::npos || !current)
      return Fail(vorn::platform::Sprintf("unable to parse line %d", number));
    sf.Services[*current].Settings[std::string(TrimSpace(line.substr(0, eq)))] =
        std::string(TrimSpace(line.substr(eq + 1)));
    return {};
  });
  if (!st) return Fail(st.error());
  return sf;
}

Result<ServiceFile> ReadServiceFile(const std::string& path) {
  auto text = vorn::platform::fs::ReadFile(path);
  if (!text) return Fail(text.error());
  return ParseServiceFile(*text);
}

}  // namespace drovik::pgservicefile
