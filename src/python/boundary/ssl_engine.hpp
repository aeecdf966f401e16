#pragma once
// TLS driven by Python's own ssl module: an ssl.SSLObject over two
// ssl.MemoryBIOs, made by the application's ssl.SSLContext, so that every
// setting of the context applies as it would to an ssl.SSLSocket
// (verification, host name check, SNI, client certificates, callbacks).
//
// Each step takes the interpreter lock for the few calls that move bytes
// in and out of the BIOs; CPython releases it again around the handshake,
// SSL_read and SSL_write themselves, so encryption on several threads runs
// in parallel.

#include <memory>
#include <string_view>

#include "net/tls_engine.hpp"
#include "python/boundary/deferred_release.hpp"

namespace korvane::py {

class SslEngine final : public net::TlsEngine {
 public:
  // With the lock: whether `obj` is an ssl.SSLContext.
  static bool is_context(PyObject* obj);

  // With the lock. `server_hostname` is a str or None (client side only).
  // Raises what SSLContext.wrap_bio raises (ValueError for a context of
  // the other side, or check_hostname without a host name).
  static std::shared_ptr<SslEngine> create(PyObject* context, bool server_side, PyObject* server_hostname);

  protocol::IoResult<bool> handshake(std::span<const std::uint8_t> received, std::string& out) override;
  protocol::IoResult<bool> decrypt(std::span<const std::uint8_t> received, net::ReadBuffer& plain,
                                   std::string& out) override;
  protocol::IoResult<void> encrypt(std::span<const std::uint8_t> plain, std::string& out) override;

  // With the lock: the exception of the last failure, taken (null if none).
  Ref take_exception() noexcept;

  // With the lock: whether `exception` is an ssl.SSLError.
  static bool is_ssl_error(PyObject* exception);
  // With the lock: a new exception of the class of `exception` (an
  // ssl.SSLError) with its errno and attributes, whose text is led by
  // `where` ("call of 'add' to host:port: [SSL: ...] ..."), caused by it.
  // A server's refusal of a missing client certificate says so.
  static Ref error_at(PyObject* exception, std::string_view where);

 private:
  // With the lock, for every step: hand `received` to the SSL object and
  // take what it has to send.
  void feed(std::span<const std::uint8_t> received);
  void drain(std::string& out);
  bool has_more();
  protocol::IoError failure(std::string& out) noexcept;

  SharedRef object_;                                                       // ssl.SSLObject
  SharedRef incoming_;                                                     // ssl.MemoryBIO
  SharedRef in_write_, out_read_, read_, write_, do_handshake_, pending_;  // bound methods
  SharedRef exception_;
};

}  // namespace korvane::py
