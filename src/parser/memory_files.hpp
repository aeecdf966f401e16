/*
 * Serves IDL texts from an in-memory map through the SourceFiles interface, keyed by lexically
 * normalized path, so `a/./b.thrift` and `a/b.thrift` reach one entry. Keys given to the
 * constructor are stored as given, without normalizing.
 */
#pragma once
// IDL files held in memory, by path: what tests, the fuzz target and the
// benchmark load instead of the file system.

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>

#include "parser/idl_files.hpp"

namespace korvane::parser {

class MemoryFiles final : public SourceFiles {
 public:
  MemoryFiles() = default;
  explicit MemoryFiles(std::map<std::string, std::string> files) : files_(std::move(files)) {}

  void add(const std::string& path, std::string text) { files_[normal(path)] = std::move(text); }

  std::optional<std::string> identity(const std::string& path) override {
    std::string key = normal(path);
    if (!files_.contains(key)) return std::nullopt;
    return key;
  }

  Expected<std::string, LoadError> read(const std::string& path, std::uint64_t limit) override {
    const auto it = files_.find(normal(path));
    if (it == files_.end())
      return Unexpected(LoadError{LoadError::Kind::Io, ENOENT, path, std::strerror(ENOENT)});
    // At most limit + 1 bytes are returned: with limit 10 a 50-byte text yields 11, so the caller
    // can tell the text went over the limit.
    return it->second.substr(0,
                             static_cast<std::size_t>(std::min<std::uint64_t>(limit + 1, it->second.size())));
  }

 private:
  static std::string normal(const std::string& path) {
    return std::filesystem::path(path).lexically_normal().string();
  }

  std::map<std::string, std::string> files_;
};

}  // namespace korvane::parser
