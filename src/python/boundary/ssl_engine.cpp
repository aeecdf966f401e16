/*
 * A TLS engine driven through Python's ssl module. create wraps an SSLContext around an incoming
 * and an outgoing MemoryBIO. handshake, decrypt and encrypt each take the interpreter lock, feed
 * received ciphertext into the incoming BIO, call the SSL object, and drain into `out` whatever it
 * queued to send. Bound methods are fetched once at creation. A Python exception from any step
 * becomes an IoError through failure, which keeps the exception for take_exception.
 */
#include "python/boundary/ssl_engine.hpp"

#include <cstring>
#include <string>

namespace korvane::py {
namespace {

using protocol::IoError;
using protocol::IoErrorKind;

// ssl and the classes a step tells apart, looked up once with the lock.
struct SslModule {
  Ref module, context_type, memory_bio, want_read, zero_return, ssl_error;
};

const SslModule& ssl_module() {
  // The cache is set only after every lookup succeeds, so a failed lookup throws and the next call
  // tries again; the struct is never freed.
  static SslModule* cached = nullptr;
  if (!cached) {
    Ref module = check(PyImport_ImportModule("ssl"));
    auto* found = new SslModule{module,
                                check(PyObject_GetAttrString(module.get(), "SSLContext")),
                                check(PyObject_GetAttrString(module.get(), "MemoryBIO")),
                                check(PyObject_GetAttrString(module.get(), "SSLWantReadError")),
                                check(PyObject_GetAttrString(module.get(), "SSLZeroReturnError")),
                                check(PyObject_GetAttrString(module.get(), "SSLError"))};
    cached = found;  // kept for the life of the process
  }
  return *cached;
}

SharedRef method(PyObject* obj, const char* name) {
  return SharedRef(check(PyObject_GetAttrString(obj, name)));
}

// A read-only memoryview over bytes that outlive the call it is passed to.
Ref view_of(std::span<const std::uint8_t> bytes) {
  // The view points straight at the caller's bytes without copying them; the const_cast only fits
  // the API, since PyBUF_READ makes the view read-only.
  return check(PyMemoryView_FromMemory(reinterpret_cast<char*>(const_cast<std::uint8_t*>(bytes.data())),
                                       static_cast<Py_ssize_t>(bytes.size()), PyBUF_READ));
}

std::string str_of(PyObject* obj) {
  // Never throws: a failing str() or UTF-8 conversion is cleared and replaced by the fixed text
  // "TLS failure".
  Ref text = Ref::steal(PyObject_Str(obj));
  if (!text) {
    PyErr_Clear();
    return "TLS failure";
  }
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(text.get(), &size);
  if (!data) {
    PyErr_Clear();
    return "TLS failure";
  }
  return std::string(data, static_cast<std::size_t>(size));
}

}  // namespace

bool SslEngine::is_context(PyObject* obj) {
  // -1 means an error is pending, 1 means an instance and 0 means not an instance.
  const int is = PyObject_IsInstance(obj, ssl_module().context_type.get());
  if (is < 0) throw_error_already_set();
  return is == 1;
}

std::shared_ptr<SslEngine> SslEngine::create(PyObject* context, bool server_side, PyObject* server_hostname) {
  const SslModule& ssl = ssl_module();
  Ref incoming = check(PyObject_CallNoArgs(ssl.memory_bio.get()));
  Ref outgoing = check(PyObject_CallNoArgs(ssl.memory_bio.get()));
  Ref wrap = check(PyObject_GetAttrString(context, "wrap_bio"));
  Ref args = check(PyTuple_Pack(2, incoming.get(), outgoing.get()));
  // A null hostname is passed as None.
  Ref kwargs = check(Py_BuildValue("{s:O,s:O}", "server_side", server_side ? Py_True : Py_False,
                                   "server_hostname", server_hostname ? server_hostname : Py_None));
  Ref object = check(PyObject_Call(wrap.get(), args.get(), kwargs.get()));
  auto engine = std::make_shared<SslEngine>();
  engine->in_write_ = method(incoming.get(), "write");
  engine->out_read_ = method(outgoing.get(), "read");
  engine->read_ = method(object.get(), "read");
  engine->write_ = method(object.get(), "write");
  engine->do_handshake_ = method(object.get(), "do_handshake");
  engine->pending_ = method(object.get(), "pending");
  // incoming_ is kept for has_more, which reads the BIO's pending attribute.
  engine->incoming_ = SharedRef(std::move(incoming));
  engine->object_ = SharedRef(std::move(object));
  return engine;
}

void SslEngine::feed(std::span<const std::uint8_t> received) {
  // An empty span skips the BIO write entirely.
  if (received.empty()) return;
  Ref view = view_of(received);
  // The BIO copies the bytes; nothing keeps the view.
  check(PyObject_CallOneArg(in_write_.get(), view.get()));
}

void SslEngine::drain(std::string& out) {
  // read() with no size returns every buffered byte, possibly none.
  Ref bytes = check(PyObject_CallNoArgs(out_read_.get()));
  char* data = nullptr;
  Py_ssize_t size = 0;
  check_status(PyBytes_AsStringAndSize(bytes.get(), &data, &size));
  out.append(data, static_cast<std::size_t>(size));
}

// The pending exception as the step's error, kept for take_exception();
// whatever the engine still has to send (an alert) goes to `out`.
IoError SslEngine::failure(std::string& out) noexcept {
  PyObject *type, *value, *traceback;
  // Takes the pending exception out of the error indicator and normalizes it to an instance
  // carrying its traceback.
  PyErr_Fetch(&type, &value, &traceback);
  PyErr_NormalizeException(&type, &value, &traceback);
  if (value && traceback) PyException_SetTraceback(value, traceback);
  Ref exception = Ref::steal(value);
  Py_XDECREF(type);
  Py_XDECREF(traceback);
  // The message is taken before drain, which may itself raise.
  std::string text = exception ? str_of(exception.get()) : "TLS failure";
  try {
    drain(out);
  } catch (...) {
    // A failing drain is cleared, so no Python error stays pending after failure returns.
    PyErr_Clear();
  }
  exception_ = SharedRef(std::move(exception));
  // Every TLS failure is reported as IoErrorKind::Other, with str() of the exception as its
  // message.
  return IoError{IoErrorKind::Other, std::move(text)};
}

// Whether the SSL object or its input BIO holds bytes not read yet.
bool SslEngine::has_more() {
  Ref pending = check(PyObject_CallNoArgs(pending_.get()));
  // The SSL object's pending() counts decrypted bytes it still buffers.
  if (PyLong_AsLong(pending.get()) != 0) return true;
  // The BIO's pending counts ciphertext that was fed but not yet processed.
  Ref waiting = check(PyObject_GetAttrString(incoming_.get(), "pending"));
  return PyLong_AsLong(waiting.get()) != 0;
}

Ref SslEngine::take_exception() noexcept { return exception_.take(); }

bool SslEngine::is_ssl_error(PyObject* exception) {
  const int is = PyObject_IsInstance(exception, ssl_module().ssl_error.get());
  if (is < 0) throw_error_already_set();
  return is == 1;
}

Ref SslEngine::error_at(PyObject* exception, std::string_view where) {
  // errno must exist; reason is optional, and its absence is cleared.
  Ref number = check(PyObject_GetAttrString(exception, "errno"));
  Ref reason = Ref::steal(PyObject_GetAttrString(exception, "reason"));
  if (!reason) PyErr_Clear();
  Ref strerror = check(PyObject_GetAttrString(exception, "strerror"));
  std::string text(where);
  text += ": ";
  // strerror is used when it is a str, and str() of the whole exception otherwise. For example,
  // where "handshake" and strerror "certificate verify failed" give "handshake: certificate verify
  // failed".
  text += str_of(PyUnicode_Check(strerror.get()) ? strerror.get() : exception);
  // With TLS 1.3 the server checks the client's certificate after the
  // client's handshake is done: the refusal only shows here.
  if (reason && PyUnicode_Check(reason.get()) &&
      std::string_view(PyUnicode_AsUTF8(reason.get())) == "TLSV13_ALERT_CERTIFICATE_REQUIRED")
    text += " (the server requires a client certificate: give one with the ssl_context's load_cert_chain())";
  Ref shown = check(PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace"));
  // The new exception has the same class, built from (errno, text), so callers still catch the
  // same ssl subclass; the optional attributes are copied over after it.
  Ref made = check(PyObject_CallFunctionObjArgs(reinterpret_cast<PyObject*>(Py_TYPE(exception)), number.get(),
                                                shown.get(), nullptr));
  for (const char* name : {"reason", "library", "verify_code", "verify_message"}) {
    Ref value = Ref::steal(PyObject_GetAttrString(exception, name));
    if (!value) {
      PyErr_Clear();
      continue;
    }
    check_status(PyObject_SetAttrString(made.get(), name, value.get()));
  }
  // PyException_SetCause steals a reference, hence borrow then release; the original becomes
  // __cause__.
  PyException_SetCause(made.get(), Ref::borrow(exception).release());
  return made;
}

protocol::IoResult<bool> SslEngine::handshake(std::span<const std::uint8_t> received, std::string& out) {
  GilScope gil;
  try {
    feed(received);
    Ref done = Ref::steal(PyObject_CallNoArgs(do_handshake_.get()));
    if (!done) {
      // SSLWantReadError means the handshake needs more bytes from the peer, which is not a
      // failure, and the step returns false. Any other exception fails the step.
      if (!PyErr_ExceptionMatches(ssl_module().want_read.get())) return Unexpected(failure(out));
      PyErr_Clear();
    }
    // Drained even when the handshake is incomplete, since its messages must reach the peer.
    drain(out);
    // A non-null result means do_handshake returned, so the handshake is complete.
    return static_cast<bool>(done);
  } catch (const ErrorAlreadySet&) {
    return Unexpected(failure(out));
  }
}

protocol::IoResult<bool> SslEngine::decrypt(std::span<const std::uint8_t> received, net::ReadBuffer& plain,
                                            std::string& out) {
  GilScope gil;
  try {
    feed(received);
    // With no new bytes and nothing buffered, the connection is reported open without a read.
    if (received.empty() && !has_more()) return true;
    for (;;) {
      // read(size, buffer) decrypts straight into the room that plain offers and returns the count
      // written.
      const auto room = plain.prepare();
      Ref view = check(PyMemoryView_FromMemory(reinterpret_cast<char*>(room.data()),
                                               static_cast<Py_ssize_t>(room.size()), PyBUF_WRITE));
      Ref size = check(PyLong_FromSize_t(room.size()));
      Ref count = Ref::steal(PyObject_CallFunctionObjArgs(read_.get(), size.get(), view.get(), nullptr));
      if (!count) {
        // Nothing more can be decrypted until the peer sends more.
        if (PyErr_ExceptionMatches(ssl_module().want_read.get())) {
          PyErr_Clear();
          break;
        }
        // SSLZeroReturnError means the peer closed TLS: any reply is drained and false signals the
        // end.
        if (PyErr_ExceptionMatches(ssl_module().zero_return.get())) {
          PyErr_Clear();
          drain(out);
          return false;
        }
        return Unexpected(failure(out));
      }
      const Py_ssize_t n = PyLong_AsSsize_t(count.get());
      // A negative value here only comes from a failed conversion.
      if (n < 0) throw_error_already_set();
      // 0: the peer's close_notify.
      if (n == 0) {
        drain(out);
        return false;
      }
      // Commits the bytes to plain, then loops until neither the SSL object nor the BIO holds
      // more.
      plain.commit(static_cast<std::size_t>(n));
      // Another read would only raise SSLWantReadError.
      if (!has_more()) break;
    }
    // Reading can also queue records to send.
    drain(out);
    return true;
  } catch (const ErrorAlreadySet&) {
    return Unexpected(failure(out));
  }
}

protocol::IoResult<void> SslEngine::encrypt(std::span<const std::uint8_t> plain, std::string& out) {
  GilScope gil;
  try {
    Ref view = view_of(plain);
    // write encrypts the plaintext into the outgoing BIO; its count is dropped, and drain collects
    // the ciphertext.
    check(PyObject_CallOneArg(write_.get(), view.get()));
    drain(out);
    return {};
  } catch (const ErrorAlreadySet&) {
    return Unexpected(failure(out));
  }
}

}  // namespace korvane::py
