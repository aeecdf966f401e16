// Loading an IDL file with its includes: finding, reading and checking the
// files, each read once, and the bounds on what a load may read.

#include "parser/idl_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <unordered_map>
#include <unordered_set>

#include "parser/debug_text.hpp"
#include "parser/file_parser.hpp"
#include "parser/unicode.hpp"

namespace korvane::parser {

// Cuts the path at its last '/' and then drops a trailing ".thrift" if there is one, so
// "idl/common/shared.thrift" gives "shared" and "x.thrift.bak" stays as it is; load turns the
// result into the key prefix "shared." for the included file.
std::string include_name(const std::string& path) {
  const auto slash = path.rfind('/');
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  constexpr std::string_view suffix = ".thrift";
  if (name.size() >= suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0)
    name.resize(name.size() - suffix.size());
  return name;
}

namespace {

namespace fs = std::filesystem;

// The offset of the first byte that is not UTF-8, if any.
std::optional<std::size_t> invalid_utf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      ++i;
      continue;
    }
    const auto d = unicode::decode_utf8(text, i);
    // A replacement code point from decode_utf8 marks bad input unless the bytes at i are
    // themselves the encoded U+FFFD, which decodes to the same value and is valid text.
    if (d.code_point == unicode::kReplacement && text.substr(i, 3) != "\xEF\xBF\xBD") return i;
    i += d.length;
  }
  return std::nullopt;
}

// One Loader serves a single load: every file it parses writes into the same document_, budget_,
// exceptions_ and field_enums_ through its FileContext. stack_ holds the files being parsed and
// loaded_ keeps each finished file's scope, so a file reached again is answered from loaded_.
class Loader final : public IncludeHost {
 public:
  Loader(const std::vector<std::string>& include_dirs, SourceFiles& files)
      : include_dirs_(include_dirs), files_(files) {}

  Expected<ast::ThriftDocument, LoadError> run(const std::string& path) {
    const auto identity = files_.identity(path);
    if (!identity) {
      // Reading tells why there is nothing to read.
      auto text = files_.read(path, 0);
      if (!text) return Unexpected(std::move(text).error());
      return Unexpected(LoadError{LoadError::Kind::Io, ENOENT, path, std::strerror(ENOENT)});
    }
    auto scope = load(path, *identity, "");
    if (!scope) return Unexpected(std::move(scope).error());
    return std::move(document_);
  }

  // An absolute path is tried as given. A relative one is tried first beside the includer and then
  // under each include directory in order, stopping at the first that exists; found keeps the last
  // normalized candidate tried, which is the file when identity is set.
  Expected<const FileScope*, LoadError> include(const std::string& path, const std::string& where) override {
    const std::string& includer = stack_.back().path;
    std::vector<std::string> searched;
    std::optional<std::string> identity;
    std::string found;
    const auto attempt = [&](const fs::path& candidate) {
      found = candidate.lexically_normal().string();
      identity = files_.identity(found);
      return identity.has_value();
    };
    if (fs::path(path).is_absolute()) {
      attempt(path);
    } else {
      const fs::path folder = fs::path(includer).parent_path();
      // Only the message uses "."; for a root given without a folder, folder / path is just path.
      searched.push_back(folder.empty() ? "." : folder.string());
      if (!attempt(folder / path)) {
        for (const std::string& dir : include_dirs_) {
          searched.push_back(dir);
          if (attempt(fs::path(dir) / path)) break;
        }
      }
    }
    if (!identity) {
      std::string message = where + "cannot find include " + quoted(path) + " of " + includer;
      if (!searched.empty()) {
        message += "; searched";
        for (std::size_t i = 0; i < searched.size(); ++i) message += (i ? ", " : " ") + searched[i];
      }
      return invalid(includer, std::move(message));
    }
    // Matching on identity rather than on the path catches a cycle even when the same file is
    // spelled two ways. The message runs from the first open copy to the includer, then the found
    // path, for example "a.thrift -> b.thrift -> a.thrift".
    for (std::size_t i = 0; i < stack_.size(); ++i) {
      if (stack_[i].identity != *identity) continue;
      std::string cycle = "include cycle: ";
      for (std::size_t j = i; j < stack_.size(); ++j) cycle += stack_[j].path + " -> ";
      return invalid(includer, where + cycle + found);
    }
    // A diamond include returns the cached scope without reading the file again, counting its
    // bytes or checking its name again.
    if (const auto it = loaded_.find(*identity); it != loaded_.end()) return it->second.get();
    // The depth counts every open file, the root included.
    if (static_cast<int>(stack_.size()) >= kMaxIncludeDepth)
      return invalid(includer,
                     where + "includes nest deeper than " + std::to_string(kMaxIncludeDepth) + " levels");
    const std::string name = include_name(path);
    // Two different files with the same stripped name, such as a/common.thrift and
    // b/common.thrift, would give their keys the same prefix, so the second is rejected.
    if (const auto [owner, added] = names_.try_emplace(name, found); !added)
      return invalid(includer, where + "two different files are included as '" + name +
                                   "': " + owner->second + " and " + found);
    return load(found, *identity, name + ".");
  }

