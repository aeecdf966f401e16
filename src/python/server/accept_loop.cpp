#include "python/server/accept_loop.hpp"

#include <fcntl.h>
#include <netdb.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <asio/basic_socket_acceptor.hpp>
#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/generic/stream_protocol.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <system_error>
#include <thread>
#include <vector>

#include "python/boundary/deferred_release.hpp"
#include "python/server/connection_task.hpp"
#include "python/server/ctrl_c.hpp"
#include "python/server/exit_guard.hpp"
#include "python/server/output.hpp"

namespace korvane::server {
namespace {

using asio::ip::tcp;
using Listener = asio::basic_socket_acceptor<asio::generic::stream_protocol>;
using StreamProtocol = asio::generic::stream_protocol;

using Endpoints = std::vector<tcp::endpoint>;

// The system resolver, on a blocking-pool thread; addresses in its order.
Expected<Endpoints, std::string> resolve(const std::string& host, std::uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  const int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
  if (rc != 0) {
    if (rc == EAI_SYSTEM) return Unexpected(std::error_code(errno, std::system_category()).message());
    return Unexpected(std::string(::gai_strerror(rc)));
  }
  Endpoints endpoints;
  for (addrinfo* a = found; a; a = a->ai_next) {
    if (a->ai_family != AF_INET && a->ai_family != AF_INET6) continue;
    tcp::endpoint endpoint;
    std::memcpy(endpoint.data(), a->ai_addr, a->ai_addrlen);
    endpoints.push_back(endpoint);
  }
  ::freeaddrinfo(found);
  return endpoints;
}

asio::awaitable<Expected<Endpoints, std::string>> resolve_address(const AcceptCtx& ctx, Runtime& runtime) {
  std::error_code error;
  const auto literal = asio::ip::make_address(ctx.host, error);
  if (!error) co_return Endpoints{tcp::endpoint(literal, ctx.port)};
  // Named, not a temporary in the co_await expression: g++ 12 destroys
  // such temporaries twice.
  auto lookup = [host = ctx.host, port = ctx.port] { return resolve(host, port); };
  auto resolved = co_await runtime.run_blocking(std::move(lookup));
  if (!resolved) co_return Unexpected(std::move(resolved.error()));
  co_return std::move(*resolved);
}

// A non-blocking, close-on-exec listener with address reuse. The backlog
// is the system's largest, so that a burst of connects is queued rather
// than dropped (a dropped SYN costs the client a one-second retry). With
// `reuse_port`, listeners of several processes (of one user) share the
// port and the kernel spreads new connections among them.
std::error_code listen_on(Listener& acceptor, const tcp::endpoint& endpoint, bool reuse_port) {
  const int fd = ::socket(endpoint.protocol().family(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return {errno, std::system_category()};
  const int on = 1;
  if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) != 0 ||
      (reuse_port && ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof(on)) != 0) ||
      ::bind(fd, endpoint.data(), static_cast<socklen_t>(endpoint.size())) != 0 ||
      ::listen(fd, SOMAXCONN) != 0) {
    std::error_code error(errno, std::system_category());
    ::close(fd);
    return error;
  }
  std::error_code error;
  acceptor.assign(StreamProtocol(endpoint.protocol().family(), IPPROTO_TCP), fd, error);
  if (error) ::close(fd);
  return error;
}

std::error_code bind_first(Listener& acceptor, const Endpoints& endpoints, bool reuse_port) {
  std::error_code last;
  for (const auto& endpoint : endpoints) {
    last = listen_on(acceptor, endpoint, reuse_port);
    if (!last) return {};
  }
  return last;
}

// Whether a server accepts connections on the Unix socket at `path`: a
// connect that is taken or waits in its backlog says so; a refused one
// finds a file left by a server that is gone.
bool unix_socket_in_use(const sockaddr_un& address) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return true;
  const bool refused = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 &&
                       errno == ECONNREFUSED;
  ::close(fd);
  return !refused;
}

