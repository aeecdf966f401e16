#include "python/server/connection_task.hpp"

#include <asio/async_result.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "net/connection.hpp"
#include "protocol/byte_cursor.hpp"
#include "python/boundary/args.hpp"
#include "python/boundary/ssl_engine.hpp"
#include "python/server/await_bridge.hpp"
#include "python/server/invoke.hpp"
#include "python/server/loop_turn.hpp"
#include "python/server/output.hpp"
#include "python/server/worker_asyncio.hpp"
#include "python/values/native_reader.hpp"
#include "python/values/protocol_dispatch.hpp"

namespace korvane::server {
namespace {

using protocol::IoError;
using protocol::IoErrorKind;
using protocol::IoResult;

struct Request {
  // The name is the bare method name, which the reply carries; `key` is
  // the name as requested ("service:method" when multiplexed), which finds
  // the method and its handler.
  protocol::MessageHeader header;
  std::string key;
  const MethodPlan* method = nullptr;  // null: not a method of the service
  std::string unknown_service;         // a prefix that names no added service
  parser::ast::FieldValues arguments;

  CallId call() const noexcept { return {header.name, header.sequence_number}; }
};

// Header and arguments, decoded without the interpreter lock.
IoResult<Request> decode_request(std::string_view message, const ServiceSnapshot& s) {
  protocol::ByteCursor cursor(message);
  return python::with_reader(s.protocol, cursor, [&](auto& reader) -> IoResult<Request> {
    auto header = reader.read_message_begin();
    if (!header) return Unexpected(protocol::into_io_error(std::move(header.error())));
    Request request{std::move(*header), {}, nullptr, {}, {}};
    request.key = request.header.name;
    if (const auto colon = request.key.find(':'); colon != std::string::npos) {
      request.header.name = request.key.substr(colon + 1);
      if (!s.has_service(std::string_view(request.key).substr(0, colon))) {
        request.unknown_service = request.key.substr(0, colon);
        return request;
      }
    }
    request.method = s.find_method(request.key);
    if (!request.method) return request;
    python::NativeReader native(reader, *s.struct_map);
    const python::MethodDef& def = *request.method->def;
    auto arguments = native.read_fields(def.arguments, def.argument_index);
    if (!arguments) return Unexpected(std::move(arguments.error()));
    request.arguments = std::move(*arguments);
    return request;
  });
}

std::string internal_error(const ServiceSnapshot& s, CallId call, std::string_view text) {
  return build_exception_reply(s.protocol, call, kInternalError, text);
}

// A failed call: its exception's display text in a type 6 reply, and the
// exception logged under the name the handler was registered by
// ("service:method" for an added service). With the lock.
std::string failure_reply(const ServiceSnapshot& s, CallId call, std::string_view key, PyObject* exception) {
  log_handler_failure(key, exception);
  return internal_error(s, call, display_text(exception));
}

// A plain handler's call, made on this worker with the lock held, in a
// context of its own: the reply, or the awaitable it returned and the
// context it was called in, for its task to run in.
struct PlainCall {
  std::string reply;
  py::SharedRef awaitable;
  py::SharedRef context;
};

PlainCall call_plain(const ServiceSnapshot& s, const Request& r, const RegisteredHandler& handler) {
  RunningHandlers::Call running(*s.running, r.key);
  py::GilScope gil;
  clear_running_loop();  // left by a coroutine call's turn
  try {
    CallContext context = CallContext::copy_of(s.context.get());
    auto outcome = invoke_python_handler(*r.method, handler, s, r.call(), r.arguments);
    if (!outcome) return {failure_reply(s, r.call(), r.key, outcome.error().get()), {}, {}};
    if (!outcome->is_awaitable()) return {std::move(outcome->reply), {}, {}};
    return {{}, py::SharedRef(std::move(outcome->awaitable)), py::SharedRef(py::Ref::borrow(context.get()))};
  } catch (const py::ErrorAlreadySet&) {
    py::Ref exception = fetch_exception();
    return {internal_error(s, r.call(), display_text(exception.get())), {}, {}};
  }
}

// The reply for what an awaitable gave, with the lock. A raised exception
// of a class the method declares is answered as from a plain handler; a
// cancelled task is answered but not logged as a failure.
std::string outcome_reply(const ServiceSnapshot& s, const MethodPlan& method, CallId call,
                          std::string_view key, AwaitOutcome outcome) {
  std::string reply;
  try {
    if (outcome.error) {
      auto declared =
          declared_exception_reply(*method.def, outcome.error.get(), *s.struct_map, s.protocol, call);
      if (declared) {
        reply = std::move(*declared);
      } else if (is_cancellation(outcome.error.get())) {
        reply = internal_error(s, call, display_text(outcome.error.get()));
      } else {
        reply = failure_reply(s, call, key, outcome.error.get());
      }
    } else {
      reply = build_reply_body(method.def->return_type, outcome.value.get(), *s.struct_map, s.protocol, call);
    }
  } catch (const py::ErrorAlreadySet&) {
    py::Ref exception = fetch_exception();
    reply = failure_reply(s, call, key, exception.get());
  }
  outcome = AwaitOutcome();  // released while the lock is held
  return reply;
}

// Encodes the reply on the loop's thread when the awaitable is done. It
// owns what it needs: the task that waits for it may be gone by then.
struct LoopSideEncoder {
  std::shared_ptr<const ServiceSnapshot> snapshot;
  const MethodPlan* method;
  std::string name;
  std::int32_t sequence_number;
  std::string key;

