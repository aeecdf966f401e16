// Apache Thrift's C++ library as a test peer of korvane's Python tests
// (tests/python/test_apache_cpp.py), with the Peer service of peer.thrift.
//
//   apache_cpp_peer serve PROTOCOL TRANSPORT [mux]
//       A TThreadedServer on 127.0.0.1 and a free port; prints "port N" once
//       it listens and serves until its stdin closes. With mux, the service
//       is registered as "Peer" in a TMultiplexedProcessor with no default.
//   apache_cpp_peer call PORT PROTOCOL TRANSPORT [mux]
//       Calls a server on 127.0.0.1:PORT and checks every answer; prints
//       "ok" and exits 0, or names the first wrong answer and exits 1. With
//       mux, calls through TMultiplexedProtocol as "Peer", then as "Nope",
//       which must be refused with an unknown-method application exception.
//
// PROTOCOL: binary, compact or json. TRANSPORT: framed or buffered.

#include <thrift/TApplicationException.h>
#include <thrift/TToString.h>
#include <thrift/Thrift.h>
#include <thrift/processor/TMultiplexedProcessor.h>
#include <thrift/protocol/TBinaryProtocol.h>
#include <thrift/protocol/TCompactProtocol.h>
#include <thrift/protocol/TJSONProtocol.h>
#include <thrift/protocol/TMultiplexedProtocol.h>
#include <thrift/server/TThreadedServer.h>
#include <thrift/transport/TBufferTransports.h>
#include <thrift/transport/TServerSocket.h>
#include <thrift/transport/TSocket.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Peer.h"

namespace {

using namespace apache::thrift;
using namespace apache::thrift::protocol;
using namespace apache::thrift::transport;

// Exits with status 2, so the test can tell bad arguments apart from a failed check, which exits
// with 1.
[[noreturn]] void usage() {
  std::fprintf(stderr,
               "usage: apache_cpp_peer serve PROTOCOL TRANSPORT [mux]\n"
               "       apache_cpp_peer call PORT PROTOCOL TRANSPORT [mux]\n"
               "PROTOCOL: binary|compact|json, TRANSPORT: framed|buffered\n");
  std::exit(2);
}

// Any name other than the three known ones ends the process in usage, so no return is needed after
// the last check.
std::shared_ptr<TProtocolFactory> protocol_factory(const std::string& name) {
  if (name == "binary") return std::make_shared<TBinaryProtocolFactory>();
  if (name == "compact") return std::make_shared<TCompactProtocolFactory>();
  if (name == "json") return std::make_shared<TJSONProtocolFactory>();
  usage();
}

// The caller and the server must pick the same transport, because a framed stream puts a length
// before each message and a buffered one does not.
std::shared_ptr<TTransportFactory> transport_factory(const std::string& name) {
  if (name == "framed") return std::make_shared<TFramedTransportFactory>();
  if (name == "buffered") return std::make_shared<TBufferedTransportFactory>();
  usage();
}

// One Handler is shared by every connection the server accepts, so notes recorded on one
// connection are visible to later ones.
class Handler : public PeerIf {
 public:
  void echo(Everything& result, const Everything& value) override { result = value; }
  // The int32 is widened to int64 before adding, so the sum of INT32_MIN and 2^62 that call sends
  // does not overflow.
  int64_t add(int32_t a, int64_t b) override { return a + b; }
  void lookup(std::string& result, const std::string& key) override {
    // Only the key "known" succeeds; any other key throws NotFound holding that key, which reaches
    // the client as the method's declared exception.
    if (key != "known") {
      NotFound missing;
      missing.__set_key(key);
      throw missing;
    }
    result = "value of " + key;
  }
  void record(const std::string& note) override {
    // TThreadedServer runs each connection on its own thread, so access to notes_ is guarded by
    // the mutex.
    std::lock_guard lock(mutex_);
    notes_.push_back(note);
  }
  void recorded(std::vector<std::string>& result) override {
    std::lock_guard lock(mutex_);
    result = notes_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> notes_;
};

class AnnouncePort : public server::TServerEventHandler {
 public:
  explicit AnnouncePort(std::shared_ptr<TServerSocket> socket) : socket_(std::move(socket)) {}
  // The socket is bound to port 0, so getPort gives the port the system chose; the flush makes the
  // line reach a pipe at once instead of waiting in the stdout buffer.
  void preServe() override {
    std::printf("port %d\n", socket_->getPort());
    std::fflush(stdout);
  }

