#include "net/connection.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <chrono>
#include <cstring>
#include <future>
#include <regex>
#include <thread>
#include <vector>

#include "alloc_probe.hpp"
#include "bytes.hpp"
#include "net/blocking_connection.hpp"

namespace korvane::net {
namespace {

using asio::ip::tcp;
using namespace std::chrono_literals;
using test::be32;
using test::binary_message;
using test::hex;

// Blocking reads on a test socket give up after a few seconds, so that a
// fault shows as a failure rather than a hung test.
void bound_blocking_reads(tcp::socket& socket) {
  const timeval timeout{5, 0};
  ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
}

// The client face's waits: no signals to look at, and a deadline so that a
// fault shows as a failure rather than a hung test.
struct NoSignals final : WaitPolicy {
  bool keep_waiting() noexcept override { return true; }
};
NoSignals no_signals;
Waits bounded_waits() { return {no_signals, Clock::now() + 5s}; }

// Writes all of `bytes` to the client's non-blocking socket.
void write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    ASSERT_TRUE(errno == EAGAIN || errno == EINTR) << std::strerror(errno);
    pollfd entry{fd, POLLOUT, 0};
    ::poll(&entry, 1, 100);
  }
}

std::string describe(const IoResult<RequestView>& received) {
  if (!received) return "error: " + received.error().message;
  if (!*received) return "closed";
  return "message: " + test::to_hex(**received);
}

std::string describe(const IoResult<std::string>& received) {
  if (!received) return "error: " + received.error().message;
  return "message: " + test::to_hex(*received);
}

// A listener on an ephemeral loopback port.
struct Listener {
  asio::io_context io;
  tcp::acceptor acceptor{io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
  std::uint16_t port() const { return acceptor.local_endpoint().port(); }
};

// A peer on its own thread that writes `bytes` and closes its write side.
class Peer {
 public:
  Peer(tcp::socket& socket, const std::string& bytes)
      : thread_([&socket, &bytes] {
          std::error_code ignored;
          asio::write(socket, asio::buffer(bytes), ignored);
          socket.shutdown(tcp::socket::shutdown_send, ignored);
        }) {}
  ~Peer() { thread_.join(); }