// A listener on the Unix socket `path`. A socket file that no server
// accepts on any more is replaced; a live one, or a path that is not a
// socket, is left alone and the bind fails. On success `bound` identifies
// the file, so that only this server's file is removed at the end.
BindFailure listen_unix(Listener& acceptor, const std::string& path, struct stat& bound) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path)
    return {ENAMETOOLONG,
            "the socket path is longer than " + std::to_string(sizeof address.sun_path - 1) + " bytes"};
  std::memcpy(address.sun_path, path.data(), path.size());
  struct stat existing {};
  if (::lstat(path.c_str(), &existing) == 0) {
    if (!S_ISSOCK(existing.st_mode)) return {EEXIST, "the path exists and is not a socket"};
    if (unix_socket_in_use(address)) return {EADDRINUSE, std::system_category().message(EADDRINUSE)};
    ::unlink(path.c_str());
  }
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return {errno, std::system_category().message(errno)};
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(fd, SOMAXCONN) != 0 || ::lstat(path.c_str(), &bound) != 0) {
    const int e = errno;
    ::close(fd);
    return {e, std::system_category().message(e)};
  }
  std::error_code error;
  acceptor.assign(StreamProtocol(AF_UNIX, 0), fd, error);
  if (error) {
    ::close(fd);
    ::unlink(path.c_str());
    return {error.value(), error.message()};
  }
  return {};
}

// Errors of the connection being accepted, which Linux reports from
// accept(2); any other error (out of descriptors or memory: EMFILE, ENFILE,
// ENOBUFS, ENOMEM) would come back at once if retried at once.
bool is_connection_error(int error) noexcept {
  switch (error) {
    case ENETDOWN:
    case EPROTO:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
    case EPERM:
      return true;
    default:
      return false;
  }
}

enum class Reason { None, Stop, CtrlC };

class AcceptLoop : public std::enable_shared_from_this<AcceptLoop> {
 public:
  AcceptLoop(AcceptCtx& ctx, Runtime& runtime, const asio::any_io_executor& ex)
      : ctx_(ctx), runtime_(runtime), acceptor_(ex), ctrl_c_(ex), backoff_timer_(ex), room_timer_(ex) {}

  asio::awaitable<void> run() {
    BindFailure failure;
    if (!ctx_.unix_path.empty()) {
      failure = listen_unix(acceptor_, ctx_.unix_path, unix_file_);
    } else {
      failure = co_await listen_tcp();
    }
    if (!failure.text.empty()) {
      ctx_.control->bind_failed(ctx_.generation, std::move(failure));
      co_return;
    }
    std::error_code error;
    const auto local = acceptor_.local_endpoint(error);
    protocol_ = local.protocol();
    std::uint16_t port = 0;
    std::string bound = ctx_.unix_path;
    if (protocol_.family() == AF_INET || protocol_.family() == AF_INET6) {
      tcp::endpoint ip;
      std::memcpy(ip.data(), local.data(), std::min<std::size_t>(local.size(), sizeof(sockaddr_in6)));
      port = ip.port();
      bound = ip.address().is_v6() ? "[" + ip.address().to_string() + "]" : ip.address().to_string();
      bound += ":" + std::to_string(port);
    }
    print_stdout_line(ctx_.banner + bound);
    auto self = shared_from_this();
    // Removed however this coroutine ends: a stop must never post to an
    // io_context that is gone.
    struct Waker {
      ServerControl& control;
      ServerControl::WakerHandle handle;
      ~Waker() { control.remove_waker(handle); }
    } waker{*ctx_.control, ctx_.control->add_waker([self] {
              asio::post(self->acceptor_.get_executor(), [self] { self->end(Reason::Stop); });
            })};
    // Watching before `running` is set: a Ctrl+C that comes once serve()
    // has returned is seen.
    watch_ctrl_c();
    if (ctx_.control->enter_listening(ctx_.generation, port)) {
      co_await accept_until_stopped();
    } else {
      reason_ = Reason::Stop;
    }
    acceptor_.close(error);
    remove_unix_file();
    ctx_.control->listener_closed();
    ctx_.control->leave(ctx_.generation);
    ctrl_c_.close(error);
    listener_.reset();
    print_stdout_line(reason_ == Reason::CtrlC ? "received Ctrl+C, shutting down" : "shutdown requested");
  }

 private:
  asio::awaitable<BindFailure> listen_tcp() {
    auto endpoints = co_await resolve_address(ctx_, runtime_);
    if (!endpoints) co_return BindFailure{0, std::move(endpoints.error())};
    if (endpoints->empty()) co_return BindFailure{0, "could not resolve to any address"};
    if (auto error = bind_first(acceptor_, *endpoints, ctx_.reuse_port))
      co_return BindFailure{error.value(), error.message()};
    co_return BindFailure{};
  }

  // On this loop's thread.
  void end(Reason reason) {
    if (reason_ != Reason::None) return;
    reason_ = reason;
    std::error_code ignored;
    acceptor_.cancel(ignored);
    backoff_timer_.cancel();
    room_timer_.cancel();
  }

