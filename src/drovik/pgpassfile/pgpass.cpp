/*
 * Loads a password file into entries and looks passwords up in them. ReadPassfile hands the text
 * to ParsePassfile, which trims each line, splits it at the unescaped colons and keeps the lines
 * of five fields in file order. FindPassword walks the entries from the top, so a specific line
 * must stand above a wildcard line that also matches.
 */
#include "drovik/pgpassfile/pgpass.h"

#include "drovik/lines.h"
#include "platform/fs/fs.h"
#include "platform/text/unicode.h"

namespace drovik::pgpassfile {

using vorn::platform::Fail;
using vorn::platform::Result;
using vorn::platform::Status;

namespace {

// Splits at the colons that are not escaped; "\\" and "\:" become "\" and ":" in the fields.
std::vector<std::string> splitFields(std::string_view line) {
  // There is at least one field from the start: an empty line gives one empty field, and "a:b:"
  // gives three, the last one empty.
  std::vector<std::string> fields(1);
  for (std::size_t i = 0; i < line.size(); ++i) {
    char c = line[i];
    // A backslash before another character, or at the end of the line, is kept as it stands.
    if (c == '\\' && i + 1 < line.size() && (line[i + 1] == '\\' || line[i + 1] == ':')) {
      fields.back() += line[++i];
    } else if (c == ':') {
      fields.emplace_back();
    } else {
      fields.back() += c;
    }
  }
  return fields;
}

}  // namespace

std::string Passfile::FindPassword(std::string_view hostname, std::string_view port, std::string_view database,
                                   std::string_view username) const {
  auto match = [](const std::string& field, std::string_view want) { return field == "*" || field == want; };
  for (const Entry& e : Entries) {
    if (match(e.Hostname, hostname) && match(e.Port, port) && match(e.Database, database) &&
        match(e.Username, username))
      return e.Password;
  }
  return {};
}

Result<Passfile> ParsePassfile(std::string_view text) {
  Passfile pf;
  auto st = forEachLine(text, [&](std::size_t, std::string_view raw) -> Status {
    std::string_view line = vorn::platform::text::TrimSpace(raw);
    if (line.starts_with('#')) return {};
    auto f = splitFields(line);
    // A blank line has one field and is dropped here; so is a line whose password holds an
    // unescaped colon, since that makes six.
    if (f.size() == 5) pf.Entries.push_back({f[0], f[1], f[2], f[3], f[4]});
    return {};
  });
  if (!st) return Fail(st.error());
  return pf;
}

Result<Passfile> ReadPassfile(const std::string& path) {
  auto text = vorn::platform::fs::ReadFile(path);
  if (!text) return Fail(text.error());
  return ParsePassfile(*text);
}

}  // namespace drovik::pgpassfile
