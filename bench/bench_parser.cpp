// Parse throughput of the IDL front end (lexer and parser) on a generated
// document of about 2 MB that uses every kind of declaration: comments,
// includes, namespaces, enums, typedefs, constants, structs, unions and
// exceptions with defaults and annotations, and structs and services that
// extend others. Reported as bytes per second of IDL text, for `parse` and
// for the same text loaded as an IDL file (`parse_file`).

#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include "parser/idl_files.hpp"
#include "parser/memory_files.hpp"
#include "parser/parser.hpp"

namespace {

// One block of declarations; `n` keeps the names of every block apart, and
// each block refers to a type of the block before it.
void append_block(std::string& out, int n) {
  const std::string id = std::to_string(n);
  const std::string prev = std::to_string(n > 0 ? n - 1 : 0);
  out += "/* Block " + id + ": a multi-line comment\n * describing the declarations below. */\n";
  out += "enum Status" + id + " { ACTIVE = 1, INACTIVE = 2, PENDING, ARCHIVED = 10 } (kind = \"status\")\n";
  out += "typedef i64 Timestamp" + id + "\n";
  out += "typedef map<string, list<i32>> Index" + id + "\n";
  out += "const i32 LIMIT_" + id + " = " + std::to_string(1000 + n) + "\n";
  out += "const list<string> NAMES_" + id + " = [\"alpha\", \"beta\", \"gamma\"];\n";
  out += "const map<string, i64> WEIGHTS_" + id + " = {\"a\": 1, \"b\": -2, \"c\": 3}\n";
  out += "struct Address" + id + " {\n";
  out += "  1: required string street, // the street and number\n";
  out += "  2: optional string city = \"Springfield\",\n";
  out += "  3: i32 zip = 12345 (validate = \"zip\"),\n";
  out += "  4: double latitude = 0, 5: double longitude = 0\n";
  out += "}\n";
  out += "struct Person" + id + " {\n";
  out += "  1: required i64 id,\n";
  out += "  2: string name,\n";
  out += "  3: Status" + id + " status = Status" + id + ".ACTIVE,\n";
  out += "  4: Timestamp" + id + " created,\n";
  out += "  5: list<Address" + id + "> addresses,\n";
  out += "  6: map<string, Address" + id + "> by_label,\n";
  out += "  7: set<string> tags = [\"new\"],\n";
  out += "  8: Index" + id + " index,\n";
  out += "  9: binary avatar,\n";
  out += "  10: bool verified = false,\n";
  out += "  11: optional Person" + prev + " referrer,\n";
  out += "  12: list<map<string, set<i64>>> history\n";
  out += "}\n";
  out += "union Contact" + id + " { 1: string email; 2: string phone; 3: Address" + id + " post }\n";
  out += "exception NotFound" + id + " { 1: string message, 2: i64 id }\n";
  out += "struct Employee" + id + " extends Person" + id + " { 20: string team, 21: double salary = 0 }\n";
  out += "# Services " + id + "\n";
  out += "service Base" + id + " { bool ping" + id + "(), string version" + id + "() }\n";
  out += "service People" + id + " extends Base" + id + " {\n";
  out += "  Person" + id + " get" + id + "(1: i64 id) throws (1: NotFound" + id + " missing),\n";
  out += "  list<Person" + id + "> find" + id + "(1: string name, 2: i32 limit = 10);\n";
  out += "  void save" + id + "(1: Person" + id + " person) throws (1: NotFound" + id + " missing)\n";
  out += "  oneway void touch" + id + "(1: i64 id)\n";
  out += "}\n\n";
}

const std::string& document() {
  static const std::string text = [] {
    std::string out = "include \"shared.thrift\"\nnamespace py bench.people\nnamespace * bench\n\n";
    for (int n = 0; out.size() < 2'000'000; ++n) append_block(out, n);
    return out;
  }();
  return text;
}

void BM_ParseDocument(benchmark::State& state) {
  const std::string& text = document();
  for (auto _ : state) {
    auto doc = korvane::parser::parse_document(text);
    if (!doc) {
      state.SkipWithError(doc.error().display().c_str());
      return;
    }
    benchmark::DoNotOptimize(doc);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(text.size()));
  state.counters["MB"] = static_cast<double>(text.size()) / 1e6;
}
BENCHMARK(BM_ParseDocument)->Unit(benchmark::kMillisecond);

// The same text as an IDL file, with the whole language's checks and name
// resolution, read from memory so that only the front end is measured.
void BM_ParseFile(benchmark::State& state) {
  const std::string& text = document();
  korvane::parser::MemoryFiles files;
  files.add("bench.thrift", text);
  files.add("shared.thrift", "struct Shared { 1: i32 id }\n");
  for (auto _ : state) {
    auto doc = korvane::parser::load_idl("bench.thrift", {}, files);
    if (!doc) {
      state.SkipWithError(doc.error().message.c_str());
      return;
    }
    benchmark::DoNotOptimize(doc);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(text.size()));
  state.counters["MB"] = static_cast<double>(text.size()) / 1e6;
}
BENCHMARK(BM_ParseFile)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
