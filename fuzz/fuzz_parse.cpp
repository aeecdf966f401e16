// The IDL front end over arbitrary text: parse, then render what it made.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "parser/debug_text.hpp"
#include "parser/parser.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto document = korvane::parser::parse_document(text);
  if (document)
    (void)korvane::parser::debug_text(*document);
  else
    (void)document.error().display();
  return 0;
}