 private:
  std::thread thread_;
};

// What a receive held in memory beyond what any message here needs: a
// length announced on the wire must not reserve anything, and blanks before
// a JSON message must not pile up.
constexpr std::size_t kMemoryBound = 256 * 1024;

std::string with_memory_check(std::string outcome, const test::AllocationProbe& probe) {
  if (probe.largest() > kMemoryBound) outcome += " (allocated " + std::to_string(probe.largest()) + " bytes)";
  return outcome;
}

// The client face receiving from a peer that writes `bytes` and closes.
std::string client_receives(const std::string& bytes, TransportType transport, ProtocolType protocol,
                            std::size_t max_frame_size = kMaxFrameLength) {
  Listener listener;
  auto client = BlockingConnection::connect("127.0.0.1", listener.port(), bounded_waits());
  if (!client) return "connect: " + client.error().message;
  tcp::socket socket = listener.acceptor.accept();
  Peer peer(socket, bytes);
  test::AllocationProbe probe;
  return with_memory_check(describe(client->recv_frame(transport, protocol, max_frame_size, bounded_waits())),
                           probe);
}

// The server face receiving from a peer that writes `bytes` and closes.
std::string server_receives(const std::string& bytes, TransportType transport, ProtocolType protocol,
                            std::size_t max_frame_size = kMaxFrameLength) {
  Listener listener;
  std::string outcome = "unfinished";
  asio::co_spawn(
      listener.io,
      [&]() -> asio::awaitable<void> {
        Connection connection(co_await listener.acceptor.async_accept(asio::use_awaitable));
        outcome = describe(co_await connection.recv_request_frame_async(transport, protocol, max_frame_size));
      },
      asio::detached);
  tcp::socket socket(listener.io);
  socket.connect(listener.acceptor.local_endpoint());
  Peer peer(socket, bytes);
  test::AllocationProbe probe;
  listener.io.run_for(5s);
  return with_memory_check(outcome, probe);
}

struct PeerCase {
  std::string name;
  TransportType transport;
  ProtocolType protocol;
  std::string bytes;
  std::string client;
  std::string server;
};

class PeerTable : public ::testing::TestWithParam<PeerCase> {};

TEST_P(PeerTable, ClientAndServerFaces) {
  const PeerCase& c = GetParam();
  EXPECT_EQ(client_receives(c.bytes, c.transport, c.protocol), c.client);
  EXPECT_EQ(server_receives(c.bytes, c.transport, c.protocol), c.server);
}

const auto kFramed = TransportType::Framed;
const auto kBuffered = TransportType::Buffered;
const auto kBinary = ProtocolType::Binary;

INSTANTIATE_TEST_SUITE_P(
    Transports, PeerTable,
    ::testing::Values(
        PeerCase{"FramedMessage", kFramed, kBinary, hex("00 00 00 02 61 62"), "message: 61 62",
                 "message: 61 62"},
        PeerCase{"FramedLengthZero", kFramed, kBinary, hex("00 00 00 00"), "message: ", "message: "},
        PeerCase{"FramedClosedInLength", kFramed, kBinary, hex("00 00"), "message: ", "closed"},
        PeerCase{"FramedClosedInPayload", kFramed, kBinary, hex("00 00 00 10 61"), "error: early eof",
                 "error: early eof"},
        PeerCase{"BinaryClosedAtStart", kBuffered, kBinary, hex("80 01"), "error: early eof", "closed"},
        PeerCase{"BinaryUnknownType", kBuffered, kBinary, binary_message(hex("07 00 01")),
                 "error: Unknown field type byte 0x07",
                 "error: Unknown field type byte 0x07 in buffered stream"},
        PeerCase{"FramedHugeLengthTinyInput", kFramed, kBinary, hex("7f ff ff ff") + std::string(10, 'x'),
                 "error: early eof", "error: early eof"},
        PeerCase{"BinaryHugeStringTinyInput", kBuffered, kBinary,
                 binary_message(hex("0b 00 01 7f ff ff ff 61")), "error: early eof", "error: early eof"},
        PeerCase{"JsonClosedBeforeStart", kBuffered, ProtocolType::JSON, "  ", "message: ", "closed"},
        // Blanks over many reads are dropped as they come.
        PeerCase{"JsonAfterManyBlanks", kBuffered, ProtocolType::JSON, std::string(1 << 20, ' ') + "[1] ",
                 "message: 5b 31 5d", "message: 5b 31 5d"},
        PeerCase{"JsonClosedInside", kBuffered, ProtocolType::JSON, "[1", "error: unexpected end of file",
                 "error: unexpected end of file"}),
    [](const auto& info) { return info.param.name; });

// Past the frame limit, announced or grown, whether the bytes came in one
// read or many; nothing is allocated for the announced length.
TEST(ServerFace, RefusesFramesOverTheLimit) {
  const std::string big(300000, 'x');
  const struct {
    TransportType transport;
    ProtocolType protocol;
    std::string bytes;
    std::size_t limit;
    std::string expected;  // after "error: "
  } cases[] = {
      {kFramed, kBinary, hex("7f ff ff ff"), 1 << 24,
       "frame of 2147483647 bytes from PEER exceeds max_frame_size of 16777216 bytes"},
      {kFramed, kBinary, hex("00 00 00 0b") + "hello world", 10,
       "frame of 11 bytes from PEER exceeds max_frame_size of 10 bytes"},
      {kFramed, kBinary, hex("00 00 00 0a") + "helloworld", 10, ""},
      {kBuffered, ProtocolType::JSON, "[\"" + big, 100000,
       "message from PEER exceeds max_frame_size of 100000 bytes (BYTES bytes received)"},
      {kBuffered, ProtocolType::JSON, "[1,2,3]", 6,
       "message from PEER exceeds max_frame_size of 6 bytes (7 bytes received)"},
  };
  for (const auto& c : cases) {
    const std::string outcome = server_receives(c.bytes, c.transport, c.protocol, c.limit);
    if (c.expected.empty()) {
      EXPECT_EQ(outcome.rfind("message: ", 0), 0u) << outcome;
      continue;
    }
    // The peer is 127.0.0.1 and some port; a grown message stops at the
    // first read past the limit.
    std::string pattern = "error: " + c.expected;
    const std::regex re(std::regex_replace(
        std::regex_replace(std::regex_replace(pattern, std::regex(R"([()\[\]])"), R"(\$&)"),
                           std::regex("PEER"), R"(127\.0\.0\.1:\d+)"),
        std::regex("BYTES"), R"(\d+)"));
    EXPECT_TRUE(std::regex_match(outcome, re)) << outcome;
  }
}

// A server that echoes every request on one connection until the client
// closes, then reports how the connection ended.
std::future<std::string> echo_server(Listener& listener, TransportType transport, ProtocolType protocol) {
  auto promise = std::make_shared<std::promise<std::string>>();
  auto result = promise->get_future();
  asio::co_spawn(
      listener.io,
      [&listener, transport, protocol, promise]() -> asio::awaitable<void> {
        Connection connection(co_await listener.acceptor.async_accept(asio::use_awaitable));
        for (;;) {
          auto request = co_await connection.recv_request_frame_async(transport, protocol);
          if (!request || !*request) {
            promise->set_value(describe(request));
            co_return;
          }
          auto sent = co_await connection.send_response_async(**request, transport);
          if (!sent) {
            promise->set_value("send: " + sent.error().message);
            co_return;
          }
        }
      },
      asio::detached);
  return result;
}

struct RoundTripCase {
  std::string name;
  TransportType transport;
  ProtocolType protocol;
  std::vector<std::string> messages;  // the first is sent alone, the rest in one write
};

class RoundTrip : public ::testing::TestWithParam<RoundTripCase> {};

// Messages well past one 64 KiB read, and several arriving in one read,
// come back intact; dropping the client ends the server's loop as "closed".
TEST_P(RoundTrip, EchoesAndEndsClosed) {
  const RoundTripCase& c = GetParam();
  Listener listener;
  auto server_end = echo_server(listener, c.transport, c.protocol);
  std::thread server([&] { listener.io.run_for(20s); });
  struct Join {
    Listener& listener;
    std::thread& thread;
    ~Join() {
      listener.io.stop();
      thread.join();
    }
  } join{listener, server};
  {
    auto client = BlockingConnection::connect("localhost", listener.port(), bounded_waits());
    ASSERT_TRUE(client) << client.error().message;

    ASSERT_TRUE(client->send_frame(c.messages[0], c.transport, bounded_waits()));
    auto first = client->recv_frame(c.transport, c.protocol, kMaxFrameLength, bounded_waits());
    ASSERT_TRUE(first) << first.error().message;
    EXPECT_TRUE(*first == c.messages[0]) << "first message of " << c.messages[0].size() << " bytes";

    std::string together;
    for (std::size_t i = 1; i < c.messages.size(); ++i)
      together += c.transport == kFramed
                      ? be32(static_cast<std::int32_t>(c.messages[i].size())) + c.messages[i]
                      : c.messages[i];
    write_all(client->fd(), together);
    for (std::size_t i = 1; i < c.messages.size(); ++i) {
      auto echoed = client->recv_frame(c.transport, c.protocol, kMaxFrameLength, bounded_waits());
      ASSERT_TRUE(echoed) << echoed.error().message;
      EXPECT_EQ(test::to_hex(*echoed), test::to_hex(c.messages[i]));
    }
  }
  ASSERT_EQ(server_end.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(server_end.get(), "closed");
}

std::string big_binary() {
  return binary_message(hex("0b 00 01") + be32(300000) + std::string(300000, 's') + hex("00"));
}

INSTANTIATE_TEST_SUITE_P(
    Transports, RoundTrip,
    ::testing::Values(
        // 1.5 MB grows the read buffers past what they keep afterwards.
        RoundTripCase{
            "Framed", kFramed, kBinary, {std::string(1500000, 'f'), "", "ab", std::string(70000, 'g')}},
        RoundTripCase{
            "BufferedBinary",
            kBuffered,
            kBinary,
            {big_binary(), binary_message(hex("00")), binary_message(hex("08 00 01 00 00 00 2a 00"))}},
        RoundTripCase{"BufferedJson",
                      kBuffered,
                      ProtocolType::JSON,
                      {"[\"" + std::string(300000, 'j') + "\"]", "{}", R"([1,"]",{"a":[]}])"}}),
    [](const auto& info) { return info.param.name; });

// The client's connection from here on.

// Dropping a connection sends FIN: the peer reads a clean end of stream.
TEST(BlockingConnection, DropShutsDownWriteSide) {
  Listener listener;
  auto client = BlockingConnection::connect("127.0.0.1", listener.port(), bounded_waits());
  ASSERT_TRUE(client);
  tcp::socket peer = listener.acceptor.accept();
  bound_blocking_reads(peer);
  ASSERT_TRUE(client->send_frame("x", kFramed, bounded_waits()));
  { BlockingConnection dropped = std::move(*client); }
  std::string got(5, '\0');
  std::error_code error;
  asio::read(peer, asio::buffer(got), error);
  EXPECT_EQ(got, hex("00 00 00 01") + "x");
  char more;
  peer.read_some(asio::buffer(&more, 1), error);
  EXPECT_EQ(error, asio::error::eof) << error.message();
}

// Framed empty message on the wire, and a message that cannot be framed.
TEST(BlockingConnection, FramedSendEdges) {
  Listener listener;
  auto client = BlockingConnection::connect("127.0.0.1", listener.port(), bounded_waits());
  ASSERT_TRUE(client);
  tcp::socket peer = listener.acceptor.accept();
  bound_blocking_reads(peer);
  ASSERT_TRUE(client->send_frame("", kFramed, bounded_waits()));
  std::string got(4, '\1');
  asio::read(peer, asio::buffer(got));
  EXPECT_EQ(got, hex("00 00 00 00"));

  // Only the size is looked at before refusing, so no 2 GiB buffer is needed.
  const std::string_view too_long(got.data(), std::size_t{1} << 31);
  auto refused = client->send_frame(too_long, kFramed, bounded_waits());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, IoErrorKind::InvalidInput);
}

