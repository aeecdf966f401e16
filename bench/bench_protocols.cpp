// Writes and reads one representative record (bench.thrift, about 1.5 KB in
// Binary) with korvane's Binary, Compact and JSON protocols and with Apache
// Thrift's C++ library on the same values, then prints korvane's speed
// relative to Apache's.
//
// korvane is driven by direct calls, as generated code would drive it
// (record_codec.hpp). Apache runs its own generated code twice: with the
// protocol type known at compile time (TBinaryProtocolT<TMemoryBuffer>,
// generated with cpp:templates; how fast that comes out depends on what the
// compiler chooses to inline into this file) and through the virtual
// TProtocol interface that its generated code uses by default. Both sides
// reuse one output buffer and decode into a fresh record every iteration;
// korvane also checks every string for UTF-8, Apache does not. The Compact
// and JSON wire forms differ (this system's own forms versus Apache's), so
// the speeds are compared per record, not per byte; Apache's JSON protocol
// has no form with the protocol type static.

#include <benchmark/benchmark.h>
#include <thrift/protocol/TBinaryProtocol.h>
#include <thrift/protocol/TCompactProtocol.h>
#include <thrift/protocol/TJSONProtocol.h>
#include <thrift/transport/TBufferTransports.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <memory>
#include <string>

#include "protocol/binary.hpp"
#include "protocol/compact.hpp"
#include "protocol/json_reader.hpp"
#include "protocol/json_writer.hpp"
#include "record_codec.hpp"

namespace {

using apache::thrift::protocol::TBinaryProtocolT;
using apache::thrift::protocol::TCompactProtocolT;
using apache::thrift::protocol::TProtocol;
using apache::thrift::transport::TMemoryBuffer;
using korvane_bench::Item;
using korvane_bench::Point;
using korvane_bench::Record;
namespace kp = korvane::protocol;

Record make_record() {
  Record r;
  r.__set_flag(true);
  r.__set_tiny(-7);
  r.__set_small_number(1234);
  r.__set_medium(-123456);
  r.__set_large(9'876'543'210'123LL);
  r.__set_ratio(0.618033988749895);
  r.__set_name("korvane benchmark record");
  std::string blob(64, '\0');
  for (std::size_t i = 0; i < blob.size(); ++i) blob[i] = static_cast<char>(i * 37 + 11);
  r.__set_blob(blob);
  std::vector<std::int32_t> numbers;
  for (int i = 0; i < 50; ++i) numbers.push_back((i % 2 ? -1 : 1) * i * i * i * 17);
  r.__set_numbers(numbers);
  std::map<std::string, std::int64_t> totals;
  for (int i = 0; i < 10; ++i)
    totals["total-" + std::to_string(i)] = static_cast<std::int64_t>(i) * 1'000'003;
  r.__set_totals(totals);
  auto make_item = [](int i) {
    Item item;
    item.__set_label("item number " + std::to_string(i));
    item.__set_id(100'000 + i);
    item.__set_active(i % 3 != 0);
    item.__set_counts({i, i * 10, i * 100, i * 1000, -i, 7});
    Point p;
    p.__set_x(i * 3);
    p.__set_y(-i * 5);
    p.__set_weight(i / 7.0);
    item.__set_where(p);
    return item;
  };
  r.__set_main_item(make_item(99));
  std::vector<Item> items;
  for (int i = 0; i < 8; ++i) items.push_back(make_item(i));
  r.__set_items(items);
  std::string description;
  while (description.size() < 200) description += "Grüße aus dem Benchmark — ";
  r.__set_description(description);
  r.__set_done(false);
  return r;
}

const Record& record() {
  static const Record r = make_record();
  return r;
}

template <class Writer>
std::string korvane_encode(const Record& r) {
  std::string out;
  {
    Writer w(out);
    if (!korvane_bench::codec::write(w, r)) std::abort();
  }
  return out;
}

template <class Protocol>
std::string apache_encode(const Record& r) {
  auto buffer = std::make_shared<TMemoryBuffer>();
  Protocol proto(buffer);
  r.write(&proto);
  return buffer->getBufferAsString();
}

// ---------------------------------------------------------------------------

template <class Writer>
void korvane_write(benchmark::State& state) {
  const Record& r = record();
  std::string out;
  out.reserve(4096);
  for (auto _ : state) {
    out.clear();
    {
      Writer w(out);
      auto result = korvane_bench::codec::write(w, r);
      benchmark::DoNotOptimize(result);
    }
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * out.size()));
}

template <class Reader, class Writer>
void korvane_read(benchmark::State& state) {
  const std::string encoded = korvane_encode<Writer>(record());
  for (auto _ : state) {
    kp::ByteCursor cursor(encoded);
    Reader reader(cursor);
    Record out;
    auto result = korvane_bench::codec::read(reader, cursor, out);
    benchmark::DoNotOptimize(result);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * encoded.size()));
}

