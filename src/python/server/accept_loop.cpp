#include "python/server/accept_loop.hpp"

#include <fcntl.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <cerrno>
#include <functional>
#include <random>
#include <system_error>
#include <thread>
#include <vector>

#include "python/server/connection_task.hpp"
#include "python/server/ctrl_c.hpp"
#include "python/server/exit_guard.hpp"
#include "python/server/output.hpp"

namespace korvane::server {
namespace {

using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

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

// A non-blocking, close-on-exec listener with address reuse and a backlog
// of 128.
std::error_code listen_on(tcp::acceptor& acceptor, const tcp::endpoint& endpoint) {
  const int fd = ::socket(endpoint.protocol().family(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return {errno, std::system_category()};
  const int on = 1;
  if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) != 0 ||
      ::bind(fd, endpoint.data(), static_cast<socklen_t>(endpoint.size())) != 0 || ::listen(fd, 128) != 0) {
    std::error_code error(errno, std::system_category());
    ::close(fd);
    return error;
  }
  std::error_code error;
  acceptor.assign(endpoint.protocol(), fd, error);
  if (error) ::close(fd);
  return error;
}

std::error_code bind_first(tcp::acceptor& acceptor, const Endpoints& endpoints) {
  std::error_code last;
  for (const auto& endpoint : endpoints) {
    last = listen_on(acceptor, endpoint);
    if (!last) return {};
  }
  return last;
}

// The stop wait of one pass is a timer that never expires by itself. A
// stop request posts a cancellation to this thread's executor.
struct StopWait {
  explicit StopWait(const asio::any_io_executor& ex) : timer(ex) {}
  asio::steady_timer timer;
  bool fired = false;
};

class WakerRegistration {
 public:
  WakerRegistration(ServerControl& control, std::shared_ptr<StopWait> wait) : control_(control) {
    handle_ = control.add_waker([wait] {
      asio::post(wait->timer.get_executor(), [wait] {
        wait->fired = true;
        wait->timer.cancel();
      });
    });
  }
  ~WakerRegistration() { control_.remove_waker(handle_); }
  WakerRegistration(const WakerRegistration&) = delete;
  WakerRegistration& operator=(const WakerRegistration&) = delete;

 private:
  ServerControl& control_;
  ServerControl::WakerHandle handle_;
};

// Each wait returns when its event happened and throws when the other two
// cancelled it, so that `||` takes the event as the winner.
[[noreturn]] void cancelled() { throw std::system_error(asio::error::operation_aborted); }

asio::awaitable<void> wait_forever(asio::steady_timer& timer) {
  timer.expires_at(asio::steady_timer::time_point::max());
  co_await timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
  cancelled();
}

enum class Event { Stop, CtrlC, Accept };

struct Accepted {
  std::error_code error;
  std::optional<tcp::socket> socket;
};

class AcceptLoop {
 public:
  AcceptLoop(AcceptCtx& ctx, Runtime& runtime, const asio::any_io_executor& ex)
      : ctx_(ctx),
        runtime_(runtime),
        acceptor_(ex),
        stop_(std::make_shared<StopWait>(ex)),
        ctrl_c_(ex),
        idle_(ex),
        rng_(std::random_device{}()) {}

  asio::awaitable<void> run() {
    std::string error_text;
    auto endpoints = co_await resolve_address(ctx_, runtime_);
    if (!endpoints) {
      error_text = std::move(endpoints.error());
    } else if (endpoints->empty()) {
      error_text = "could not resolve to any address";
    } else if (auto error = bind_first(acceptor_, *endpoints)) {
      error_text = error.message();
    }
    if (!error_text.empty()) {
      print_stderr_line("bind error on " + ctx_.address + ": " + error_text);
      co_return;
    }
    WakerRegistration waker(*ctx_.control, stop_);
    listen_for_ctrl_c();
    if (ctx_.control->enter_listening(ctx_.generation))
      co_await serve();
    else
      print_stdout_line("shutdown requested");
    ctx_.control->leave(ctx_.generation);
    std::error_code ignored;
    acceptor_.close(ignored);
  }

 private:
  void listen_for_ctrl_c() {
    auto opened = CtrlCListener::open();
    if (!opened) return;
    listener_.emplace(std::move(*opened));
    const int fd = ::fcntl(listener_->read_fd(), F_DUPFD_CLOEXEC, 0);
    std::error_code error;
    if (fd >= 0) ctrl_c_.assign(fd, error);
    if (fd < 0 || error) listener_.reset();
  }

