#pragma once
// Files compiled into the program (the user interface tree under "dist") and the read-only file
// tree the server serves them from.
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error/error.h"

namespace vorn::workbench {

// A read-only tree of files addressed by slash-separated paths relative to its root
// ("index.html", "assets/app.js"). Copies share the bytes.
class FileTree {
 public:
  FileTree() = default;

  // Adds a file whose bytes live as long as the program (the compiled-in files).
  void addStatic(std::string path, std::string_view data);
  // Adds a file with a copy of its bytes.
  void add(std::string path, std::string data);

  // The bytes of the file at `path`, nullopt when there is none (folders are not files).
  std::optional<std::string_view> open(std::string_view path) const;
  // The tree below the folder `dir` ("dist"); fails when no file lies below it.
  platform::Result<FileTree> sub(std::string_view dir) const;
  bool empty() const { return files_.empty(); }

 private:
  std::map<std::string, std::string_view, std::less<>> files_;
  std::vector<std::shared_ptr<const std::string>> owned_;
};

// A compiled-in file by its path below "frontend" ("dist/index.html"), nullopt when absent.
std::optional<std::string_view> embeddedFile(std::string_view path);
// Every compiled-in path, in byte order.
std::vector<std::string_view> embeddedPaths();
// The compiled-in user interface: the "dist" sub-tree.
platform::Result<FileTree> EmbeddedAssets();

}  // namespace vorn::workbench