  // Removes the socket file this server bound, unless another has taken
  // the path since.
  void remove_unix_file() {
    if (ctx_.unix_path.empty()) return;
    struct stat now {};
    if (::lstat(ctx_.unix_path.c_str(), &now) == 0 && now.st_dev == unix_file_.st_dev &&
        now.st_ino == unix_file_.st_ino)
      ::unlink(ctx_.unix_path.c_str());
  }

  void watch_ctrl_c() {
    auto opened = CtrlCListener::open();
    if (!opened) return;
    listener_.emplace(std::move(*opened));
    const int fd = ::fcntl(listener_->read_fd(), F_DUPFD_CLOEXEC, 0);
    std::error_code error;
    if (fd >= 0) ctrl_c_.assign(fd, error);
    if (fd < 0 || error) {
      if (fd >= 0 && error) ::close(fd);
      listener_.reset();
      return;
    }
    ctrl_c_.async_wait(asio::posix::descriptor_base::wait_read,
                       [self = shared_from_this()](std::error_code error) {
                         if (!error) self->end(Reason::CtrlC);
                       });
  }

  // Each wake-up takes every connection already queued. At
  // max_connections, new connections wait in the listen backlog until one
  // ends.
  asio::awaitable<void> accept_until_stopped() {
    watch_room();
    while (reason_ == Reason::None) {
      if (at_capacity()) {
        co_await wait_for_room();
        continue;
      }
      auto [error] = co_await acceptor_.async_wait(Listener::wait_read,
                                                   asio::experimental::as_tuple(asio::use_awaitable));
      if (reason_ != Reason::None) break;
      if (error) {
        print_stderr_line("accept error: " + error.message());
        co_await back_off();
        continue;
      }
      co_await accept_queued();
    }
    ctx_.connections->watch_room({});
  }

  bool at_capacity() {
    const std::size_t limit = ctx_.snapshot->max_connections;
    if (limit == 0 || ctx_.connections->size() < limit) {
      full_ = false;
      return false;
    }
    if (!full_) {
      full_ = true;
      log_server_info("max_connections (" + std::to_string(limit) +
                      ") reached: new connections wait until one closes");
    }
    return true;
  }

  void watch_room() {
    if (ctx_.snapshot->max_connections == 0) return;
    ctx_.connections->watch_room([self = shared_from_this()] {
      asio::post(self->room_timer_.get_executor(), [self] { self->room_timer_.cancel(); });
    });
  }

  // Until a connection ends or the loop stops.
  asio::awaitable<void> wait_for_room() {
    room_timer_.expires_at(asio::steady_timer::time_point::max());
    if (at_capacity() && reason_ == Reason::None)
      co_await room_timer_.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
  }