 private:
  std::shared_ptr<TServerSocket> socket_;
};

int serve(const std::string& protocol, const std::string& transport, bool mux) {
  std::shared_ptr<TProcessor> processor = std::make_shared<PeerProcessor>(std::make_shared<Handler>());
  // No default processor is registered, so any call whose service name is not "Peer" is refused.
  if (mux) {
    auto multiplexed = std::make_shared<TMultiplexedProcessor>();
    multiplexed->registerProcessor("Peer", processor);
    processor = multiplexed;
  }
  auto socket = std::make_shared<TServerSocket>("127.0.0.1", 0);
  server::TThreadedServer server(processor, socket, transport_factory(transport), protocol_factory(protocol));
  server.setServerEventHandler(std::make_shared<AnnouncePort>(socket));
  // The test ends the peer by closing its stdin; nothing needs cleaning up.
  std::thread([] {
    while (std::getchar() != EOF) {
    }
    std::_Exit(0);
  }).detach();
  server.serve();
  return 0;
}

// The value uses edge cases for each field kind: the minimums of int8, int16 and int64, the
// maximum of int32, and a negative fraction. It also has text with non-ASCII UTF-8, quotes,
// backslash, slash and newline, a blob of all 256 byte values, and empty strings, lists and maps.
Everything everything() {
  Inner inner;
  inner.__set_label("nested");
  inner.__set_flags({true, false, true});
  Inner in_map;
  in_map.__set_label("in map");
  in_map.__set_flags({});
  Everything e;
  e.__set_flag(true);
  e.__set_small(-128);
  e.__set_medium(-32768);
  e.__set_number(2147483647);
  e.__set_big(INT64_MIN);
  e.__set_ratio(-0.1);
  e.__set_text("h\xc3\xa9llo \"w\xc3\xb6rld\" \xf0\x9f\x98\x80 \\ / \n");
  std::string blob;
  for (int i = 0; i < 256; ++i) blob.push_back(static_cast<char>(i));
  e.__set_blob(blob);
  e.__set_names({"a", "", "c"});
  e.__set_ids({int64_t{1} << 40});
  e.__set_by_name({{"k", in_map}});
  e.__set_inner(inner);
  e.__set_color(Color::GREEN);
  e.__set_grid({{1, 2}, {}, {-3}});
  return e;
}

// Kept separate from library exceptions so that call can report a wrong answer apart from a failed
// connection.
struct Failed {
  std::string what;
};

void expect(bool ok, const std::string& what) {
  if (!ok) throw Failed{what};
}

int call(int port, const std::string& protocol, const std::string& transport_name, bool mux) {
  auto socket = std::make_shared<TSocket>("127.0.0.1", port);
  // The 5000 ms timeouts make a silent server fail the call instead of hanging the test.
  socket->setRecvTimeout(5000);
  socket->setSendTimeout(5000);
  auto transport = transport_factory(transport_name)->getTransport(socket);
  auto wire = protocol_factory(protocol)->getProtocol(transport);
  // wire is kept separately so that a second TMultiplexedProtocol under another name can share the
  // same transport.
  std::shared_ptr<TProtocol> named = wire;
  if (mux) named = std::make_shared<TMultiplexedProtocol>(wire, "Peer");
  PeerClient client(named);
  try {
    transport->open();
    const Everything full = everything();
    Everything got;
    client.echo(got, full);
    expect(got == full, "echo of every kind of value: " + apache::thrift::to_string(got));
    Everything partial;
    partial.__set_text("only");
    // Since echoed starts out empty, equality with partial shows the server sent back only the
    // text field.
    Everything echoed;  // a read keeps what the target already holds
    client.echo(echoed, partial);
    expect(echoed == partial, "echo of a partial struct: " + apache::thrift::to_string(echoed));
    // Computes -2^31 + 2^62 = 4611686016279904256; INT32_MIN is written as -2147483647 - 1 so that
    // the literal stays an int.
    expect(client.add(-2147483647 - 1, int64_t{1} << 62) == (int64_t{1} << 62) - 2147483648LL, "add");
    std::string text;
    client.lookup(text, "known");
    expect(text == "value of known", "lookup of a known key");
    try {
      client.lookup(text, "other");
      // The Failed thrown here is not a NotFound, so it passes the inner catch and reaches the
      // outer one.
      expect(false, "lookup of an unknown key answered");
    } catch (const NotFound& missing) {
      expect(missing.key == "other", "the declared exception's field");
    }
    client.record("first");
    client.record("second");
    if (mux) {
      // The expected refusal is UNKNOWN_METHOD with the message "Unknown service: Nope".
      PeerClient unknown(std::make_shared<TMultiplexedProtocol>(wire, "Nope"));
      try {
        unknown.add(1, 1);
        expect(false, "a call to an unknown service answered");
      } catch (const TApplicationException& error) {
        std::ostringstream what;
        what << "unknown service refused as " << error.getType() << " " << error.what();
        expect(error.getType() == TApplicationException::UNKNOWN_METHOD &&
                   std::string(error.what()) == "Unknown service: Nope",
               what.str());
      }
    }
    // This succeeds only if the refused call left the request and reply stream in step.
    expect(client.add(1, 1) == 2, "a call after all others");
    transport->close();
  } catch (const Failed& failed) {
    std::fprintf(stderr, "wrong answer: %s\n", failed.what.c_str());
    return 1;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "call failed: %s\n", error.what());
    return 1;
  }
  std::printf("ok\n");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // The library reports every failed connection on stderr by itself.
  GlobalOutput.setOutputFunction([](const char*) {});
  const std::vector<std::string> args(argv + 1, argv + argc);
  // The optional last word turns on multiplexing only when it is exactly "mux".
  if (args.size() >= 3 && args[0] == "serve") {
    return serve(args[1], args[2], args.size() > 3 && args[3] == "mux");
  }
  if (args.size() >= 4 && args[0] == "call") {
    return call(std::atoi(args[1].c_str()), args[2], args[3], args.size() > 4 && args[4] == "mux");
  }
  // Any other command or too few arguments ends in usage, which never returns.
  usage();
}
