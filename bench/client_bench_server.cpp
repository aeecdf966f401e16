// The server of the RPC client benchmark: Apache Thrift's C++ library on
// 127.0.0.1 and an ephemeral port, framed transport, Binary (default) or
// Compact protocol. It prints "port N" once it listens and serves until it
// is killed.
//
//   bench_client_server [nonblocking|threaded] [binary|compact]
//
// nonblocking (the default): TNonblockingServer, calls handled on its I/O
// threads (one per core). threaded: TThreadedServer, a thread per
// connection, which spends more system calls per call.

#include <thrift/Thrift.h>
#include <thrift/protocol/TBinaryProtocol.h>
#include <thrift/protocol/TCompactProtocol.h>
#include <thrift/server/TNonblockingServer.h>
#include <thrift/server/TThreadedServer.h>
#include <thrift/transport/TBufferTransports.h>
#include <thrift/transport/TNonblockingServerSocket.h>
#include <thrift/transport/TServerSocket.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <thread>

#include "ClientBench.h"

namespace {

using apache::thrift::protocol::TBinaryProtocolFactory;
using apache::thrift::protocol::TCompactProtocolFactory;
using apache::thrift::protocol::TProtocolFactory;
using apache::thrift::server::TNonblockingServer;
using apache::thrift::server::TServerEventHandler;
using apache::thrift::server::TThreadedServer;
using apache::thrift::transport::TFramedTransportFactory;
using apache::thrift::transport::TNonblockingServerSocket;
using apache::thrift::transport::TServerSocket;

class Handler : public ClientBenchIf {
 public:
  void ping() override {}
  void echo(Record& result, const Record& value) override { result = value; }
};

class AnnouncePort : public TServerEventHandler {
 public:
  explicit AnnouncePort(std::function<int()> port) : port_(std::move(port)) {}
  void preServe() override {
    std::printf("port %d\n", port_());
    std::fflush(stdout);
  }

 private:
  std::function<int()> port_;
};

}  // namespace

int main(int argc, char** argv) {
  // The nonblocking server reports every I/O thread start on stderr.
  apache::thrift::GlobalOutput.setOutputFunction([](const char*) {});
  const bool threaded = argc > 1 && std::strcmp(argv[1], "threaded") == 0;
  const bool compact = argc > 2 && std::strcmp(argv[2], "compact") == 0;
  auto processor = std::make_shared<ClientBenchProcessor>(std::make_shared<Handler>());
  std::shared_ptr<TProtocolFactory> protocol;
  if (compact) {
    protocol = std::make_shared<TCompactProtocolFactory>();
  } else {
    protocol = std::make_shared<TBinaryProtocolFactory>();
  }
  if (threaded) {
    auto socket = std::make_shared<TServerSocket>("127.0.0.1", 0);
    TThreadedServer server(processor, socket, std::make_shared<TFramedTransportFactory>(), protocol);
    server.setServerEventHandler(std::make_shared<AnnouncePort>([socket] { return socket->getPort(); }));
    server.serve();
  } else {
    auto socket = std::make_shared<TNonblockingServerSocket>("127.0.0.1", 0);
    TNonblockingServer server(processor, protocol, socket);
    server.setNumIOThreads(std::max(1u, std::thread::hardware_concurrency()));
    server.setServerEventHandler(
        std::make_shared<AnnouncePort>([socket] { return socket->getListenPort(); }));
    server.serve();
  }
  return 0;
}
