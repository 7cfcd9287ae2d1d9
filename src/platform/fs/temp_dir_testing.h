#pragma once
// Test support: a fresh folder under the system's temporary folder, removed with everything in
// it when the object goes.
#include <stdlib.h>

#include <filesystem>
#include <random>
#include <string>
#include <system_error>

namespace vorn::platform::fs::testing {

class TempDir {
 public:
  explicit TempDir(const std::string& prefix = "vorn-test") {
#ifdef _WIN32
    // create_directory fails on a name that exists: a fresh name is tried until one is free.
    std::random_device seed;
    std::mt19937 pick(seed());
    for (int attempt = 0; attempt < 100 && path_.empty(); ++attempt) {
      auto p = std::filesystem::temp_directory_path() / (prefix + "-" + std::to_string(pick()));
      std::error_code ec;
      if (std::filesystem::create_directory(p, ec)) path_ = p.string();
    }
#else
    std::string tmpl = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
    if (::mkdtemp(tmpl.data())) path_ = tmpl;
#endif
  }
  ~TempDir() {
    if (path_.empty()) return;
    std::error_code ec;
    // A test may have taken the folder's rights away.
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all, ec);
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  bool created() const { return !path_.empty(); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace vorn::platform::fs::testing
