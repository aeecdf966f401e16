#include "python/server/connection_task.hpp"

#include <asio/async_result.hpp>
#include <asio/use_awaitable.hpp>
#include <optional>
#include <string>
#include <utility>

#include "net/connection.hpp"
#include "protocol/byte_cursor.hpp"
#include "python/native_reader.hpp"
#include "python/protocol_dispatch.hpp"
#include "python/server/await_bridge.hpp"
#include "python/server/invoke.hpp"
#include "python/server/output.hpp"
#include "python/server/worker_asyncio.hpp"

namespace korvane::server {
namespace {

using protocol::IoError;
using protocol::IoErrorKind;
using protocol::IoResult;

struct Request {
  protocol::MessageHeader header;
  const MethodPlan* method = nullptr;  // null: not a method of the service
  parser::ast::FieldValues arguments;

  CallId call() const noexcept { return {header.name, header.sequence_number}; }
};

// Header and arguments, decoded without the interpreter lock.
IoResult<Request> decode_request(std::string_view message, const ServiceSnapshot& s) {
  protocol::ByteCursor cursor(message);
  return python::with_reader(s.protocol, cursor, [&](auto& reader) -> IoResult<Request> {
    auto header = reader.read_message_begin();
    if (!header) return Unexpected(protocol::into_io_error(std::move(header.error())));
    Request request{std::move(*header), nullptr, {}};
    request.method = s.find_method(request.header.name);
    if (!request.method) return request;
    python::NativeReader native(reader, *s.struct_map);
    const python::MethodDef& def = *request.method->def;
    auto arguments = native.read_fields(def.arguments, def.argument_index);
    if (!arguments) return Unexpected(std::move(arguments.error()));
    request.arguments = std::move(*arguments);
    return request;
  });
}

std::string internal_error(const ServiceSnapshot& s, const Request& r, std::string_view text) {
  return build_exception_reply(s.protocol, r.call(), kInternalError, text);
}

// A failed call: its exception's display text in a type 6 reply, and the
// exception logged. With the lock.
std::string failure_reply(const ServiceSnapshot& s, const Request& r, PyObject* exception) {
  log_handler_failure(r.header.name, exception);
  return internal_error(s, r, display_text(exception));
}

// The reply for a plain handler, made on this worker with the lock held.
std::string call_plain(const ServiceSnapshot& s, const Request& r, const RegisteredHandler& handler) {
  py::GilScope gil;
  auto outcome = invoke_python_handler(*r.method, handler, s, r.call(), r.arguments);
  if (!outcome) return failure_reply(s, r, outcome.error().get());
  return std::move(outcome->reply);
}

// What the blocking-pool job of a coroutine function gives back.
struct CoroutineCall {
  std::optional<std::string> reply;  // a finished reply
  py::SharedRef awaitable;           // else the object to await
};

CoroutineCall call_coroutine_function(const ServiceSnapshot& s, const Request& r,
                                      const RegisteredHandler& handler) {
  py::GilScope gil;
  auto outcome = invoke_python_handler(*r.method, handler, s, r.call(), r.arguments);
  if (!outcome) return {failure_reply(s, r, outcome.error().get()), {}};
  if (!outcome->is_awaitable()) return {std::move(outcome->reply), {}};
  return {std::nullopt, py::SharedRef(std::move(outcome->awaitable))};
}

// The reply for what the awaitable gave. A raised exception of a class the
// method declares is answered as from a plain handler.
std::string outcome_reply(const ServiceSnapshot& s, const Request& r, AwaitOutcome outcome) {
  py::GilScope gil;
  std::string reply;
  try {
    if (outcome.error) {
      auto declared =
          declared_exception_reply(*r.method->def, outcome.error.get(), *s.struct_map, s.protocol, r.call());
      reply = declared ? std::move(*declared) : failure_reply(s, r, outcome.error.get());
    } else {
      reply = build_reply_body(r.method->def->return_type, outcome.value.get(), *s.struct_map, s.protocol,
                               r.call());
    }
  } catch (const py::ErrorAlreadySet&) {
    py::Ref exception = fetch_exception();
    reply = failure_reply(s, r, exception.get());
  }
  outcome = AwaitOutcome();  // released while the lock is held
  return reply;
}

// Drives the awaitable on the asyncio loop of the worker running this task
// now, without holding a thread while it runs.
asio::awaitable<std::string> await_on_worker_loop(const ServiceSnapshot& s, const Request& r,
                                                  Runtime& runtime, py::SharedRef awaitable) {
  if (auto error = ensure_current_worker_python_asyncio()) co_return internal_error(s, r, *error);
  std::shared_ptr<const LoopContext> loop = current_worker_loop();
  if (!loop)
    co_return internal_error(s, r, "no Python asyncio loop is bound to the current runtime worker thread");
  std::optional<std::string> not_scheduled;
  AwaitOutcome outcome = co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(AwaitOutcome)>(
      [&](auto handler) {
        auto done = runtime.adopt<AwaitOutcome>(std::move(handler));
        py::GilScope gil;
        try {
          run_awaitable_on_loop(*loop, awaitable.take(), done);
        } catch (const py::ErrorAlreadySet&) {
          py::Ref exception = fetch_exception();
          not_scheduled = display_text(exception.get());
          done->complete(AwaitOutcome());
        }
      },
      asio::use_awaitable);
  if (not_scheduled) co_return internal_error(s, r, *not_scheduled);
  co_return outcome_reply(s, r, std::move(outcome));
}

asio::awaitable<std::string> call_async(const ServiceSnapshot& s, const Request& r,
                                        const RegisteredHandler& handler, Runtime& runtime) {
  // The call itself runs on the blocking pool: it only creates the coroutine.
  auto called = co_await runtime.run_blocking([&] { return call_coroutine_function(s, r, handler); });
  if (!called) co_return internal_error(s, r, called.error());
  if (called->reply) co_return std::move(*called->reply);
  co_return co_await await_on_worker_loop(s, r, runtime, std::move(called->awaitable));
}

// Registered in the server's connection set from accept to close.
struct Registration {
  std::shared_ptr<ConnectionSet> set;
  ConnectionSet::Handle handle;
  ~Registration() { set->remove(handle); }
};

asio::awaitable<IoResult<void>> handle_connection(net::Connection& connection, const ServiceSnapshot& s,
                                                  Runtime& runtime, const Registration& registration) {
  ConnectionSet& connections = *registration.set;
  for (;;) {
    auto received = co_await connection.recv_request_frame_async(s.transport, s.protocol, s.max_frame_size);
    if (!received) co_return Unexpected(std::move(received.error()));
    // The peer closed, or sent a framed length of 0 or less.
    if (!*received || (*received)->empty()) co_return IoResult<void>();
    // Stopping: a request not yet started is not answered.
    if (!connections.begin_call(registration.handle)) co_return IoResult<void>();
    auto request = decode_request(**received, s);
    if (!request) co_return Unexpected(std::move(request.error()));
    const Request& r = *request;

    std::string reply;
    if (!r.method) {
      reply = build_exception_reply(s.protocol, r.call(), kUnknownMethod, "Unknown method: " + r.header.name);
    } else if (const RegisteredHandler* handler = s.find_handler(r.header.name); !handler) {
      reply = build_exception_reply(s.protocol, r.call(), kUnknownMethod,
                                    "No handler registered for: " + r.header.name);
    } else if (!handler->is_coroutine) {
      reply = call_plain(s, r, *handler);
    } else {
      reply = co_await call_async(s, r, *handler, runtime);
    }

    if (r.header.message_type != static_cast<std::uint8_t>(protocol::MessageType::Oneway)) {
      auto sent = co_await connection.send_response_async(reply, s.transport);
      if (!sent) co_return Unexpected(std::move(sent.error()));
    }
    if (!connections.end_call(registration.handle)) co_return IoResult<void>();
  }
}

bool is_quiet(IoErrorKind kind) noexcept {
  return kind == IoErrorKind::UnexpectedEof || kind == IoErrorKind::ConnectionReset ||
         kind == IoErrorKind::BrokenPipe;
}

}  // namespace

asio::awaitable<void> connection_task(asio::ip::tcp::socket socket,
                                      std::shared_ptr<const ServiceSnapshot> snapshot, Runtime& runtime,
                                      std::shared_ptr<ConnectionSet> connections,
                                      ConnectionSet::Handle handle) {
  std::optional<IoError> failed;
  {
    net::Connection connection(std::move(socket));
    // Declared after the connection: leaves the set before the socket closes.
    const Registration registration{std::move(connections), handle};
    try {
      auto result = co_await handle_connection(connection, *snapshot, runtime, registration);
      if (!result) failed = std::move(result.error());
    } catch (const std::exception& e) {
      failed = IoError{IoErrorKind::Other, e.what()};
    }
  }
  if (failed && !is_quiet(failed->kind)) print_stderr_line("connection error: " + failed->message);
}

}  // namespace korvane::server