// Virtual: the generated code sees only TProtocol*.
template <class Protocol, bool Virtual>
void apache_write(benchmark::State& state) {
  const Record& r = record();
  auto buffer = std::make_shared<TMemoryBuffer>(4096);
  Protocol proto(buffer);
  for (auto _ : state) {
    buffer->resetBuffer();
    if constexpr (Virtual) {
      r.write(static_cast<TProtocol*>(&proto));
    } else {
      r.write(&proto);
    }
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * buffer->available_read()));
}

// Reading counts every byte against a per-transport message limit that only
// the transport itself may reset.
struct ReusableMemoryBuffer : TMemoryBuffer {
  using TMemoryBuffer::resetConsumedMessageSize;
  using TMemoryBuffer::TMemoryBuffer;
};

template <class Protocol, bool Virtual>
void apache_read(benchmark::State& state) {
  std::string encoded = apache_encode<Protocol>(record());
  auto buffer = std::make_shared<ReusableMemoryBuffer>();
  Protocol proto(buffer);
  for (auto _ : state) {
    buffer->resetBuffer(reinterpret_cast<std::uint8_t*>(encoded.data()),
                        static_cast<std::uint32_t>(encoded.size()));
    buffer->resetConsumedMessageSize();
    Record out;
    if constexpr (Virtual) {
      out.read(static_cast<TProtocol*>(&proto));
    } else {
      out.read(&proto);
    }
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * encoded.size()));
}

using ApacheBinary = TBinaryProtocolT<TMemoryBuffer>;
using ApacheCompact = TCompactProtocolT<TMemoryBuffer>;
using apache::thrift::protocol::TJSONProtocol;

// ---------------------------------------------------------------------------
// Ratios

// Keeps the lowest CPU time per iteration of every benchmark over its
// repetitions (the machine may be shared: CPU time, and the best run, are
// what noise disturbs least) and shows the console only the aggregates
// when there are repetitions.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  // Colours only on a terminal, so that logs stay plain text.
  RatioReporter() : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_Defaults : OO_Tabular) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    std::vector<Run> shown;
    for (const Run& run : runs) {
      if (run.run_type == Run::RT_Iteration) {
        const std::string name = run.run_name.function_name;
        const double t = run.GetAdjustedCPUTime();
        auto it = times_.find(name);
        if (it == times_.end() || t < it->second) times_[name] = t;
        if (run.repetitions > 1) continue;
      }
      shown.push_back(run);
    }
    if (!shown.empty()) ConsoleReporter::ReportRuns(shown);
  }

  void print_ratios() const {
    std::printf(
        "\nkorvane speed / Apache Thrift speed (per record, best CPU time of each; above 1.00 korvane is "
        "faster)\n");
    std::printf("  %-16s %14s %14s\n", "", "vs static", "vs virtual");
    for (const char* proto : {"binary", "compact", "json"}) {
      for (const char* op : {"write", "read"}) {
        const std::string base = std::string(proto) + "/" + op + "/";
        const double ours = time(base + "korvane");
        const double apache = time(base + "apache");
        const double apache_virtual = time(base + "apache_virtual");
        if (ours <= 0) continue;
        std::printf("  %-16s %14s %14s\n", (std::string(proto) + " " + op).c_str(),
                    ratio(apache, ours).c_str(), ratio(apache_virtual, ours).c_str());
      }
    }
  }

 private:
  double time(const std::string& name) const {
    auto it = times_.find(name);
    return it == times_.end() ? 0 : it->second;
  }
  static std::string ratio(double theirs, double ours) {
    if (theirs <= 0) return "-";
    char text[32];
    std::snprintf(text, sizeof text, "%.2f", theirs / ours);
    return text;
  }

  std::map<std::string, double> times_;
};