  std::string operator()(AwaitOutcome outcome) const {
    return outcome_reply(*snapshot, *method, {name, sequence_number}, key, std::move(outcome));
  }
};

// A coroutine-function call, made on the thread of the worker's asyncio
// loop with the lock held, or the awaiting of what a plain handler
// returned. It owns the request: the task that waits for the reply may be
// gone by the time it runs.
struct LoopCall {
  std::shared_ptr<const ServiceSnapshot> snapshot;
  const RegisteredHandler* handler;  // in the snapshot
  Request request;
  std::shared_ptr<const LoopContext> loop;
  std::shared_ptr<Completion<std::string>> done;
  // Set when a plain handler returned an awaitable: it and the context
  // the handler ran in; the handler is not called again.
  py::SharedRef awaitable;
  py::SharedRef context;

  void operator()() noexcept {
    const ServiceSnapshot& s = *snapshot;
    const Request& r = request;
    try {
      // The call's context is entered while the task is made, which
      // copies it; the task's steps run in that copy.
      CallContext context =
          this->context ? CallContext(this->context.take()) : CallContext::copy_of(s.context.get());
      py::Ref awaitable = this->awaitable.take();
      if (!awaitable) {
        auto outcome = invoke_python_handler(*r.method, *handler, s, r.call(), r.arguments);
        if (!outcome) return done->complete(failure_reply(s, r.call(), r.key, outcome.error().get()));
        if (!outcome->is_awaitable()) return done->complete(std::move(outcome->reply));
        awaitable = std::move(outcome->awaitable);
      }
      await_on_this_loop(loop->loop.get(), std::move(awaitable), r.method->name.get(), done,
                         LoopSideEncoder{snapshot, r.method, r.header.name, r.header.sequence_number, r.key});
    } catch (const py::ErrorAlreadySet&) {
      py::Ref exception = fetch_exception();
      try {
        done->complete(internal_error(s, r.call(), display_text(exception.get())));
      } catch (...) {
        done->complete(std::string());
      }
    } catch (...) {
      done->complete(std::string());
    }
  }
};

// A LoopCall offered to several loops; the first to run it makes it.
struct ClaimedCall {
  explicit ClaimedCall(LoopCall call) : call(std::move(call)) {}
  LoopCall call;
  std::atomic<bool> claimed{false};
};

bool post_claim(const std::shared_ptr<ClaimedCall>& claim, const std::shared_ptr<const LoopContext>& loop) {
  return loop->inbox->post(UniqueJob([claim, loop]() noexcept {
    if (claim->claimed.exchange(true)) return;
    claim->call.loop = loop;
    claim->call();
  }));
}

// A reply that may be made before anyone waits for it: while the worker
// makes the call in a turn of its loop, or later on the loop's thread.
class EarlyReply final : public Completion<std::string> {
 public:
  void complete(std::string reply) noexcept override {
    std::unique_lock lock(mutex_);
    if (done_) return;
    done_ = true;
    if (waiting_) {
      auto waiting = std::move(waiting_);
      lock.unlock();
      waiting->complete(std::move(reply));
    } else {
      reply_ = std::move(reply);
    }
  }
  void abandon() noexcept override {}  // never registered itself

  // The reply if it has been made.
  std::optional<std::string> take() {
    std::lock_guard lock(mutex_);
    if (!done_) return std::nullopt;
    return std::move(reply_);
  }
  // The reply goes to `waiting`, at once if it has been made meanwhile.
  void forward_to(std::shared_ptr<Completion<std::string>> waiting) noexcept {
    std::unique_lock lock(mutex_);
    if (!done_) {
      waiting_ = std::move(waiting);
      return;
    }
    lock.unlock();
    waiting->complete(std::move(reply_));
  }

