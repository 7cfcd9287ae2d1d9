/*
 * Maps paths to views of bytes that live elsewhere: in the program itself for the compiled-in
 * files, or in shared strings that travel with copies and sub-trees. EmbeddedAssets gathers the
 * compiled-in files and returns their dist part.
 */
#include "workbench/embedded.h"

namespace vorn::workbench {

void FileTree::addStatic(std::string path, std::string_view data) { files_[std::move(path)] = data; }

void FileTree::add(std::string path, std::string data) {
  // The shared string keeps its address when owned_ grows or the tree is copied, so the view stays
  // valid.
  auto held = std::make_shared<const std::string>(std::move(data));
  files_[std::move(path)] = *held;
  owned_.push_back(std::move(held));
}

std::optional<std::string_view> FileTree::open(std::string_view path) const {
  auto it = files_.find(path);
  if (it == files_.end()) return std::nullopt;
  return it->second;
}

platform::Result<FileTree> FileTree::sub(std::string_view dir) const {
  std::string prefix(dir);
  // The closing slash keeps "dist" from matching "distant/a.js".
  if (!prefix.empty() && prefix.back() != '/') prefix.push_back('/');
  FileTree out;
  out.owned_ = owned_;
  for (auto it = files_.lower_bound(prefix); it != files_.end() && it->first.starts_with(prefix); ++it)
    out.files_.emplace(it->first.substr(prefix.size()), it->second);
  if (out.files_.empty()) return platform::Fail("open " + std::string(dir) + ": file does not exist");
  return out;
}

platform::Result<FileTree> EmbeddedAssets() {
  FileTree all;
  for (std::string_view path : embeddedPaths()) all.addStatic(std::string(path), *embeddedFile(path));
  return all.sub("dist");
}

}  // namespace vorn::workbench
