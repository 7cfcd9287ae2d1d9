#pragma once
// The connection service file: "[name]" sections of key=value settings.
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error/error.h"

namespace drovik::pgservicefile {

struct Service {
  std::string Name;
  std::map<std::string, std::string> Settings;
};

struct ServiceFile {
  // In file order; a later section of a name replaces an earlier one in the lookup only.
  std::vector<Service> Services;
  std::map<std::string, std::size_t> servicesByName;  // index into Services

  // The service of that name, or an error "pgservicefile: service not found".
  vorn::platform::Result<Service> GetService(std::string_view name) const;
};

// A line that is neither a section nor key=value, and a key=value line before the first
// section, fail with "unable to parse line %d".
vorn::platform::Result<ServiceFile> ParseServiceFile(std::string_view text);
vorn::platform::Result<ServiceFile> ReadServiceFile(const std::string& path);

}  // namespace drovik::pgservicefile
