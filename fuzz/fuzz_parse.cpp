// The IDL front end over arbitrary text: parse, then render what it made.
// The same bytes are also loaded as a set of IDL files in the whole
// language: a line "--- NAME" starts the file NAME, and the text before the
// first such line is root.thrift, so includes, cycles and missing files are
// all reachable.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "parser/debug_text.hpp"
#include "parser/idl_files.hpp"
#include "parser/memory_files.hpp"
#include "parser/parser.hpp"

namespace {

void load_as_files(std::string_view text) {
  korvane::parser::MemoryFiles files;
  std::string name = "root.thrift";
  while (true) {
    const std::size_t header = text.find("\n--- ");
    if (header == std::string_view::npos) {
      files.add(name, std::string(text));
      break;
    }
    files.add(name, std::string(text.substr(0, header)));
    text.remove_prefix(header + 5);
    const std::size_t end = text.find('\n');
    name = std::string(text.substr(0, end));
    if (name.empty()) name = "empty";
    text.remove_prefix(end == std::string_view::npos ? text.size() : end);
  }
  auto document = korvane::parser::load_idl("root.thrift", {"inc"}, files);
  if (!document) return;
  (void)korvane::parser::debug_text(*document);
  for (const auto& constant : document->constants) (void)korvane::parser::debug_text(constant.value);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto document = korvane::parser::parse_document(text);
  if (document)
    (void)korvane::parser::debug_text(*document);
  else
    (void)document.error().display();
  load_as_files(text);
  return 0;
}
