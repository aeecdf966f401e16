#pragma once
// One connection of an AsyncThriftClient: the asyncio protocol side of it.
// Requests are written as they come; each two-way call waits in `calls_`
// under its sequence id until a reply with that id and the call's name
// arrives, in whatever order replies come. A call whose future was
// cancelled or timed out keeps its place, so that its late reply is read
// and dropped and the stream stays in step. A reply that matches no call,
// a broken frame or the peer closing ends the connection and fails every
// call in flight with OSError.
//
// Everything here runs on the loop's thread with the interpreter lock held.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "net/framer.hpp"
#include "protocol/kinds.hpp"
#include "python/boundary/py.hpp"
#include "python/schema/schema.hpp"

namespace korvane::python {

// Replies at least this long are decoded on a thread of the connection's
// own instead of on the loop's thread. Decoding runs at 60 to 700 MB/s by the
// shape of the values (lists of structs and of large ints are the slowest),
// so a reply below the limit holds the loop for about a millisecond at most.
inline constexpr std::size_t kLoopDecodeLimit = 64 * 1024;

// Requests whose arguments are guessed to take at least this many bytes in
// Binary are encoded on the same thread. Binary and Compact encode at 200 to
// 2000 MB/s, so below the limit a request holds the loop for 0.3 ms at most;
// the JSON forms encode at 35 to 150 MB/s and count their guess four times.
inline constexpr std::size_t kLoopEncodeLimit = 64 * 1024;

struct LinkSettings {
  protocol::TransportType transport;
  protocol::ProtocolType protocol;
  std::size_t max_frame_size;
  std::string peer;  // "host:port" or the socket path, for messages
  // Why replies cannot be received with this transport and protocol (the
  // buffered transport with Compact), or empty.
  std::string unreceivable;
};

LinkSettings link_settings(protocol::TransportType transport, protocol::ProtocolType protocol,
                           std::size_t max_frame_size, std::string peer);

struct AsyncCall {
  py::Ref future;
  std::shared_ptr<const MethodDef> method;
  std::shared_ptr<const StructMap> struct_map;
  std::string name;        // as sent
  std::string plain_name;  // also accepted in the reply (multiplexed calls), or empty
  py::Ref timer;           // the loop's handle of the call's time limit, or null
};

class AsyncLink : public std::enable_shared_from_this<AsyncLink> {
 public:
  enum class State : std::uint8_t { Connecting, Open, Closed };

  AsyncLink(LinkSettings settings, py::Ref loop);

  const LinkSettings& settings() const noexcept { return settings_; }
  PyObject* loop() const noexcept { return loop_.get(); }
  State state() const noexcept { return state_; }
  bool open() const noexcept { return state_ == State::Open; }
  bool holds(std::int32_t sequence_number) const { return calls_.contains(sequence_number); }
  std::size_t in_flight() const noexcept { return calls_.size(); }
  // The ssl.SSLError the connection was lost to, or null.
  PyObject* tls_failure() const noexcept { return tls_failure_.get(); }

  // The asyncio protocol object for this link (a new reference).
  py::Ref make_protocol();

  // Two-way calls register before their request is written.
  void add_call(std::int32_t sequence_number, AsyncCall call);
  // Queues one message, framed as the transport wants. With calls in
  // flight, the messages of one turn of the loop go to the transport
  // together at its end, in one write; otherwise (and for a one-way call)
  // at once. `oneway` is a one-way call's future, given None once its
  // request is with the transport. Throws with the Python error pending.
  void write(std::string_view message, PyObject* oneway = nullptr);
  // A large request, encoded on the connection's thread by `encode`, which
  // returns the framed message as bytes (and may lend the interpreter lock
  // meanwhile). Messages queued after it wait for it, so that requests go
  // out in the order they were made. A two-way call, registered under
  // `sequence_number` already, is forgotten without sending anything when
  // encoding fails (its future gets the error) or when its future is done
  // by the time the bytes are ready; a one-way call's future is given None
  // once its request is with the transport.
  void write_later(std::function<py::Ref()> encode, py::Ref future,
                   std::optional<std::int32_t> sequence_number);
  // Fails the call with TimeoutError `text` unless it is done already; its
  // place stays until the reply comes.
  void time_out(std::int32_t sequence_number, const std::string& text);