// Writing to a peer that reset the connection is an error value, not a
// SIGPIPE.
TEST(BlockingConnection, WriteToResetPeer) {
  Listener listener;
  auto client = BlockingConnection::connect("127.0.0.1", listener.port(), bounded_waits());
  ASSERT_TRUE(client);
  {
    tcp::socket peer = listener.acceptor.accept();
    peer.set_option(asio::socket_base::linger(true, 0));  // close sends RST
  }
  const std::string chunk(65536, 'z');
  IoResult<void> sent;
  for (int i = 0; i < 100 && sent; ++i) {
    sent = client->send_frame(chunk, kFramed, bounded_waits());
    if (sent) std::this_thread::sleep_for(1ms);
  }
  ASSERT_FALSE(sent);
  EXPECT_TRUE(sent.error().kind == IoErrorKind::ConnectionReset ||
              sent.error().kind == IoErrorKind::BrokenPipe)
      << sent.error().message;
}

TEST(BlockingConnection, ConnectRefusedGivesCause) {
  std::uint16_t port;
  {
    Listener listener;
    port = listener.port();
  }
  auto client = BlockingConnection::connect("127.0.0.1", port, bounded_waits());
  ASSERT_FALSE(client);
  EXPECT_EQ(client.error().message, std::make_error_code(std::errc::connection_refused).message());
}

