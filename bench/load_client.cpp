// Load generator of the RPC server benchmark (bench/server_bench.py): Apache
// Thrift's C++ client, framed transport, Binary (default) or Compact
// protocol, one connection per thread, each calling as fast as its replies
// come back.
//
//   bench_load_client PORT CONNECTIONS SECONDS ping|echo [binary|compact]
//
// After a warm-up of a fifth of SECONDS (at least 0.2 s) it counts calls for
// SECONDS and prints one line: "calls N seconds S total T errors E", where
// T also counts the warm-up calls.

#include <thrift/protocol/TBinaryProtocol.h>
#include <thrift/protocol/TCompactProtocol.h>
#include <thrift/transport/TBufferTransports.h>
#include <thrift/transport/TSocket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ClientBench.h"

namespace {

using apache::thrift::protocol::TBinaryProtocol;
using apache::thrift::protocol::TCompactProtocol;
using apache::thrift::protocol::TProtocol;
using apache::thrift::transport::TFramedTransport;
using apache::thrift::transport::TSocket;
using Clock = std::chrono::steady_clock;

// The record of bench/client_bench.py: scalars, text, a list, a map, a
// nested struct and a list of them; about 600 bytes on the wire.
Record representative_record() {
  Address home;
  home.__set_street("1 Main Street");
  home.__set_city("Springfield");
  home.__set_zip(12345);
  Record r;
  r.__set_active(true);
  r.__set_count(123456);
  r.__set_stamp(1700000000000);
  r.__set_ratio(0.625);
  r.__set_title("A representative record with some text in it");
  std::vector<int32_t> numbers;
  for (int i = -10; i < 30; ++i) numbers.push_back(i);
  r.__set_numbers(numbers);
  std::map<std::string, int64_t> counters;
  for (int i = 0; i < 8; ++i) counters["counter-" + std::to_string(i)] = i * 1000;
  r.__set_counters(counters);
  r.__set_home(home);
  std::vector<Address> places;
  for (int i = 0; i < 4; ++i) {
    Address a;
    a.__set_street(std::to_string(i) + " Side Road");
    a.__set_city("Shelbyville");
    a.__set_zip(50000 + i);
    places.push_back(a);
  }
  r.__set_places(places);
  return r;
}

struct Shared {
  std::atomic<bool> counting{false};
  std::atomic<bool> stop{false};
  std::atomic<long> counted{0};
  std::atomic<long> total{0};
  std::atomic<long> errors{0};
};

void run_connection(int port, bool echo, bool compact, Shared& shared) {
  try {
    auto socket = std::make_shared<TSocket>("127.0.0.1", port);
    socket->setNoDelay(true);
    auto transport = std::make_shared<TFramedTransport>(socket);
    std::shared_ptr<TProtocol> protocol;
    if (compact) {
      protocol = std::make_shared<TCompactProtocol>(transport);
    } else {
      protocol = std::make_shared<TBinaryProtocol>(transport);
    }
    ClientBenchClient client(protocol);
    transport->open();
    const Record record = representative_record();
    Record result;
    long counted = 0, total = 0;
    while (!shared.stop.load(std::memory_order_relaxed)) {
      if (echo) {
        client.echo(result, record);
      } else {
        client.ping();
      }
      ++total;
      if (shared.counting.load(std::memory_order_relaxed)) ++counted;
    }
    shared.counted += counted;
    shared.total += total;
    transport->close();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "load client: %s\n", e.what());
    ++shared.errors;
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5 && argc != 6) {
    std::fprintf(stderr, "usage: %s PORT CONNECTIONS SECONDS ping|echo [binary|compact]\n", argv[0]);
    return 2;
  }
  const int port = std::atoi(argv[1]);
  const int connections = std::max(1, std::atoi(argv[2]));
  const double seconds = std::atof(argv[3]);
  const bool echo = std::strcmp(argv[4], "echo") == 0;
  const bool compact = argc == 6 && std::strcmp(argv[5], "compact") == 0;
  if (argc == 6 && !compact && std::strcmp(argv[5], "binary") != 0) {
    std::fprintf(stderr, "unknown protocol %s (binary or compact)\n", argv[5]);
    return 2;
  }

  Shared shared;
  std::vector<std::thread> threads;
  for (int i = 0; i < connections; ++i)
    threads.emplace_back(run_connection, port, echo, compact, std::ref(shared));
  std::this_thread::sleep_for(std::chrono::duration<double>(std::max(0.2, seconds / 5)));
  const auto start = Clock::now();
  shared.counting = true;
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  shared.counting = false;
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  shared.stop = true;
  for (auto& t : threads) t.join();
  std::printf("calls %ld seconds %.3f total %ld errors %ld\n", shared.counted.load(), elapsed,
              shared.total.load(), shared.errors.load());
  return shared.errors ? 1 : 0;
}