  // Closes the transport and fails every call in flight with OSError
  // `reason`. The returned future is done once the connection is gone.
  py::Ref close(const std::string& reason);
  // After fork(), in the child: lets go of everything without touching the
  // socket or the futures, which belong to the parent's loop.
  void forget() noexcept;

  // asyncio protocol callbacks.
  void connection_made(PyObject* transport);
  void data_received(PyObject* data);
  // The transport reads into the free end of the inbox (BufferedProtocol).
  py::Ref get_buffer();
  void buffer_updated(std::size_t count);
  void connection_lost(PyObject* exception);

 private:
  // A request waiting for its turn on the wire.
  struct Held {
    std::uint64_t id;
    py::Ref message;                              // the framed bytes; null while being encoded
    py::Ref future;                               // a one-way call's, or null
    std::optional<std::int32_t> sequence_number;  // a two-way call's
  };

  void process();
  void flush();
  // Hands bytes to the transport; `object` is the same bytes as a Python
  // object, or null. While asyncio's own transport of a plain socket holds
  // nothing unsent, they go to the socket directly instead, which spares a
  // call into the transport's Python code per request.
  void send(std::string_view bytes, PyObject* object);
  // Runs `job` on the connection's thread; `done` gets its result or its
  // exception on the loop's thread, unless the executor was shut down.
  void run_on_worker(py::Ref job,
                     std::function<void(PyObject* result, PyObject* error, bool cancelled)> done);
  void encoded(std::uint64_t id, PyObject* message, PyObject* error);
  // Writes the held requests that are ready, in order, up to the first
  // still being encoded.
  void release_held();
  void forget_call(std::int32_t sequence_number) noexcept;
  // Fails the one-way calls held back, and forgets every held request.
  void fail_held(const std::string& text) noexcept;
  // Room for `count` more bytes at the inbox's end.
  void reserve_inbox(std::size_t count);
  void dispatch(std::string_view message);
  void answer(AsyncCall& call, std::int32_t sequence_number, std::string_view message);
  // Aborts the transport and fails every call with OSError `text`.
  void drop(const std::string& text);
  // With `tls_error`, each call fails with an error of its class instead.
  void fail_all(const std::string& text, PyObject* tls_error = nullptr);
  void finish_closing();

  LinkSettings settings_;
  py::Ref loop_;
  py::Ref transport_;
  State state_ = State::Connecting;
  // Received bytes are [inbox_start_, inbox_end_); the string's size is its
  // capacity, so that the transport's reads need no zeroed space.
  std::string inbox_;
  std::size_t inbox_start_ = 0;
  std::size_t inbox_end_ = 0;
  std::string outbox_;
  int direct_socket_ = -1;        // see send(); -1 when not written to directly
  bool transport_holds_ = false;  // the transport may hold bytes not sent yet
  py::Ref flush_callback_;        // holds a weak reference to this link
  bool flush_scheduled_ = false;
  net::Framer framer_;
  std::unordered_map<std::int32_t, AsyncCall> calls_;
  std::vector<py::Ref> closed_waiters_;
  std::deque<Held> held_;
  std::uint64_t next_held_ = 0;
  py::Ref worker_;  // the executor of large replies and requests, once one came
  py::Ref tls_failure_;
};

// Sets `future`'s result or exception unless it is done; for the outcome of
// a call that the loop or a worker thread produced. Never throws.
void settle(PyObject* future, PyObject* result, PyObject* exception) noexcept;

}  // namespace korvane::python