TEST(BlockingConnection, SocketIsCloseOnExec) {
  Listener listener;
  auto client = BlockingConnection::connect("127.0.0.1", listener.port(), bounded_waits());
  ASSERT_TRUE(client);
  EXPECT_TRUE(::fcntl(client->fd(), F_GETFD) & FD_CLOEXEC);
}

TEST(BlockingConnection, ReplyLimit) {
  EXPECT_EQ(client_receives(hex("00 00 00 0b") + "hello world", kFramed, kBinary, 10),
            "error: frame of 11 bytes exceeds max_frame_size of 10 bytes");
  EXPECT_EQ(client_receives(hex("00 00 00 0a") + "helloworld", kFramed, kBinary, 10),
            "message: 68 65 6c 6c 6f 77 6f 72 6c 64");
  EXPECT_EQ(client_receives("[1,2,3]", kBuffered, ProtocolType::JSON, 6),
            "error: message exceeds max_frame_size of 6 bytes (7 bytes received)");
}

// A policy that lets a wait go on for a number of check-ins.
struct CountedPolicy final : WaitPolicy {
  int allowed;
  int asked = 0;
  explicit CountedPolicy(int n) : allowed(n) {}
  bool keep_waiting() noexcept override { return ++asked <= allowed; }
};

// A silent peer: the wait ends by its deadline, by its policy, or by a
// shutdown from another thread, whichever comes first.
TEST(BlockingConnection, WaitsEnd) {
  Listener listener;
  auto client = BlockingConnection::connect("127.0.0.1", listener.port(), bounded_waits());
  ASSERT_TRUE(client);
  tcp::socket peer = listener.acceptor.accept();

  CountedPolicy patient(1000);
  auto timed = client->recv_frame(kFramed, kBinary, kMaxFrameLength, {patient, Clock::now() + 120ms});
  ASSERT_FALSE(timed);
  EXPECT_EQ(timed.error().kind, IoErrorKind::TimedOut);
  EXPECT_GE(patient.asked, 1);  // the policy is asked between slices

  CountedPolicy twice(2);
  auto abandoned = client->recv_frame(kFramed, kBinary, kMaxFrameLength, {twice, std::nullopt});
  ASSERT_FALSE(abandoned);
  EXPECT_EQ(abandoned.error().kind, IoErrorKind::Interrupted);
  EXPECT_EQ(twice.asked, 3);

  std::thread closer([&] {
    std::this_thread::sleep_for(100ms);
    client->shutdown();
  });
  auto woken = client->recv_frame(kFramed, kBinary, kMaxFrameLength, bounded_waits());
  closer.join();
  EXPECT_EQ(describe(woken), "message: ");  // end of stream between messages
}

