#pragma once
// The password file: lines "host:port:database:user:password", "*" matching anything.
#include <string>
#include <string_view>
#include <vector>

#include "platform/error/error.h"

namespace drovik::pgpassfile {

struct Entry {
  std::string Hostname, Port, Database, Username, Password;
};

struct Passfile {
  std::vector<Entry> Entries;

  // The password of the first entry whose four fields each equal the wanted value or are
  // exactly "*"; empty when none matches.
  std::string FindPassword(std::string_view hostname, std::string_view port, std::string_view database,
                           std::string_view username) const;
};

// Lines of other shapes and comments are skipped; only a line over 64 KiB is an error.
vorn::platform::Result<Passfile> ParsePassfile(std::string_view text);
vorn::platform::Result<Passfile> ReadPassfile(const std::string& path);

}  // namespace drovik::pgpassfile