template <class Reader>
bool korvane_decodes(const std::string& bytes, const Record& expected) {
  kp::ByteCursor cursor(bytes);
  Reader reader(cursor);
  Record out;
  return korvane_bench::codec::read(reader, cursor, out) && cursor.remaining() == 0 && out == expected;
}

template <class Protocol>
bool apache_decodes(std::string bytes, const Record& expected) {
  auto buffer = std::make_shared<TMemoryBuffer>();
  Protocol proto(buffer);
  buffer->resetBuffer(reinterpret_cast<std::uint8_t*>(bytes.data()),
                      static_cast<std::uint32_t>(bytes.size()));
  Record out;
  out.read(&proto);
  return out == expected;
}

// Both libraries must agree on the values before their speeds mean anything.
void check_round_trips() {
  const Record& r = record();
  const std::string kb = korvane_encode<kp::BinaryProtocolWriter>(r);
  const std::string kc = korvane_encode<kp::CompactProtocolWriter>(r);
  const std::string ab = apache_encode<ApacheBinary>(r);
  const std::string ac = apache_encode<ApacheCompact>(r);
  const std::string kj = korvane_encode<kp::JSONProtocolWriter>(r);
  std::printf(
      "record: %zu bytes Binary (identical in both libraries: %s), %zu bytes korvane Compact, "
      "%zu bytes Apache Compact\n",
      kb.size(), kb == ab ? "yes" : "NO", kc.size(), ac.size());
  const bool ok = korvane_decodes<kp::BinaryProtocolReader>(kb, r) &&
                  korvane_decodes<kp::BinaryProtocolReader>(ab, r) &&
                  korvane_decodes<kp::CompactProtocolReader>(kc, r) && apache_decodes<ApacheBinary>(kb, r) &&
                  apache_decodes<ApacheCompact>(ac, r) && korvane_decodes<kp::JSONProtocolReader>(kj, r) &&
                  apache_decodes<TJSONProtocol>(apache_encode<TJSONProtocol>(r), r) && kb == ab;
  if (!ok) {
    std::fprintf(stderr, "round trip check failed\n");
    std::exit(1);
  }
}

}  // namespace

int main(int argc, char** argv) {
  check_round_trips();

  benchmark::RegisterBenchmark("binary/write/korvane", korvane_write<kp::BinaryProtocolWriter>);
  benchmark::RegisterBenchmark("binary/write/apache", apache_write<ApacheBinary, false>);
  benchmark::RegisterBenchmark("binary/write/apache_virtual", apache_write<ApacheBinary, true>);
  benchmark::RegisterBenchmark("binary/read/korvane",
                               korvane_read<kp::BinaryProtocolReader, kp::BinaryProtocolWriter>);
  benchmark::RegisterBenchmark("binary/read/apache", apache_read<ApacheBinary, false>);
  benchmark::RegisterBenchmark("binary/read/apache_virtual", apache_read<ApacheBinary, true>);
  benchmark::RegisterBenchmark("compact/write/korvane", korvane_write<kp::CompactProtocolWriter>);
  benchmark::RegisterBenchmark("compact/write/apache", apache_write<ApacheCompact, false>);
  benchmark::RegisterBenchmark("compact/write/apache_virtual", apache_write<ApacheCompact, true>);
  benchmark::RegisterBenchmark("compact/read/korvane",
                               korvane_read<kp::CompactProtocolReader, kp::CompactProtocolWriter>);
  benchmark::RegisterBenchmark("compact/read/apache", apache_read<ApacheCompact, false>);
  benchmark::RegisterBenchmark("compact/read/apache_virtual", apache_read<ApacheCompact, true>);
  benchmark::RegisterBenchmark("json/write/korvane", korvane_write<kp::JSONProtocolWriter>);
  benchmark::RegisterBenchmark("json/write/apache_virtual", apache_write<TJSONProtocol, true>);
  benchmark::RegisterBenchmark("json/read/korvane",
                               korvane_read<kp::JSONProtocolReader, kp::JSONProtocolWriter>);
  benchmark::RegisterBenchmark("json/read/apache_virtual", apache_read<TJSONProtocol, true>);

  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.print_ratios();
  benchmark::Shutdown();
  return 0;
}