 private:
  std::mutex mutex_;
  bool done_ = false;
  std::string reply_;
  std::shared_ptr<Completion<std::string>> waiting_;
};

// The call made by this worker in a turn of its loop; null, with the
// request untouched, when the loop's thread is busy or lends no turn.
std::shared_ptr<EarlyReply> call_in_turn(const std::shared_ptr<const ServiceSnapshot>& snapshot,
                                         Request& request, const RegisteredHandler& handler,
                                         const std::shared_ptr<const LoopContext>& loop, PlainCall& plain) {
  LoopTurn* turn = loop->turn.get();
  if (!turn || !turn->try_take()) return nullptr;
  struct GiveBack {
    LoopTurn* turn;
    ~GiveBack() { turn->give_back(); }
  } give_back{turn};
  py::GilScope gil;
  std::optional<TurnScope> scope;
  try {
    scope.emplace(loop->loop.get());
  } catch (const py::ErrorAlreadySet&) {
    PyErr_Clear();  // the loop's thread makes the call instead
    return nullptr;
  }
  if (!scope->lends()) return nullptr;
  RunningHandlers::Call running(*snapshot->running, request.key);
  auto reply = std::make_shared<EarlyReply>();
  LoopCall{snapshot,
           &handler,
           std::move(request),
           loop,
           reply,
           std::move(plain.awaitable),
           std::move(plain.context)}();
  return reply;
}

// A coroutine function is called, and its coroutine run (or the awaitable
// a plain handler returned, in `plain`), on the asyncio loop of the worker
// that runs this task now. The worker makes the call in
// a turn of the loop when its thread is parked, and answers at once if the
// coroutine ends without waiting. Otherwise the loop's thread takes the
// call or the rest of it, and also encodes the reply.
asio::awaitable<std::string> call_async(std::shared_ptr<const ServiceSnapshot> snapshot, Request request,
                                        const RegisteredHandler& handler, Runtime& runtime, PlainCall plain) {
  const ServiceSnapshot& s = *snapshot;
  if (auto error = ensure_current_worker_python_asyncio())
    co_return internal_error(s, request.call(), *error);
  std::shared_ptr<const LoopContext> loop = current_worker_loop();
  if (!loop)
    co_return internal_error(s, request.call(),
                             "no Python asyncio loop is bound to the current runtime worker thread");
  const std::string name = request.header.name;
  const std::int32_t sequence_number = request.header.sequence_number;
  std::shared_ptr<EarlyReply> early = call_in_turn(snapshot, request, handler, loop, plain);
  // This worker's loop is busy (perhaps with a call that waits for this
  // one): another worker's idle loop takes the call.
  std::vector<std::shared_ptr<const LoopContext>> others;
  if (!early) {
    others = other_worker_loops(loop.get());
    for (auto& other : others) {
      early = call_in_turn(snapshot, request, handler, other, plain);
      if (early) break;
    }
  }
  std::string reply;
  if (std::optional<std::string> made = early ? early->take() : std::nullopt) {
    reply = std::move(*made);
  } else {
    // Not in a conditional expression: g++ 12 miscompiles a co_await inside
    // one (a double free).
    reply = co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(std::string)>(
        [&](auto completion_handler) {
          auto done = runtime.adopt<std::string>(std::move(completion_handler));
          if (early) return early->forward_to(std::move(done));
          // No loop lent a turn just now. A loop may be busy for a moment or
          // blocked for good (by a handler waiting for this very call), and
          // the two look alike: the call goes to every loop's inbox, and the
          // first loop to come to it makes it.
          auto claim =
              std::make_shared<ClaimedCall>(LoopCall{snapshot, &handler, std::move(request), loop, done,
                                                     std::move(plain.awaitable), std::move(plain.context)});
          bool posted = post_claim(claim, loop);
          for (const auto& other : others) posted = post_claim(claim, other) || posted;
          if (!posted) done->complete(std::string());
        },
        asio::use_awaitable);
  }
  // Empty: the loop has stopped, or the reply could not be made.
  if (reply.empty()) co_return internal_error(s, {name, sequence_number}, "the call could not be completed");
  co_return reply;
}

void log_idle_close(const net::Connection& connection, const ServiceSnapshot& s, const char* what) {
  log_server_info("closed connection from " + connection.peer_text() + ": " + what +
                  " within idle_timeout (" + py::seconds_text(s.idle_timeout) + " s)");
}

// Registered in the server's connection set from accept to close.
struct Registration {
  std::shared_ptr<ConnectionSet> set;
  ConnectionSet::Handle handle;
  ~Registration() { set->remove(handle); }
};

asio::awaitable<IoResult<void>> handle_connection(net::Connection& connection,
                                                  const std::shared_ptr<const ServiceSnapshot>& snapshot,
                                                  Runtime& runtime, const Registration& registration) {
  const ServiceSnapshot& s = *snapshot;
  ConnectionSet& connections = *registration.set;
  for (;;) {
    auto received = co_await connection.recv_request_frame_async(s.transport, s.protocol, s.max_frame_size);
    if (!received) {
      if (received.error().kind == IoErrorKind::TimedOut)
        log_idle_close(connection, s, "no complete request");
      co_return Unexpected(std::move(received.error()));
    }
    // The peer closed, or sent a framed length of 0 or less.
    if (!*received || (*received)->empty()) co_return IoResult<void>();
    // Stopping: a request not yet started is not answered.
    if (!connections.begin_call(registration.handle)) co_return IoResult<void>();
    auto request = decode_request(**received, s);
    if (!request) co_return Unexpected(std::move(request.error()));
    const Request& r = *request;
    const bool oneway = r.header.message_type == static_cast<std::uint8_t>(protocol::MessageType::Oneway);

    std::string reply;
    if (!r.unknown_service.empty()) {
      reply = build_exception_reply(s.protocol, r.call(), kUnknownMethod,
                                    "Unknown service: " + r.unknown_service);
    } else if (!r.method) {
      reply = build_exception_reply(s.protocol, r.call(), kUnknownMethod, "Unknown method: " + r.key);
    } else if (const RegisteredHandler* handler = s.find_handler(r.key); !handler) {
      reply =
          build_exception_reply(s.protocol, r.call(), kUnknownMethod, "No handler registered for: " + r.key);
    } else if (handler->is_coroutine) {
      reply = co_await call_async(snapshot, std::move(*request), *handler, runtime, PlainCall());
    } else {
      PlainCall plain = call_plain(s, r, *handler);
      if (!plain.awaitable) {
        reply = std::move(plain.reply);
      } else {
        reply = co_await call_async(snapshot, std::move(*request), *handler, runtime, std::move(plain));
      }
    }

    if (!oneway) {
      auto sent = co_await connection.send_response_async(reply, s.transport);
      if (!sent) {
        if (sent.error().kind == IoErrorKind::TimedOut) log_idle_close(connection, s, "the reply not taken");
        co_return Unexpected(std::move(sent.error()));
      }
    }
    if (!connections.end_call(registration.handle)) co_return IoResult<void>();
  }
}

// A connection's TLS engine, or null with the failure logged.
std::shared_ptr<net::TlsEngine> new_tls_engine(const net::Connection& connection, const ServiceSnapshot& s) {
  py::GilScope gil;
  try {
    return py::SslEngine::create(s.ssl_context.get(), true, nullptr);
  } catch (const py::ErrorAlreadySet&) {
    py::Ref exception = fetch_exception();
    log_server_event(
        "warning", "TLS set-up for " + connection.peer_text() + " failed: " + display_text(exception.get()));
    return nullptr;
  }
}

// The TLS handshake of a new connection; a failure is logged once, and
// the connection ends.
asio::awaitable<bool> start_tls(net::Connection& connection, const ServiceSnapshot& s) {
  std::shared_ptr<net::TlsEngine> engine = new_tls_engine(connection, s);
  if (!engine) co_return false;
  auto secured = co_await connection.start_tls_async(std::move(engine));
  if (secured) co_return true;
  log_server_warning("TLS handshake with " + connection.peer_text() + " failed: " + secured.error().message);
  co_return false;
}

// Errors that end a connection without a line on standard error; an
// idle_timeout closing has been logged already.
bool is_quiet(IoErrorKind kind) noexcept {
  return kind == IoErrorKind::UnexpectedEof || kind == IoErrorKind::TimedOut ||
         kind == IoErrorKind::ConnectionReset || kind == IoErrorKind::BrokenPipe;
}

}  // namespace

asio::awaitable<void> connection_task(net::Connection::Socket socket,
                                      std::shared_ptr<const ServiceSnapshot> snapshot, Runtime& runtime,
                                      std::shared_ptr<ConnectionSet> connections,
                                      ConnectionSet::Handle handle) {
  std::optional<IoError> failed;
  {
    net::Connection connection(std::move(socket));
    if (snapshot->idle_timeout > 0)
      connection.set_time_limit(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
          std::chrono::duration<double>(snapshot->idle_timeout)));
    // Declared after the connection: leaves the set before the socket closes.
    const Registration registration{std::move(connections), handle};
    try {
      if (snapshot->ssl_context) {
        auto secured = co_await start_tls(connection, *snapshot);
        if (!secured) co_return;  // logged
      }
      auto result = co_await handle_connection(connection, snapshot, runtime, registration);
      if (!result) failed = std::move(result.error());
    } catch (const std::exception& e) {
      failed = IoError{IoErrorKind::Other, e.what()};
    }
  }
  if (failed && !is_quiet(failed->kind)) snapshot->connection_errors->report(failed->message);
}

}  // namespace korvane::server