 private:
  static Unexpected<LoadError> invalid(const std::string& path, std::string message) {
    return Unexpected(LoadError{LoadError::Kind::Invalid, 0, path, std::move(message)});
  }

  Expected<const FileScope*, LoadError> load(const std::string& path, const std::string& identity,
                                             std::string prefix) {
    // The limit is what is left of the shared budget; read can return up to one buffer more than
    // that, and the check below catches the overrun.
    auto text = files_.read(path, kMaxIdlBytes - bytes_read_);
    if (!text) return Unexpected(std::move(text).error());
    bytes_read_ += text->size();
    if (bytes_read_ > kMaxIdlBytes)
      return invalid(path, path + ": the IDL files hold more than " + std::to_string(kMaxIdlBytes >> 20) +
                               " MiB in all");
    if (const auto bad = invalid_utf8(*text))
      return invalid(path, location(path, *text, *bad) + "the file is not valid UTF-8");
    // Pushed before parsing so that nested include calls see this file as stack_.back(), the
    // includer, and in the cycle check. It is popped whatever the result.
    stack_.push_back({path, identity});
    const bool root = stack_.size() == 1;
    auto scope = parse_idl_file(FileContext{path, *text, std::move(prefix), this, &document_, &budget_,
                                            &exceptions_, &field_enums_, root});
    stack_.pop_back();
    if (!scope) return Unexpected(std::move(scope).error());
    // A scope is stored only after a successful parse. The unique_ptr keeps returned pointers
    // valid when loaded_ rehashes.
    auto& slot = loaded_[identity];
    slot = std::make_unique<FileScope>(std::move(scope).value());
    return slot.get();
  }

  struct Open {
    std::string path;
    std::string identity;
  };

  const std::vector<std::string>& include_dirs_;
  SourceFiles& files_;
  ast::ThriftDocument document_;
  InheritanceBudget budget_;
  std::unordered_set<std::string> exceptions_;
  FieldEnums field_enums_;
  std::uint64_t bytes_read_ = 0;
  std::vector<Open> stack_;  // the files being read, the root first
  std::unordered_map<std::string, std::unique_ptr<FileScope>> loaded_;  // by identity
  std::unordered_map<std::string, std::string> names_;                  // include name -> the file it names
};

class FileSystem final : public SourceFiles {
 public:
  // stat follows symbolic links, so a link and its target get the same "device:inode" identity.
  std::optional<std::string> identity(const std::string& path) override {
    struct stat info;
    if (::stat(path.c_str(), &info) != 0) return std::nullopt;
    return std::to_string(info.st_dev) + ":" + std::to_string(info.st_ino);
  }

  Expected<std::string, LoadError> read(const std::string& path, std::uint64_t limit) override {
    const auto error = [&](int number) {
      return Unexpected(LoadError{LoadError::Kind::Io, number, path, std::strerror(number)});
    };
    // O_NONBLOCK: opening a FIFO must not wait for a writer.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return error(errno);
    struct Closer {
      int fd;
      ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat info;
    if (::fstat(fd, &info) != 0) return error(errno);
    if (S_ISDIR(info.st_mode)) return error(EISDIR);
    // A FIFO or a device could block or never end.
    if (!S_ISREG(info.st_mode))
      return Unexpected(LoadError{LoadError::Kind::Invalid, 0, path, path + ": not a regular file"});
    std::string text;
    char buffer[65536];
    // Reading stops once the text is longer than limit, so a file over the budget shows it with at
    // most one extra buffer read, without reading the rest. With limit 0 at most one chunk is
    // read.
    while (text.size() <= limit) {
      const ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n < 0) {
        // An interrupted read is retried, not reported.
        if (errno == EINTR) continue;
        return error(errno);
      }
      if (n == 0) break;
      text.append(buffer, static_cast<std::size_t>(n));
    }
    return text;
  }
};

}  // namespace

// A fresh Loader per call keeps cached scopes, names and the byte budget from carrying over
// between loads.
Expected<ast::ThriftDocument, LoadError> load_idl(const std::string& path,
                                                  const std::vector<std::string>& include_dirs,
                                                  SourceFiles& files) {
  return Loader(include_dirs, files).run(path);
}

Expected<ast::ThriftDocument, LoadError> load_idl_file(const std::string& path,
                                                       const std::vector<std::string>& include_dirs) {
  FileSystem files;
  return load_idl(path, include_dirs, files);
}

}  // namespace korvane::parser