  asio::awaitable<void> serve() {
    for (;;) {
      // A stop requested between two passes reached no stop wait.
      if (ctx_.control->stop_requested(ctx_.generation)) {
        print_stdout_line("shutdown requested");
        co_return;
      }
      const Event event = co_await next_event();
      switch (event) {
        case Event::Stop:
          print_stdout_line("shutdown requested");
          co_return;
        case Event::CtrlC:
          print_stdout_line("received Ctrl+C, shutting down");
          co_return;
        case Event::Accept:
          if (accepted_.error) {
            print_stderr_line("accept error: " + accepted_.error.message());
          } else {
            start_connection(std::move(*accepted_.socket));
          }
          accepted_.socket.reset();
          break;
      }
    }
  }

  // The first of three fresh waits. Their order is drawn anew in every
  // pass, so that none is favoured when more than one is ready.
  asio::awaitable<Event> next_event() {
    static constexpr std::array<std::array<Event, 3>, 6> kOrders = {{
        {Event::Stop, Event::CtrlC, Event::Accept},
        {Event::Stop, Event::Accept, Event::CtrlC},
        {Event::CtrlC, Event::Stop, Event::Accept},
        {Event::CtrlC, Event::Accept, Event::Stop},
        {Event::Accept, Event::Stop, Event::CtrlC},
        {Event::Accept, Event::CtrlC, Event::Stop},
    }};
    const auto& order = kOrders[std::uniform_int_distribution<std::size_t>(0, kOrders.size() - 1)(rng_)];
    stop_->timer.expires_at(asio::steady_timer::time_point::max());
    for (;;) {
      try {
        auto first = co_await (wait_for(order[0]) || wait_for(order[1]) || wait_for(order[2]));
        co_return order[first.index()];
      } catch (const std::exception& e) {
        // Only a failing Ctrl+C wait gets here: go on without it.
        print_stderr_line(std::string("accept error: ") + e.what());
        listener_.reset();
      }
    }
  }

  asio::awaitable<void> wait_for(Event event) {
    switch (event) {
      case Event::Stop:
        return wait_stop();
      case Event::CtrlC:
        return wait_ctrl_c();
      case Event::Accept:
        return wait_accept();
    }
    return wait_forever(idle_);
  }

  asio::awaitable<void> wait_stop() {
    auto stop = stop_;
    co_await stop->timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    if (!stop->fired) cancelled();
  }

  asio::awaitable<void> wait_ctrl_c() {
    if (!listener_) co_return co_await wait_forever(idle_);
    auto [error] = co_await ctrl_c_.async_wait(asio::posix::descriptor_base::wait_read,
                                               asio::experimental::as_tuple(asio::use_awaitable));
    if (error == asio::error::operation_aborted) cancelled();
    if (error) throw std::system_error(error);
  }

  asio::awaitable<void> wait_accept() {
    // The socket belongs to the worker that will run its connection.
    auto [error, socket] = co_await acceptor_.async_accept(runtime_.next_io(),
                                                           asio::experimental::as_tuple(asio::use_awaitable));
    if (error == asio::error::operation_aborted) cancelled();
    accepted_.error = error;
    accepted_.socket.emplace(std::move(socket));
  }

  void start_connection(tcp::socket socket) {
    // Accepted sockets do not inherit close-on-exec.
    const int fd = socket.native_handle();
    ::fcntl(fd, F_SETFD, ::fcntl(fd, F_GETFD) | FD_CLOEXEC);
    auto executor = socket.get_executor();
    asio::co_spawn(executor, connection_task(std::move(socket), ctx_.snapshot, runtime_),
                   [](std::exception_ptr failure) {
                     if (!failure) return;
                     try {
                       std::rethrow_exception(failure);
                     } catch (const std::exception& e) {
                       print_stderr_line(std::string("connection error: ") + e.what());
                     } catch (...) {
                     }
                   });
  }

  AcceptCtx& ctx_;
  Runtime& runtime_;
  tcp::acceptor acceptor_;
  std::shared_ptr<StopWait> stop_;
  std::optional<CtrlCListener> listener_;
  asio::posix::stream_descriptor ctrl_c_;
  asio::steady_timer idle_;
  Accepted accepted_;
  std::mt19937 rng_;
};

void server_thread_main(std::unique_ptr<ServerJob> job) noexcept {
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
  // The accept loop is over (or could not run): make sure `running` says so.
  job->ctx->control->leave(job->ctx->generation);
  const ServerControl* control = job->ctx->control.get();
  job->runtime.reset();  // cancels the connections, joins every runtime thread
  job.reset();
  untrack_live_server(control);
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