  asio::awaitable<void> accept_queued() {
    while (reason_ == Reason::None && !at_capacity()) {
      const int fd = ::accept4(acceptor_.native_handle(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd >= 0) {
        delay_ = kFirstDelay;
        start_connection(fd);
        continue;
      }
      const int e = errno;
      if (e == EAGAIN || e == EWOULDBLOCK) co_return;
      // The connection failed before it was taken, or a signal came.
      if (e == EINTR || e == ECONNABORTED) continue;
      const std::string text = "accept error: " + std::error_code(e, std::system_category()).message();
      if (is_connection_error(e)) {
        // That connection is gone; the next one may be fine.
        print_stderr_line(text);
        continue;
      }
      // Out of descriptors or memory (or something unforeseen): the
      // connection stays queued until it can be taken. Say so once a second
      // at most, and wait.
      const auto now = std::chrono::steady_clock::now();
      if (now - last_report_ >= std::chrono::seconds(1)) {
        last_report_ = now;
        print_stderr_line(text);
      }
      co_await back_off();
      co_return;
    }
  }

  // 10 ms, doubling to 1 s while the failures go on; a stop ends it.
  asio::awaitable<void> back_off() {
    backoff_timer_.expires_after(delay_);
    delay_ = std::min(delay_ * 2, kLastDelay);
    co_await backoff_timer_.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
  }

  void start_connection(int fd) {
    std::error_code error;
    // With a time limit, the connection's handlers run one at a time: its
    // timer may cancel the socket's operations.
    StreamProtocol::socket socket(ctx_.snapshot->idle_timeout > 0
                                      ? asio::any_io_executor(asio::make_strand(runtime_.io()))
                                      : asio::any_io_executor(runtime_.io().get_executor()));
    socket.assign(protocol_, fd, error);
    if (error) {
      ::close(fd);
      return;
    }
    auto handle = ctx_.connections->add(fd);
    if (!handle) return;  // stopping: the socket closes here
    const auto executor = socket.get_executor();
    asio::co_spawn(executor,
                   connection_task(std::move(socket), ctx_.snapshot, runtime_, ctx_.connections, *handle),
                   [errors = ctx_.snapshot->connection_errors](std::exception_ptr failure) {
                     if (!failure) return;
                     try {
                       std::rethrow_exception(failure);
                     } catch (const std::exception& e) {
                       errors->report(e.what());
                     } catch (...) {
                     }
                   });
  }

  static constexpr std::chrono::milliseconds kFirstDelay{10};
  static constexpr std::chrono::milliseconds kLastDelay{1000};

  AcceptCtx& ctx_;
  Runtime& runtime_;
  Listener acceptor_;
  StreamProtocol protocol_{AF_INET, IPPROTO_TCP};  // of the bound listener
  struct stat unix_file_ {};                       // the socket file bound, if any
  std::optional<CtrlCListener> listener_;
  asio::posix::stream_descriptor ctrl_c_;
  asio::steady_timer backoff_timer_;
  asio::steady_timer room_timer_;  // waits for a connection to end at max_connections
  bool full_ = false;              // at max_connections, and said so
  std::chrono::milliseconds delay_ = kFirstDelay;
  std::chrono::steady_clock::time_point last_report_{};
  Reason reason_ = Reason::None;
};

// How long a call in progress at a stop may still take to send its reply.
constexpr std::chrono::seconds kStopGrace{1};

// How long the workers may then take to end before they are left behind.
constexpr std::chrono::seconds kWorkerEndWait{1};

// How long the accept loop waits for the workers to be ready (their
// asyncio loops created) before it binds anyway.
constexpr std::chrono::seconds kWorkersReadyWait{3};

void server_thread_main(std::unique_ptr<ServerJob> job) noexcept {
  ServerControl& control = *job->ctx->control;
  job->runtime->wait_workers_started(std::chrono::steady_clock::now() + kWorkersReadyWait);
  try {
    asio::io_context io(1);
    {
      auto loop = std::make_shared<AcceptLoop>(*job->ctx, *job->runtime, io.get_executor());
      asio::co_spawn(
          io, [loop]() -> asio::awaitable<void> { co_await loop->run(); },
          [](std::exception_ptr failure) {
            if (!failure) return;
            try {
              std::rethrow_exception(failure);
            } catch (const std::exception& e) {
              print_stderr_line(std::string("accept error: ") + e.what());
            } catch (...) {
            }
          });
    }
    io.run();
  } catch (const std::exception& e) {
    print_stderr_line(std::string("accept error: ") + e.what());
  }
  // The accept loop is over (or could not run): make sure serve() and
  // `running` say so.
  control.bind_failed(job->ctx->generation, BindFailure{0, "the server thread ended before binding"});
  control.leave(job->ctx->generation);
  // Idle connections end now, busy ones after their reply or the grace
  // period; then the runtime's threads end as their handlers return.
  job->ctx->connections->stop();
  job->ctx->connections->drain(kStopGrace);
  // A worker whose plain handler has not returned by then is left behind:
  // it keeps the runtime for good, and its loop is stopped.
  if (const std::size_t left = job->runtime->shutdown_within(kWorkerEndWait)) {
    (void)job->runtime.release();
    const std::string handlers = job->ctx->snapshot->running->describe();
    const std::string seconds = std::to_string((kStopGrace + kWorkerEndWait).count());
    log_server_warning((left == 1 ? "1 worker thread was" : std::to_string(left) + " worker threads were") +
                       std::string(" left behind, still running the handler of ") +
                       (handlers.empty() ? std::string("an unknown method") : handlers) + " " + seconds +
                       " s after the stop");
    if (job->loops) job->loops->stop_left_behind();
  } else {
    job->runtime.reset();
  }
  if (job->loops) job->loops->stop_shared();
  job->ctx->snapshot->connection_errors->flush();
  const ServerControl* key = &control;
  {
    // The handlers and whatever they hold go now, not at some later call.
    py::GilScope gil;
    job.reset();
  }
  untrack_live_server(key);
}

}  // namespace

Expected<void, std::string> start_server_thread(std::unique_ptr<ServerJob>& job) {
  ServerJob* raw = job.get();
  try {
    std::thread([raw] { server_thread_main(std::unique_ptr<ServerJob>(raw)); }).detach();
  } catch (const std::system_error& e) {
    return Unexpected(e.code().message());
  }
  job.release();
  return {};
}

}  // namespace korvane::server
