#pragma once
// One decoded call made into a Python call, and its outcome made into the
// bytes of a reply message. Everything here needs the interpreter lock,
// except build_exception_reply.
//
// Reply messages carry the standard result struct: field 0 holds the return
// value (absent for void), a declared exception is held under its own
// field id. Application exceptions are the struct {1: string message,
// 2: i32 type}.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "parser/ast.hpp"
#include "protocol/kinds.hpp"
#include "protocol/types.hpp"
#include "python/boundary/py.hpp"
#include "python/server/snapshot.hpp"
#include "support/expected.hpp"

namespace korvane::server {

// Application exception types the server writes.
inline constexpr std::int32_t kUnknownMethod = 1;
inline constexpr std::int32_t kInternalError = 6;

// The call a reply answers: the name as received and the sequence number.
struct CallId {
  std::string_view name;
  std::int32_t sequence_number = 0;
};

// What a handler call gave: reply bytes, or the awaitable it returned (what
// a coroutine function returns, whatever it is, and any awaitable object
// another handler returns), to be awaited.
struct CallOutcome {
  std::string reply;
  py::Ref awaitable;  // set for the Awaitable variant
  bool is_awaitable() const noexcept { return static_cast<bool>(awaitable); }
};

// A Python failure as its exception object.
using PyFailure = py::Ref;

// Calls the handler. A raised exception of a declared class becomes a
// Reply; any other failure is returned as the exception.
Expected<CallOutcome, PyFailure> invoke_python_handler(const MethodPlan& method,
                                                       const RegisteredHandler& handler,
                                                       const ServiceSnapshot& snapshot, CallId call,
                                                       const parser::ast::FieldValues& arguments);

// Each call runs in a context of its own: a fresh copy of the server's
// base context, entered on the calling thread while the scope lives.
class CallContext {
 public:
  // Enters a new copy of `base`. Throws py::ErrorAlreadySet.
  static CallContext copy_of(PyObject* base);
  // Enters `context` (a call's own, made by copy_of, entered nowhere else).
  explicit CallContext(py::Ref context);  // throws py::ErrorAlreadySet
  ~CallContext();
  CallContext(CallContext&& other) noexcept : context_(std::move(other.context_)) {}
  CallContext(const CallContext&) = delete;
  CallContext& operator=(const CallContext&) = delete;
  CallContext& operator=(CallContext&&) = delete;

  PyObject* get() const noexcept { return context_.get(); }

 private:
  py::Ref context_;
};

// Encodes a Reply for a return value. Throws py::ErrorAlreadySet.
std::string build_reply_body(const parser::ast::ThriftType& return_type, PyObject* value,
                             const python::StructMap& struct_map, protocol::ProtocolType protocol,
                             CallId call);

// The Reply for `exception` when its class is one the method declares;
// nullopt when it is not. Throws py::ErrorAlreadySet when reading its
// attributes or encoding fails.
std::optional<std::string> declared_exception_reply(const python::MethodDef& method, PyObject* exception,
                                                    const python::StructMap& struct_map,
                                                    protocol::ProtocolType protocol, CallId call);

std::string build_exception_reply(protocol::ProtocolType protocol, CallId call, std::int32_t type,
                                  std::string_view message);

// Takes the pending Python error as a normalized exception object (with its
// traceback attached) and clears it.
py::Ref fetch_exception() noexcept;

// Qualified class name, ": ", str() of the exception; when str() fails,
// ": <exception str() failed>" after the class name.
std::string display_text(PyObject* exception) noexcept;

}  // namespace korvane::server