Address loopback(std::uint16_t port) {
  Address a;
  a.family = AF_INET;
  auto* in = reinterpret_cast<sockaddr_in*>(&a.address);
  in->sin_family = AF_INET;
  in->sin_port = htons(port);
  in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.length = sizeof(sockaddr_in);
  return a;
}

// A listener whose accept queue is full: a connect to it gets no answer at
// all (its SYN is dropped), as from a host that does not respond.
struct Unanswering {
  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  std::vector<int> queued;
  std::uint16_t port = 0;
  bool full = false;

  Unanswering() {
    sockaddr_in in{};
    in.sin_family = AF_INET;
    in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof in;
    if (::bind(listener, reinterpret_cast<sockaddr*>(&in), length) != 0 || ::listen(listener, 0) != 0) return;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&in), &length);
    port = ntohs(in.sin_port);
    for (int i = 0; i < 16 && !full; ++i) {
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      queued.push_back(fd);
      ::connect(fd, reinterpret_cast<sockaddr*>(&in), sizeof in);
      pollfd entry{fd, POLLOUT, 0};
      full = ::poll(&entry, 1, 300) == 0;  // this one waits: the queue is full
    }
  }
  ~Unanswering() {
    for (int fd : queued) ::close(fd);
    ::close(listener);
  }
};

std::uint16_t peer_port(int fd) {
  sockaddr_in in{};
  socklen_t length = sizeof in;
  ::getpeername(fd, reinterpret_cast<sockaddr*>(&in), &length);
  return ntohs(in.sin_port);
}

// A name with two addresses, the first of which does not answer: the
// first gets its share of the deadline and the second is tried in time.
TEST(BlockingConnection, EachAddressGetsItsShareOfTheDeadline) {
  Unanswering silent;
  ASSERT_TRUE(silent.full);
  Listener listener;
  const Resolver two = [&](const std::string&, std::uint16_t) {
    return IoResult<std::vector<Address>>(std::vector{loopback(silent.port), loopback(listener.port())});
  };
  CountedPolicy patient(1'000'000);
  auto client = BlockingConnection::connect("two.test", 0, {patient, Clock::now() + 2s}, two);
  ASSERT_TRUE(client) << client.error().message;
  EXPECT_EQ(peer_port(client->fd()), listener.port());

  // Alone, the silent address uses the whole deadline.
  const Resolver one = [&](const std::string&, std::uint16_t) {
    return IoResult<std::vector<Address>>(std::vector{loopback(silent.port)});
  };
  auto timed = BlockingConnection::connect("one.test", 0, {patient, Clock::now() + 200ms}, one);
  ASSERT_FALSE(timed);
  EXPECT_EQ(timed.error().kind, IoErrorKind::TimedOut);
}

// A name service that does not answer: resolving ends by the deadline or
// by the policy, and the late answer is dropped.
TEST(BlockingConnection, ResolvingEndsWithTheWait) {
  std::promise<void> answer;
  const Resolver late = [gate = answer.get_future().share()](const std::string&, std::uint16_t) {
    gate.wait();
    return IoResult<std::vector<Address>>(std::vector<Address>{});
  };
  CountedPolicy patient(1'000'000);
  auto timed = BlockingConnection::connect("late.test", 1, {patient, Clock::now() + 150ms}, late);
  ASSERT_FALSE(timed);
  EXPECT_EQ(timed.error().kind, IoErrorKind::TimedOut);

  CountedPolicy twice(2);
  auto abandoned = BlockingConnection::connect("late.test", 1, {twice, std::nullopt}, late);
  ASSERT_FALSE(abandoned);
  EXPECT_EQ(abandoned.error().kind, IoErrorKind::Interrupted);
  EXPECT_EQ(twice.asked, 3);
  answer.set_value();

  // An answer in time is used.
  Listener listener;
  const Resolver prompt = [&](const std::string&, std::uint16_t) {
    std::this_thread::sleep_for(60ms);
    return IoResult<std::vector<Address>>(std::vector{loopback(listener.port())});
  };
  auto client = BlockingConnection::connect("prompt.test", 0, bounded_waits(), prompt);
  ASSERT_TRUE(client) << client.error().message;
}

}  // namespace
}  // namespace korvane::net
